"""The atheris harness (bench/fuzz_atheris.py) still runs against the modules: its --smoke mode
drives random inputs through every target in a child interpreter, without atheris."""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_smoke_runs_every_target_and_leaves_no_temp_file(tmp_path: Path) -> None:
    env = {**os.environ, "MIREVO_FUZZ_TMP": str(tmp_path), "PYTHONPATH": str(ROOT)}  # for yardstick/
    # Without atheris the harness feeds its targets from random bytes, not libFuzzer.
    code = "import sys; sys.modules['atheris'] = None; sys.argv = sys.argv[1:]; " \
           "import runpy; runpy.run_path(sys.argv[0], run_name='__main__')"
    run = subprocess.run([sys.executable, "-c", code, str(ROOT / "bench" / "fuzz_atheris.py"), "--smoke", "1500"],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1500 random inputs passed" in run.stdout
    counts = next(line for line in run.stderr.splitlines() if "executions by target: " in line)
    per_target = {name: int(n) for name, n in
                  (part.rsplit(" ", 1) for part in counts.split("executions by target: ")[1].split(", "))}
    assert len(per_target) >= 10 and min(per_target.values()) > 0, counts
    assert list(tmp_path.iterdir()) == []


# A fault planted in the yardstick, each of a kind that the differential target exists to find:
# the target must report it by itself, from random inputs.
PLANTED = {
    "a log line made before the logger's method is fetched": """
def send_message(number, text):
    try:
        response = requests.post(f"http://127.0.0.1:{config.BRIDGE_PORT}/send",
                                 json={"to": "".join(filter(str.isdigit, number)) + "@s.whatsapp.net", "text": text},
                                 timeout=10)
        if response.status_code != 200:
            line = f"Go bridge returned status {response.status_code}: {response.text}"
            logger.error(line)
            return False
        logger.success(f"Message delivered to {''.join(filter(str.isdigit, number))}@s.whatsapp.net via Go bridge")
        return True
    except Exception as e:
        logger.error(f"Error calling Go bridge: {e}")
        return False
python_bridge.send_message = send_message
""",
    "a collaborator kept after the call": """
kept = []
original = python_bridge.set_typing
def set_typing(number, is_typing):
    kept.append(python_bridge.requests)
    return original(number, is_typing)
python_bridge.set_typing = set_typing
""",
}


def test_the_differential_target_finds_planted_faults(tmp_path: Path) -> None:
    code = """
import random, runpy, sys
sys.modules['atheris'] = None
harness = runpy.run_path(sys.argv[1], run_name='harness')
harness['prepare']()
python_bridge = harness['python_bridge']
requests, logger, config = python_bridge.requests, python_bridge.logger, python_bridge.config
exec(sys.argv[2])
rng = random.Random(7)
for _ in range(3000):
    try:
        harness['differential'](harness['Provider'](rng.randbytes(300)))
    except AssertionError as e:
        print('found:', str(e)[:300])
        break
"""
    env = {**os.environ, "MIREVO_FUZZ_TMP": str(tmp_path), "PYTHONPATH": str(ROOT)}
    for fault, plant in PLANTED.items():
        run = subprocess.run([sys.executable, "-c", code, str(ROOT / "bench" / "fuzz_atheris.py"), plant],
                             cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stdout + run.stderr
        assert "found:" in run.stdout, fault
        if "kept" in fault:
            assert "a collaborator outlived the input" in run.stdout, run.stdout

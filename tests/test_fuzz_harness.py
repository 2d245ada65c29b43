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

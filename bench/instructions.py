"""Instructions per call under valgrind: a count that other load on the machine cannot move.

    .venv/bin/python -m bench.instructions [CASE ...]

For each bench.profile_loop case (default: all), the compiled module and its plain-Python
yardstick each run ITERATIONS calls under `valgrind --tool=cachegrind --cache-sim=no`; a run
with 0 calls gives the start-up count, which is subtracted. Two runs go in parallel; each
takes about half a minute. BENCH_SO_DIR works as for bench.profile_loop, so a patched build
can be compared with the installed one. Optional: not part of `python -m bench`.
"""

from __future__ import annotations

import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from bench.common import ROOT, bench_env

ITERATIONS = 50_000
CASES = ["chat", "transcribe", "transcribe_bytesio", "send", "route_received", "route_unauthorized"]


def instructions(case: str, side: str, iterations: int) -> int:
    out = subprocess.run(
        ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null",
         sys.executable, "-m", "bench.profile_loop", case, side, str(iterations)],
        cwd=ROOT, env=bench_env(PYTHONHASHSEED="0"), capture_output=True, text=True, timeout=900, check=True,
    ).stderr
    return int(re.search(r"I\s+refs:\s+([\d,]+)", out).group(1).replace(",", ""))


def main() -> None:
    cases = sys.argv[1:] or CASES
    runs = [(case, side, n) for side in ("cpp", "py") for case, n in [("chat", 0)] + [(c, ITERATIONS) for c in cases]]
    with ThreadPoolExecutor(2) as pool:
        counts = dict(zip(runs, pool.map(lambda run: instructions(*run), runs)))
    print(f"{'case':22s} {'C++':>8s} {'Python':>8s}  ratio   (instructions per call)")
    for case in cases:
        per_call = {side: (counts[(case, side, ITERATIONS)] - counts[("chat", side, 0)]) / ITERATIONS
                    for side in ("cpp", "py")}
        print(f"{case:22s} {per_call['cpp']:8.0f} {per_call['py']:8.0f}  {per_call['cpp'] / per_call['py']:.2f}")


if __name__ == "__main__":
    main()

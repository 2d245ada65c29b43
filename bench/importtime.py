"""Import time of mirevo.routes.inbound_hooks beyond fastapi, loguru, requests and groq.

Each run is a fresh interpreter that imports those four packages, then times the import of
the module (which also loads the host's config and interpreter, bridge_link and
model_gateway). The plain-Python yardstick module is timed the same way, after a run that
has compiled its bytecode. Runs alternate; the figures are medians.
"""

from __future__ import annotations

import subprocess
import sys

from bench.common import ROOT, Row, bench_env, median

RUNS = 5

SCRIPT = """
import time
import fastapi, loguru, requests, groq
start = time.perf_counter()
import {module}
print(time.perf_counter() - start)
"""


def one(module: str) -> float:
    out = subprocess.run([sys.executable, "-c", SCRIPT.format(module=module)], cwd=ROOT, env=bench_env(),
                         capture_output=True, text=True, timeout=120, check=True).stdout
    return float(out)


def run() -> list[Row]:
    print(f"import time: {RUNS} fresh interpreters per module, alternating", flush=True)
    ours, py = [], []
    one("yardstick.inbound_hooks")  # writes its .pyc files
    for _ in range(RUNS):
        ours.append(one("mirevo.routes.inbound_hooks"))
        py.append(one("yardstick.inbound_hooks"))
    t_ours, t_py = median(ours) * 1000, median(py) * 1000
    print(f"  C++ {t_ours:.1f} ms, Python yardstick {t_py:.1f} ms", flush=True)
    return [Row("import mirevo.routes.inbound_hooks beyond fastapi, loguru, requests, groq",
                f"{t_ours:.1f} ms", f"{t_py:.1f} ms", t_ours / t_py, "", None)]

"""The environment of a child process that the tests or the benchmarks start."""

from __future__ import annotations

import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]  # the project root: testkit/ and yardstick/ import from here
# The caller's own settings, which must not reach a child: its settings, keys and Go core switches.
CALLERS_OWN = ("MIREVO_", "GROQ_", "NEONIZE_")
PROXIES = ("http_proxy", "https_proxy", "all_proxy")


def child_env(home: Path | None = None, **extra: str) -> dict[str, str]:
    """This process's environment without the caller's MIREVO_*, GROQ_* and NEONIZE_* variables or
    proxies; Groq at a closed port on 127.0.0.1, which needs no proxy; the project root first on
    PYTHONPATH; HOME and XDG_CONFIG_HOME (``home``/xdg) in ``home`` when given; then ``extra``."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(CALLERS_OWN) and k.lower() not in PROXIES}
    if home is not None:
        env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / "xdg"))
    env.update(GROQ_BASE_URL="http://127.0.0.1:9", NO_PROXY="127.0.0.1",
               PYTHONPATH=os.pathsep.join([str(ROOT)] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    env.update(extra)
    return env

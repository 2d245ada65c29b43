"""The ``mirevo`` command as its user knows it: the name to type in hints, and its version."""

from __future__ import annotations

import os
import shutil
import sys
from importlib import metadata

__all__ = ["DISTRIBUTION", "me", "python_argv", "version"]

DISTRIBUTION = "mirevo-whatsapp-edge"


def me() -> str:
    """The command as the user types it, for hints: "mirevo" when that is on PATH, else its path
    (e.g. ".venv/bin/mirevo"), also in the child processes that the commands start."""
    typed = os.path.basename(sys.argv[0]) == "mirevo"
    script = sys.argv[0] if typed else os.path.join(os.path.dirname(sys.executable), "mirevo")
    on_path = shutil.which("mirevo")
    try:
        if not os.path.exists(script) or (on_path and os.path.samefile(on_path, script)):
            return "mirevo"
    except OSError:
        return "mirevo"
    if typed:
        return script
    relative = os.path.relpath(script)
    return script if relative.startswith("..") else relative


def python_argv(*args: str) -> list[str]:
    """The argument vector that runs ``mirevo ARGS`` in a new process of this interpreter."""
    return [sys.executable, "-m", "mirevo.cli", *args]


def version() -> str:
    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "(not installed)"

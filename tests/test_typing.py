"""The host stand-in type-checks strictly, and the compiled modules' stubs match them."""

import os
import pathlib
import subprocess
import sys

import pytest

# The Python around the compiled modules: the sanitizer run skips it.
pytestmark = pytest.mark.python_only

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_mypy_strict_and_stubtest_pass():
    result = subprocess.run(
        ["bash", str(ROOT / "scripts" / "typecheck.sh")],
        cwd=ROOT,
        env={**os.environ, "PYTHON": sys.executable},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr

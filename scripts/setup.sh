#!/usr/bin/env bash
# Finds CPython 3.13, makes the project-local virtual environment .venv and
# installs the package (compiling the C++ extensions) with what the given
# extras need. Usage: scripts/setup.sh [EXTRAS], e.g. scripts/setup.sh test
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/python313.sh
ensure_venv .venv

.venv/bin/python -m pip install --quiet --upgrade pip
spec="."
[ -n "${1:-}" ] && spec=".[$1]"
.venv/bin/python -m pip install --quiet "$spec"

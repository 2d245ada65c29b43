#!/usr/bin/env bash
# Finds CPython 3.13, makes the project-local virtual environment .venv and
# installs the package (compiling the C++ extensions) with what the given
# extras need. Usage: scripts/setup.sh [EXTRAS], e.g. scripts/setup.sh test
set -euo pipefail
cd "$(dirname "$0")/.."

is_313() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }

find_python() {
    if command -v python3.13 >/dev/null 2>&1 && is_313 python3.13; then
        command -v python3.13
        return
    fi
    local roots=()
    command -v pyenv >/dev/null 2>&1 && roots+=("$(pyenv root)")
    roots+=("${PYENV_ROOT:-$HOME/.pyenv}")
    for root in "${roots[@]}"; do
        for candidate in "$root"/versions/3.13*/bin/python3.13; do
            if [ -x "$candidate" ] && is_313 "$candidate"; then
                echo "$candidate"
                return
            fi
        done
    done
    return 1
}

if ! [ -x .venv/bin/python ] || ! is_313 .venv/bin/python; then
    if ! PY=$(find_python); then
        echo "error: CPython 3.13 not found: put python3.13 on PATH or install it with pyenv (pyenv install 3.13)" >&2
        exit 1
    fi
    rm -rf .venv
    "$PY" -m venv .venv
fi

.venv/bin/python -m pip install --quiet --upgrade pip
spec="."
[ -n "${1:-}" ] && spec=".[$1]"
.venv/bin/python -m pip install --quiet "$spec"

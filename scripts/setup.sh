#!/usr/bin/env bash
# Finds CPython 3.13, makes the project-local virtual environment .venv and
# installs the package (compiling the C++ extensions) with what the given
# extras need. Usage: scripts/setup.sh [EXTRAS], e.g. scripts/setup.sh test
# or scripts/setup.sh test,whatsapp
#
# A second run with nothing changed (sources, pyproject.toml, CMakeLists.txt,
# the interpreter, and no extra that was not installed before) installs
# nothing; scripts/setup_state.py keeps the record in .venv. A build reuses
# build/<wheel tag>, so a change recompiles only what it touches.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/python313.sh
ensure_venv .venv

PY=.venv/bin/python
mapfile -t plan < <("$PY" scripts/setup_state.py plan "$*")
action=${plan[0]:-}
items=("${plan[@]:1}")

case "$action" in
skip)
    echo "setup: .venv is up to date (nothing changed since the last install)"
    ;;
deps)
    echo "setup: adding the requirements of extra(s) $*"
    "$PY" -m pip install --quiet "${items[@]}"
    "$PY" scripts/setup_state.py done "$*"
    ;;
build)
    started=$SECONDS
    if [ -d build ] && compgen -G "build/cp313-*/build.ninja" >/dev/null; then
        echo "setup: building the C++ extensions (changed sources only)"
    else
        echo "setup: building the C++ extensions, about 1-3 minutes the first time"
    fi
    "$PY" -m pip install --quiet --upgrade pip
    # The build runs in .venv itself (no isolated build environment), so that its
    # paths stay the same from one build to the next and the build tree is reused.
    # Twice: the first pass installs the build backend, which the second asks for the
    # tools it needs beyond it (cmake and ninja, on a machine without usable ones).
    for _pass in 1 2; do
        mapfile -t requires < <("$PY" scripts/setup_state.py build-requires)
        "$PY" -m pip install --quiet "${requires[@]}"
    done
    spec="."
    [ "${#items[@]}" -gt 0 ] && spec=".[$(IFS=,; echo "${items[*]}")]"
    mkdir -p build
    log=build/setup.log
    if ! "$PY" -m pip install -v --no-build-isolation "$spec" 2>&1 | "$PY" scripts/setup_state.py progress "$log"; then
        echo "setup: the install failed; last lines of $log:" >&2
        tail -n 30 "$log" >&2
        exit 1
    fi
    "$PY" scripts/setup_state.py done "${items[*]}" # the extras built with
    echo "setup: installed in $((SECONDS - started)) s (full log: $log)"
    ;;
*)
    exit 1 # setup_state.py said why
    ;;
esac
echo "setup: ready; the assistant's command is .venv/bin/mirevo, e.g. .venv/bin/mirevo onboard (or: source .venv/bin/activate, then mirevo onboard)"

#!/usr/bin/env bash
# Builds the three extension modules with AddressSanitizer and
# UndefinedBehaviorSanitizer into their own virtual environment .venv-asan
# (build tree build/asan), then runs the test suite under them (all but the
# tests marked python_only: the Python around the modules). The
# first sanitizer report ends the run with its stack trace.
#
# Usage: scripts/sanitize.sh [PYTEST ARGS], e.g. scripts/sanitize.sh -q -x
# SANITIZE_SKIP_BUILD=1 reuses the last build.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/python313.sh

VENV=.venv-asan
started=$SECONDS

if [ -z "${SANITIZE_SKIP_BUILD:-}" ]; then
    ensure_venv "$VENV"
    "$VENV/bin/python" -m pip install --quiet --upgrade pip
    # Debug info and no stripping, so that reports name files and lines. pip
    # always rebuilds and reinstalls a project given as a local directory.
    # The whatsapp extra too: neonize's Go core loads and runs under the
    # preloaded runtimes, so the bridge tests run here as well.
    "$VENV/bin/python" -m pip install --quiet ".[test,whatsapp]" \
        -Ccmake.define.MIREVO_SANITIZE=ON \
        -Ccmake.build-type=RelWithDebInfo \
        -Cinstall.strip=false \
        -Cbuild-dir=build/asan
    echo "sanitize.sh: build took $((SECONDS - started)) s"
fi

runtime() {
    local lib
    lib=$(gcc -print-file-name="$1")
    if [ "$lib" = "$1" ] || ! [ -e "$lib" ]; then
        echo "error: $1 not found (gcc -print-file-name=$1); install gcc's sanitizer runtimes" >&2
        exit 1
    fi
    echo "$lib"
}

# The interpreter itself is not instrumented, so the runtimes must be loaded
# before anything else. PYTHONMALLOC=malloc hands every object allocation to
# ASan (pymalloc's arenas would hide a use after free of a Python object).
# CPython leaks by design at exit, so leak detection stays off.
# The uninstrumented interpreter ends a daemon thread at shutdown with
# pthread_exit, which libasan does not intercept: scripts/asan_pthread_exit.c
# tells ASan first, as an instrumented caller would (without it, the redzones
# of the module's frames that the unwinding leaves stay poisoned: false reports).
mkdir -p build/asan
gcc -shared -fPIC -O2 -Wall -Wextra -Werror -o build/asan/asan_pthread_exit.so scripts/asan_pthread_exit.c
export LD_PRELOAD="$(runtime libasan.so) $(runtime libubsan.so) $PWD/build/asan/asan_pthread_exit.so"
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONMALLOC=malloc
export MIREVO_SANITIZED=1 # tests that measure memory adapt to the sanitizer

# The modules must be the instrumented ones, and the runtime must be live: a
# planted heap overflow (read through ASan's memcpy interceptor) must be caught.
"$VENV/bin/python" -c '
import mirevo.routes.inbound_hooks, mirevo.core.llm.model_gateway, mirevo.whatsapp.bridge_link
for m in (mirevo.routes.inbound_hooks, mirevo.core.llm.model_gateway, mirevo.whatsapp.bridge_link):
    with open(m.__file__, "rb") as f:
        binary = f.read()
    if b"__asan_report" not in binary or b"__ubsan_handle" not in binary:
        raise SystemExit(f"sanitize.sh: {m.__file__} is not built with the sanitizers")
    print("sanitize.sh: testing", m.__file__)
'
canary=$("$VENV/bin/python" -c '
import ctypes
malloc = ctypes.CDLL(None).malloc
malloc.restype = ctypes.c_void_p
ctypes.string_at(malloc(8), 64)
' 2>&1) && canary_status=0 || canary_status=$?
if [ "$canary_status" = 0 ] || ! grep -q heap-buffer-overflow <<<"$canary"; then
    echo "error: AddressSanitizer did not catch a planted heap overflow; is LD_PRELOAD honoured?" >&2
    exit 1
fi

tests_started=$SECONDS
status=0
# Tests of the Python around the modules (marked python_only: the bridge, the
# commands, the type checks) run once, in the plain suite.
"$VENV/bin/python" -m pytest -p no:cacheprovider -m "not python_only" "$@" || status=$?
echo "sanitize.sh: tests took $((SECONDS - tests_started)) s (total $((SECONDS - started)) s), pytest status $status"
exit "$status"

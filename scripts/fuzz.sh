#!/usr/bin/env bash
# Coverage-guided fuzzing of the three modules (bench/fuzz_atheris.py) with the
# C++ code instrumented for libFuzzer, ASan and UBSan.
#
# Usage: scripts/fuzz.sh             one minute of fuzzing (CI)
#        scripts/fuzz.sh EXECUTIONS  that many executions, e.g. 1000000 (one worker, niced)
#
# On first use (and whenever a C++ source is newer than the last build) it
# builds the modules with clang (CMake option MIREVO_FUZZ) into their own
# environment .venv-fuzz (build tree build/fuzz) and installs atheris there;
# beside them, a copy without UBSan (MIREVO_FUZZ_NO_UBSAN, build/fuzz-cov) that
# only counts coverage. Needs clang (installed with apt-get when missing and run
# as root). The corpus is kept in build/fuzz-corpus, so each run goes on from the
# last; findings go to build/fuzz-findings. Before and after the run it replays
# the corpus to count the C++ edges it reaches, and at the end prints the
# figures: executions, libFuzzer's cov/ft, corpus, crashes, temporary files
# left, peak RSS.
#
# The edges counted are the project's own reachable ones: those of our sources
# (native/, routes/, core/, whatsapp/) in the build without UBSan, whose check
# handlers would add edges that only a bug reaches; and each function once,
# however many modules compile it in (the shared layer is in all three, the
# coroutine layer is reached through the routes only). The figures name the
# functions with the most edges left.
# Extra libFuzzer flags can go in FUZZ_FLAGS (e.g. FUZZ_FLAGS=-seed=1).
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/python313.sh

EXECUTIONS=${1:-}
VENV=.venv-fuzz
COVERAGE_SITE=build/fuzz-cov/site # the modules without UBSan, for the replays that count edges
STAMP=build/fuzz/.installed
CORPUS=build/fuzz-corpus
FINDINGS=build/fuzz-findings
LOG=build/fuzz-last.log
started=$SECONDS

case $EXECUTIONS in
    *[!0-9]*) echo "usage: scripts/fuzz.sh [EXECUTIONS]" >&2; exit 2 ;;
esac
if [ -n "$EXECUTIONS" ]; then
    LENGTH="-atheris_runs=$EXECUTIONS"
    WHAT="$EXECUTIONS executions"
else
    LENGTH="-max_total_time=60"
    WHAT="one minute"
fi
if ! command -v clang++ >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "fuzz.sh: installing clang (apt-get install clang libclang-rt-dev)"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-dev >/dev/null
fi
if ! command -v clang++ >/dev/null 2>&1; then
    echo "error: clang++ not found; the fuzz build needs clang (Debian: apt-get install clang libclang-rt-dev)" >&2
    exit 1
fi

stale() {
    [ -e "$STAMP" ] && [ -x "$VENV/bin/python" ] && [ -d "$COVERAGE_SITE/mirevo" ] || return 0
    [ -n "$(find native core routes whatsapp CMakeLists.txt pyproject.toml -newer "$STAMP" \
            \( -name '*.cpp' -o -name '*.h' -o -name CMakeLists.txt -o -name pyproject.toml \) -print -quit)" ]
}

if stale; then
    echo "fuzz.sh: building the instrumented modules into $VENV (a few minutes)"
    ensure_venv "$VENV"
    "$VENV/bin/python" -m pip install --quiet --upgrade pip
    "$VENV/bin/python" -m pip install --quiet atheris==3.1.0
    # Debug info and no stripping, so that stacks and coverage name files and lines.
    CC=clang CXX=clang++ "$VENV/bin/python" -m pip install --quiet . \
        -Ccmake.define.MIREVO_FUZZ=ON \
        -Ccmake.define.CMAKE_CXX_COMPILER=clang++ \
        -Ccmake.build-type=RelWithDebInfo \
        -Cinstall.strip=false \
        -Cbuild-dir=build/fuzz
    rm -rf "$COVERAGE_SITE"
    CC=clang CXX=clang++ "$VENV/bin/python" -m pip install --quiet --no-deps --target "$COVERAGE_SITE" . \
        -Ccmake.define.MIREVO_FUZZ=ON \
        -Ccmake.define.MIREVO_FUZZ_NO_UBSAN=ON \
        -Ccmake.define.CMAKE_CXX_COMPILER=clang++ \
        -Ccmake.build-type=RelWithDebInfo \
        -Cinstall.strip=false \
        -Cbuild-dir=build/fuzz-cov/build
    touch "$STAMP"
    echo "fuzz.sh: build took $((SECONDS - started)) s"
fi

SITE=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
RUNTIME=$SITE/asan_with_fuzzer.so # atheris' libFuzzer linked into ASan (with UBSan's handlers)
if ! [ -e "$RUNTIME" ]; then
    echo "error: $RUNTIME not found; atheris did not install its libFuzzer runtime" >&2
    exit 1
fi
for so in "$SITE"/mirevo/core/llm/model_gateway.*.so "$SITE"/mirevo/whatsapp/bridge_link.*.so \
          "$SITE"/mirevo/routes/inbound_hooks.*.so; do
    if ! nm -D "$so" | grep __sanitizer_cov_8bit_counters_init >/dev/null; then
        echo "error: $so has no libFuzzer counters; remove $STAMP to rebuild" >&2
        exit 1
    fi
done

mkdir -p "$CORPUS" "$FINDINGS"
TMPFILES=$(mktemp -d "${TMPDIR:-/tmp}/mirevo-fuzz-tmp.XXXXXX")
trap 'rmdir "$TMPFILES" 2>/dev/null || true' EXIT

# The interpreter is not instrumented: the runtime (with libFuzzer in it) is
# preloaded, as atheris documents for native extensions, so that the modules'
# counters and ASan's hooks resolve to it. PYTHONMALLOC=malloc hands every
# object to ASan; CPython leaks by design at exit, so leak detection is off.
# PYTHONPATH: the yardstick package, at the project's root.
fuzz() {
    PYTHONPATH=$PWD${FUZZ_SITE:+:$FUZZ_SITE} \
    MIREVO_FUZZ_TMP=$TMPFILES \
    LD_PRELOAD=$RUNTIME \
    ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    PYTHONMALLOC=malloc \
        nice -n 10 "$VENV/bin/python" bench/fuzz_atheris.py "$@"
}

# C++ edges reached by the corpus: replay it once on the modules without UBSan
# and sum libFuzzer's coverage report over our own sources, each function once.
cxx_edges() {
    local replay=build/fuzz-replay.log
    if ! FUZZ_SITE=$COVERAGE_SITE fuzz -runs=0 -print_coverage=1 -artifact_prefix="$FINDINGS/" "$CORPUS" \
            >"$replay" 2>&1; then
        echo "fuzz.sh: an input of $CORPUS fails when replayed; the end of $replay:" >&2
        grep -v -E '^INFO: Instrumenting |COVERED_(FUNC|PC)' "$replay" | tail -n 40 >&2
        return 1
    fi
    grep -q "compiled modules from $PWD/$COVERAGE_SITE\$" "$replay" || {
        echo "fuzz.sh: the replay did not load the modules of $COVERAGE_SITE" >&2
        return 1
    }
    "$VENV/bin/python" - "$replay" "$PWD" "${1:-}" <<'EOF'
import re, sys
from collections import defaultdict
functions = {}  # (function, file, line) -> (covered, total): the best of its copies
root = sys.argv[2] + "/"
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"(?:UN)?COVERED_FUNC: hits: \d+ edges: (\d+)/(\d+) (.*) (\S+):(\d+)$", line)
    if m and m.group(4).startswith(root):
        key = (m.group(3), m.group(4)[len(root):], m.group(5))
        covered, total = int(m.group(1)), int(m.group(2))
        if key not in functions or covered > functions[key][0]:
            functions[key] = (covered, total)
covered, total = defaultdict(int), defaultdict(int)
for (_, path, _), (c, t) in functions.items():
    name = path.split("/")[-1].split(".")[0]
    covered[name] += c
    total[name] += t
parts = ", ".join(f"{n} {covered[n]}/{total[n]}" for n in sorted(total))
all_covered, all_total = sum(covered.values()), sum(total.values())
print(f"{all_covered} of {all_total} ({100 * all_covered / max(all_total, 1):.1f} %; {parts})")
if sys.argv[3] == "--left":
    left = sorted(((t - c, f, p) for (f, p, _), (c, t) in functions.items() if t > c), reverse=True)
    for n, function, path in left[:12]:
        print(f"fuzz.sh:   {n:4d} edges left in {function[:90]} ({path})")
EOF
}

# The preloaded runtime must be live: a planted heap overflow must be caught.
canary=$(LD_PRELOAD=$RUNTIME ASAN_OPTIONS=detect_leaks=0 "$VENV/bin/python" -c '
import ctypes
malloc = ctypes.CDLL(None).malloc
malloc.restype = ctypes.c_void_p
ctypes.string_at(malloc(8), 64)
' 2>&1) && canary_status=0 || canary_status=$?
if [ "$canary_status" = 0 ] || ! grep heap-buffer-overflow <<<"$canary" >/dev/null; then
    echo "error: AddressSanitizer did not catch a planted heap overflow; is LD_PRELOAD honoured?" >&2
    exit 1
fi

before_files=$(find "$CORPUS" -type f | wc -l)
before_edges=$(cxx_edges) || exit 1
before_findings=$(find "$FINDINGS" -type f | wc -l)
echo "fuzz.sh: corpus $CORPUS: $before_files inputs; C++ edges reached: $before_edges"
echo "fuzz.sh: $WHAT, one worker; log in $LOG"

run_started=$SECONDS
status=0
fuzz "$LENGTH" -timeout=10 -max_len=1024 -len_control=0 \
    -artifact_prefix="$FINDINGS/" ${FUZZ_FLAGS:-} "$CORPUS" >"$LOG" 2>&1 || status=$?
seconds=$((SECONDS - run_started))

grep -v '^INFO: Instrumenting ' "$LOG" | grep -E 'fuzz_atheris:|^INFO: Loaded|INITED|^Done' || true
last=$(grep -E '^#[0-9]+[[:space:]]' "$LOG" | tail -n 1 || true)
left=$(find "$TMPFILES" -mindepth 1 | wc -l)
after_edges=$(cxx_edges --left || echo "replay failed")
findings=$(find "$FINDINGS" -type f | wc -l)

echo "fuzz.sh: last status line: $last"
echo "fuzz.sh: corpus $(find "$CORPUS" -type f | wc -l) inputs, $(find "$CORPUS" -type f -printf '%s\n' | awk '{n += $1} END {print n + 0}') bytes (was $before_files)"
echo "fuzz.sh: C++ edges reached before the run: $before_edges"
echo "fuzz.sh: C++ edges reached: $after_edges"
echo "fuzz.sh: findings: $((findings - before_findings)) new in $FINDINGS; temporary files left: $left"
echo "fuzz.sh: fuzzing took $seconds s (total $((SECONDS - started)) s), status $status"
if [ "$findings" != "$before_findings" ] || [ "$status" != 0 ]; then
    echo "fuzz.sh: the run stopped (status $status); the end of its log:" >&2
    grep -v '^INFO: Instrumenting ' "$LOG" | grep -v -E '^#[0-9]+[[:space:]]' | tail -n 60 >&2
fi
[ "$left" = 0 ] || { ls -la "$TMPFILES" >&2; status=1; }
exit "$status"

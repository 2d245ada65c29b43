"""Summarises `perf script` output of a bench.profile_loop run by C++ function:

    perf record -F 1000 --call-graph dwarf -o p.data -- .venv/bin/python -m bench.profile_loop chat
    perf script -i p.data | .venv/bin/python -m bench.perf_summary [ROOT_SYMBOL]

Only samples whose stack holds ROOT_SYMBOL (default: "function_vectorcall" or the coroutine's
"coroutine_am_send"/"coroutine_send") count. Each counted sample goes to the innermost frame
of our own code (a function of our libraries, inlined or not) and, below it, to the
outermost frame outside our code (past call dispatchers such as PyObject_Vectorcall): so
the table says which of our functions asked for the work and what did it
(_PyFunction_Vectorcall = a Python function: a stand-in, loguru, posixpath).
"""

from __future__ import annotations

import re
import sys
from collections import Counter, defaultdict

ROOTS = ("mirevo::function_vectorcall", "coroutine_send", "coroutine_am_send")


OUR_LIBRARIES = ("model_gateway.", "bridge_link.", "inbound_hooks.")
NOT_OURS = ("Py", "_Py", "nanobind::", "std::", "__")
# Call dispatchers: the table names the function that they dispatch to instead.
DISPATCH = {"PyObject_Vectorcall", "PyObject_VectorcallMethod", "_PyObject_VectorcallTstate",
            "_PyObject_MakeTpCall", "PyObject_Call", "_PyObject_Call", "PyObject_CallOneArg",
            "PyObject_CallNoArgs", "_PyObject_CallNoArgs", "PyObject_VectorcallDict"}


def frames(block: list[str]) -> list[tuple[str, bool]]:
    """(symbol, ours) for each frame of one sample, innermost first. An inlined frame belongs
    to the library of the next real frame outside it; inlined CPython, nanobind and standard
    library helpers are not ours."""
    parsed = []
    for line in block[1:]:
        m = re.match(r"\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$", line)
        if m:
            parsed.append((re.sub(r"\+0x[0-9a-f]+$", "", m.group(1)), m.group(2)))
    out = []
    library = ""
    for symbol, dso in reversed(parsed):  # outermost first, so inlined frames see their library
        if dso != "inlined":
            library = dso
        mine = any(name in library.rsplit("/", 1)[-1] for name in OUR_LIBRARIES) and not symbol.startswith(NOT_OURS)
        out.append((symbol, mine))
    return out[::-1]


def main() -> None:
    root = sys.argv[1] if len(sys.argv) > 1 else None
    text = sys.stdin.read()
    blocks = [b.splitlines() for b in text.split("\n\n") if b.strip()]
    samples = [frames(b) for b in blocks]
    by_ours: Counter = Counter()
    by_callee: dict[str, Counter] = defaultdict(Counter)
    counted = 0
    for stack in samples:
        if not any((root and s.startswith(root)) or (not root and s.startswith(ROOTS)) for s, _ in stack):
            continue
        counted += 1
        idx = next((i for i, (_, mine) in enumerate(stack) if mine), None)
        if idx is None:
            by_ours["(outside our code)"] += 1
            by_callee["(outside our code)"][stack[0][0] if stack else "?"] += 1
            continue
        mine = stack[idx][0]
        by_ours[mine] += 1
        inner = idx - 1
        while inner > 0 and stack[inner][0] in DISPATCH:
            inner -= 1
        callee = stack[inner][0] if idx > 0 else "(self)"
        by_callee[mine][callee] += 1
    print(f"{counted} samples under {root or ' / '.join(ROOTS)}")
    for mine, n in by_ours.most_common():
        print(f"{100 * n / counted:6.1f}%  {mine}")
        for callee, m in by_callee[mine].most_common(6):
            print(f"          {100 * m / counted:6.1f}%  {callee}")


if __name__ == "__main__":
    main()

"""Runs the benchmarks and prints a table of ratios against their targets.

    .venv/bin/python -m bench [--only SECTION ...] [--handoff async|sync]

Sections: import, percall, throughput, memory, voice, voice-reply (all by default, in that order).
"""

from __future__ import annotations

import argparse
import os
import platform
import shutil
import sys
import time

from bench import importtime, memory, percall, throughput, voice, voice_reply
from bench.common import Row

SECTIONS = {"import": importtime.run, "percall": percall.run, "throughput": throughput.run, "memory": memory.run,
            "voice": voice.run, "voice-reply": voice_reply.run}


def table(rows: list[Row]) -> str:
    lines = ["| measurement | ours (C++) | compared with | ratio | target | verdict |",
             "|---|---|---|---|---|---|"]
    for r in rows:
        verdict = "" if r.ok is None else ("met" if r.ok else "MISSED")
        ratio = "" if r.ratio is None else f"{r.ratio:.2f}"
        lines.append(f"| {r.name} | {r.ours} | {r.reference} | {ratio} | {r.target} | {verdict} |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m bench", description=__doc__.splitlines()[0])
    parser.add_argument("--only", action="append", choices=SECTIONS, help="run only this section (repeatable)")
    parser.add_argument("--handoff", choices=("async", "sync"), default="async",
                        help="no-op hand-off of the throughput server: async def (default) or plain def")
    args = parser.parse_args()
    os.environ.setdefault("MIREVO_CONFIG", os.path.join(os.sep, "nonexistent", "mirevo-bench.json"))
    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; Python {platform.python_version()}; "
          f"wrk {'found' if shutil.which('wrk') else 'not found (asyncio client)'}", flush=True)
    started = time.monotonic()
    rows: list[Row] = []
    for name in args.only or SECTIONS:
        if name == "throughput":
            rows += throughput.run(args.handoff)
        else:
            rows += SECTIONS[name]()
    print()
    print(table(rows))
    print(f"\n{time.monotonic() - started:.0f} s; load average now {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

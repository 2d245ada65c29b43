"""Server instructions per webhook request, on both uvicorn stacks: counts other load cannot move.

    .venv/bin/python -m bench.server_instructions [REQUESTS]

bench.throughput measures requests per second, which on a shared machine swing with the
other tenants' load. This counts what the server itself executes instead. For each stack
(asyncio+h11 and uvloop+httptools), `uvicorn bench.app:app` runs under
`valgrind --tool=callgrind`; for each path of bench.throughput, REQUESTS requests (default
300) go one after another over one keep-alive connection, after a warm-up, between a
zeroing and a dump of callgrind's counters (callgrind_control). The two servers run in
parallel. A sixth path, the floor with a queued no-op hand-off, shows what a hand-off
costs in the framework alone. Ratios: floor / route instructions per request (what the route's req/s would be
as a share of the floor's if the server were bound by instructions alone), and the floor
on uvloop+httptools / on asyncio+h11. About 5 minutes; optional, not part of `python -m bench`.
"""

from __future__ import annotations

import re
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from bench.common import ROOT, bench_env
from bench.throughput import CASES as THROUGHPUT_CASES
from bench.throughput import RECEIVED_BODY, STACKS, TARGETS
from testkit.ports import free_port

# The throughput paths, and the floor with a queued no-op hand-off: what the received path
# costs in the framework alone (FastAPI's BackgroundTasks, run after the response).
CASES = [*THROUGHPUT_CASES, ("floor with hand-off", "/floor/text-handoff", RECEIVED_BODY, {"status": "received"})]

WARM_UP = 50
START_SECONDS = 600  # Python, FastAPI and the app imported under valgrind


def post_many(port: int, path: str, body: bytes, count: int) -> None:
    """``count`` POSTs one after another on one keep-alive connection; each must answer 200."""
    request = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    with socket.create_connection(("127.0.0.1", port), timeout=300) as conn, conn.makefile("rb") as reply:
        for _ in range(count):
            conn.sendall(request)
            status = reply.readline()
            length = 0
            while (line := reply.readline()) not in (b"\r\n", b""):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            reply.read(length)
            if status.split(b" ", 2)[1:2] != [b"200"]:
                raise RuntimeError(f"{path}: {status!r}")


def callgrind_control(*args: str) -> None:
    subprocess.run(["callgrind_control", *args], check=True, capture_output=True, timeout=300)


def measure(stack: str, requests: int, out_dir: Path) -> dict[str, float]:
    """Instructions per request of every path on ``stack``."""
    loop, http = STACKS[stack]
    port = free_port()
    server = subprocess.Popen(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_dir}/{loop}.%p",
         sys.executable, "-m", "uvicorn", "bench.app:app", "--host", "127.0.0.1", "--port", str(port),
         "--workers", "1", "--log-level", "warning", "--no-access-log", "--loop", loop, "--http", http],
        cwd=ROOT, env=bench_env(PYTHONHASHSEED="0"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    pid = str(server.pid)
    try:
        deadline = time.monotonic() + START_SECONDS
        while True:
            if server.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{stack}: server under valgrind did not start")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.5)
        per_request = {}
        for name, path, body, _expected in CASES:
            post_many(port, path, body, WARM_UP)
            callgrind_control("--zero", pid)
            post_many(port, path, body, requests)
            before = set(out_dir.glob(f"{loop}.{pid}*"))
            callgrind_control("--dump", pid)
            [dump] = set(out_dir.glob(f"{loop}.{pid}*")) - before
            totals = re.search(r"^(?:totals|summary):\s+(\d+)", dump.read_text(), re.MULTILINE)
            assert totals is not None, dump
            per_request[name] = int(totals.group(1)) / requests
            print(f"  {stack}, {name}: {per_request[name]:,.0f} instructions per request", flush=True)
        return per_request
    finally:
        server.terminate()
        server.wait(60)


def main() -> None:
    requests = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    print(f"server instructions: callgrind, {requests} requests per path after {WARM_UP} warm-up, one connection")
    with tempfile.TemporaryDirectory() as tmp, ThreadPoolExecutor(len(STACKS)) as pool:
        results = dict(zip(STACKS, pool.map(lambda stack: measure(stack, requests, Path(tmp)), STACKS)))
    plain, fast = STACKS
    floor = CASES[0][0]
    print()
    print(f"| path | {plain} instructions/request | floor/route | {fast} instructions/request | floor/route | "
          f"{plain} / {fast} |")
    print("|---|---|---|---|---|---|")
    for name, *_ in CASES:
        a, b = results[plain][name], results[fast][name]
        print(f"| {name} | {a:,.0f} | {results[plain][floor] / a:.3f} | {b:,.0f} | {results[fast][floor] / b:.3f} "
              f"| {a / b:.2f} |")
    print()
    for stack in STACKS:
        for name, *_ in CASES[1:]:
            if name.startswith("C++"):
                ratio = results[stack][floor] / results[stack][name]
                verdict = "met" if ratio >= TARGETS[stack] else "MISSED"
                print(f"{name} on {stack}: {ratio:.3f} of the floor (target >= {TARGETS[stack]}): {verdict}")


if __name__ == "__main__":
    main()

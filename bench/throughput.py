"""Webhook throughput under uvicorn: each text-webhook path against a floor route, side by side,
on uvicorn's plain stack (asyncio, h11) and on the one `mirevo serve` runs (uvloop, httptools).

One server per stack (bench.app, one worker each) and the load client (wrk if installed, else
bench.loadgen) are separate processes on 127.0.0.1. In each round every case is measured next
to a floor run on the same server (floor first in even rounds, last in odd ones); a case's ratio
is the median over rounds of (its requests/s) / (the floor's requests/s in its pair). The
server's CPU time per request (utime + stime from /proc/PID/stat) gives a second ratio, floor
CPU / route CPU. The floor and the C++ received path are also run on both servers back to back,
for the speed-up of the fast stack.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from bench.common import OWNER_SENDER, ROOT, STRANGER_SENDER, Row, Server, bench_env, http_request, median

CONNECTIONS = 8
SECONDS = 1  # whole seconds (wrk takes no fractions)
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "9"))  # more rounds narrow the median on a busy machine
MAX_REQUESTS = 1_000_000  # per run; far above what one worker serves in SECONDS

MESSAGE = "Remind me to call the dentist tomorrow at nine, please."
RECEIVED_BODY = json.dumps({"sender": OWNER_SENDER, "message": MESSAGE}).encode()
REFUSED_BODY = json.dumps({"sender": STRANGER_SENDER, "message": MESSAGE}).encode()

# (case, path, body, reply the route must give)
CASES = [
    ("floor", "/floor/text", RECEIVED_BODY, {"status": "received"}),
    ("C++ unauthorized", "/whatsapp/incoming/text", REFUSED_BODY, {"status": "unauthorized"}),
    ("C++ received", "/whatsapp/incoming/text", RECEIVED_BODY, {"status": "received"}),
    ("Python unauthorized", "/py/whatsapp/incoming/text", REFUSED_BODY, {"status": "unauthorized"}),
    ("Python received", "/py/whatsapp/incoming/text", RECEIVED_BODY, {"status": "received"}),
]

# uvicorn's stacks, (event loop, HTTP parser): its plain one and the one `mirevo serve` runs.
STACKS = {"asyncio+h11": ("asyncio", "h11"), "uvloop+httptools": ("uvloop", "httptools")}
TARGETS = {"asyncio+h11": 0.9, "uvloop+httptools": 0.95}  # our routes' req/s as a share of the floor's
FAST_CASE = "C++ received"  # besides the floor, measured on both stacks side by side

WRK_SCRIPT = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = io.open("{body}", "rb"):read("*a")
local count = 0
function response(status, headers, body)
  count = count + 1
  if count >= {max_requests} then wrk.thread:stop() end
end
"""


def cpu_seconds(pid: int) -> float:
    """User plus system CPU time that process `pid` has used so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load(server: Server, path: str, body_file: Path, seconds: int, tmp: Path) -> tuple[float, float]:
    """One load run; returns (requests per second, server CPU seconds per request)."""
    cpu_before = cpu_seconds(server.proc.pid)
    if shutil.which("wrk"):
        script = tmp / "post.lua"
        script.write_text(WRK_SCRIPT.format(body=body_file, max_requests=MAX_REQUESTS))
        out = subprocess.run(
            ["wrk", "-t1", f"-c{CONNECTIONS}", f"-d{seconds}s", "-s", str(script),
             f"http://127.0.0.1:{server.port}{path}"],
            capture_output=True, text=True, timeout=seconds + 30, check=True,
        ).stdout
        requests = int(re.search(r"(\d+) requests in", out).group(1))
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        failed = sum(int(n) for line in out.splitlines()
                     if line.strip().startswith(("Non-2xx", "Socket errors")) for n in re.findall(r"\d+", line))
    else:
        out = subprocess.run(
            [sys.executable, "-m", "bench.loadgen", str(server.port), path, str(body_file), str(CONNECTIONS),
             str(seconds), str(MAX_REQUESTS)],
            capture_output=True, text=True, timeout=seconds + 30, check=True, cwd=ROOT, env=bench_env(),
        ).stdout
        result = json.loads(out)
        requests, failed = result["requests"], result["errors"]
        rps = requests / result["seconds"]
    cpu = cpu_seconds(server.proc.pid) - cpu_before
    if failed or not requests:
        raise RuntimeError(f"{path}: {failed} failed requests of {requests}")
    return rps, cpu / requests


def _pair(runs: list[tuple[str, Server, str, Path]], round_no: int, tmp: Path) -> dict[str, tuple[float, float]]:
    """Two load runs back to back, in alternating order from round to round."""
    results = {}
    for key, server, path, body_file in runs if round_no % 2 == 0 else runs[::-1]:
        results[key] = load(server, path, body_file, SECONDS, tmp)
    return results


def run(handoff: str = "async") -> list[Row]:
    client = "wrk" if shutil.which("wrk") else "bench.loadgen (asyncio)"
    print(f"throughput: uvicorn, 1 worker, {CONNECTIONS} connections, {SECONDS} s per run, "
          f"{ROUNDS} rounds of (floor, case) pairs on each stack ({', '.join(STACKS)}), client {client}, "
          f"hand-off {handoff}", flush=True)
    floor_name, floor_path, *_ = CASES[0]
    names = [name for name, *_ in CASES[1:]]
    # per stack: ratios to that stack's floor, server CPU ratios, and every run's req/s
    rps_ratios = {stack: {n: [] for n in names} for stack in STACKS}
    cpu_ratios = {stack: {n: [] for n in names} for stack in STACKS}
    rps: dict[str, dict[str, list[float]]] = {stack: {name: [] for name, *_ in CASES} for stack in STACKS}
    speedup: dict[str, list[float]] = {floor_name: [], FAST_CASE: []}  # fast stack / plain stack, paired
    plain, fast = STACKS
    with tempfile.TemporaryDirectory() as tmpdir, contextlib.ExitStack() as servers:
        tmp = Path(tmpdir)
        server = {stack: servers.enter_context(Server(STACKS[stack], BENCH_HANDOFF=handoff)) for stack in STACKS}
        files, paths = {}, {}
        for name, path, body, expected in CASES:
            files[name] = tmp / f"body{len(files)}.json"
            files[name].write_bytes(body)
            paths[name] = path
            for stack in STACKS:
                status, reply = http_request(server[stack].port, "POST", path, body,
                                             {"Content-Type": "application/json"})
                if (status, reply) != (200, expected):
                    raise RuntimeError(f"{name} on {stack}: got {status} {reply}, expected 200 {expected}")
                load(server[stack], path, files[name], 1, tmp)  # warm-up
        for round_no in range(ROUNDS):
            for stack in STACKS:
                for name in names:
                    results = _pair([("floor", server[stack], floor_path, files[floor_name]),
                                     ("case", server[stack], paths[name], files[name])], round_no, tmp)
                    (floor_rps, floor_cpu), (case_rps, case_cpu) = results["floor"], results["case"]
                    rps[stack][floor_name].append(floor_rps)
                    rps[stack][name].append(case_rps)
                    rps_ratios[stack][name].append(case_rps / floor_rps)
                    cpu_ratios[stack][name].append(floor_cpu / case_cpu)
            for name in speedup:
                results = _pair([(plain, server[plain], paths[name], files[name]),
                                 (fast, server[fast], paths[name], files[name])], round_no, tmp)
                speedup[name].append(results[fast][0] / results[plain][0])
            print(f"  round {round_no + 1}: " + "; ".join(
                f"{stack}: " + ", ".join(f"{n} {rps_ratios[stack][n][-1]:.2f}" for n in names) for stack in STACKS)
                + "; fast/plain " + ", ".join(f"{n} {v[-1]:.2f}" for n, v in speedup.items()), flush=True)
    rows = []
    for stack in STACKS:
        for name in names:
            ours = name.startswith("C++")
            side, path_kind = name.split(" ", 1)
            if handoff == "sync" and path_kind == "received":
                path_kind += ", plain-def hand-off"
            ratio = median(rps_ratios[stack][name])
            target = TARGETS[stack] if ours else None
            print(f"  {stack}, {name}: rounds ranged {min(rps_ratios[stack][name]):.2f} to "
                  f"{max(rps_ratios[stack][name]):.2f}, median {ratio:.2f}")
            rows.append(Row(
                f"webhook {path_kind} ({side}) on {stack}, req/s vs floor",
                f"{median(rps[stack][name]):.0f}/s", f"{median(rps[stack][floor_name]):.0f}/s", ratio,
                f">= {target}" if target else "", ratio >= target if target else None,
            ))
            rows.append(Row(
                f"webhook {path_kind} ({side}) on {stack}, server CPU per request, floor/route", "", "",
                median(cpu_ratios[stack][name]), "", None,
            ))
    for name, ratios in speedup.items():
        rows.append(Row(f"{name} path, req/s on {fast} / on {plain} (paired)", "", "", median(ratios), "", None))
    print()
    print(side_by_side(rps))
    return rows


def side_by_side(rps: dict[str, dict[str, list[float]]]) -> str:
    """Median req/s of every path on both stacks, with its ratio to the floor on that stack."""
    plain, fast = STACKS
    floor = CASES[0][0]
    lines = [f"| path | {plain} req/s | vs floor | {fast} req/s | vs floor | {fast} / {plain} |",
             "|---|---|---|---|---|---|"]
    for name, *_ in CASES:
        a, b = median(rps[plain][name]), median(rps[fast][name])
        fa, fb = median(rps[plain][floor]), median(rps[fast][floor])
        lines.append(f"| {name} | {a:.0f} | {a / fa:.2f} | {b:.0f} | {b / fb:.2f} | {b / a:.2f} |")
    return "\n".join(lines)

"""Webhook throughput under uvicorn: each text-webhook path against a floor route, side by side.

The server (bench.app, one worker) and the load client (wrk if installed, else bench.loadgen)
are separate processes on 127.0.0.1. In each round every case is measured next to a floor
run (floor first in even rounds, last in odd ones); a case's ratio is the median over rounds
of (its requests/s) / (the floor's requests/s in its pair). The server's CPU time per request
(utime + stime from /proc/PID/stat) gives a second ratio, floor CPU / route CPU.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from bench.common import OWNER_SENDER, ROOT, STRANGER_SENDER, Row, Server, child_env, http_request, median

CONNECTIONS = 8
SECONDS = 1  # whole seconds (wrk takes no fractions)
ROUNDS = 9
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
            capture_output=True, text=True, timeout=seconds + 30, check=True, cwd=ROOT, env=child_env(),
        ).stdout
        result = json.loads(out)
        requests, failed = result["requests"], result["errors"]
        rps = requests / result["seconds"]
    cpu = cpu_seconds(server.proc.pid) - cpu_before
    if failed or not requests:
        raise RuntimeError(f"{path}: {failed} failed requests of {requests}")
    return rps, cpu / requests


def run(handoff: str = "async") -> list[Row]:
    client = "wrk" if shutil.which("wrk") else "bench.loadgen (asyncio)"
    print(f"throughput: uvicorn, 1 worker, {CONNECTIONS} connections, {SECONDS} s per run, "
          f"{ROUNDS} rounds of (floor, case) pairs, client {client}, hand-off {handoff}", flush=True)
    rps_ratios: dict[str, list[float]] = {name: [] for name, *_ in CASES[1:]}
    cpu_ratios: dict[str, list[float]] = {name: [] for name, *_ in CASES[1:]}
    rps: dict[str, list[float]] = {name: [] for name, *_ in CASES}
    with tempfile.TemporaryDirectory() as tmpdir, Server(BENCH_HANDOFF=handoff) as server:
        tmp = Path(tmpdir)
        files = {}
        for name, path, body, expected in CASES:
            files[name] = tmp / f"body{len(files)}.json"
            files[name].write_bytes(body)
            status, reply = http_request(server.port, "POST", path, body, {"Content-Type": "application/json"})
            if (status, reply) != (200, expected):
                raise RuntimeError(f"{name}: got {status} {reply}, expected 200 {expected}")
            load(server, path, files[name], 1, tmp)  # warm-up
        floor_name, floor_path, *_ = CASES[0]
        for round_no in range(ROUNDS):
            for name, path, _body, _expected in CASES[1:]:
                pair = [("floor", floor_path, files[floor_name]), ("case", path, files[name])]
                results = {}
                for key, run_path, body_file in pair if round_no % 2 == 0 else pair[::-1]:
                    results[key] = load(server, run_path, body_file, SECONDS, tmp)
                (floor_rps, floor_cpu), (case_rps, case_cpu) = results["floor"], results["case"]
                rps[floor_name].append(floor_rps)
                rps[name].append(case_rps)
                rps_ratios[name].append(case_rps / floor_rps)
                cpu_ratios[name].append(floor_cpu / case_cpu)
            print(f"  round {round_no + 1}: " + ", ".join(
                f"{n} {rps_ratios[n][-1]:.2f} (cpu {cpu_ratios[n][-1]:.2f})" for n in rps_ratios), flush=True)
    rows = []
    for name in rps_ratios:
        ours = name.startswith("C++")
        side, path_kind = name.split(" ", 1)
        if handoff == "sync" and path_kind == "received":
            path_kind += ", plain-def hand-off"
        ratio = median(rps_ratios[name])
        print(f"  {name}: rounds ranged {min(rps_ratios[name]):.2f} to {max(rps_ratios[name]):.2f}, median {ratio:.2f}")
        rows.append(Row(
            f"webhook {path_kind} ({side}), req/s vs floor",
            f"{median(rps[name]):.0f}/s", f"{median(rps[floor_name]):.0f}/s", ratio,
            ">= 0.9" if ours else "", ratio >= 0.9 if ours else None,
        ))
        rows.append(Row(
            f"webhook {path_kind} ({side}), server CPU per request, floor/route", "", "",
            median(cpu_ratios[name]), "", None,
        ))
    return rows

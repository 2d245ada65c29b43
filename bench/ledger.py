"""How long the bridge holds the Go core, and how long a message takes to travel.

    .venv/bin/python -m bench.ledger [--only handler|disk|files|latency|road] [--bridge DIR] [--folder DIR]

Sections:

- handler: 500 message events handed to the real neonize client as one burst (its ctypes
  dispatcher, the tests' recorder as the native core), the bridge's worker and courier
  running; the time spent in the bridge's message handler for each (p50, p99, max;
  target p99 <= 5 ms).
- disk: what one synced commit costs on the session folder's disk right now (500 of them,
  SQLite in write-ahead-log mode, p50, p99, max), the floor under the handler's times.
- files: the outbox's file sizes (``outbox.db`` and its ``-wal``) after 2,000 and after
  20,000 messages through the real client, handed over in bursts of 500 and all posted:
  the largest log seen meanwhile, the sizes once the last one was posted, and the
  process's RSS at the start and the end of the 20,000-message soak.
- latency: receipt to webhook: from handing one event to the client until the webhook
  server has the post, 100 events 100 ms apart (p50, p99).
- road: the whole road for one text: the neonize dispatcher, the bridge, ``mirevo serve``
  (a child process), the Groq test server, /send on the bridge and the recorded
  SendMessage, 40 texts one after another (p50, p99), and the share of it spent building
  the Groq client (the gateway makes one per attempt), measured apart in a child process
  with the server's environment.

``--bridge DIR`` runs the handler and latency sections on another copy of the bridge
package (e.g. an older checkout's ``bridge`` folder) for a before/after comparison.
``--folder`` puts the session folder there (default: a temporary folder under /tmp).
The recorder, the bridge's run and the servers are the tests' own, from testkit/.
"""

from __future__ import annotations

import argparse
import importlib.machinery
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
BURST = 500
LATENCY_EVENTS = 100
ROAD_TEXTS = 40


class _BridgeFrom:
    """Finds mirevo_bridge and its modules in another folder, ahead of the installed package (an
    editable install's finder included); everything else is found as usual."""

    def __init__(self, folder: str) -> None:
        self.folder = str(Path(folder).resolve())

    def find_spec(self, name: str, path: Any = None, target: Any = None) -> Any:
        if name == "mirevo_bridge":
            return importlib.machinery.PathFinder.find_spec(name, [self.folder])
        if name.startswith("mirevo_bridge."):
            return importlib.machinery.PathFinder.find_spec(name, path)
        return None


def _use_bridge(folder: str | None) -> None:
    """Import mirevo_bridge from ``folder`` instead of the installed one (before anything imports it)."""
    if folder is not None:
        sys.meta_path.insert(0, _BridgeFrom(folder))


def _percentiles(seconds: list[float]) -> str:
    ms = sorted(s * 1000 for s in seconds)
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    return f"p50 {statistics.median(ms):.2f} ms, p99 {p99:.2f} ms, max {ms[-1]:.2f} ms (n={len(ms)})"


_kept: list[Any] = []


def _bridge(folder: Path, host_url: str, timed: list[float] | None = None) -> Any:
    """The bridge's run; with ``timed``, the seconds spent in its message handler for each event are
    appended there."""
    from mirevo_bridge.whatsapp_phone import WhatsAppPhone
    from testkit.bridge_run import Bridge

    if timed is None:
        return Bridge.start(folder, host_url)
    handler = WhatsAppPhone._on_message

    def timed_handler(self: Any, client: Any, ev: Any) -> None:
        started = time.perf_counter()
        handler(self, client, ev)
        timed.append(time.perf_counter() - started)

    WhatsAppPhone._on_message = timed_handler  # type: ignore[method-assign]
    _kept.append(timed_handler)  # neonize holds its handlers by weak reference
    try:
        return Bridge.start(folder, host_url)
    finally:
        WhatsAppPhone._on_message = handler  # type: ignore[method-assign]


def handler_section(folder: Path) -> str:
    """The webhook server runs in a process of its own, as the assistant's server does: in this one it
    would compete with the handler for the interpreter lock."""
    from testkit.waiting import wait_for
    from testkit.whatsapp_core import Message, dispatch, message_event

    host, url = _webhook_process()
    timed: list[float] = []
    bridge = _bridge(folder, url, timed)
    events = [message_event(Message(conversation=f"burst {i}"), msg_id=f"B{i}") for i in range(BURST)]
    try:
        started = time.perf_counter()
        for event in events:
            dispatch(bridge.client, event)
        handed = time.perf_counter() - started
        assert wait_for(lambda: len(bridge.outbox) == 0, 120), f"{len(bridge.outbox)} of {BURST} waiting"
        delivered = time.perf_counter() - started
    finally:
        bridge.stop()
        host.kill()
        host.wait()
    return (f"handler, {BURST}-event burst: {_percentiles(timed)}; the burst handed over in {handed:.2f} s, "
            f"all posted after {delivered:.2f} s")


def latency_section(folder: Path) -> str:
    from testkit.host_stand_in import Host
    from testkit.waiting import wait_for
    from testkit.whatsapp_core import Message, dispatch, message_event

    arrived: dict[str, float] = {}

    host = Host()

    class Stamped(list):  # type: ignore[type-arg]
        def append(self, item: Any) -> None:
            arrived[json.loads(item[2])["message"]] = time.perf_counter()
            super().append(item)

    host.seen = Stamped()  # each post's arrival time
    bridge = _bridge(folder, host.url)
    sent: dict[str, float] = {}
    try:
        for i in range(LATENCY_EVENTS):
            text = f"latency {i}"
            event = message_event(Message(conversation=text), msg_id=f"L{i}")
            sent[text] = time.perf_counter()
            dispatch(bridge.client, event)
            time.sleep(0.1)  # one at a time: the latency of a message, not of a queue
        assert wait_for(lambda: len(arrived) == LATENCY_EVENTS, 60)
    finally:
        bridge.stop()
        host.stop()
    return f"receipt to webhook: {_percentiles([arrived[t] - sent[t] for t in sent])}"


def _client_build_seconds(env: dict[str, str], rounds: int = 30) -> float:
    """Median time to build a Groq client in a process with ``env`` (after one to warm up)."""
    code = ("import groq, statistics, time\n"
            "groq.Groq(api_key='k', base_url='http://127.0.0.1:9')\n"
            "t = []\n"
            f"for _ in range({rounds}):\n"
            "    s = time.perf_counter(); groq.Groq(api_key='k', base_url='http://127.0.0.1:9'); "
            "t.append(time.perf_counter() - s)\n"
            "print(statistics.median(t))\n")
    shown = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120,
                           check=True)
    return float(shown.stdout.strip())


def road_section(folder: Path) -> str:
    from testkit.bridge_run import Bridge
    from testkit.ports import free_port
    from testkit.road import groq_service, start_serve
    from testkit.waiting import wait_for
    from testkit.whatsapp_core import Message, dispatch, message_event

    times: list[float] = []
    with groq_service() as groq:
        port = free_port()
        # As fast as the road goes: the default rate would refuse the 21st answer within a minute.
        bridge = Bridge.start(folder, f"http://127.0.0.1:{port}", WHATSAPP_SENDS_PER_MINUTE=10_000)
        serve = start_serve(folder, port, bridge.api.port, groq.url)
        try:
            for i in range(ROAD_TEXTS + 3):  # the first three warm the server up
                before = len(bridge.core.of("send"))
                started = time.perf_counter()
                dispatch(bridge.client, message_event(Message(conversation=f"road {i}"), msg_id=f"R{i}"))
                assert wait_for(lambda: len(bridge.core.of("send")) > before)
                if i >= 3:
                    times.append(time.perf_counter() - started)
                time.sleep(0.1)  # the typing indicator's "paused" after the answer
            env = {k: v for k, v in os.environ.items() if not k.startswith(("MIREVO_", "GROQ_"))}
            build = _client_build_seconds(env)
        finally:
            serve.stop()
            bridge.stop()
    p50 = statistics.median(times)
    return (f"whole road, one text: {_percentiles(times)}; building a Groq client {build * 1000:.2f} ms "
            f"(median of 30), {100 * build / p50:.0f}% of the p50")


def disk_section(folder: Path) -> str:
    import sqlite3

    db = sqlite3.connect(folder / "synced.db", isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)")
    times = []
    for _ in range(BURST):
        started = time.perf_counter()
        db.execute("INSERT INTO t (v) VALUES (?)", (os.urandom(300),))
        times.append(time.perf_counter() - started)
    db.close()
    return f"one synced commit (WAL, FULL) on {folder}: {_percentiles(times)}"


SOAK = 20_000
SOAK_ROUND = 500
SOAK_MARKS = (2_000, 20_000)


def _rss_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def _webhook_process() -> tuple[subprocess.Popen[str], str]:
    """A webhook server in a process of its own (in this one it would compete for the interpreter lock)."""
    code = "import time; from testkit.host_stand_in import Host; print(Host().url, flush=True); time.sleep(3600)"
    host = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, cwd=ROOT)
    assert host.stdout is not None
    return host, host.stdout.readline().strip()


def files_section(folder: Path) -> str:
    import threading

    from testkit.waiting import wait_for
    from testkit.whatsapp_core import Message, dispatch, message_event

    wal = folder / "outbox.db-wal"

    def size(path: Path) -> float:
        return path.stat().st_size / 2**20 if path.exists() else 0.0

    host, url = _webhook_process()
    bridge = _bridge(folder, url)
    largest = [0.0]
    watching = threading.Event()

    def watch() -> None:
        while not watching.wait(0.05):
            largest[0] = max(largest[0], size(wal))

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    lines = []
    rss_start = _rss_mib()
    started = time.perf_counter()
    try:
        for sent in range(0, SOAK, SOAK_ROUND):
            for i in range(sent, sent + SOAK_ROUND):
                dispatch(bridge.client, message_event(Message(conversation=f"soak message {i} " + "x" * 80),
                                                      msg_id=f"S{i}"))
            if sent + SOAK_ROUND in SOAK_MARKS:
                assert wait_for(lambda: len(bridge.outbox) == 0, 600), f"{len(bridge.outbox)} waiting"
                time.sleep(0.5)  # the courier's last removal leaves the file small
                lines.append(f"after {sent + SOAK_ROUND:,} messages ({time.perf_counter() - started:.0f} s): "
                             f"largest log meanwhile {largest[0]:.1f} MiB; once all were posted outbox.db "
                             f"{size(folder / 'outbox.db'):.2f} MiB, outbox.db-wal {size(wal):.2f} MiB")
        rss_end = _rss_mib()
    finally:
        watching.set()
        bridge.stop()
        host.kill()
        host.wait()
    lines.append(f"RSS of the bridge's process: {rss_start:.1f} MiB at the start of the {SOAK:,}-message soak, "
                 f"{rss_end:.1f} MiB at its end")
    return "files: " + "\n       ".join(lines)


SECTIONS = {"handler": handler_section, "disk": disk_section, "files": files_section, "latency": latency_section,
            "road": road_section}


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.ledger", description=__doc__.splitlines()[0])
    parser.add_argument("--only", action="append", choices=SECTIONS)
    parser.add_argument("--bridge", help="import mirevo_bridge from this folder")
    parser.add_argument("--folder", help="where the session folders go (default: a temporary folder)")
    args = parser.parse_args()
    _use_bridge(args.bridge)
    os.environ.setdefault("MIREVO_CONFIG", os.path.join(os.sep, "nonexistent", "mirevo-bench.json"))
    from loguru import logger

    logger.remove()  # the bridge's lines would drown the figures
    import mirevo_bridge

    print(f"bridge from {Path(mirevo_bridge.__file__).parent}; load average {os.getloadavg()[0]:.1f}", flush=True)
    with tempfile.TemporaryDirectory(dir=args.folder) as where:
        for name in args.only or SECTIONS:
            folder = Path(where) / name
            folder.mkdir()
            print(SECTIONS[name](folder), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

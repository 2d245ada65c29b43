"""The outbox file of a bridge that runs for months: back to a small size once a burst is
delivered, and each message on the disk, synced, before the event handler returns.

The bridge runs on the real neonize client (only its native handle is the tests' recorder);
the webhooks are a real HTTP server.
"""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from mirevo_bridge.sqlite_outbox import LOG_LIMIT
from testkit.bridge_run import Bridge
from testkit.child_env import child_env
from testkit.host_stand_in import Host
from testkit.waiting import wait_for
from testkit.whatsapp_core import Message, dispatch, message_event

pytestmark = pytest.mark.python_only

BURST = 1500
MiB = 2**20


def size(path: Path) -> int:
    return path.stat().st_size if path.exists() else 0


def test_the_log_stays_bounded_and_the_files_shrink_once_a_burst_is_delivered(tmp_path: Path) -> None:
    host = Host(reply=b"{}")  # not an answer: every message waits, the file holds the whole burst
    bridge = Bridge.start(tmp_path, host.url)
    client, outbox = bridge.client, bridge.outbox
    wal = tmp_path / "outbox.db-wal"
    largest = [0]
    done = threading.Event()

    def watch() -> None:
        while not done.wait(0.01):
            largest[0] = max(largest[0], size(wal))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for i in range(BURST):
            dispatch(client, message_event(Message(conversation=f"burst {i} " + "x" * 1000), msg_id=f"B{i}"))
        bridge.intake.drain()
        held = size(tmp_path / "outbox.db") + size(wal)
        assert len(outbox) == BURST and held > 2 * MiB
        host.reply = b'{"status": "received"}'
        assert wait_for(lambda: len(outbox) == 0, 120), f"{len(outbox)} still waiting"
        # Once the last one is delivered, the log is cut to nothing and the free pages go back.
        assert wait_for(lambda: size(wal) == 0 and size(tmp_path / "outbox.db") < MiB, 10), \
            (size(wal), size(tmp_path / "outbox.db"), held)
    finally:
        done.set()
        watcher.join()
        bridge.stop()
        host.stop()
    assert largest[0] <= 3 * LOG_LIMIT, f"the log reached {largest[0] / MiB:.1f} MiB"
    posted = [json.loads(body)["message"].split()[1] for path, _, body in host.seen if path != "/health"]
    assert sorted(set(posted), key=int) == [str(i) for i in range(BURST)]


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is missing: the syncs cannot be watched")
def test_the_event_handler_syncs_the_log_before_it_returns(tmp_path: Path) -> None:
    """The helper bridge hands the events to the client on its main thread, where the handler runs: that
    thread must sync the outbox's log once for each message of a burst (the worker and courier run
    elsewhere)."""
    host = Host(reply=b"{}")
    trace = tmp_path / "trace"
    folder = tmp_path / "bridge"
    folder.mkdir()
    messages = 200
    process = subprocess.Popen(["strace", "-f", "-y", "-e", "trace=fsync,fdatasync", "-o", str(trace),
                                sys.executable, "-m", "testkit.clock_bridge", str(folder), host.url, "10"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=child_env())
    commands = f"burst {messages}\nstop\n"
    try:
        out, err = process.communicate(commands, timeout=120)
    finally:
        host.stop()
    assert out.startswith("ready ") and out.count("done") == 2, out + err
    pid = out.split()[2]
    synced = [line for line in trace.read_text().splitlines()
              if line.startswith(pid + " ") and "outbox.db-wal" in line and "sync(" in line]
    assert len(synced) >= messages, "\n".join(synced)

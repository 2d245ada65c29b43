"""What the bridge keeps of each message: nothing lost once the event handler returned,
nothing relayed twice, whatever ends the process or fills its disk.

The bridge runs in a process of its own (`bridge_process.py`) on the real neonize client
(only its native handle is the tests' recorder); the webhooks are a real HTTP server here.
"""

from __future__ import annotations

import collections
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest

from mirevo_bridge.courier import Courier
from mirevo_bridge.settings import BridgeSettings
from mirevo_bridge.sqlite_outbox import SqliteOutbox
from mirevo_bridge.whatsapp_phone import WhatsAppPhone
from bridge_process import SlowCore
from test_bridge_outbox import Host, wait_for
from test_bridge_whatsapp import OWNER, dispatch, jid, message_event, nc, pb

from neonize.proto.waE2E.WAWebProtobufsE2E_pb2 import Message  # noqa: E402

CHILD = Path(__file__).with_name("bridge_process.py")
KILL_TRIALS = 40


def posted_ids(host: Host) -> list[str]:
    """The message each whole post carried, as the ID it was sent with ("message N", "OggS voice N": IDN).

    A post that the kill cut off (its body incomplete) is left out: it was never answered.
    """
    ids = []
    for path, _, body in host.seen:
        try:
            said = json.loads(body)["message"] if path.endswith("/text") else body.decode()
        except ValueError:
            continue
        if said.startswith(("message ", "OggS voice ")):
            ids.append("ID" + said.split()[-1])
    return ids


def recover(folder: Path, host_url: str) -> None:
    """Start the bridge again on ``folder`` and let it deliver what it kept."""
    client = nc.NewClient(str(folder / "session.db"))
    client._NewClient__client = SlowCore()
    outbox = SqliteOutbox(folder / "outbox.db")
    phone = WhatsAppPhone(client, outbox, BridgeSettings.from_config(SimpleNamespace(MASTER_NUMBER=OWNER))).start()
    courier = Courier(outbox, host_url, phone.answered, first_pause=0.05, longest_pause=0.2).start()
    try:
        dispatch(client, pb.Device(JID=jid(OWNER, device=7)))
        dispatch(client, pb.Connected(status=True))
        phone.drain()
        assert wait_for(lambda: len(outbox) == 0), f"{len(outbox)} message(s) still waiting"
    finally:
        courier.stop()
        phone.stop()
        outbox.close()


def test_a_killed_bridge_loses_no_handled_message_and_repeats_at_most_the_last_answered(tmp_path: Path) -> None:
    rng = random.Random(15)
    lost: list[str] = []
    twice: list[str] = []
    handled_total = 0
    for trial in range(KILL_TRIALS):
        folder = tmp_path / f"trial{trial}"
        folder.mkdir()
        host = Host()
        child = subprocess.Popen([sys.executable, str(CHILD), "burst", str(folder), host.url, str(trial)],
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout is not None and child.stdout.readline() == "ready\n"
            time.sleep(rng.uniform(0.0, 0.4))  # anywhere: in a handler, a download, a post, a delete
            child.send_signal(signal.SIGKILL)
            handled = [line.split()[1] for line in child.stdout.read().splitlines() if line.startswith("handled")]
        finally:
            child.kill()
            child.wait()
        before = len(host.seen)
        try:
            recover(folder, host.url)
        finally:
            host.close()
        posts = collections.Counter(posted_ids(host))
        handled_total += len(handled)
        lost += [i for i in handled if posts[i] == 0]
        repeated = [i for i, n in posts.items() if n > 1]
        twice += repeated
        # Only the message whose answer came last before the kill may come again.
        first_run = posted_ids(host)[:before]
        assert all(first_run and i == first_run[-1] for i in repeated), (trial, repeated, first_run[-3:])
    print(f"\nkill test: {KILL_TRIALS} trials, {handled_total} messages handled before the kill, "
          f"lost {len(lost)}, posted twice {len(twice)} ({', '.join(twice) or 'none'})")
    assert lost == []

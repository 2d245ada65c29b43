"""A WhatsApp bridge in a process of its own, for the tests that kill it or fill its disk.

    python -m testkit.bridge_process burst FOLDER HOST_URL SEED
    python -m testkit.bridge_process full-disk FOLDER HOST_URL

(with the project root on PYTHONPATH). It runs the bridge (`bridge_run.Bridge`) on the real
neonize client, whose native handle is a `SlowCore`, and posts to the webhook server at
HOST_URL.

``burst`` hands the client message events without end (texts, voice notes whose download
takes a while, and now and then an ID delivered again), and prints "handled ID" once the
event handler returned for each: whatever it printed must reach the webhooks, however the
process ends.

``full-disk`` expects FOLDER on a small file system of its own. It fills that file system
and prints, as JSON lines, what the bridge did meanwhile and once there is room again.
"""

from __future__ import annotations

import contextlib
import json
import os
import random
import sys
import time
from pathlib import Path
from typing import Any

from mirevo_bridge.sqlite_outbox import SqliteOutbox
from testkit.bridge_run import Bridge
from testkit.waiting import wait_for
from testkit.whatsapp_account import OWNER
from testkit.whatsapp_core import AudioMessage, Message, NativeRecorder, dispatch, message_event, pb

DOWNLOAD_SECONDS = 0.03


class SlowCore(NativeRecorder):
    """A core whose voice note downloads take a while; the bytes name the note ("OggS voice N")."""

    def DownloadAny(self, uuid: bytes, message: bytes, size: int) -> bytes:
        super().DownloadAny(uuid, message, size)
        time.sleep(DOWNLOAD_SECONDS)
        seconds = Message.FromString(message).audioMessage.seconds
        return pb.DownloadReturnFunction(Binary=f"OggS voice {seconds}".encode()).SerializeToString()


def event(number: int, voice: bool = False) -> pb.Message:
    """Message ``number``: its ID and its text (or the voice note's seconds) tell which it is."""
    body = Message(audioMessage=AudioMessage(PTT=True, seconds=number)) if voice else \
        Message(conversation=f"message {number}")
    return message_event(body, msg_id=f"ID{number}")


def burst(folder: Path, host_url: str, seed: int) -> None:
    rng = random.Random(seed)
    client = Bridge.start(folder, host_url, core=SlowCore()).client
    print("ready", flush=True)
    number = 0
    while True:
        if number and rng.random() < 0.1:
            dispatch(client, event(rng.randrange(number)))  # delivered again: never posted twice
            continue
        dispatch(client, event(number, voice=rng.random() < 0.2))
        print(f"handled ID{number}", flush=True)
        number += 1
        time.sleep(rng.random() * 0.01)


def fill(folder: Path) -> None:
    """Take every free byte of the file system that holds ``folder``."""
    with open(folder / "filler", "wb") as f:
        try:
            while True:
                f.write(b"\0" * 4096)
                f.flush()
        except OSError:
            pass


def report(**facts: Any) -> None:
    print(json.dumps(facts), flush=True)


def full_disk(folder: Path, host_url: str) -> None:
    from loguru import logger

    lines: list[str] = []
    logger.add(lambda m: lines.append(m.record["message"]), level="INFO")
    bridge = Bridge.start(folder, host_url, core=SlowCore())
    client, intake, outbox = bridge.client, bridge.intake, bridge.outbox
    # Stored while there is room; the webhook does not answer it until the disk is full.
    dispatch(client, message_event(Message(conversation="stored before"), msg_id="BEFORE"))
    intake.drain()
    report(step="stored", waiting=len(outbox), in_file=SqliteOutbox.count(folder / "outbox.db"))
    # The write-ahead log emptied to no size at all, so that any write needs room.
    import sqlite3

    with contextlib.closing(sqlite3.connect(folder / "outbox.db")) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
    fill(folder)
    report(step="full", free=os.statvfs(folder).f_bavail)
    print("answer now", flush=True)  # the parent's webhook starts answering
    dispatch(client, message_event(Message(conversation="during"), msg_id="DURING\x1b[31m\n"))
    dispatch(client, message_event(Message(audioMessage=AudioMessage(PTT=True)), msg_id="VOICE"))
    dispatch(client, message_event(Message(conversation="during"), msg_id="DURING\x1b[31m\n"))  # again
    intake.drain()
    relayed = wait_for(lambda: len(outbox) == 0, 20.0)
    time.sleep(2.0)  # room for a post that must not come again
    report(step="relayed while full", relayed=relayed, failing=outbox.failing, log=lines)
    lines.clear()
    os.unlink(folder / "filler")
    written = wait_for(lambda: not outbox.unwritten, 30.0)
    report(step="room again", written=written, log=lines)
    bridge.stop()
    again = SqliteOutbox(folder / "outbox.db")
    report(step="reopened", waiting=len(again),
           taken=[again.receive(k, b"x") is None for k in (f"{OWNER}@s.whatsapp.net/DURING\x1b[31m\n",
                                                            f"{OWNER}@s.whatsapp.net/VOICE",
                                                            f"{OWNER}@s.whatsapp.net/NEW")])
    again.close()


if __name__ == "__main__":
    mode, where, url = sys.argv[1:4]
    if mode == "burst":
        burst(Path(where), url, int(sys.argv[4]))
    else:
        full_disk(Path(where), url)

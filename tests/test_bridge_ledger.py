"""What the bridge keeps of each message: nothing lost once the event handler returned,
nothing relayed twice, whatever ends the process or fills its disk.

The bridge runs in a process of its own (`testkit.bridge_process`) on the real neonize client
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
from typing import Any

import pytest

from testkit.bridge_process import SlowCore
from testkit.bridge_run import Bridge
from testkit.child_env import child_env
from testkit.host_stand_in import Host
from testkit.waiting import wait_for
from testkit.whatsapp_account import OWNER

# The Python around the compiled modules: the sanitizer run skips it.
pytestmark = pytest.mark.python_only

CHILD = [sys.executable, "-m", "testkit.bridge_process"]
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
    bridge = Bridge.start(folder, host_url, core=SlowCore())
    outbox = bridge.outbox
    try:
        bridge.intake.drain()
        assert wait_for(lambda: len(outbox) == 0), f"{len(outbox)} message(s) still waiting"
    finally:
        bridge.stop()


def test_a_killed_bridge_loses_no_handled_message_and_repeats_at_most_the_last_answered(tmp_path: Path) -> None:
    rng = random.Random(15)
    lost: list[str] = []
    twice: list[str] = []
    handled_total = 0
    for trial in range(KILL_TRIALS):
        folder = tmp_path / f"trial{trial}"
        folder.mkdir()
        host = Host()
        child = subprocess.Popen([*CHILD, "burst", str(folder), host.url, str(trial)], stdout=subprocess.PIPE,
                                 text=True, env=child_env())
        try:
            assert child.stdout is not None and child.stdout.readline() == "ready\n"
            time.sleep(rng.uniform(0.0, 0.4))  # anywhere: in a handler, a download, a post, a delete
            child.send_signal(signal.SIGKILL)
            handled = [line.split()[1] for line in child.stdout.read().splitlines() if line.startswith("handled")]
        finally:
            child.kill()
            child.wait()
        before = host.settled()
        try:
            recover(folder, host.url)
        finally:
            host.stop()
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


def _can_mount_a_tmpfs(where: Path) -> str | None:
    """Why a private tmpfs cannot be mounted here (None when it can)."""
    if shutil.which("unshare") is None:
        return "no unshare command"
    probe = subprocess.run(["unshare", "-m", "sh", "-c", f"mount -t tmpfs -o size=64k tmpfs {where}"],
                           capture_output=True, text=True, timeout=30)
    return None if probe.returncode == 0 else f"cannot mount a private tmpfs: {probe.stderr.strip()}"


def test_a_full_disk_loses_and_repeats_nothing_while_the_bridge_runs(tmp_path: Path) -> None:
    folder = tmp_path / "wa"
    folder.mkdir()
    why = _can_mount_a_tmpfs(folder)
    if why is not None:
        pytest.skip(why)
    host = Host(reply=b"not an answer")  # until the disk is full: kept, tried again
    script = f'mount -t tmpfs -o size=1m tmpfs "$1" && exec "$2" "$3" "$4" full-disk "$1" "$5"'
    child = subprocess.Popen(["unshare", "-m", "sh", "-c", script, "sh", str(folder), *CHILD, host.url],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    steps: dict[str, Any] = {}
    try:
        assert child.stdout is not None
        for line in child.stdout:
            if line == "answer now\n":
                host.reply = b'{"status": "received"}'
            elif line.startswith("{"):
                fact = json.loads(line)
                steps[fact["step"]] = fact
        child.wait(timeout=120)
    finally:
        child.kill()
        host.stop()
        stderr = child.stderr.read() if child.stderr else ""
    assert child.returncode == 0, stderr
    assert steps["stored"]["in_file"] == 1 and steps["full"]["free"] == 0
    # While full: the message stored before, the text and the voice note that came meanwhile each
    # posted once, the repeated ID not at all.
    posts = [(p, json.loads(b)["message"] if p.endswith("/text") else b.decode()) for p, _, b in host.seen
             if p != "/health"]  # the courier's health checks are no posts
    answered = [post for post in posts if post != ("/whatsapp/incoming/text", "stored before")]
    assert posts.count(("/whatsapp/incoming/text", "stored before")) >= 1
    assert sorted(answered) == [("/whatsapp/incoming/audio", "OggS voice 0"), ("/whatsapp/incoming/text", "during")]
    full = steps["relayed while full"]
    assert full["relayed"] and full["failing"] and "full" in full["failing"]
    log = full["log"]
    # Each answered once: "stored before" too, although its row could not be deleted then.
    assert sorted(line for line in log if line.startswith("Relayed")) == \
        ["Relayed audio message from 15550100: received"] + ["Relayed text message from 15550100: received"] * 2
    assert sum(line.startswith("The outbox") for line in log) == 1, log  # one line for the state, not per try
    kept = [line for line in log if "kept in memory only" in line]
    assert len(kept) == 2 and "DURING\x1b[31m\n" in kept[0] and f"from {OWNER}@s.whatsapp.net" in kept[0], kept
    # Room again: what memory held is written, the row of the answered message deleted.
    room = steps["room again"]
    assert room["written"] and any("can be written again" in line for line in room["log"]), room
    assert steps["reopened"] == {"step": "reopened", "waiting": 0, "taken": [True, True, False]}

"""A bridge whose system clock is wrong or jumps (a small board without a real-time clock boots
with an old time and jumps when NTP syncs): it still takes each message once, and its send rate
still holds. The bridge is a real process (testkit/clock_bridge.py) under libfaketime, whose
monotonic clock is left alone, as a clock that is set leaves it."""

from __future__ import annotations

import glob
import json
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest
import requests

from testkit.child_env import child_env
from testkit.host_stand_in import Host
from testkit.waiting import wait_for
from testkit.whatsapp_account import OWNER

pytestmark = pytest.mark.python_only

LIBFAKETIME = next(iter(sorted(glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1") +
                               glob.glob("/usr/lib/faketime/libfaketimeMT.so.1"))), None)


class Bridge:
    """The helper bridge under libfaketime; ``offset`` is how far its system clock is from the true time
    (libfaketime's format: "+0", "+40d", "-400d", "+2h"), read again at each look at the clock."""

    def __init__(self, folder: Path, host: Host, clock_file: Path, sends_per_minute: int = 10) -> None:
        assert LIBFAKETIME is not None
        env = {**child_env(), "LD_PRELOAD": LIBFAKETIME, "FAKETIME_TIMESTAMP_FILE": str(clock_file),
               "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        self.process = subprocess.Popen([sys.executable, "-m", "testkit.clock_bridge", str(folder), host.url, str(sends_per_minute)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=env)
        assert self.process.stdout is not None
        ready = self.process.stdout.readline()
        assert ready.startswith("ready "), ready + self.stop()
        self.url = f"http://127.0.0.1:{ready.split()[1]}"

    def command(self, line: str) -> None:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline().strip() == "done"

    def send(self) -> int:
        return requests.post(self.url + "/send", json={"to": f"{OWNER}@s.whatsapp.net", "text": "an answer"},
                             timeout=10).status_code

    def stop(self) -> str:
        """Stop it; its log."""
        try:
            _, err = self.process.communicate("stop\n", timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
        return err


# Each case: the steps in order. ("clock", offset) sets the bridge's system clock; ("take", ID) is a
# new message, which must reach the webhook; ("again", ID) is one WhatsApp delivers again, which must
# not; ("restart",) stops the bridge and starts it again on the same folder; ("send", status) asks
# the bridge to send one answer (the rate is two a minute) and expects that status.
CASES = {
    "ahead while running": [("take", "A"), ("clock", "+40d"), ("take", "B"), ("again", "A")],
    "back while running, then set right": [("take", "A"), ("clock", "-400d"), ("take", "B"), ("clock", "+2h"),
                                          ("take", "C"), ("again", "B"), ("again", "A")],
    "booted in the past, set right before the next start": [("clock", "-400d"), ("take", "A"), ("restart",),
                                                           ("clock", "+0"), ("take", "B"), ("again", "A")],
    "set back before the next start": [("take", "A"), ("restart",), ("clock", "-400d"), ("take", "B"),
                                       ("again", "A")],
    "send rate across a jump ahead": [("send", 200), ("send", 200), ("send", 429), ("clock", "+2h"), ("send", 429)],
}


@pytest.mark.skipif(LIBFAKETIME is None, reason="libfaketime is missing (Debian package faketime), so the "
                                                "bridge's system clock cannot be moved")
@pytest.mark.parametrize("steps", CASES.values(), ids=CASES.keys())
def test_a_jumping_clock_neither_repeats_a_message_nor_opens_the_send_rate(
    tmp_path: Path, steps: list[tuple[Any, ...]]
) -> None:
    clock_file = tmp_path / "faketime"
    clock_file.write_text("+0\n")
    host = Host()
    log = ""
    bridge = Bridge(tmp_path, host, clock_file, sends_per_minute=2)

    def posted() -> list[str]:
        return [json.loads(body)["message"] for _, _, body in list(host.seen)]

    try:
        for step in steps:
            if step[0] == "clock":
                clock_file.write_text(step[1] + "\n")
            elif step[0] == "take":
                bridge.command(f"message {step[1]} {time.time()}")  # stamped by WhatsApp's (true) clock
                assert wait_for(lambda: f"text {step[1]}" in posted()), posted()
            elif step[0] == "again":
                bridge.command(f"message {step[1]} {time.time()}")  # stamped by WhatsApp's (true) clock
                time.sleep(0.5)  # room for a post that must not come
            elif step[0] == "restart":
                log += bridge.stop()
                bridge = Bridge(tmp_path, host, clock_file, sends_per_minute=2)
            else:
                assert bridge.send() == step[1]
    finally:
        log += bridge.stop()
        host.stop()
    taken = [f"text {step[1]}" for step in steps if step[0] == "take"]
    assert posted() == taken, log
    assert log.count("already taken (delivered again)") == sum(step[0] == "again" for step in steps), log
    assert "Traceback" not in log, log

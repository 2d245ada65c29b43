"""Delivery to the assistant when its server hangs, fails or is down for long, and the
age of a message when this machine's clock is wrong.

The bridge runs on the real neonize client (only its native handle is the tests'
recorder) with its outbox, courier and HTTP API; the assistant is the real `mirevo serve`
in its own process, stopped and continued with real signals, or a real HTTP server that
fails in one chosen way. The clock tests run a bridge process under libfaketime.
"""

from __future__ import annotations

import json
import re
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("mirevo.routes.inbound_hooks")  # the compiled modules

from mirevo_bridge import live_status  # noqa: E402
from mirevo_bridge.courier import SET_ASIDE_TRIES  # noqa: E402
from mirevo_bridge.message_age import SETTLED, WhatsAppClock, lateness  # noqa: E402
from testkit import bridge_run  # noqa: E402
from testkit.child_env import child_env  # noqa: E402
from testkit.groq_server import GroqService  # noqa: E402
from testkit.host_server import HostServer  # noqa: E402
from testkit.ports import free_port  # noqa: E402
from testkit.road import ANSWER, groq_service, start_serve  # noqa: E402
from testkit.waiting import wait_for  # noqa: E402
from testkit.whatsapp_account import OWNER, STRANGER  # noqa: E402
from testkit.whatsapp_core import Message, dispatch, jid, message_event  # noqa: E402

# The Python around the compiled modules: the sanitizer run skips it.
pytestmark = pytest.mark.python_only

TEXT_TIMEOUT = 2.0  # the courier's time-out for a text post here (30 s in use)


class Bridge(bridge_run.Bridge):
    """The WhatsApp bridge as `mirevo whatsapp` wires it, with short pauses and time-outs."""

    @classmethod
    def start_short(cls, folder: Path, host_url: str, stuck_after: float | None = None,
                    give_up_after: float = 60.0) -> Bridge:
        started = cls.start(folder, host_url, courier={
            "first_pause": 0.1, "longest_pause": 0.5, "stuck_after": stuck_after, "text_timeout": TEXT_TIMEOUT,
            "probe_timeout": 1.0, "give_up_after": give_up_after})
        assert isinstance(started, Bridge)
        return started

    def text(self, text: str, msg_id: str, sender: str = OWNER) -> None:
        dispatch(self.client, message_event(Message(conversation=text), chat=jid(sender), msg_id=msg_id))

    def status(self) -> dict[str, Any]:
        found = live_status.fetch(self.api.port)
        assert found is not None
        return found

    def sent(self) -> list[str]:
        """The texts sent to the owner: the assistant's answers and the bridge's notices."""
        return [message.conversation for to, message in self.core.of("send") if to.User == OWNER]


@pytest.fixture
def groq() -> Iterator[GroqService]:
    with groq_service() as server:
        yield server


def processed(serve: HostServer) -> list[str]:
    """The texts the server's webhook took, in order."""
    return [line.split(": '", 1)[1].rstrip("'.") for line in serve.log.read_text().splitlines()
            if "Processing text message from" in line]


# --- a hung server ------------------------------------------------------------------------------


def test_a_hung_server_that_wakes_up_answers_a_message_at_most_twice(
    tmp_path: Path, groq: GroqService, logs: list[tuple[str, str]]
) -> None:
    port = free_port()
    bridge = Bridge.start_short(tmp_path, f"http://127.0.0.1:{port}")
    serve = start_serve(tmp_path, port, bridge.api.port, groq.url)
    try:
        serve.process.send_signal(signal.SIGSTOP)
        bridge.text("are you there", "HUNG1")
        # Several time-outs long: the post and health checks pile up in the stopped server's queue.
        assert wait_for(lambda: any("did not take" in m for _, m in logs))
        time.sleep(3 * TEXT_TIMEOUT)
        status = bridge.status()
        assert status["webhook_failing"]["what"] == "time-out" and status["waiting"] == 1, status
        assert "did not take a text message" in status["last_error"]["text"]
        shown = "\n".join(live_status.describe(status))
        assert "Assistant's server: not taking messages since " in shown and \
            ": time-out (timed out); 1 message(s) waiting" in shown, shown
        serve.process.send_signal(signal.SIGCONT)
        assert wait_for(lambda: len(bridge.outbox) == 0)
        time.sleep(3.0)  # room for an answer that must not come
        posts = processed(serve)
        assert 1 <= len(posts) <= 2 and set(posts) == {"are you there"}, posts
        assert bridge.sent() == [ANSWER] * len(posts)
        assert bridge.status()["webhook_failing"] is None
        assert "Assistant's server: no failing delivery" in live_status.describe(bridge.status())
        said = [m for _, m in logs if "assistant's server" in m.lower()]
        assert said[0].startswith("The assistant's server did not take a text message from 15550100 (time-out: ")
        assert "kept in the outbox with 1 message waiting" in said[0]
        assert said[1].startswith("The assistant's server takes messages again (failing since ") and \
            "last: time-out" in said[1], said
        assert len(said) == 2, said
    finally:
        serve.process.send_signal(signal.SIGCONT)
        serve.stop()
        bridge.stop()


# --- a server that is down for long ---------------------------------------------------------------


def test_the_owner_hears_once_about_a_stuck_assistant_and_the_messages_follow_in_order(
    tmp_path: Path, groq: GroqService, logs: list[tuple[str, str]]
) -> None:
    port = free_port()  # nothing listens there yet
    bridge = Bridge.start_short(tmp_path, f"http://127.0.0.1:{port}", stuck_after=1.0)
    try:
        bridge.text("let me in", "S0", sender=STRANGER)
        for i, text in enumerate(["first", "second", "third"]):
            bridge.text(text, f"S{i + 1}")
        assert wait_for(lambda: bridge.sent())
        time.sleep(2.0)  # room for a second notice that must not come
        [notice] = bridge.sent()
        assert notice.startswith("The assistant has not been answering since ") and \
            notice.endswith(". 3 of your messages wait for it; I will deliver them when it is back."), notice
        assert bridge.core.of("send")[0][0].User == OWNER  # nothing to the stranger
        status = bridge.status()
        assert status["webhook_failing"]["what"] == "refused" and status["waiting"] == 4, status
        serve = start_serve(tmp_path, port, bridge.api.port, groq.url)
        try:
            assert wait_for(lambda: len(bridge.outbox) == 0 and len(bridge.sent()) == 4)
        finally:
            serve.stop()
        assert processed(serve) == ["first", "second", "third"]
        relayed = [m for _, m in logs if m.startswith("Relayed")]
        assert relayed == ["Relayed text message from 447700900123: unauthorized"] + \
            ["Relayed text message from 15550100: received"] * 3
        said = [m for _, m in logs if "assistant's server" in m.lower() or m.startswith("Telling the owner")]
        # The first post may go before the texts behind it are stored: they are counted as they come.
        assert "(refused: " in said[0] and re.search(r"kept in the outbox with [1-4] messages? waiting", said[0]), said
        assert said[1].startswith("Telling the owner that the assistant has not answered since ") and \
            "(3 of their messages waiting)" in said[1]
        # A server that is starting accepts connections before it answers: the last failure may be a time-out.
        assert said[2].startswith("The assistant's server takes messages again (failing since ") and \
            ("last: refused" in said[2] or "last: time-out" in said[2]), said
        assert len(said) == 3, said
    finally:
        bridge.stop()


# --- a server that fails on one message -----------------------------------------------------------


class Failing(BaseHTTPRequestHandler):
    """A webhook server whose health check answers "ok", and that fails on the text "poison" in the
    way ``how`` says ("500", or "silent": it never answers) and takes every other text."""

    how = "500"
    posts: list[str]
    protocol_version = "HTTP/1.1"

    def do_GET(self) -> None:
        self._answer(200, b'{"status": "ok"}')

    def do_POST(self) -> None:
        text = json.loads(self.rfile.read(int(self.headers["Content-Length"])))["message"]
        self.posts.append(text)
        if text != "poison":
            self._answer(200, b'{"status": "received"}')
        elif self.how == "500":
            self._answer(500, b"Internal Server Error")
        else:
            time.sleep(TEXT_TIMEOUT + 1.0)  # past the courier's time-out
            self.close_connection = True

    def _answer(self, code: int, body: bytes) -> None:
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args: Any) -> None:
        pass


@pytest.mark.parametrize(
    "how, posts, why, notice",
    [
        ("500", SET_ASIDE_TRIES, f"failed on it {SET_ASIDE_TRIES} times while healthy (HTTP 500)",
         "(its server kept failing on it)"),
        ("silent", 2, "posted 2 times without an answer (time-out)", "(its server did not answer)"),
    ],
)
def test_a_message_the_server_fails_on_is_given_up_and_the_ones_behind_it_go_on(
    tmp_path: Path, logs: list[tuple[str, str]], how: str, posts: int, why: str, notice: str
) -> None:
    seen: list[str] = []
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), type("H", (Failing,), {"how": how, "posts": seen}))
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True).start()
    bridge = Bridge.start_short(tmp_path, f"http://127.0.0.1:{httpd.server_address[1]}", give_up_after=0.5)
    try:
        for i, text in enumerate(["before", "poison", "after", "last"]):
            bridge.text(text, f"P{i}")
        assert wait_for(lambda: len(bridge.outbox) == 0 and bridge.sent())
        time.sleep(1.0)  # room for a post that must not come
        assert seen == ["before", *["poison"] * posts, "after", "last"]
        [given_up] = [m for level, m in logs if level == "ERROR"]
        assert given_up.startswith("Gave up a text message from 15550100 (ID P1): ") and why in given_up, given_up
        assert bridge.sent() == [f"I could not deliver your message \u201cpoison\u201d to the assistant {notice}, "
                                 "so I stopped trying. Please send it again."]
    finally:
        bridge.stop()
        httpd.shutdown()
        httpd.server_close()


# --- the age of a message -------------------------------------------------------------------------

NOW = 1_800_000_000.0
MIN = 60.0


@pytest.mark.parametrize(
    "sent, received, most_ahead, live, late",
    [
        (NOW - 11 * MIN, NOW, None, False, 11 * MIN),  # nothing learnt: this clock is taken as right
        (NOW - 11 * MIN, NOW, 11 * MIN, False, 11 * MIN),  # a backlog only: this clock is taken as right
        (NOW, NOW + 60 * MIN, 60 * MIN, True, 0.0),  # clock an hour ahead, measured: on time
        (NOW - 30 * MIN, NOW + 60 * MIN, 60 * MIN, True, 30 * MIN),  # ahead, and half an hour late
        (NOW - 30 * MIN, NOW - 60 * MIN, -60 * MIN, True, 30 * MIN),  # an hour behind, measured
        (NOW - 30 * MIN, NOW - 60 * MIN, -60 * MIN, False, 30 * MIN),  # behind, shown by a message from its future
        (NOW - 30 * MIN, NOW, 2 * MIN, True, 28 * MIN),  # the least lead any message allows is taken
        (NOW, NOW - 5 * MIN, None, False, 0.0),  # from this clock's future: not late
        (0.0, NOW, None, False, 0.0),  # no stamp
    ],
)
def test_lateness_is_measured_on_whatsapps_clock(
    sent: float, received: float, most_ahead: float | None, live: bool, late: float
) -> None:
    assert lateness(sent, received, most_ahead, live) == pytest.approx(late)


def test_an_arrival_timed_by_an_earlier_run_teaches_nothing_about_the_clock() -> None:
    # The machine's and the monotonic clock, set by hand: a bridge restarted after NTP set right a
    # clock that was a day behind when the stored message arrived.
    wall, mono = [NOW], [1000.0]
    clock = WhatsAppClock(lambda: wall[0], lambda: mono[0])
    clock.connected()
    mono[0] += SETTLED + 1
    wall[0] += SETTLED + 1
    assert clock.lateness(wall[0], wall[0]) == 0.0  # came live: this clock is right
    stored = wall[0] - 86400 + 30  # noted a day behind, by the earlier run
    assert clock.lateness(wall[0] - 60, stored) == 0.0  # judged by what that run noted
    assert clock.lateness(wall[0] - 3, wall[0]) == pytest.approx(3)  # and nothing learnt from it
    assert clock.lateness(wall[0] - 11 * MIN, wall[0]) == pytest.approx(11 * MIN)


CLOCK_CHILD = r"""
import json, sys, time
from pathlib import Path
from mirevo_bridge import message_age
from mirevo_bridge.intake import Intake
from mirevo_bridge.sqlite_outbox import SqliteOutbox
from mirevo_bridge.whatsapp_phone import WhatsAppPhone
from testkit.bridge_run import bridge_settings
from testkit.whatsapp_account import OWNER, OWNER_TYPED
from testkit.whatsapp_core import Message, NativeRecorder, dispatch, jid, message_event, new_client, pb

folder, jump_file = Path(sys.argv[1]), sys.argv[2]
message_age.SETTLED = 0.5
client = new_client(folder / "session.db", NativeRecorder())
outbox = SqliteOutbox(folder / "outbox.db")
settings = bridge_settings(OWNER_TYPED)
phone = WhatsAppPhone(client, settings, waiting=outbox)
intake = Intake(phone, outbox, settings.max_age).start()
dispatch(client, pb.Device(JID=jid(OWNER, device=7)))
dispatch(client, pb.Connected(status=True))
print("ready", flush=True)
for line in sys.stdin:  # "ID TRUE-SENT-TIME": a message WhatsApp stamped then, arriving now
    if line.startswith("jump "):
        Path(jump_file).write_text(line.split()[1])  # the clock jumps (as when NTP syncs)
        continue
    msg_id, sent = line.split()
    event = message_event(Message(conversation=msg_id), msg_id=msg_id)
    event.Info.Timestamp = int(float(sent))
    dispatch(client, event)
    intake.drain()
relayed = []
while (entry := outbox.oldest()) is not None:
    relayed.append(entry.text)
    outbox.remove(entry.seq)
print(json.dumps({"relayed": relayed, "clock": time.time(), "lead": phone.live.whatsapp.lead()}), flush=True)
"""


def _libfaketime() -> str | None:
    for folder in ("/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/aarch64-linux-gnu/faketime",
                   "/usr/lib/faketime", "/usr/local/lib/faketime"):
        found = Path(folder) / "libfaketimeMT.so.1"
        if found.exists():
            return str(found)
    return None


@pytest.mark.parametrize(
    "start, jump_to",
    [
        ("+0", None),
        ("+1h", None),  # a clock an hour ahead: every message looked an hour old
        ("-1h", None),  # an hour behind: a half-hour-old message looked young
        ("-1d", "+0"),  # a board without a real-time clock: a day behind, until NTP sets it right
        ("+0", "+2h"),  # a clock that jumps ahead while the bridge runs
    ],
)
def test_the_age_rule_holds_when_the_clock_is_wrong_or_jumps(tmp_path: Path, start: str, jump_to: str | None) -> None:
    preload = _libfaketime()
    if preload is None:
        pytest.skip("libfaketime is not installed (Debian package faketime): the machine's clock cannot be set "
                    "wrong for one process")
    jump_file = tmp_path / "faketime"
    jump_file.write_text(start)
    env = {**child_env(), "LD_PRELOAD": preload, "FAKETIME_TIMESTAMP_FILE": str(jump_file),
           "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
    # Each message's true sending time is taken as it is fed, on this (right) clock.
    script: list[str | tuple[str, float]] = [
        ("live", 0.0), ("old", 30 * MIN), ("recent", 5 * MIN), ("fresh", 0.0),
    ]
    if jump_to is not None:
        script += [f"jump {jump_to}", ("old-after-jump", 30 * MIN), ("recent-after-jump", 5 * MIN),
                   ("fresh-after-jump", 0.0)]
    child = subprocess.Popen([sys.executable, "-c", CLOCK_CHILD, str(tmp_path), str(jump_file)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    assert child.stdin is not None and child.stdout is not None
    assert child.stdout.readline() == "ready\n"
    time.sleep(1.0)  # connected for longer than the settling time: the first message comes live
    for step in script:
        if isinstance(step, str):
            child.stdin.write(step + "\n")
        else:
            child.stdin.write(f"{step[0]} {time.time() - step[1]}\n")
        child.stdin.flush()
        time.sleep(0.4)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    found = json.loads(out)
    # libfaketime did set the child's clock wrong
    expected_offset = {"+0": 0, "+1h": 3600, "-1h": -3600, "-1d": -86400, "+2h": 7200}[jump_to or start]
    assert abs(found["clock"] - time.time() - expected_offset) < 60, found
    relayed = [text for text in found["relayed"]]
    assert relayed == [t for t in ("live", "recent", "fresh", "recent-after-jump", "fresh-after-jump")
                       if t in [s[0] for s in script if isinstance(s, tuple)]], (found, err[-2000:])

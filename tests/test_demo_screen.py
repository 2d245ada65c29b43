"""What `mirevo demo` shows: the conversation, warnings and errors on screen, the rest of the
server's lines in a log file; readable refusals, the command list for an unknown command,
and a long message shortened on screen only."""

from __future__ import annotations

import io
import json
import os
import stat
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
import requests

from mirevo import processes
from mirevo_bridge import simulator
from mirevo_bridge.delivery_rules import DeliveryRules
from mirevo_bridge.demo import LOGS_SHOWN, ServerLog
from mirevo_bridge.simulator import BridgeSimulator, console
from testkit.child_env import child_env
from testkit.host_stand_in import Host
from testkit.ports import free_port

# The Python around the compiled modules: the sanitizer run skips it.
pytestmark = pytest.mark.python_only

OWNER = "15550100"
JID = f"{OWNER}@s.whatsapp.net"


@pytest.fixture
def sim() -> Iterator[BridgeSimulator]:
    with BridgeSimulator(0, DeliveryRules(OWNER, [], 1000), out=io.StringIO()) as s:
        s.owner = OWNER
        yield s


def screen(sim: BridgeSimulator) -> list[str]:
    assert isinstance(sim.out, io.StringIO)
    return sim.out.getvalue().splitlines()


def test_server_lines_below_warning_go_to_the_log_only(sim: BridgeSimulator) -> None:
    log = io.StringIO()
    server_log = ServerLog(log, sim)
    lines = [
        ("mirevo 0.1.0: the assistant's server on http://127.0.0.1:8000 (uvloop, httptools); Ctrl-C stops it.", False),
        ("  settings file:  /home/o/.config/mirevo/config.json", False),
        ("warning: no Groq API key configured: every message is answered with a request for one.", True),
        ("2026-01-01 12:00:00 | INFO     | Started server process [5254]", False),
        ("2026-01-01 12:00:01 | SUCCESS  | Sent a message.", False),
        ("2026-01-01 12:00:02 | WARNING  | Model gateway fell back: No API keys", True),
        # The gateway's raw line per failed key, for speech as for chat: the line after it says what failed.
        ("2026-01-01 12:00:02 | WARNING  | Key index 0 (Speech) failed: Error code: 429 - rate limit", False),
        ("2026-01-01 12:00:03 | ERROR    | Error processing Go bridge webhook: boom", True),
        ("Traceback (most recent call last):", True),
        ('  File "/x/app.py", line 3, in handle', True),
        ("ValueError: boom", True),
        ("2026-01-01 12:00:04 | INFO     | 127.0.0.1:5000 - \"POST /whatsapp/incoming/text HTTP/1.1\" 200", False),
        ("mirevo: MIREVO_CONFIG names /x.json, which does not exist", False),  # the demo said it already
    ]
    for line, _ in lines:
        server_log.take(line)
    assert log.getvalue().splitlines() == [line for line, _ in lines]
    assert screen(sim) == [line for line, shown in lines if shown]
    assert server_log.tail() == [line for line, _ in lines][-LOGS_SHOWN:]


def test_a_reply_waits_for_what_the_server_wrote_before_it(tmp_path: Path) -> None:
    # The child writes many lines, then says (outside the pipe) that it has written them.
    written = tmp_path / "written"
    code = ("import sys, pathlib\n"
            "for i in range(3000): sys.stdout.write(f'line {i} ' + 'x' * 200 + '\\n')\n"
            f"sys.stdout.flush(); pathlib.Path({str(written)!r}).touch()\n"
            "import time; time.sleep(30)\n")
    shown: list[str] = []

    def slow_show(line: str) -> None:
        time.sleep(0.0002)  # a screen that takes its time
        shown.append(line)

    child = processes.Child([sys.executable, "-c", code], output=subprocess.PIPE, name="writer")
    try:
        relay = child.relay_lines(slow_show)
        deadline = time.monotonic() + 60
        while not written.exists() and time.monotonic() < deadline:
            time.sleep(0.001)
        assert relay.caught_up(30)
        assert len(shown) == 3000 and shown[-1].startswith("line 2999 ")
    finally:
        child.stop()


@pytest.fixture
def host() -> Iterator[tuple[str, Host]]:
    server = Host()
    yield server.url, server
    server.stop()


@pytest.mark.parametrize(
    "answer, said",
    [
        ({"status": "ignored", "reason": "Transcription failed"},
         "(The voice note could not be turned into text (the speech-to-text service failed; /logs tells why), "
         "so the assistant did not get it.)"),
        ({"status": "ignored", "reason": "Empty audio body"}, "(The file is empty, so no voice note was sent.)"),
        ({"status": "unauthorized"},
         "(The assistant refused the voice note: the sender is not the owner number it answers.)"),
        ({"status": "error", "message": "Error processing Go bridge audio webhook: disk full"},
         "(The assistant's server failed on the voice note: Error processing Go bridge audio webhook: disk full)"),
    ],
)
def test_a_voice_note_not_taken_is_said_in_one_sentence(
    sim: BridgeSimulator, host: tuple[str, Host], tmp_path: Path, answer: dict[str, str], said: str
) -> None:
    url, handler = host
    handler.answers["/whatsapp/incoming/audio"] = answer
    audio = tmp_path / "noise.ogg"
    audio.write_bytes(b"OggS not speech")
    console(sim, url, OWNER, [f"/audio {audio}"])
    assert screen(sim) == [said]


def test_an_unknown_command_gets_the_command_list(sim: BridgeSimulator, host: tuple[str, Host]) -> None:
    url, handler = host
    console(sim, url, OWNER, ["/weather tomorrow", "//shrug", "/logs"], logs=lambda: ["a log line"])
    help_lines = [*simulator.HELP.splitlines(), simulator.LOGS_HELP]
    assert screen(sim) == ["Unknown command /weather.", *help_lines, "a log line"]
    # "//" sends the text with one "/"; nothing else reached the assistant.
    assert [json.loads(body)["message"] for _, _, body in handler.seen] == ["/shrug"]


def test_a_very_long_message_is_shortened_on_screen_only(sim: BridgeSimulator) -> None:
    text = "word " * 200_000  # 1 MB
    r = requests.post(f"http://127.0.0.1:{sim.port}/send", json={"to": JID, "text": text}, timeout=30)
    assert r.status_code == 200
    [line] = screen(sim)
    assert line.startswith("assistant: word word") and len(line) < simulator.SCREEN_LIMIT + 100
    assert line.endswith(f"[{len('assistant: ' + text) - simulator.SCREEN_LIMIT:,} more characters not shown]")
    assert sim.delivered == [{"to": JID, "text": text}]  # delivered whole


def test_demo_keeps_the_server_log_in_a_file_and_replies_after_its_errors(tmp_path: Path) -> None:
    env = child_env(tmp_path, MIREVO_PORT=str(free_port()), MIREVO_BRIDGE_PORT=str(free_port()),
                  PYTHONUNBUFFERED="1", XDG_STATE_HOME=str(tmp_path / "state"))
    demo = subprocess.Popen([sys.executable, "-m", "mirevo.cli", "demo"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    out: list[str] = []
    try:
        assert demo.stdin is not None and demo.stdout is not None
        for line in demo.stdout:
            out.append(line.rstrip("\n"))
            if line.startswith("Ready."):
                demo.stdin.write("hello\n")
                demo.stdin.flush()
            if line.startswith("assistant: "):
                demo.stdin.write("/logs\n/quit\n")
                demo.stdin.flush()
                demo.stdin.close()
        assert demo.wait(60) == 0
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
    log = tmp_path / "state" / "mirevo" / f"demo-server-{env['MIREVO_PORT']}.log"
    assert f"The server's log: {log}" in out[1]
    assert stat.S_IMODE(log.stat().st_mode) == 0o600
    logged = log.read_text().splitlines()
    assert any("| INFO     | Started server process" in line for line in logged)
    reply = next(i for i, line in enumerate(out) if line.startswith("assistant: "))
    # Before the reply: no INFO line, and the server's error about this very message.
    assert not any("| INFO " in line for line in out[:reply]), out
    assert any("| ERROR    | No Groq API keys configured." in line for line in out[:reply]), out
    # /logs shows the last lines of the log, INFO included.
    assert any("| INFO " in line for line in out[reply + 1:]), out

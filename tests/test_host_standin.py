"""Host side of the assistant: settings, onboarding, the bridge simulator, the interpreter.

Every server here is a real one on 127.0.0.1. Tests that need the compiled modules
skip themselves when those are not built.
"""

from __future__ import annotations

import base64
import copy
import io
import json
import os
import stat
import subprocess
import sys
import threading
from collections.abc import Iterator
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest
import requests

from mirevo.core import config
from mirevo_bridge import simulator
from mirevo_bridge.delivery_rules import DeliveryRules
from mirevo_bridge.simulator import BridgeSimulator, console
from testkit.child_env import child_env
from testkit.groq_server import tone_wav
from testkit.host_server import HostServer
from testkit.host_stand_in import Host
from testkit.voice_check import check_ogg_opus

OWNER = "+15550100"
JID = "15550100@s.whatsapp.net"
NO_KEY_REPLY = 'Please configure a Groq API key to start chatting. Run "mirevo onboard" to set it up.'

def run_cli(home: Path, *args: str, stdin: str = "", **extra: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "mirevo.cli", *args],
        input=stdin, capture_output=True, text=True, env=child_env(home, **extra), timeout=120,
    )


@pytest.fixture
def sim() -> Iterator[BridgeSimulator]:
    with BridgeSimulator(0, DeliveryRules(JID.partition("@")[0], [], 100), out=io.StringIO()) as s:
        yield s


# --- settings ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"MIREVO_CONFIG": "/etc/m.json", "XDG_CONFIG_HOME": "/x", "HOME": "/h"}, "/etc/m.json"),
        ({"XDG_CONFIG_HOME": "/x", "HOME": "/h"}, "/x/mirevo/config.json"),
        ({"XDG_CONFIG_HOME": "relative", "HOME": "/h"}, "/h/.config/mirevo/config.json"),
        ({"HOME": "/h"}, "/h/.config/mirevo/config.json"),
    ],
)
def test_config_path_precedence(env: dict[str, str], expected: str) -> None:
    assert config.config_path(env) == Path(expected)


def test_the_typed_settings_are_the_rows() -> None:
    import typing

    from mirevo.core import settings

    # The type checker reads config's annotations, the program the rows: they must agree.
    assert typing.get_type_hints(config) == {row.name: row.type for row in settings.SETTINGS}
    for row in settings.SETTINGS:
        value = getattr(config, row.name)
        assert isinstance(value, typing.get_origin(row.type) or row.type), row.name
        assert isinstance(row.default, typing.get_origin(row.type) or row.type), row.name
        assert row.check(row.default) == row.default, row.name


@pytest.mark.parametrize(
    "env, data, state, config_home",
    [
        ({"XDG_DATA_HOME": "/d", "XDG_STATE_HOME": "/s", "XDG_CONFIG_HOME": "/c"}, "/d", "/s", "/c"),
        ({"XDG_DATA_HOME": "d", "XDG_STATE_HOME": "", "XDG_CONFIG_HOME": "c"},
         "{home}/.local/share", "{home}/.local/state", "{home}/.config"),
        ({}, "{home}/.local/share", "{home}/.local/state", "{home}/.config"),
    ],
)
def test_each_file_place_follows_its_xdg_folder(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path, env: dict[str, str], data: str, state: str, config_home: str
) -> None:
    from mirevo_bridge.demo import demo_log_path
    from mirevo_bridge.settings import BridgeSettings
    from mirevo_bridge.systemd_unit import UNIT_NAME, unit_path

    for name in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "MIREVO_CONFIG"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    data, state, config_home = (Path(p.format(home=tmp_path)) for p in (data, state, config_home))
    assert BridgeSettings.from_config(SimpleNamespace()).session_dir == data / "mirevo" / "whatsapp"
    assert BridgeSettings.from_config(SimpleNamespace(WHATSAPP_SESSION_DIR="/wa")).session_dir == Path("/wa")
    assert demo_log_path() == state / "mirevo" / "demo-server.log"
    assert unit_path() == config_home / "systemd" / "user" / UNIT_NAME
    assert config.config_path() == config_home / "mirevo" / "config.json"


def test_settings_come_from_defaults_then_file_then_environment(tmp_path: Path) -> None:
    env = {"MIREVO_CONFIG": str(tmp_path / "config.json")}
    assert config.load(env) == config.DEFAULTS

    config.save({"MASTER_NUMBER": "+1 555 0100", "GROQ_API_KEYS": ["k1"], "BRIDGE_PORT": 4001},
                tmp_path / "config.json")
    from_file = config.load(env)
    assert from_file == {**config.DEFAULTS, "MASTER_NUMBER": "+1 555 0100", "GROQ_API_KEYS": ["k1"],
                         "BRIDGE_PORT": 4001}

    env.update(MIREVO_GROQ_API_KEYS=" a, b,,", MIREVO_BRIDGE_PORT="4002", MIREVO_GROQ_MODEL="m",
               MIREVO_MASTER_NUMBER="")
    assert config.load(env) == {**from_file, "GROQ_API_KEYS": ["a", "b"], "BRIDGE_PORT": 4002,
                                "GROQ_MODEL": "m", "MASTER_NUMBER": ""}

    # The module's attributes are what load() gives at import.
    shown = subprocess.run(
        [sys.executable, "-c", ("from mirevo.core import config as c; import json; "
                                "print(json.dumps([c.MASTER_NUMBER, c.GROQ_API_KEYS, c.BRIDGE_PORT, c.HOST, c.PORT]))")],
        capture_output=True, text=True, check=True, timeout=60,
        env=child_env(tmp_path, MIREVO_CONFIG=str(tmp_path / "config.json"), MIREVO_PORT="8100"),
    )
    assert json.loads(shown.stdout) == ["+1 555 0100", ["k1"], 4001, "127.0.0.1", 8100]


@pytest.mark.parametrize(
    "text, env, message",
    [
        ('{"GROQ_API_KEYS": ["sekret",]}', {}, "is not valid JSON (Illegal trailing comma"),
        ('["sekret"]', {}, "must hold a JSON object"),
        ('{"GROQ_API_KEYS": "sekret"}', {}, "GROQ_API_KEYS must be a list of strings"),
        ('{"BRIDGE_PORT": "3001"}', {}, "BRIDGE_PORT must be a whole number from 1 to 65535"),
        ('{"GROQ_API_KEY": ["sekret"]}', {}, "unknown setting 'GROQ_API_KEY'"),
        ("{}", {"MIREVO_PORT": "eighty"}, "environment variable MIREVO_PORT: PORT must be a whole number"),
    ],
)
def test_bad_settings_are_named_without_their_values(
    tmp_path: Path, text: str, env: dict[str, str], message: str
) -> None:
    path = tmp_path / "config.json"
    path.write_text(text)
    with pytest.raises(config.ConfigError) as caught:
        config.load({"MIREVO_CONFIG": str(path), **env})
    assert message in str(caught.value)
    assert "sekret" not in str(caught.value)


def test_cli_reports_a_broken_settings_file_in_one_line(tmp_path: Path) -> None:
    path = tmp_path / "config.json"
    path.write_text('{"MASTER_NUMBER": ')
    result = run_cli(tmp_path, "serve", MIREVO_CONFIG=str(path))
    assert result.returncode == 2
    assert result.stderr.startswith(f"mirevo: settings file {path} is not valid JSON")
    assert "Traceback" not in result.stderr


def test_save_writes_a_private_file(tmp_path: Path) -> None:
    path = tmp_path / "new" / "config.json"
    old_umask = os.umask(0)
    try:
        config.save({"GROQ_API_KEYS": ["k"]}, path)
        path.chmod(0o644)
        config.save({"GROQ_API_KEYS": ["k2"]}, path)
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert os.listdir(path.parent) == ["config.json"]
    with pytest.raises(config.ConfigError):
        config.save({"PORT": "x"}, path)
    assert json.loads(path.read_text()) == {"GROQ_API_KEYS": ["k2"]}


def test_onboard_reads_piped_answers(tmp_path: Path) -> None:
    path = tmp_path / "xdg" / "mirevo" / "config.json"
    answers = "+49 170 1234567\nkey-one, key-two\n\nwhisper-x\n3005\ntavily-secret\n"
    result = run_cli(tmp_path, "onboard", stdin=answers)
    assert result.returncode == 0, result.stderr
    assert str(path) in result.stdout
    for secret in ("key-one", "key-two", "tavily-secret"):
        assert secret not in result.stdout + result.stderr
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    saved = {**config.DEFAULTS, "MASTER_NUMBER": "+49 170 1234567", "GROQ_API_KEYS": ["key-one", "key-two"],
             "WHISPER_MODEL": "whisper-x", "BRIDGE_PORT": 3005, "TAVILY_API_KEY": "tavily-secret"}
    assert json.loads(path.read_text()) == saved

    # Enter keeps every saved value, keys included.
    assert run_cli(tmp_path, "onboard", stdin="\n" * 6).returncode == 0
    assert json.loads(path.read_text()) == saved

    for stdin, why in [("+1 555 010 0100\n", "input ended"), ("no digits\n", "the 1st character is 'n'"), ("+1 555\n", "at least 8 digits"),
                       ("+15550100\n\n\n\n70000\n", "1 to 65535")]:
        result = run_cli(tmp_path, "onboard", stdin=stdin)
        assert (result.returncode, why in result.stderr) == (1, True), result.stderr
        assert json.loads(path.read_text()) == saved


# --- bridge simulator ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, body, status, error",
    [
        ("/send", {"to": JID, "text": "hi"}, 200, None),
        ("/presence", {"to": JID, "state": "composing"}, 200, None),
        ("/send", b"{not json", 400, "not valid JSON"),
        ("/send", b"", 400, "JSON body"),
        ("/send", ["to", "text"], 400, "must be a JSON object"),
        ("/send", {"to": JID}, 400, '"text" must be a string'),
        ("/send", {"to": "@s.whatsapp.net", "text": "hi"}, 400, '"to" must be a phone number'),
        ("/presence", {"to": JID, "state": "typing"}, 400, '"state" must be'),
        ("/status", {"to": JID, "text": "hi"}, 404, "no such endpoint"),
    ],
)
def test_simulator_answers(sim: BridgeSimulator, path: str, body: Any, status: int, error: str | None) -> None:
    url = f"http://127.0.0.1:{sim.port}{path}"
    response = requests.post(url, data=body, headers={"Content-Type": "application/json"}, timeout=10) \
        if isinstance(body, bytes) else requests.post(url, json=body, timeout=10)
    assert response.status_code == status
    if error is not None:
        assert error in response.json()["error"]
    accepted = sim.delivered + sim.presence
    assert accepted == ([body] if status == 200 else [])
    assert isinstance(sim.out, io.StringIO)
    if path == "/send" and status == 200:
        assert sim.out.getvalue() == "assistant to +15550100: hi\n"


def test_console_posts_typed_lines_to_the_host(sim: BridgeSimulator, tmp_path: Path) -> None:
    audio = tmp_path / "note.ogg"
    audio.write_bytes(b"OggS\x00\x02\xff binary")
    host = Host()
    seen, url = host.seen, host.url
    try:
        console(sim, url, "+1 555 0100", ["hello there\n", "  ", "/help", f"/audio {audio}", "/audio", "/quit",
                                          "after quit"])
    finally:
        host.stop()
    # A bridge posts the digits of the chat id, whatever way the number was written.
    assert [(p, s) for p, s, _ in seen] == [("/whatsapp/incoming/text", "15550100"),
                                           ("/whatsapp/incoming/audio", "15550100")]
    assert json.loads(seen[0][2]) == {"sender": "15550100", "message": "hello there"}
    assert seen[1][2] == audio.read_bytes()

    console(sim, url, OWNER, ["nobody listens now", f"/audio {tmp_path / 'missing.ogg'}"])
    assert len(seen) == 2
    assert isinstance(sim.out, io.StringIO)
    shown = sim.out.getvalue().splitlines()
    # Accepted messages show nothing but the reply to come; /help is answered locally.
    help_lines = simulator.HELP.splitlines()
    assert shown[:len(help_lines) + 1] == [*help_lines, "usage: /audio PATH"]
    assert [line.startswith("(not sent: ") for line in shown[len(help_lines) + 1:]] == [True, True]


def test_simulator_redraws_the_prompt_after_a_reply(sim: BridgeSimulator) -> None:
    sim.owner = "15550100"
    sim.prompt = "> "
    requests.post(f"http://127.0.0.1:{sim.port}/presence", json={"to": JID, "state": "composing"}, timeout=10)
    requests.post(f"http://127.0.0.1:{sim.port}/presence", json={"to": JID, "state": "paused"}, timeout=10)
    requests.post(f"http://127.0.0.1:{sim.port}/send", json={"to": JID, "text": "Hi!"}, timeout=10)
    assert isinstance(sim.out, io.StringIO)
    assert sim.out.getvalue() == "\r\x1b[K(assistant is typing...)\n> \r\x1b[Kassistant: Hi!\n> "


def test_simulator_shows_a_voice_note_in_one_line_and_saves_it_to_play(tmp_path: Path) -> None:
    notes = tmp_path / "state" / "voice-notes"
    url = ""

    def post(path: str, body: Any) -> tuple[int, str]:
        r = requests.post(url + path, json=body, timeout=30)
        return r.status_code, r.json().get("error", "")

    def note(seconds: float, **more: Any) -> dict[str, Any]:
        return {"to": JID, "audio": base64.b64encode(tone_wav(seconds)).decode(), **more}

    with BridgeSimulator(0, DeliveryRules(OWNER, ["+447700900123"], 3), out=io.StringIO(),
                         notes_folder=notes) as sim:
        sim.owner = "15550100"
        url = f"http://127.0.0.1:{sim.port}"
        assert post("/presence", {"to": JID, "state": "recording"}) == (200, "")
        assert post("/send-voice", note(1.5, text="Here is\nthe answer.")) == (200, "")
        assert post("/send-voice", {**note(0.6), "to": "447700900123@s.whatsapp.net"}) == (200, "")
        assert post("/presence", {"to": JID, "state": "paused"}) == (200, "")
        # The same rules as the real bridge: bad audio takes no slot; a voice note takes one.
        assert post("/send-voice", note(0.5) | {"audio": "UklGRg=="})[0] == 400
        assert post("/send-voice", note(0.5) | {"to": "4915100000@s.whatsapp.net"})[0] == 403
        assert post("/send", {"to": JID, "text": "third"}) == (200, "")
        assert post("/send-voice", note(0.5)) == (429, "over the send rate of 3 messages per minute")
        first, second = (Path(n["path"]) for n in sim.voice_notes)
        assert [(n["to"], n["text"]) for n in sim.voice_notes] == [(JID, "Here is\nthe answer."),
                                                                  ("447700900123@s.whatsapp.net", "")]
        assert isinstance(sim.out, io.StringIO)
        assert sim.out.getvalue().splitlines() == [
            "(assistant is recording audio...)",
            f"assistant: [voice note, 1.5 s: {first}] Here is the answer.",
            f"assistant to +447700900123: [voice note, 0.6 s: {second}]",
            "assistant: third",
        ]
    assert sorted(notes.iterdir()) == sorted([first, second]) and first != second
    check_ogg_opus(first.read_bytes(), 1.5)
    assert stat.S_IMODE(first.stat().st_mode) == 0o600 and stat.S_IMODE(notes.stat().st_mode) == 0o700


def test_simulator_that_cannot_save_a_voice_note_refuses_it(tmp_path: Path) -> None:
    blocked = tmp_path / "voice-notes"
    blocked.write_text("a file where the folder belongs")
    with BridgeSimulator(0, DeliveryRules(OWNER, [], 10), out=io.StringIO(), notes_folder=blocked) as sim:
        r = requests.post(f"http://127.0.0.1:{sim.port}/send-voice",
                          json={"to": JID, "audio": base64.b64encode(tone_wav(0.5)).decode()}, timeout=30)
        assert r.status_code == 502 and r.json()["error"].startswith("the voice note could not be saved: ")
        assert sim.voice_notes == []
        assert isinstance(sim.out, io.StringIO)
        assert sim.out.getvalue().startswith("(a voice note from the assistant could not be saved: ")
    assert blocked.read_text() == "a file where the folder belongs"


# Run in a private tmpfs of its own (argv[1]): a note larger than the disk, then one that fits.
FULL_DISK_SIMULATOR = """
import base64, io, json, os, sys
from pathlib import Path
import requests
from mirevo_bridge.delivery_rules import DeliveryRules
from mirevo_bridge.simulator import BridgeSimulator
from testkit.groq_server import tone_wav
notes = Path(sys.argv[1]) / "notes"
with BridgeSimulator(0, DeliveryRules("15550100", [], 10), out=io.StringIO(), notes_folder=notes) as sim:
    for seconds in (20.0, 0.3):
        r = requests.post(f"http://127.0.0.1:{sim.port}/send-voice", timeout=60, json={
            "to": "15550100@s.whatsapp.net", "audio": base64.b64encode(tone_wav(seconds)).decode()})
        print(json.dumps({"status": r.status_code, "answer": r.json(), "files": sorted(os.listdir(notes))}))
"""


def test_a_full_disk_keeps_no_half_voice_note(tmp_path: Path) -> None:
    folder = tmp_path / "state"
    folder.mkdir()
    probe = subprocess.run(["unshare", "-m", "sh", "-c", f"mount -t tmpfs -o size=64k tmpfs {folder}"],
                           capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        pytest.skip(f"cannot mount a private tmpfs: {probe.stderr.strip()}")
    script = 'mount -t tmpfs -o size=32k tmpfs "$1" && exec "$2" -c "$3" "$1"'
    done = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", str(folder), sys.executable,
                           FULL_DISK_SIMULATOR], capture_output=True, text=True, env=child_env(tmp_path), timeout=120)
    assert done.returncode == 0, done.stderr
    full, fits = (json.loads(line) for line in done.stdout.splitlines())
    assert (full["status"], full["files"]) == (502, [])
    assert full["answer"]["error"].startswith("the voice note could not be saved: [Errno 28] No space left")
    assert fits["status"] == 200 and len(fits["files"]) == 1


def test_the_voice_notes_are_kept_beside_the_demo_log(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    from mirevo_bridge.demo import demo_log_path

    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path))
    assert simulator.voice_notes_folder() == tmp_path / "mirevo" / "voice-notes"
    assert simulator.voice_notes_folder().parent == demo_log_path().parent


# --- interpreter and the whole road (need the compiled modules) ------------------------------


@pytest.fixture
def wired(monkeypatch: pytest.MonkeyPatch, sim: BridgeSimulator) -> tuple[Any, Any]:
    gateway = pytest.importorskip("mirevo.core.llm.model_gateway")
    pytest.importorskip("mirevo.whatsapp.bridge_link")
    from mirevo.core import interpreter

    monkeypatch.setattr(config, "BRIDGE_PORT", sim.port)
    interpreter.forget()
    return gateway, interpreter


@pytest.mark.parametrize(
    "answer, sent, remembered",
    [
        ('{"reply": "Hi!", "actions": [], "thought": "greet"}', "Hi!", True),
        ('```json\n{"reply": "Fenced", "actions": [], "thought": ""}\n```', "Fenced", True),
        ("Just text. ", "Just text.", True),
        ('{"status": "error", "reply": "Try later.", "actions": [], "thought": "All API keys failed"}',
         "Try later.", False),
        ('{"thought": "no reply"}', None, False),
        ("", None, False),
        (None, None, False),
        (RuntimeError("model down"), None, False),
    ],
)
def test_interpreter_answers_through_the_bridge(
    wired: tuple[Any, Any], sim: BridgeSimulator, monkeypatch: pytest.MonkeyPatch,
    answer: object, sent: str | None, remembered: bool,
) -> None:
    gateway, interpreter = wired
    calls: list[list[dict[str, str]]] = []

    def model(messages: list[dict[str, str]]) -> object:
        calls.append(copy.deepcopy(messages))
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(gateway, "get_response_with_system", model)
    interpreter.handle_conversation(OWNER, "hello")
    interpreter.handle_conversation(OWNER, "again")

    assert calls[0][0] == {"role": "system", "content": interpreter.SYSTEM_PROMPT}
    # A failed exchange leaves no turn behind.
    assert calls[1][1:] == [*([{"role": "user", "content": "hello"}, {"role": "assistant", "content": sent}]
                              if remembered else []),
                            {"role": "user", "content": "again"}]
    assert sim.delivered == ([{"to": JID, "text": sent}] * 2 if sent else [])
    assert [p["state"] for p in sim.presence] == ["composing", "paused"] * 2


def test_speech_reaches_the_simulator_as_a_voice_note_to_play(
    wired: tuple[Any, Any], sim: BridgeSimulator, groq_server: Any, monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    # The voice road on one machine: the gateway's speech (from the Groq test server) sent by the
    # compiled bridge link, played back from the file the simulator names.
    from mirevo.whatsapp import bridge_link

    gateway, _ = wired
    monkeypatch.setattr(gateway, "API_KEYS", ["key-0"])
    groq_server.keys["key-0"] = tone_wav(2.2)
    sim.notes_folder = tmp_path / "notes"
    sim.owner = "15550100"
    words = "It is seven o'clock."
    assert bridge_link.send_voice(OWNER, gateway.text_to_speech(words), words) is True
    [note] = sim.voice_notes
    check_ogg_opus(Path(note["path"]).read_bytes(), 2.2)
    assert isinstance(sim.out, io.StringIO)
    assert sim.out.getvalue() == f"assistant: [voice note, 2.2 s: {note['path']}] {words}\n"


def test_interpreter_keeps_a_bounded_history(wired: tuple[Any, Any], monkeypatch: pytest.MonkeyPatch) -> None:
    gateway, interpreter = wired
    calls: list[int] = []
    monkeypatch.setattr(gateway, "get_response_with_system", lambda m: calls.append(len(m)) or '{"reply": "ok"}')
    for i in range(interpreter.HISTORY_LIMIT + 5):
        interpreter.handle_conversation(OWNER, f"message {i}")
    assert max(calls) == calls[-1] == interpreter.HISTORY_LIMIT + 1


def test_a_typed_hello_without_groq_key_brings_back_the_key_request(sim: BridgeSimulator, tmp_path: Path) -> None:
    pytest.importorskip("mirevo.routes.inbound_hooks")
    replied = threading.Event()
    sim.on_message = lambda to, text: replied.set()
    server = HostServer(tmp_path, {"MIREVO_CONFIG": str(tmp_path / "none.json"), "MIREVO_MASTER_NUMBER": OWNER,
                                   "MIREVO_BRIDGE_PORT": str(sim.port)})
    try:
        console(sim, server.url, OWNER, ["hello"])
        assert replied.wait(60), server.output()
    finally:
        server.stop()
    assert sim.delivered == [{"to": JID, "text": NO_KEY_REPLY}]

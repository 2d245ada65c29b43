"""Spoken answers through the real webhooks.

The host runs as ``mirevo serve`` (and under plain uvicorn) in its own process, one per
VOICE_* setting tried, with the Groq test server behind it (chat, transcription and a speech
endpoint answering with a WAV tone) and a recording bridge that can refuse voice notes. The
test posts to the webhooks as the bridge does and reads what reached the bridge: the owner
gets each answer exactly once, as a voice note or as text.
"""

from __future__ import annotations

import base64
import json
from collections.abc import Callable, Iterator
from http.server import BaseHTTPRequestHandler
from typing import Any

import pytest
import requests

from testkit.groq_server import CHAT_PATH, REFUSED, SPEECH_PATH, GroqService, tone_wav
from testkit.host_server import HostServer
from testkit.recording_bridge import RecordingBridge
from testkit.waiting import wait_for

OWNER = "+1 555-0100"
SENDER = "+15550100"
JID = "15550100@s.whatsapp.net"
KEY = "gsk-voice-replies"
SHORT = "Noted, boss. I will remind you at eight."
TONE = tone_wav(1.5)
VOICE_BODY = b"OggS voice note as the bridge hands it on"  # the test server transcribes anything
# VOICE_* settings of each host, by name; "plain-uvicorn" is the default under uvicorn's own stack.
HOSTS: dict[str, tuple[dict[str, Any], tuple[str, str] | None]] = {
    "spoken": ({}, None),
    "plain-uvicorn": ({}, ("asyncio", "h11")),
    "always": ({"VOICE_REPLIES": "always"}, None),
    "never": ({"VOICE_REPLIES": "never"}, None),
    "text-too": ({"VOICE_TEXT_TOO": True}, None),
}


class Bridge(RecordingBridge):
    """The recording bridge, answering /send-voice with ``voice_status`` (the rest with 200)."""

    def __init__(self) -> None:
        super().__init__()
        self.voice_status = 200

    def _handle(self, request: BaseHTTPRequestHandler) -> None:
        if request.path == "/send-voice" and self.voice_status != 200:
            self.status, self.body = self.voice_status, json.dumps({"error": "WhatsApp refused the voice note"})
            try:
                super()._handle(request)
            finally:
                self.status, self.body = 200, ""
        else:
            super()._handle(request)


def text_answer(text: str) -> list[tuple[str, Any]]:
    return [("/presence", {"to": JID, "state": "composing"}), ("/presence", {"to": JID, "state": "paused"}),
            ("/send", {"to": JID, "text": text})]


def voice_answer(text: str = SHORT) -> list[tuple[str, Any]]:
    """Typing while the model thinks, "recording" while the speech is made, then the voice note
    with the words it speaks."""
    return [("/presence", {"to": JID, "state": "composing"}), ("/presence", {"to": JID, "state": "paused"}),
            ("/presence", {"to": JID, "state": "recording"}), ("/presence", {"to": JID, "state": "paused"}),
            ("/send-voice", {"to": JID, "audio": base64.b64encode(TONE).decode("ascii"), "text": text})]


def calls(bridge: RecordingBridge) -> list[tuple[str, Any]]:
    return [(r.path, r.json) for r in bridge.requests]


def answers(bridge: RecordingBridge) -> int:
    return sum(r.path in ("/send", "/send-voice") for r in bridge.requests)


def speech_inputs(groq: GroqService) -> list[Any]:
    return [(r.json["input"], r.model, r.json["voice"]) for r in groq.requests if r.path == SPEECH_PATH]


@pytest.fixture(scope="module")
def bridge() -> Iterator[Bridge]:
    with Bridge() as server:
        yield server


@pytest.fixture(scope="module")
def groq() -> Iterator[GroqService]:
    with GroqService(keys={}, transcripts={KEY: "When is the dentist?"}, speech={KEY: TONE}) as server:
        yield server


@pytest.fixture(scope="module")
def hosts(tmp_path_factory: pytest.TempPathFactory, bridge: Bridge,
          groq: GroqService) -> Iterator[Callable[[str], HostServer]]:
    """The host of a name in HOSTS, started at its first use and stopped with the module."""
    started: dict[str, HostServer] = {}

    def host(name: str) -> HostServer:
        if name not in started:
            voice, stack = HOSTS[name]
            home = tmp_path_factory.mktemp(name)
            settings = {"MASTER_NUMBER": OWNER, "GROQ_API_KEYS": [KEY], "BRIDGE_PORT": bridge.port, **voice}
            (home / "config.json").write_text(json.dumps(settings))
            (home / "config.json").chmod(0o600)
            started[name] = HostServer(home, {"MIREVO_CONFIG": str(home / "config.json"), "GROQ_BASE_URL": groq.url},
                                       stack)
        return started[name]

    yield host
    for server in started.values():
        server.stop()


@pytest.fixture
def fresh(bridge: Bridge, groq: GroqService) -> Callable[[str], None]:
    """Empty records, a working speech key and a willing bridge; the call sets the model's answer."""
    bridge.requests.clear()
    bridge.voice_status = 200
    groq.requests.clear()
    groq.speech[KEY] = TONE

    def model_says(reply: str) -> None:
        groq.chat[KEY] = json.dumps({"reply": reply, "actions": [], "thought": "test"})

    return model_says


def message(host: HostServer, kind: str) -> None:
    reply = host.voice(SENDER, VOICE_BODY) if kind == "voice" else host.text(SENDER, "When is the dentist?")
    assert reply == {"status": "received"}


@pytest.mark.parametrize(
    "host_name, kind, spoken",
    [
        ("spoken", "voice", True),
        ("plain-uvicorn", "voice", True),
        ("spoken", "text", False),
        ("plain-uvicorn", "text", False),
        ("always", "text", True),
        ("always", "voice", True),
        ("never", "voice", False),
        ("never", "text", False),
    ],
)
def test_the_mode_and_the_message_kind_choose_the_form(
    hosts: Callable[[str], HostServer], fresh: Callable[[str], None], bridge: Bridge, groq: GroqService,
    host_name: str, kind: str, spoken: bool,
) -> None:
    host = hosts(host_name)
    fresh(SHORT)
    message(host, kind)
    assert wait_for(lambda: answers(bridge) == 1), calls(bridge)
    # A typed message afterwards: anything the first answer sent late shows before this one's answer.
    message(host, "text")
    assert wait_for(lambda: answers(bridge) == 2), calls(bridge)
    second_spoken = host_name == "always"
    expected = (voice_answer() if spoken else text_answer(SHORT)) + (
        voice_answer() if second_spoken else text_answer(SHORT))
    assert calls(bridge) == expected
    assert speech_inputs(groq) == [(SHORT, "canopylabs/orpheus-v1-english", "troy")] * (spoken + second_spoken)


def test_a_voice_message_does_not_mark_the_next_request_on_the_same_connection(
    hosts: Callable[[str], HostServer], fresh: Callable[[str], None], bridge: Bridge,
) -> None:
    host = hosts("spoken")
    fresh(SHORT)
    with requests.Session() as session:  # one kept-alive connection for both webhooks
        voice = session.post(host.url + "/whatsapp/incoming/audio", data=VOICE_BODY,
                             headers={"X-Sender": SENDER, "Content-Type": "audio/ogg"}, timeout=30)
        assert wait_for(lambda: answers(bridge) == 1), calls(bridge)
        typed = session.post(host.url + "/whatsapp/incoming/text", json={"sender": SENDER, "message": "and then?"},
                             timeout=30)
        assert (voice.status_code, typed.status_code) == (200, 200)
    assert wait_for(lambda: answers(bridge) == 2), calls(bridge)
    assert calls(bridge) == voice_answer() + text_answer(SHORT)


@pytest.mark.parametrize(
    "answer, why",
    [
        pytest.param(("Here is the plan for the week. " * 14).strip(), "the answer is longer than 400 characters",
                     id="long"),
        pytest.param("Here: https://maps.example.com/place/dentist/@51.5,-0.12,17z/data=x",
                     "the answer is mostly a link", id="link"),
        pytest.param("Bring:\n- the card\n- the letter\n- the glasses", "the answer is a list", id="list"),
        pytest.param("Type `mirevo status` to see it.", "the answer holds code", id="code"),
    ],
)
def test_what_is_read_rather_than_heard_goes_as_text(
    hosts: Callable[[str], HostServer], fresh: Callable[[str], None], bridge: Bridge, groq: GroqService,
    answer: str, why: str,
) -> None:
    host = hosts("spoken")
    fresh(answer)
    message(host, "voice")
    assert wait_for(lambda: answers(bridge) == 1), calls(bridge)
    message(host, "text")  # anything the first answer sent late shows before this one's answer
    assert wait_for(lambda: answers(bridge) == 2), calls(bridge)
    assert calls(bridge) == text_answer(answer) * 2
    assert speech_inputs(groq) == []
    assert f"The answer to {SENDER} goes as text: {why}." in host.output()


@pytest.mark.parametrize(
    "failure, why, voice_sent",
    [
        pytest.param("speech", "the speech could not be made", False, id="speech-fails-on-every-key"),
        pytest.param("bridge", "the bridge did not send the voice note", True, id="bridge-refuses-the-note"),
    ],
)
def test_a_voice_note_that_fails_goes_as_text_once(
    hosts: Callable[[str], HostServer], fresh: Callable[[str], None], bridge: Bridge, groq: GroqService,
    failure: str, why: str, voice_sent: bool,
) -> None:
    host = hosts("spoken")
    fresh(SHORT)
    if failure == "speech":
        groq.speech[KEY] = REFUSED
    else:
        bridge.voice_status = 502
    before = host.output().count(f"goes as text: {why}.")
    message(host, "voice")
    assert wait_for(lambda: any(r.path == "/send" for r in bridge.requests)), calls(bridge)
    bridge.voice_status = 200
    groq.speech[KEY] = TONE
    message(host, "text")
    assert wait_for(lambda: answers(bridge) == 2 + voice_sent), calls(bridge)
    *spoken, sent = voice_answer()
    assert calls(bridge) == spoken + [sent] * voice_sent + text_answer(SHORT)[-1:] + text_answer(SHORT)
    assert [r.path for r in groq.requests].count(CHAT_PATH) == 2
    assert host.output().count(f"The answer to {SENDER} goes as text: {why}.") == before + 1


def test_voice_text_too_sends_the_text_after_the_note(
    hosts: Callable[[str], HostServer], fresh: Callable[[str], None], bridge: Bridge,
) -> None:
    host = hosts("text-too")
    fresh(SHORT)
    message(host, "voice")
    assert wait_for(lambda: answers(bridge) == 2), calls(bridge)
    assert calls(bridge) == voice_answer() + text_answer(SHORT)[-1:]


def test_the_owner_switches_voice_replies_for_the_conversation(
    hosts: Callable[[str], HostServer], fresh: Callable[[str], None], bridge: Bridge, groq: GroqService,
) -> None:
    from mirevo.core.interpreter import VOICE_SWITCHES, VOICE_USAGE

    host = hosts("spoken")
    fresh(SHORT)
    steps: list[tuple[str, str, list[tuple[str, Any]]]] = [
        ("command", "/voice on", [("/send", {"to": JID, "text": VOICE_SWITCHES["on"][1]})]),
        ("text", "", voice_answer()),
        ("command", "  /Voice OFF ", [("/send", {"to": JID, "text": VOICE_SWITCHES["off"][1]})]),
        ("voice", "", text_answer(SHORT)),
        ("command", "/voice loud", [("/send", {"to": JID, "text": VOICE_USAGE})]),
        ("voice", "", text_answer(SHORT)),  # an unknown word changes nothing
        ("command", "/voice auto", [("/send", {"to": JID, "text": VOICE_SWITCHES["auto"][1]})]),
        ("text", "", text_answer(SHORT)),
        ("voice", "", voice_answer()),
    ]
    for kind, words, expected in steps:
        bridge.requests.clear()
        if kind == "command":
            assert host.text(SENDER, words) == {"status": "received"}
        else:
            message(host, kind)
        assert wait_for(lambda: answers(bridge) == 1), (words or kind, calls(bridge))
        assert calls(bridge) == expected, words or kind
    assert [r.path for r in groq.requests].count(CHAT_PATH) == 5  # the commands never reach the model

"""The whole road with real parts.

The host app runs under uvicorn in its own process on 127.0.0.1. The local Groq test
server answers its model and transcription requests, and the recording bridge stands
in for the WhatsApp bridge. The test plays the bridge's webhook side with plain HTTP
requests and waits (bounded) for the answer to reach the bridge.
"""

from __future__ import annotations

import base64
import json
import os
import struct
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import requests

from testkit.groq_server import SPEECH_PATH, TRANSCRIPTION_PATH, GroqService, tone_wav
from testkit.host_server import HostServer
from testkit.recording_bridge import RecordingBridge
from testkit.waiting import wait_for

OWNER = "+1 555-0100"
SENDER = "+15550100"
JID = "15550100@s.whatsapp.net"
KEY = "gsk-end-to-end"
ANSWER = "Noted, boss. I will remind you."
NO_KEY_REPLY = 'Please configure a Groq API key to start chatting. Run "mirevo onboard" to set it up.'
WAIT_SECONDS = 10
# uvicorn's plain stack and the one `mirevo serve` runs: the route coroutines must behave alike on both.
STACKS = {"asyncio-h11": ("asyncio", "h11"), "uvloop-httptools": ("uvloop", "httptools")}


# --- a small real Ogg Opus file ------------------------------------------------------------------


def _ogg_crc(data: bytes) -> int:
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def _ogg_page(packet: bytes, sequence: int, flags: int, granule: int = 0) -> bytes:
    lacing = bytes([255] * (len(packet) // 255) + [len(packet) % 255])
    header = struct.pack("<4sBBqIIIB", b"OggS", 0, flags, granule, 0x6D697265, sequence, 0, len(lacing))
    page = header + lacing + packet
    return page[:22] + struct.pack("<I", _ogg_crc(page)) + page[26:]


def voice_note() -> bytes:
    """An Ogg Opus stream: identification header, comment header, one silent frame."""
    head = b"OpusHead" + struct.pack("<BBHIhB", 1, 1, 312, 48000, 0, 0)
    vendor = b"mirevo-tests"
    tags = b"OpusTags" + struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", 0)
    silence = bytes([0xF8, 0xFF, 0xFE])  # one 20 ms CELT frame, packet loss concealment
    return (_ogg_page(head, 0, 0x02) + _ogg_page(tags, 1, 0x00)
            + _ogg_page(silence, 2, 0x04, granule=960 + 312))


VOICE = voice_note()
SPOKEN = tone_wav(0.5)  # what the speech service answers with


# --- real servers ---------------------------------------------------------------------------------


def sent(bridge: RecordingBridge) -> list[Any]:
    return [r.json for r in bridge.requests if r.path == "/send"]


def bridge_calls(bridge: RecordingBridge) -> list[tuple[str, Any]]:
    return [(r.path, r.json) for r in bridge.requests]


def answered(to: str, text: str) -> list[tuple[str, Any]]:
    """What the bridge sees for one answered message: typing on, typing off, the reply."""
    return [
        ("/presence", {"to": to, "state": "composing"}),
        ("/presence", {"to": to, "state": "paused"}),
        ("/send", {"to": to, "text": text}),
    ]


def answered_by_voice(to: str) -> list[tuple[str, Any]]:
    """What the bridge sees for a message answered with a voice note: typing on and off,
    "recording" on and off, the voice note."""
    return [
        ("/presence", {"to": to, "state": "composing"}),
        ("/presence", {"to": to, "state": "paused"}),
        ("/presence", {"to": to, "state": "recording"}),
        ("/presence", {"to": to, "state": "paused"}),
        ("/send-voice", {"to": to, "audio": base64.b64encode(SPOKEN).decode("ascii"), "text": ANSWER}),
    ]


@pytest.fixture(scope="module")
def local_bridge() -> Iterator[RecordingBridge]:
    with RecordingBridge() as server:
        yield server


@pytest.fixture(scope="module")
def groq() -> Iterator[GroqService]:
    answer = json.dumps({"reply": ANSWER, "actions": [], "thought": "a reminder"})
    with GroqService(keys={KEY: answer}, transcripts={KEY: "  Remind me to call the dentist tomorrow.\n"},
                     speech={KEY: SPOKEN}) as server:
        yield server


@pytest.fixture(scope="module", params=list(STACKS))
def host(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory, local_bridge: RecordingBridge,
         groq: GroqService) -> Iterator[HostServer]:
    home = tmp_path_factory.mktemp("host")
    settings = {"MASTER_NUMBER": OWNER, "GROQ_API_KEYS": [KEY], "BRIDGE_PORT": local_bridge.port, "TAVILY_API_KEY": "tvly-x"}
    (home / "config.json").write_text(json.dumps(settings))
    (home / "config.json").chmod(0o600)
    server = HostServer(home, {"MIREVO_CONFIG": str(home / "config.json"), "GROQ_BASE_URL": groq.url},
                        STACKS[request.param])
    yield server
    server.stop()


@pytest.fixture
def road(host: HostServer, local_bridge: RecordingBridge, groq: GroqService) -> Iterator[HostServer]:
    """The running host with fresh records; its temporary directory is empty afterwards."""
    local_bridge.requests.clear()
    groq.requests.clear()
    yield host
    assert sorted(os.listdir(host.temp)) == []


# --- the road ---------------------------------------------------------------------------------------


def test_typed_message_is_answered_through_the_bridge(road: HostServer, local_bridge: RecordingBridge, groq: GroqService) -> None:
    assert road.text(SENDER, "Remind me to call the dentist") == {"status": "received"}
    assert wait_for(lambda: bool(sent(local_bridge)))
    assert bridge_calls(local_bridge) == answered(JID, ANSWER)
    [chat] = groq.requests
    assert chat.key == KEY and chat.model == "llama-3.3-70b-versatile"
    assert chat.json["messages"][0]["role"] == "system"
    assert chat.json["messages"][-1] == {"role": "user", "content": "Remind me to call the dentist"}


def test_voice_message_is_transcribed_and_answered(road: HostServer, local_bridge: RecordingBridge, groq: GroqService) -> None:
    assert road.voice(SENDER, VOICE) == {"status": "received"}  # answered after transcription
    # Answered with a voice note, as VOICE_REPLIES "spoken" (the default) has it.
    assert wait_for(lambda: any(r.path == "/send-voice" for r in local_bridge.requests))
    assert bridge_calls(local_bridge) == answered_by_voice(JID)
    upload, chat, speech = groq.requests
    assert (speech.path, speech.key, speech.json["input"]) == (SPEECH_PATH, KEY, ANSWER)
    assert upload.path == TRANSCRIPTION_PATH and upload.key == KEY
    assert upload.file_bytes == VOICE and upload.file_name is not None and upload.file_name.endswith(".ogg")
    assert (upload.model, upload.response_format) == ("whisper-large-v3-turbo", "text")
    assert chat.json["messages"][-1] == {"role": "user", "content": "Remind me to call the dentist tomorrow."}


def test_config_route_serves_local_callers(road: HostServer) -> None:
    response = requests.get(road.url + "/internal/config", timeout=10)
    assert response.status_code == 200
    assert list(response.json().items()) == [
        ("MASTER_NUMBER", OWNER), ("GROQ_API_KEYS", [KEY]), ("TAVILY_API_KEY", "tvly-x")]
    refused = requests.get(road.url + "/internal/config", headers={"Origin": "http://evil.example"}, timeout=10)
    assert (refused.status_code, refused.json()) == (403, {"detail": "Forbidden"})


@pytest.mark.parametrize(
    "send",
    [
        pytest.param(lambda host: host.text("+4930123456", "hello"), id="text-from-stranger"),
        pytest.param(lambda host: host.text(JID, "hello"), id="text-from-chat-id"),
        pytest.param(lambda host: host.voice("+4930123456", VOICE), id="voice-from-stranger"),
        pytest.param(lambda host: host.text(SENDER, "hello", Origin="http://evil.example"), id="text-from-web-page"),
        pytest.param(lambda host: host.voice(SENDER, VOICE, Origin="null"), id="voice-from-web-page"),
        pytest.param(lambda host: host.text(SENDER, "hello", Host=f"evil.example:{host.port}"), id="rebound-host-name"),
    ],
)
def test_refused_message_reaches_neither_model_nor_bridge(
    road: HostServer, local_bridge: RecordingBridge, groq: GroqService, send: Callable[[HostServer], Any]
) -> None:
    assert send(road) == {"status": "unauthorized"}
    # A message from the owner afterwards: once its answer is out, anything queued before it is too.
    assert road.text(SENDER, "ping") == {"status": "received"}
    assert wait_for(lambda: bool(sent(local_bridge)))
    assert bridge_calls(local_bridge) == answered(JID, ANSWER)
    [chat] = groq.requests
    assert chat.json["messages"][-1] == {"role": "user", "content": "ping"}


def test_without_a_groq_key_the_owner_is_asked_to_configure_one(
    tmp_path: Path, local_bridge: RecordingBridge, groq: GroqService
) -> None:
    local_bridge.requests.clear()
    groq.requests.clear()
    server = HostServer(tmp_path, {"MIREVO_MASTER_NUMBER": OWNER, "MIREVO_GROQ_API_KEYS": "",
                                   "MIREVO_BRIDGE_PORT": str(local_bridge.port), "GROQ_BASE_URL": groq.url},
                        STACKS["asyncio-h11"])
    try:
        assert server.text(SENDER, "hello") == {"status": "received"}
        assert wait_for(lambda: bool(sent(local_bridge)))
        assert bridge_calls(local_bridge) == answered(JID, NO_KEY_REPLY)
        assert server.voice(SENDER, VOICE) == {"status": "ignored", "reason": "Transcription failed"}
        assert groq.requests == []
        assert os.listdir(server.temp) == []
    finally:
        server.stop()

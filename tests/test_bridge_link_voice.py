"""send_voice against a recording bridge on 127.0.0.1, side by side with its plain-Python copy.

A spy in place of `requests` is used only to see the exact call (the time-out).
"""

from __future__ import annotations

import base64
import importlib
import inspect
import socket
from collections.abc import Iterator
from types import ModuleType
from typing import Any

import pytest
import requests
from hypothesis import HealthCheck, given, settings, strategies as st

from yardstick import bridge_link as python_link
from mirevo.core import config
from testkit.groq_server import tone_wav

JID = "@s.whatsapp.net"
AUDIO = tone_wav(0.25)


@pytest.fixture(params=["compiled", "python"])
def link(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> ModuleType:
    """The compiled bridge link, then its Python copy; attributes a test rebinds are restored."""
    module = (importlib.import_module("mirevo.whatsapp.bridge_link") if request.param == "compiled"
              else python_link)
    for name in ("requests", "logger", "config"):
        monkeypatch.setattr(module, name, getattr(module, name))
    return module


@pytest.fixture
def closed_port() -> Iterator[int]:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


@pytest.mark.parametrize("number, digits", [("+1 (555) 010-0200", "15550100200"), ("+٩٦٦ ٥٠", "٩٦٦٥٠"), ("", "")])
def test_the_audio_goes_as_base64_json_to_the_voice_path(link, bridge, logs, number, digits) -> None:
    assert link.send_voice(number, AUDIO, "It is seven o'clock.") is True
    [seen] = bridge.requests
    assert (seen.path, list(seen.json)) == ("/send-voice", ["to", "audio", "text"])
    assert seen.json["to"] == digits + JID
    assert base64.b64decode(seen.json["audio"], validate=True) == AUDIO
    assert seen.json["text"] == "It is seven o'clock."
    assert seen.headers["Content-Type"] == "application/json"
    assert seen.headers["Host"] == f"127.0.0.1:{bridge.port}"
    assert logs == [("SUCCESS", f"Voice note delivered to {digits}{JID} via Go bridge")]


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(audio=st.binary(max_size=40))
def test_the_base64_text_is_the_standard_one(link, bridge, audio) -> None:
    bridge.requests.clear()
    link.send_voice("1", audio, "")
    assert bridge.requests[0].json["audio"] == base64.b64encode(audio).decode("ascii")


def test_a_large_note_arrives_whole(link, bridge) -> None:
    audio = tone_wav(20.0)  # about 1 MB: 20 s as the speech service answers
    assert link.send_voice("1", audio, "words") is True
    assert base64.b64decode(bridge.requests[0].json["audio"]) == audio


@pytest.mark.parametrize("status, body", [(400, '{"error": "not a sound file that can be read"}'), (201, ""),
                                          (502, '{"error": "WhatsApp refused"}')])
def test_only_status_200_counts_as_delivered(link, bridge, logs, status, body) -> None:
    bridge.status, bridge.body = status, body
    assert link.send_voice("1", AUDIO, "words") is False
    assert logs == [("ERROR", f"Go bridge returned status {status}: {body}")]


def test_an_unreachable_bridge_gives_false_and_an_error_line(link, logs, monkeypatch, closed_port) -> None:
    monkeypatch.setattr(config, "BRIDGE_PORT", closed_port)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    assert link.send_voice("1", AUDIO, "words") is False
    [(level, line)] = logs
    assert level == "ERROR" and line.startswith("Error calling Go bridge: ") and str(closed_port) in line


def test_the_exact_call_to_the_http_client(link, monkeypatch) -> None:
    calls: list[tuple[Any, ...]] = []

    class Spy:
        @staticmethod
        def post(*args: Any, **kwargs: Any) -> Any:
            calls.append((args, kwargs))
            raise requests.ConnectionError("spied")

    monkeypatch.setattr(link, "requests", Spy)
    monkeypatch.setattr(config, "BRIDGE_PORT", "3999")
    assert link.send_voice("+1 2", b"\x00\xff", "hi") is False
    assert calls == [(("http://127.0.0.1:3999/send-voice",),
                      {"json": {"to": "12" + JID, "audio": "AP8=", "text": "hi"}, "timeout": 30})]


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "number, audio, text, message",
    [
        ("1", "RIFF", "", "Argument 'audio' has incorrect type (expected bytes, got str)"),
        ("1", bytearray(b"RIFF"), "", "Argument 'audio' has incorrect type (expected bytes, got bytearray)"),
        ("1", memoryview(b"RIFF"), "", "Argument 'audio' has incorrect type (expected bytes, got memoryview)"),
        ("1", BytesSub(b"RIFF"), "", "Argument 'audio' has incorrect type (expected bytes, got BytesSub)"),
        ("1", None, None, "Argument 'audio' has incorrect type (expected bytes, got NoneType)"),
        (1, None, None, "Argument 'number' has incorrect type (expected str, got int)"),
        (StrSub("1"), b"", "", "Argument 'number' has incorrect type (expected str, got StrSub)"),
        ("1", b"", StrSub("hi"), "Argument 'text' has incorrect type (expected str, got StrSub)"),
        ("1", b"", None, "Argument 'text' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_an_argument_of_the_wrong_type_is_refused(link, bridge, logs, number, audio, text, message) -> None:
    with pytest.raises(TypeError) as caught:
        link.send_voice(number, audio, text)
    assert str(caught.value) == message
    assert logs == [] and bridge.requests == []


def test_function_metadata() -> None:
    function = importlib.import_module("mirevo.whatsapp.bridge_link").send_voice
    reference = python_link.send_voice
    assert (function.__name__, function.__qualname__) == ("send_voice", "send_voice")
    assert function.__module__ == "mirevo.whatsapp.bridge_link"
    assert function.__doc__ == reference.__doc__ and "False" in function.__doc__
    assert function.__annotations__ == reference.__annotations__ == {"number": "str", "audio": "bytes",
                                                                     "text": "str", "return": "bool"}
    assert inspect.signature(function) == inspect.signature(reference)
    assert str(inspect.signature(function)) == "(number: 'str', audio: 'bytes', text: 'str') -> 'bool'"


# --- set_recording: "recording audio..." while the speech is made ------------------------------------


@pytest.mark.parametrize("status, shown", [(200, True), (429, False), (503, False)])
def test_recording_is_shown_through_the_presence_path(link, bridge, logs, status, shown) -> None:
    bridge.status = status
    assert link.set_recording("+1 (555) 010-0200") is shown
    [seen] = bridge.requests
    assert (seen.path, seen.json) == ("/presence", {"to": "15550100200" + JID, "state": "recording"})
    assert logs == []  # the status alone answers, as set_typing's does


def test_recording_on_an_unreachable_bridge_gives_false_and_an_error_line(link, logs, monkeypatch, closed_port) -> None:
    monkeypatch.setattr(config, "BRIDGE_PORT", closed_port)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    assert link.set_recording("1") is False
    [(level, line)] = logs
    assert level == "ERROR" and line.startswith("Error calling Go bridge presence: ")


@pytest.mark.parametrize("number, message", [(1, "int"), (StrSub("1"), "StrSub"), (None, "NoneType")])
def test_recording_refuses_a_number_that_is_not_a_str(link, bridge, logs, number, message) -> None:
    with pytest.raises(TypeError) as caught:
        link.set_recording(number)
    assert str(caught.value) == f"Argument 'number' has incorrect type (expected str, got {message})"
    assert logs == [] and bridge.requests == []


def test_recording_metadata() -> None:
    function = importlib.import_module("mirevo.whatsapp.bridge_link").set_recording
    reference = python_link.set_recording
    assert (function.__name__, function.__qualname__, function.__doc__) == (
        "set_recording", "set_recording", reference.__doc__)
    assert str(inspect.signature(function)) == str(inspect.signature(reference)) == "(number: 'str') -> 'bool'"

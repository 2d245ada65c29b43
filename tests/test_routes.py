"""The bridge's webhooks and the internal config route, through the real FastAPI app.

Requests go through TestClient from a loopback peer with a loopback Host header.
The conversation hand-off is recorded in place of the interpreter, the owner
number is rebound per test, and voice messages are transcribed by the real
gateway against the local Groq test server. After every voice case the
temporary directory must be empty again.
"""

from __future__ import annotations

import errno
import json
import os
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from types import ModuleType, SimpleNamespace
from typing import Any

import fastapi
import loguru
import pytest
from fastapi import BackgroundTasks, FastAPI, HTTPException
from fastapi.routing import APIRoute
from fastapi.testclient import TestClient

import mirevo.core.config
import mirevo.core.interpreter
from yardstick import inbound_hooks as python_hooks
from mirevo.core.llm import model_gateway
from mirevo.routes import inbound_hooks
from mirevo.whatsapp import bridge_link
from conftest import NOT_CONTEXT_MANAGERS, exception_chain, with_refusal
from testkit.route_requests import (  # noqa: F401 - fixtures
    OWNER, OWNER_DIGITS, ROUTES, PendingRequest, ReadingRequest, hand_offs, isolated, returns, tmp_dir,
)
from testkit.groq_server import REFUSED, TRANSCRIPTION_PATH, GroqTestServer, Slow

TEXT = "/whatsapp/incoming/text"
AUDIO = "/whatsapp/incoming/audio"
CONFIG = "/internal/config"
LOCAL = {"base_url": "http://127.0.0.1:8000", "client": ("127.0.0.1", 50000)}
REFUSED_PREFIX = "Unauthorized! Request refused: "
VOICE = b"OggS\x00\x02" + bytes(range(64))  # the route never looks inside


# --- fixtures --------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def app() -> FastAPI:
    app = FastAPI()
    app.include_router(inbound_hooks.router)
    return app


@pytest.fixture
def client(app: FastAPI) -> TestClient:
    return TestClient(app, **LOCAL)  # type: ignore[arg-type]


@pytest.fixture
def python_client() -> TestClient:
    """A client of the same routes written in Python (yardstick/)."""
    app = FastAPI()
    app.include_router(python_hooks.router)
    return TestClient(app, **LOCAL)  # type: ignore[arg-type]


@pytest.fixture(scope="module")
def whisper_service() -> Iterator[GroqTestServer]:
    with GroqTestServer() as server:
        yield server


@pytest.fixture
def whisper(whisper_service: GroqTestServer, monkeypatch: pytest.MonkeyPatch) -> GroqTestServer:
    """The real gateway with one key "k" against the Groq test server; set keys["k"] to the transcript."""
    whisper_service.keys.clear()
    whisper_service.requests.clear()
    whisper_service.keys["k"] = "unused"
    monkeypatch.setenv("GROQ_BASE_URL", whisper_service.url)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setattr(model_gateway, "API_KEYS", ["k"])
    monkeypatch.setattr(model_gateway, "current_key_index", 0)
    return whisper_service


def reply_of(response: Any) -> list[tuple[str, Any]]:
    """The reply's members in order; every webhook reply is HTTP 200."""
    assert response.status_code == 200
    return list(response.json().items())


def items(**members: Any) -> list[tuple[str, Any]]:
    return list(members.items())


RECEIVED = items(status="received")
UNAUTHORIZED = items(status="unauthorized")


def error(message: str) -> list[tuple[str, Any]]:
    return items(status="error", message=message)


def ignored(reason: str) -> list[tuple[str, Any]]:
    return items(status="ignored", reason=reason)


def refused_sender(sender: str, digits: str = OWNER_DIGITS) -> tuple[str, str]:
    return ("WARNING", f"Unauthorized! Sender {sender} does not match Master {digits}")


# --- the module and its router ---------------------------------------------------------------


def test_router_holds_the_three_routes_in_order() -> None:
    routes = inbound_hooks.router.routes
    assert [(r.path, r.methods, r.name) for r in routes] == [  # type: ignore[attr-defined]
        (CONFIG, {"GET"}, "get_internal_config"),
        (TEXT, {"POST"}, "handle_incoming_text_message"),
        (AUDIO, {"POST"}, "handle_incoming_audio_message"),
    ]
    assert [r.endpoint for r in routes] == [  # type: ignore[attr-defined]
        inbound_hooks.get_internal_config,
        inbound_hooks.handle_incoming_text_message,
        inbound_hooks.handle_incoming_audio_message,
    ]
    assert inbound_hooks.router.prefix == ""


def test_openapi_shows_docstrings_and_no_parameters(client: TestClient) -> None:
    paths = client.get("/openapi.json").json()["paths"]
    operations = {path: paths[path][method] for path, method in ((CONFIG, "get"), (TEXT, "post"), (AUDIO, "post"))}
    assert "description" not in operations[CONFIG]
    assert operations[TEXT]["description"] == python_hooks.handle_incoming_text_message.__doc__
    assert operations[AUDIO]["description"] == python_hooks.handle_incoming_audio_message.__doc__
    for operation in operations.values():
        assert "parameters" not in operation and "requestBody" not in operation


def test_framework_injects_request_and_background_tasks() -> None:
    for route in inbound_hooks.router.routes:
        assert isinstance(route, APIRoute)
        dependant = route.dependant
        assert dependant.request_param_name == "request"
        webhook = route.path != CONFIG
        assert dependant.background_tasks_param_name == ("background_tasks" if webhook else None)
        assert not (dependant.path_params or dependant.query_params or dependant.header_params
                    or dependant.cookie_params or dependant.body_params or dependant.dependencies)


def test_module_attributes_in_loading_order() -> None:
    public = [name for name in vars(inbound_hooks) if not name.startswith("__")]
    assert public == [
        "APIRouter", "BackgroundTasks", "Request", "HTTPException", "logger", "handle_conversation",
        "bridge_link", "MASTER_NUMBER", "cfg", "tempfile", "os", "transcribe_audio", "router",
        "get_internal_config", "handle_incoming_text_message", "handle_incoming_audio_message",
    ]
    assert inbound_hooks.__doc__ is None
    expected = {
        "APIRouter": fastapi.APIRouter, "BackgroundTasks": fastapi.BackgroundTasks, "Request": fastapi.Request,
        "HTTPException": fastapi.HTTPException, "logger": loguru.logger,
        "handle_conversation": mirevo.core.interpreter.handle_conversation, "bridge_link": bridge_link,
        "cfg": mirevo.core.config, "tempfile": tempfile, "os": os,
        "transcribe_audio": model_gateway.transcribe_audio,
    }
    assert {name: getattr(inbound_hooks, name) for name in expected} == expected
    assert all(getattr(inbound_hooks, name) is value for name, value in expected.items())
    assert isinstance(inbound_hooks.router, fastapi.APIRouter)
    assert sys.modules["mirevo.whatsapp.bridge_link"] is bridge_link


# --- text webhook ------------------------------------------------------------------------------


LONG = "".join(chr(ord("a") + i % 26) for i in range(100))


@pytest.mark.parametrize(
    "body",
    [
        {},
        {"message": "hi"},
        {"sender": "", "message": "hi"},
        {"sender": OWNER_DIGITS},
        {"sender": OWNER_DIGITS, "message": ""},
        {"sender": None, "message": "hi"},
        {"sender": 0, "message": "hi"},
        {"sender": [], "message": "hi"},
        {"sender": OWNER_DIGITS, "message": {}},
        {"sender": OWNER_DIGITS, "message": False},
    ],
)
def test_text_without_sender_or_message_is_ignored_silently(
    client: TestClient, hand_offs: list[Any], logs: list[Any], body: dict[str, Any]
) -> None:
    assert reply_of(client.post(TEXT, json=body)) == ignored("Missing sender or message")
    assert logs == [] and hand_offs == []


@pytest.mark.parametrize(
    "owner, sender",
    [
        (OWNER, OWNER_DIGITS),  # equal to the owner's digits
        (OWNER, "+15550100"),  # a prefix before them
        (OWNER, "whatsapp:+15550100"),
        (OWNER, "5550100"),  # a tail of them, down to one digit
        (OWNER, "0"),
        ("15550100", "15550100"),
        ("+٤٩ ١٧٠", "٤٩١٧٠"),  # Arabic-Indic digits are digits too
    ],
)
def test_text_from_owner_is_handed_off(
    client: TestClient, hand_offs: list[Any], logs: list[Any], monkeypatch: pytest.MonkeyPatch,
    owner: str, sender: str,
) -> None:
    monkeypatch.setattr(inbound_hooks, "MASTER_NUMBER", owner)
    assert reply_of(client.post(TEXT, json={"sender": sender, "message": "hello", "id": "x"})) == RECEIVED
    assert logs == [
        ("INFO", f"Processing text message from {sender}: 'hello...'"),
        ("SUCCESS", "Verified Boss message. Handing off to AI..."),
    ]
    assert hand_offs == [(sender, "hello")]


def test_long_text_is_logged_cut_and_handed_off_whole(
    client: TestClient, hand_offs: list[Any], logs: list[Any]
) -> None:
    assert reply_of(client.post(TEXT, json={"sender": "+15550100", "message": LONG})) == RECEIVED
    assert logs[0] == ("INFO", f"Processing text message from +15550100: '{LONG[:30]}...'")
    assert hand_offs == [("+15550100", LONG)]


def test_log_text_is_written_as_it_stands(client: TestClient, hand_offs: list[Any], logs: list[Any]) -> None:
    message = "{0} {sender} %s"  # braces and percent signs are not format fields
    assert reply_of(client.post(TEXT, json={"sender": OWNER_DIGITS, "message": message})) == RECEIVED
    assert logs[0] == ("INFO", f"Processing text message from {OWNER_DIGITS}: '{message}...'")
    assert hand_offs == [(OWNER_DIGITS, message)]


@pytest.mark.parametrize(
    "owner, sender, digits",
    [
        (OWNER, "15550100@s.whatsapp.net", OWNER_DIGITS),  # a suffix after the digits
        (OWNER, "15550100 ", OWNER_DIGITS),
        (OWNER, "25550100", OWNER_DIGITS),
        (OWNER, "1555010", OWNER_DIGITS),
        ("", OWNER_DIGITS, ""),  # an owner number without digits admits nobody
        ("no number yet", "no number yet", ""),
    ],
)
def test_text_from_stranger_is_refused(
    client: TestClient, hand_offs: list[Any], logs: list[Any], monkeypatch: pytest.MonkeyPatch,
    owner: str, sender: str, digits: str,
) -> None:
    monkeypatch.setattr(inbound_hooks, "MASTER_NUMBER", owner)
    assert reply_of(client.post(TEXT, json={"sender": sender, "message": "hello"})) == UNAUTHORIZED
    assert logs == [refused_sender(sender, digits)]
    assert hand_offs == []


def _parser_error(body: bytes) -> str:
    try:
        json.loads(body)
    except ValueError as e:
        return str(e)
    raise AssertionError("valid JSON")


@pytest.mark.parametrize(
    "owner, content, message",
    [
        (OWNER, b"sender=1&message=hi", _parser_error(b"sender=1&message=hi")),
        (OWNER, b"", _parser_error(b"")),
        (OWNER, b'{"sender": "1"', _parser_error(b'{"sender": "1"')),
        (OWNER, b'["15550100", "hi"]', "'list' object has no attribute 'get'"),
        (OWNER, b'"hi"', "'str' object has no attribute 'get'"),
        (OWNER, b"null", "'NoneType' object has no attribute 'get'"),
        (None, b'{"sender": "15550100", "message": "hi"}', "'NoneType' object is not iterable"),
        (15550100, b'{"sender": "15550100", "message": "hi"}', "'int' object is not iterable"),
        (OWNER, b'{"sender": 15550100, "message": "hi"}', "'int' object has no attribute 'endswith'"),
        (OWNER, b'{"sender": true, "message": "hi"}', "'bool' object has no attribute 'endswith'"),
        (OWNER, b'{"sender": "15550100", "message": 42}', "'int' object is not subscriptable"),
        (OWNER, b'{"sender": "15550100", "message": {"a": 1}}', "slice(None, 30, None)"),
    ],
)
def test_text_failure_is_an_error_reply(
    client: TestClient, hand_offs: list[Any], logs: list[Any], monkeypatch: pytest.MonkeyPatch,
    owner: Any, content: bytes, message: str,
) -> None:
    monkeypatch.setattr(inbound_hooks, "MASTER_NUMBER", owner)
    response = client.post(TEXT, content=content, headers={"Content-Type": "text/plain"})
    assert reply_of(response) == error(message)
    assert logs == [("ERROR", f"Error processing Go bridge webhook: {message}")]
    assert hand_offs == []


# --- voice webhook -----------------------------------------------------------------------------


def post_voice(client: TestClient, sender: str | None, body: bytes = VOICE) -> list[tuple[str, Any]]:
    headers = {"Content-Type": "audio/ogg"}
    if sender is not None:
        headers["X-Sender"] = sender
    return reply_of(client.post(AUDIO, content=body, headers=headers))


@pytest.mark.parametrize("sender", [None, ""])
def test_voice_without_sender_is_ignored_silently(
    client: TestClient, hand_offs: list[Any], logs: list[Any], tmp_dir: Path, whisper: GroqTestServer,
    sender: str | None,
) -> None:
    assert post_voice(client, sender) == ignored("Missing X-Sender header")
    assert logs == [] and hand_offs == [] and whisper.requests == []


@pytest.mark.parametrize(
    "owner, sender, digits",
    [(OWNER, "15550100@s.whatsapp.net", OWNER_DIGITS), (OWNER, "+4930123", OWNER_DIGITS), ("", OWNER_DIGITS, "")],
)
def test_voice_from_stranger_is_refused(
    client: TestClient, hand_offs: list[Any], logs: list[Any], tmp_dir: Path, whisper: GroqTestServer,
    monkeypatch: pytest.MonkeyPatch, owner: str, sender: str, digits: str,
) -> None:
    monkeypatch.setattr(inbound_hooks, "MASTER_NUMBER", owner)
    assert post_voice(client, sender) == UNAUTHORIZED
    assert logs == [refused_sender(sender, digits)]
    assert hand_offs == [] and whisper.requests == []


def test_voice_with_empty_body_is_ignored_silently(
    client: TestClient, hand_offs: list[Any], logs: list[Any], tmp_dir: Path, whisper: GroqTestServer
) -> None:
    assert post_voice(client, "+15550100", b"") == ignored("Empty audio body")
    assert logs == [] and hand_offs == [] and whisper.requests == []


@pytest.mark.parametrize("transcript", ["", "  \n "])
def test_voice_without_transcript_is_ignored(
    client: TestClient, hand_offs: list[Any], logs: list[Any], tmp_dir: Path, whisper: GroqTestServer,
    transcript: str,
) -> None:
    whisper.keys["k"] = transcript
    assert post_voice(client, "+15550100") == ignored("Transcription failed")
    assert logs == [
        ("INFO", "Transcribing audio from +15550100 using Groq Whisper..."),
        ("WARNING", "Whisper transcription returned empty string or failed."),
    ]
    assert hand_offs == [] and len(whisper.requests) == 1


@pytest.mark.parametrize(
    "spoken, transcript",
    [
        ("  Remind me to call mum.\n", "Remind me to call mum."),
        (LONG, LONG),
        ("{} %s", "{} %s"),
    ],
)
def test_voice_from_owner_is_transcribed_and_handed_off(
    client: TestClient, hand_offs: list[Any], logs: list[Any], tmp_dir: Path, whisper: GroqTestServer,
    spoken: str, transcript: str,
) -> None:
    whisper.keys["k"] = spoken
    assert post_voice(client, "+15550100") == RECEIVED
    assert logs == [
        ("INFO", "Transcribing audio from +15550100 using Groq Whisper..."),
        ("INFO", f"Successfully transcribed: '{transcript[:40]}...'"),
        ("SUCCESS", "Verified Boss voice message. Handing off to AI..."),
    ]
    assert hand_offs == [("+15550100", transcript)]  # the header value as received
    [upload] = whisper.requests
    assert upload.file_bytes == VOICE
    assert upload.file_name is not None and upload.file_name.endswith(".ogg")


def test_voice_during_a_chat_call_on_a_slowly_failing_key_is_still_transcribed(
    client: TestClient, hand_offs: list[Any], logs: list[Any], tmp_dir: Path, whisper: GroqTestServer,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    # The owner sends a text, then a voice message: the conversation's chat call (a worker
    # thread) and the transcription (the route) both fail on key A and must both go on to B.
    monkeypatch.setattr(model_gateway, "API_KEYS", ["key-A", "key-B"])
    whisper.keys.update({"key-A": Slow(REFUSED, 0.6), "key-B": "Voice from B"})
    chat: list[Any] = []
    conversation = threading.Thread(target=lambda: chat.append(model_gateway.get_response_with_system([])))
    conversation.start()
    time.sleep(0.1)
    try:
        assert post_voice(client, OWNER_DIGITS) == RECEIVED
    finally:
        conversation.join()
    assert chat == ["Voice from B"]
    assert hand_offs == [(OWNER_DIGITS, "Voice from B")]
    assert [r.key for r in whisper.requests if r.path == TRANSCRIPTION_PATH] == ["key-A", "key-B"]
    assert model_gateway.current_key_index == 1


def test_voice_with_other_bytes_still_goes_to_an_ogg_file(
    client: TestClient, hand_offs: list[Any], tmp_dir: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    seen: list[tuple[str, bytes]] = []

    def transcribe_audio(path: str) -> str:
        seen.append((path, Path(path).read_bytes()))
        return "hi"

    monkeypatch.setattr(inbound_hooks, "transcribe_audio", transcribe_audio)
    body = b'{"not": "audio"}'
    assert post_voice(client, OWNER_DIGITS, body) == RECEIVED
    [(path, written)] = seen
    assert written == body
    assert Path(path).parent == tmp_dir and path.endswith(".ogg")


def _exploding_transcription(path: str) -> Any:
    raise RuntimeError("whisper exploded")


@pytest.mark.parametrize(
    "outcome, message",
    [(_exploding_transcription, "whisper exploded"), (lambda path: 42, "'int' object is not subscriptable")],
    ids=["raises", "not-text"],
)
def test_voice_transcription_failure_removes_the_file(
    client: TestClient, hand_offs: list[Any], logs: list[Any], tmp_dir: Path, monkeypatch: pytest.MonkeyPatch,
    outcome: Callable[[str], Any], message: str,
) -> None:
    def transcribe_audio(path: str) -> Any:
        assert Path(path).read_bytes() == VOICE  # closed and complete before transcription
        return outcome(path)

    monkeypatch.setattr(inbound_hooks, "transcribe_audio", transcribe_audio)
    assert post_voice(client, "+15550100") == error(message)
    assert logs == [
        ("INFO", "Transcribing audio from +15550100 using Groq Whisper..."),
        ("ERROR", f"Error processing Go bridge audio webhook: {message}"),
    ]
    assert hand_offs == []


def test_voice_file_already_gone_is_no_failure(
    client: TestClient, hand_offs: list[Any], logs: list[Any], tmp_dir: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    def transcribe_audio(path: str) -> str:
        os.remove(path)
        return "already gone"

    monkeypatch.setattr(inbound_hooks, "transcribe_audio", transcribe_audio)
    assert post_voice(client, "+15550100") == RECEIVED
    assert [level for level, _ in logs] == ["INFO", "INFO", "SUCCESS"]
    assert hand_offs == [("+15550100", "already gone")]


def _refuse(*args: Any) -> Any:
    raise PermissionError(errno.EACCES, "Permission denied")


@pytest.mark.parametrize(
    "standin_os",
    [
        SimpleNamespace(path=os.path, remove=_refuse),
        SimpleNamespace(path=SimpleNamespace(exists=_refuse), remove=os.remove),
    ],
    ids=["remove-fails", "exists-fails"],
)
@pytest.mark.parametrize(
    "spoken, expected",
    [("hello there", RECEIVED), ("", ignored("Transcription failed"))],
)
def test_voice_removal_failure_is_logged_and_reply_stands(
    client: TestClient, hand_offs: list[Any], logs: list[Any], tmp_dir: Path, whisper: GroqTestServer,
    monkeypatch: pytest.MonkeyPatch, standin_os: Any, spoken: str, expected: Any,
) -> None:
    whisper.keys["k"] = spoken
    monkeypatch.setattr(inbound_hooks, "os", standin_os)
    assert post_voice(client, "+15550100") == expected
    [left] = tmp_dir.iterdir()
    assert logs[-1] == ("ERROR", f"Failed to delete temp file {left}: [Errno 13] Permission denied")
    assert left.name.endswith(".ogg") and left.read_bytes() == VOICE
    left.unlink()


@pytest.mark.parametrize("transcription", ["hello there", RuntimeError("whisper exploded")], ids=["reply", "raises"])
def test_voice_clean_up_failure_is_handled_as_python_handles_it(
    client: TestClient, python_client: TestClient, hand_offs: list[Any], handled: list[Any], tmp_dir: Path,
    monkeypatch: pytest.MonkeyPatch, transcription: Any,
) -> None:
    # A failed removal is the exception being handled while it is logged; when the transcription
    # raised, the removal ran while that was being handled (a `finally` left by an exception),
    # so the removal's error carries it as __context__, and the outer handler sees it again.
    paths: list[str] = []

    def transcribe_audio(path: str) -> str:
        paths.append(path)
        if isinstance(transcription, BaseException):
            raise transcription
        return transcription

    refusing_os = SimpleNamespace(path=os.path, remove=_refuse)
    replies, lines = [], []
    for module, route_client in zip(ROUTES, (client, python_client)):
        monkeypatch.setattr(module, "transcribe_audio", transcribe_audio)
        monkeypatch.setattr(module, "os", refusing_os)
        replies.append(post_voice(route_client, OWNER_DIGITS))
        # each side writes a file of its own; its name is the one difference in the log lines
        lines.append([(level, message.replace(paths[-1], "<file>"), chain) for level, message, chain in handled])
        handled.clear()
    native, python = lines
    assert replies[0] == replies[1]
    assert native == python
    removal = ("PermissionError", "[Errno 13] Permission denied")
    if isinstance(transcription, BaseException):
        assert [line[2] for line in native] == [[], [removal, ("RuntimeError", "whisper exploded")],
                                                [("RuntimeError", "whisper exploded")]]
    else:
        assert [line[2] for line in native] == [[], [], [], [removal]]
    for path in paths:
        Path(path).unlink()


class _FullDisk:
    """Stands in for the tempfile module: files are created, but writing them fails."""

    def __init__(self) -> None:
        self.calls: list[dict[str, Any]] = []

    def NamedTemporaryFile(self, **kwargs: Any) -> Any:  # noqa: N802 - the tempfile name
        self.calls.append(kwargs)
        return _UnwritableFile(tempfile.NamedTemporaryFile(**kwargs))


class _UnwritableFile:
    def __init__(self, real: Any) -> None:
        self.real = real
        self.name = real.name

    def __enter__(self) -> _UnwritableFile:
        self.real.__enter__()
        return self

    def __exit__(self, *exc: Any) -> Any:
        return self.real.__exit__(*exc)

    def write(self, data: bytes) -> int:
        raise OSError(errno.ENOSPC, "No space left on device")


def test_voice_write_failure_leaves_no_file(
    client: TestClient, hand_offs: list[Any], logs: list[Any], tmp_dir: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    full_disk = _FullDisk()
    monkeypatch.setattr(inbound_hooks, "tempfile", full_disk)
    assert post_voice(client, "+15550100") == error("[Errno 28] No space left on device")
    assert full_disk.calls == [{"suffix": ".ogg", "delete": False}]
    assert logs == [("ERROR", "Error processing Go bridge audio webhook: [Errno 28] No space left on device")]
    assert hand_offs == []


@pytest.mark.parametrize("manager", NOT_CONTEXT_MANAGERS, ids=lambda m: m.__name__)
def test_voice_temporary_file_that_is_no_context_manager_is_an_error_reply(
    client: TestClient, hand_offs: list[Any], logs: list[Any], tmp_dir: Path, monkeypatch: pytest.MonkeyPatch,
    manager: type,
) -> None:
    monkeypatch.setattr(inbound_hooks, "tempfile", SimpleNamespace(NamedTemporaryFile=lambda **kwargs: manager()))
    message = with_refusal(manager())
    assert post_voice(client, "+15550100") == error(message)
    assert logs == [("ERROR", f"Error processing Go bridge audio webhook: {message}")]
    assert hand_offs == []


def test_voice_write_failure_then_an_interrupt_reading_the_name_propagates(
    hand_offs: list[Any], logs: list[Any], tmp_dir: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    class NamelessFile(_UnwritableFile):
        @property  # type: ignore[override]
        def name(self) -> str:
            raise KeyboardInterrupt("reading the name")

        @name.setter
        def name(self, value: str) -> None:
            self.path = value

    monkeypatch.setattr(inbound_hooks, "tempfile", SimpleNamespace(
        NamedTemporaryFile=lambda **kwargs: NamelessFile(tempfile.NamedTemporaryFile(**kwargs))))
    coroutine = inbound_hooks.handle_incoming_audio_message(ReadingRequest(lambda: returns(VOICE)), BackgroundTasks())
    with pytest.raises(KeyboardInterrupt) as raised:
        coroutine.send(None)
    assert exception_chain(raised.value) == [
        ("KeyboardInterrupt", "reading the name"), ("OSError", "[Errno 28] No space left on device")]
    assert logs == [] and hand_offs == []
    [left] = tmp_dir.iterdir()  # its name could not be read, so it stays
    left.unlink()


def test_voice_without_temporary_directory_is_an_error_reply(
    client: TestClient, hand_offs: list[Any], logs: list[Any], tmp_dir: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    missing = tmp_dir / "missing"
    monkeypatch.setattr(tempfile, "tempdir", str(missing))
    [(status, _), (key, message)] = post_voice(client, "+15550100")
    assert (status, key) == ("status", "message") and str(missing) in message
    assert logs == [("ERROR", f"Error processing Go bridge audio webhook: {message}")]
    assert hand_offs == []


# --- internal config route ---------------------------------------------------------------------


@pytest.fixture
def settings(monkeypatch: pytest.MonkeyPatch) -> ModuleType:
    config = mirevo.core.config
    monkeypatch.setattr(config, "MASTER_NUMBER", "+1 (555) 010-0")
    monkeypatch.setattr(config, "GROQ_API_KEYS", ["gsk_one", "gsk_two"])
    monkeypatch.setattr(config, "TAVILY_API_KEY", None)
    return config


@pytest.mark.parametrize("peer", ["127.0.0.1", "localhost", "::1"])
def test_config_answers_local_peers(app: FastAPI, settings: ModuleType, logs: list[Any], peer: str) -> None:
    client = TestClient(app, base_url="http://127.0.0.1:8000", client=(peer, 50000))
    response = client.get(CONFIG)
    assert response.status_code == 200
    assert list(response.json().items()) == [
        ("MASTER_NUMBER", "+1 (555) 010-0"), ("GROQ_API_KEYS", ["gsk_one", "gsk_two"]), ("TAVILY_API_KEY", None),
    ]
    assert logs == []


@pytest.mark.parametrize("peer", ["127.0.0.2", "::ffff:127.0.0.1", "LOCALHOST", "192.168.1.20", "testclient"])
def test_config_forbids_other_peers(app: FastAPI, settings: ModuleType, logs: list[Any], peer: str) -> None:
    client = TestClient(app, base_url="http://127.0.0.1:8000", client=(peer, 50000))
    response = client.get(CONFIG)
    assert (response.status_code, response.json()) == (403, {"detail": "Forbidden"})
    assert logs == []


def test_config_reads_settings_at_each_request_but_webhooks_keep_the_owner(
    client: TestClient, settings: ModuleType, hand_offs: list[Any], logs: list[Any], monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(inbound_hooks, "MASTER_NUMBER", "15550100")  # as bound at load
    assert client.get(CONFIG).json()["GROQ_API_KEYS"] == ["gsk_one", "gsk_two"]
    settings.GROQ_API_KEYS.append("gsk_three")
    assert client.get(CONFIG).json()["GROQ_API_KEYS"] == ["gsk_one", "gsk_two", "gsk_three"]
    monkeypatch.setattr(settings, "MASTER_NUMBER", "+49 170 999")
    monkeypatch.setattr(settings, "TAVILY_API_KEY", "tvly-new")
    assert client.get(CONFIG).json() == {
        "MASTER_NUMBER": "+49 170 999", "GROQ_API_KEYS": ["gsk_one", "gsk_two", "gsk_three"], "TAVILY_API_KEY": "tvly-new",
    }
    assert reply_of(client.post(TEXT, json={"sender": "49170999", "message": "hi"})) == UNAUTHORIZED
    assert reply_of(client.post(TEXT, json={"sender": "15550100", "message": "hi"})) == RECEIVED
    assert hand_offs == [("15550100", "hi")]
    assert [line for line in logs if "Master" in line[1]] == [refused_sender("49170999", "15550100")]


def test_config_with_a_missing_setting_is_a_server_error(app: FastAPI, settings: ModuleType, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delattr(settings, "TAVILY_API_KEY")
    client = TestClient(app, raise_server_exceptions=False, **LOCAL)  # type: ignore[arg-type]
    assert client.get(CONFIG).status_code == 500


# --- local callers only ------------------------------------------------------------------------

FOREIGN = [
    pytest.param(("192.168.1.20", 50000), {}, "192.168.1.20", id="lan-peer"),
    pytest.param(("127.0.0.2", 50000), {}, "127.0.0.2", id="other-loopback-peer"),
    pytest.param(("testclient", 50000), {}, "testclient", id="named-peer"),
    pytest.param(("127.0.0.1", 50000), {"Origin": "http://evil.example"}, "http://evil.example", id="origin"),
    pytest.param(("127.0.0.1", 50000), {"Origin": "null"}, "null", id="null-origin"),
    # A page's <script src> or <img> sends no Origin on a GET, but its fetch metadata says who asked.
    pytest.param(("127.0.0.1", 50000), {"Sec-Fetch-Site": "cross-site"}, "Sec-Fetch-Site: cross-site", id="fetch-cross-site"),
    pytest.param(("127.0.0.1", 50000), {"Sec-Fetch-Site": "same-site"}, "Sec-Fetch-Site: same-site", id="fetch-same-site"),
    pytest.param(("127.0.0.1", 50000), {"Sec-Fetch-Site": "same-origin"}, "Sec-Fetch-Site: same-origin", id="fetch-same-origin"),
    pytest.param(("127.0.0.1", 50000), {"Sec-Fetch-Site": "None"}, "Sec-Fetch-Site: None", id="fetch-other-case"),
    pytest.param(("127.0.0.1", 50000), {"Sec-Fetch-Site": ""}, "Sec-Fetch-Site: ", id="fetch-empty"),
    pytest.param(("127.0.0.1", 50000), {"Host": "evil.example"}, "evil.example", id="host-name"),
    pytest.param(("127.0.0.1", 50000), {"Host": "evil.example:8000"}, "evil.example:8000", id="host-name-port"),
    pytest.param(("::1", 50000), {"Host": "localhost.evil.example"}, "localhost.evil.example", id="host-lookalike"),
]


def _webhook_request(client: TestClient, path: str, headers: dict[str, str]) -> Any:
    if path == TEXT:
        return client.post(TEXT, json={"sender": OWNER_DIGITS, "message": "hi"}, headers=headers)
    return client.post(AUDIO, content=VOICE, headers={"X-Sender": OWNER_DIGITS, **headers})


@pytest.mark.parametrize("path", [TEXT, AUDIO])
@pytest.mark.parametrize("peer, headers, named", FOREIGN)
def test_webhook_refuses_foreign_caller(
    app: FastAPI, hand_offs: list[Any], logs: list[Any], tmp_dir: Path, whisper: GroqTestServer,
    path: str, peer: tuple[str, int], headers: dict[str, str], named: str,
) -> None:
    client = TestClient(app, base_url="http://127.0.0.1:8000", client=peer)
    assert reply_of(_webhook_request(client, path, headers)) == UNAUTHORIZED
    [(level, message)] = logs
    assert level == "WARNING" and message.startswith(REFUSED_PREFIX) and named in message
    assert hand_offs == [] and whisper.requests == []


@pytest.mark.parametrize("peer, headers, named", FOREIGN)
def test_config_refuses_foreign_caller(
    app: FastAPI, settings: ModuleType, logs: list[Any], peer: tuple[str, int], headers: dict[str, str], named: str
) -> None:
    client = TestClient(app, base_url="http://127.0.0.1:8000", client=peer)
    response = client.get(CONFIG, headers=headers)
    assert (response.status_code, response.json()) == (403, {"detail": "Forbidden"})
    assert logs == []


@pytest.mark.parametrize(
    "peer, host, extra",
    [
        ("127.0.0.1", "127.0.0.1:8000", {}),
        ("127.0.0.1", "127.0.0.1", {}),
        ("localhost", "localhost:8000", {}),
        ("127.0.0.1", "LocalHost", {}),
        ("::1", "[::1]:8000", {}),
        ("::1", "[::1]", {}),
        ("::1", "127.0.0.1:8000", {}),
        ("127.0.0.1", "127.0.0.1:8000", {"Sec-Fetch-Site": "none"}),  # typed into the address bar
    ],
)
def test_local_callers_are_accepted(
    app: FastAPI, settings: ModuleType, hand_offs: list[Any], peer: str, host: str, extra: dict[str, str]
) -> None:
    client = TestClient(app, base_url="http://127.0.0.1:8000", client=(peer, 50000), headers={"Host": host, **extra})
    assert reply_of(client.post(TEXT, json={"sender": OWNER_DIGITS, "message": "hi"})) == RECEIVED
    assert client.get(CONFIG).status_code == 200
    assert hand_offs == [(OWNER_DIGITS, "hi")]




# --- routes driven directly ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "owner, sender, reply",
    [(OWNER, "", ignored("Missing X-Sender header")), (OWNER, "+4930123", UNAUTHORIZED), ("", OWNER_DIGITS, UNAUTHORIZED)],
)
def test_voice_refusal_does_not_read_the_body(
    monkeypatch: pytest.MonkeyPatch, owner: str, sender: str, reply: Any
) -> None:
    monkeypatch.setattr(inbound_hooks, "MASTER_NUMBER", owner)
    request = PendingRequest(sender=sender)
    coroutine = inbound_hooks.handle_incoming_audio_message(request=request, background_tasks=BackgroundTasks())
    with pytest.raises(StopIteration) as finished:
        coroutine.send(None)  # it returns without suspending
    assert list(finished.value.value.items()) == reply
    assert request.reads == []


def test_config_route_raises_forbidden_without_suspending() -> None:
    request = PendingRequest()
    request.client.host = "10.0.0.1"
    coroutine = inbound_hooks.get_internal_config(request=request)
    with pytest.raises(HTTPException) as refused:
        coroutine.send(None)
    assert (refused.value.status_code, refused.value.detail) == (403, "Forbidden")


class _Made(Exception):
    """An exception class whose call gives no exception."""

    def __new__(cls, *args: Any, **kwargs: Any) -> Any:
        return "made"


# What HTTPException(status_code=403, detail="Forbidden") gives, when it is not an HTTPException.
REFUSALS: dict[str, Callable[..., Any]] = {
    "text": lambda **kwargs: "Forbidden",
    "none": lambda **kwargs: None,
    "exception": lambda **kwargs: PermissionError(kwargs["detail"]),
    "exception-class": lambda **kwargs: PermissionError,
    "class-giving-no-exception": lambda **kwargs: _Made,
    "no-exception-subclass": _Made,
}


@pytest.mark.parametrize("made", list(REFUSALS))
def test_config_refusal_raises_what_python_raises(monkeypatch: pytest.MonkeyPatch, made: str) -> None:
    outcomes = []
    for module in ROUTES:
        monkeypatch.setattr(module, "HTTPException", REFUSALS[made])
        request = PendingRequest()
        request.client.host = "10.0.0.1"
        with pytest.raises(BaseException) as raised:
            module.get_internal_config(request=request).send(None)
        outcomes.append((type(raised.value), str(raised.value)))
    assert outcomes[0] == outcomes[1]


class _SwallowingFile(_UnwritableFile):
    """A temporary file whose write fails and whose __exit__ swallows that failure."""

    def __exit__(self, *exc: Any) -> Any:
        self.real.__exit__(*exc)
        return True


def test_voice_write_failure_that_exit_swallows_goes_on_as_python_does(
    client: TestClient, python_client: TestClient, hand_offs: list[Any], handled: list[Any], tmp_dir: Path,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    full_disk = SimpleNamespace(NamedTemporaryFile=lambda **kwargs: _SwallowingFile(tempfile.NamedTemporaryFile(**kwargs)))
    replies, lines = [], []
    for module, route_client in zip(ROUTES, (client, python_client)):
        monkeypatch.setattr(module, "tempfile", full_disk)
        replies.append(post_voice(route_client, OWNER_DIGITS))
        lines.append(handled[:])
        handled.clear()
        if module is inbound_hooks:
            assert list(tmp_dir.iterdir()) == []  # the file it could not write is removed again
    unbound = "cannot access local variable 'tmp_file_path' where it is not associated with a value"
    assert replies[0] == replies[1] == error(unbound)
    assert lines[0] == lines[1]
    assert lines[0] == [
        ("INFO", "Transcribing audio from 15550100 using Groq Whisper...", []),
        ("ERROR", f"Error processing Go bridge audio webhook: {unbound}", [("UnboundLocalError", unbound)] * 3),
    ]
    assert hand_offs == []
    for left in tmp_dir.iterdir():  # the Python route leaves it
        left.unlink()

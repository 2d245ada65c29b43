"""The bridge's webhooks and the internal config route, through the real FastAPI app.

Requests go through TestClient from a loopback peer with a loopback Host header.
The conversation hand-off is recorded in place of the interpreter, the owner
number is rebound per test, and voice messages are transcribed by the real
gateway against the local Groq test server. After every voice case the
temporary directory must be empty again.
"""

from __future__ import annotations

import asyncio
import copy
import errno
import gc
import inspect
import json
import os
import pickle
import sys
import tempfile
import threading
import types
import time
import warnings
from collections.abc import Callable, Iterator
from pathlib import Path
from types import ModuleType, SimpleNamespace
from typing import Any

import fastapi
import loguru
import pytest
from fastapi import BackgroundTasks, FastAPI, HTTPException, Request
from fastapi.routing import APIRoute
from fastapi.testclient import TestClient
from starlette.datastructures import Headers

import mirevo.core.config
import mirevo.core.interpreter
from mirevo.core.llm import model_gateway
from mirevo.routes import inbound_hooks
from mirevo.whatsapp import bridge_link
from conftest import NOT_CONTEXT_MANAGERS, exception_chain, with_refusal
from servers import REFUSED, TRANSCRIPTION_PATH, GroqTestServer, Slow

OWNER = "+1 555-0100"  # as configured; its digits are 15550100
OWNER_DIGITS = "15550100"
TEXT = "/whatsapp/incoming/text"
AUDIO = "/whatsapp/incoming/audio"
CONFIG = "/internal/config"
LOCAL = {"base_url": "http://127.0.0.1:8000", "client": ("127.0.0.1", 50000)}
REFUSED_PREFIX = "Unauthorized! Request refused: "
VOICE = b"OggS\x00\x02" + bytes(range(64))  # the route never looks inside


# The route functions as the same functions written in Python would look.
async def get_internal_config(request: Request):  # type: ignore[no-untyped-def]
    ...


async def handle_incoming_text_message(request: Request, background_tasks: BackgroundTasks):  # type: ignore[no-untyped-def]
    ...


async def handle_incoming_audio_message(request: Request, background_tasks: BackgroundTasks):  # type: ignore[no-untyped-def]
    ...


PYTHON_TWINS = {f.__name__: f for f in (get_internal_config, handle_incoming_text_message, handle_incoming_audio_message)}
DOCS = {
    "get_internal_config": None,
    "handle_incoming_text_message": "Handles incoming text webhooks from the local Go bridge",
    "handle_incoming_audio_message": "Handles incoming audio webhooks (raw bytes) from the Go bridge",
}


# --- fixtures --------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def app() -> FastAPI:
    app = FastAPI()
    app.include_router(inbound_hooks.router)
    return app


@pytest.fixture
def client(app: FastAPI) -> TestClient:
    return TestClient(app, **LOCAL)  # type: ignore[arg-type]


@pytest.fixture(autouse=True)
def isolated(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(inbound_hooks, "MASTER_NUMBER", OWNER)
    # A groq client made by accident finds nothing listening here, never an outside address.
    monkeypatch.setenv("GROQ_BASE_URL", "http://127.0.0.1:9")


@pytest.fixture
def hand_offs(monkeypatch: pytest.MonkeyPatch) -> list[tuple[Any, ...]]:
    """Every call of handle_conversation, as its positional arguments."""
    calls: list[tuple[Any, ...]] = []

    def handle_conversation(*args: Any, **kwargs: Any) -> None:
        assert not kwargs
        calls.append(args)

    monkeypatch.setattr(inbound_hooks, "handle_conversation", handle_conversation)
    return calls


@pytest.fixture
def tmp_dir(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> Iterator[Path]:
    """The temporary directory of this test; it must be empty when the test ends."""
    path = tmp_path / "tmp"
    path.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(path))
    yield path
    assert sorted(os.listdir(path)) == []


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
    assert operations[TEXT]["description"] == DOCS["handle_incoming_text_message"]
    assert operations[AUDIO]["description"] == DOCS["handle_incoming_audio_message"]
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


@pytest.mark.parametrize("name", list(PYTHON_TWINS))
def test_route_function_looks_like_an_async_def(name: str) -> None:
    f = getattr(inbound_hooks, name)
    twin = PYTHON_TWINS[name]
    assert inspect.signature(f, eval_str=True) == inspect.signature(twin, eval_str=True)
    assert inspect.signature(f) == inspect.signature(twin)  # the strings themselves
    assert inspect.iscoroutinefunction(f) and inspect.isroutine(f)
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (
        name, name, "mirevo.routes.inbound_hooks", DOCS[name])
    assert f.__annotations__ == twin.__annotations__  # strings: "Request", "BackgroundTasks"
    assert all(isinstance(a, str) for a in f.__annotations__.values())
    assert f.__globals__ is vars(inbound_hooks)


NATIVE_FUNCTIONS = {
    f"{module.__name__.rsplit('.', 1)[1]}.{name}": (module, name)
    for module, names in [
        (model_gateway, ["get_response_with_system", "transcribe_audio"]),
        (bridge_link, ["send_message", "set_typing", "mark_as_read"]),
        (inbound_hooks, list(PYTHON_TWINS)),
    ]
    for name in names
}


def _pickled(function: Any) -> list[Any]:
    """What pickle makes of `function` in each protocol (bytes, or the error with the function's repr cut out)."""
    made: list[Any] = []
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        try:
            made.append(pickle.dumps(function, protocol))
        except Exception as e:  # noqa: BLE001 - compared with Python's
            made.append((type(e), str(e).replace(repr(function), "<function>")))
    return made


@pytest.mark.parametrize("name", list(NATIVE_FUNCTIONS))
def test_function_pickles_and_copies_by_name_as_python_does(name: str, monkeypatch: pytest.MonkeyPatch) -> None:
    module, attribute = NATIVE_FUNCTIONS[name]
    native = getattr(module, attribute)

    def python() -> None: ...

    python.__module__, python.__qualname__ = native.__module__, native.__qualname__
    with monkeypatch.context() as patch:  # the Python function where the native one lives
        patch.setattr(module, attribute, python)
        expected = _pickled(python)
    assert _pickled(native) == expected
    assert all(pickle.loads(data) is native for data in expected)
    assert copy.copy(native) is native and copy.deepcopy(native) is native
    assert copy.deepcopy([native, {"f": native}]) == [native, {"f": native}]

    # Found under another name, or not what its module holds under its name: refused alike.
    for qualname, bound in [("nowhere", native), (attribute, object())]:
        with monkeypatch.context() as patch:
            patch.setattr(module, attribute, bound)
            for function in (native, python):
                patch.setattr(function, "__qualname__", qualname)
            refused = _pickled(native)
            assert refused == _pickled(python)
        assert all(made[0] is pickle.PicklingError for made in refused)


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


def python_voice_steps(tmp_file_path: str, transcribe_audio: Callable[[str], Any], os: Any) -> dict[str, Any]:
    """Transcription, clean-up and the outer handler of the voice webhook, as the same steps written in Python."""
    try:
        try:
            loguru.logger.info(f"Transcribing audio from {OWNER_DIGITS} using Groq Whisper...")
            transcribed_text = transcribe_audio(tmp_file_path)
            loguru.logger.info(f"Successfully transcribed: '{transcribed_text[:40]}...'")
            loguru.logger.success("Verified Boss voice message. Handing off to AI...")
            reply = {"status": "received"}
        finally:
            try:
                if os.path.exists(tmp_file_path):
                    os.remove(tmp_file_path)
            except Exception as ex:
                loguru.logger.error(f"Failed to delete temp file {tmp_file_path}: {ex}")
        return reply
    except Exception as e:
        loguru.logger.error(f"Error processing Go bridge audio webhook: {e}")
        return {"status": "error", "message": str(e)}


@pytest.mark.parametrize("transcription", ["hello there", RuntimeError("whisper exploded")], ids=["reply", "raises"])
def test_voice_clean_up_failure_is_handled_as_python_handles_it(
    client: TestClient, hand_offs: list[Any], handled: list[Any], tmp_dir: Path, monkeypatch: pytest.MonkeyPatch,
    transcription: Any,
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
    monkeypatch.setattr(inbound_hooks, "transcribe_audio", transcribe_audio)
    monkeypatch.setattr(inbound_hooks, "os", refusing_os)
    native_reply = post_voice(client, OWNER_DIGITS)
    native = handled[:]
    handled.clear()
    [path] = paths
    python_reply = python_voice_steps(path, transcribe_audio, refusing_os)
    assert native_reply == list(python_reply.items())
    assert native == handled
    removal = ("PermissionError", "[Errno 13] Permission denied")
    if isinstance(transcription, BaseException):
        assert [line[2] for line in native] == [[], [removal, ("RuntimeError", "whisper exploded")],
                                                [("RuntimeError", "whisper exploded")]]
    else:
        assert [line[2] for line in native] == [[], [], [], [removal]]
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
    coroutine = inbound_hooks.handle_incoming_audio_message(ReadingRequest(lambda: _returns(VOICE)), BackgroundTasks())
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


# --- the coroutine protocol, driven directly ---------------------------------------------------


class PendingRequest:
    """A local request whose body arrives when the test resolves `future`."""

    def __init__(self, future: asyncio.Future[Any] | None = None, sender: str = OWNER_DIGITS) -> None:
        self.future = future
        self.client = SimpleNamespace(host="127.0.0.1", port=50000)
        self.headers = Headers({"host": "127.0.0.1:8000", "x-sender": sender})
        self.reads: list[str] = []
        self.closed = False

    async def _read(self, what: str) -> Any:
        self.reads.append(what)
        assert self.future is not None
        try:
            return await self.future
        finally:
            self.closed = True

    async def json(self) -> Any:
        return await self._read("json")

    async def body(self) -> Any:
        return await self._read("body")


WEBHOOKS = ["handle_incoming_text_message", "handle_incoming_audio_message"]


async def _awaited_by_python(coroutine: Any) -> Any:
    return await coroutine


# The three ways a route coroutine gets driven: the C task (am_send), the pure-Python
# task (send/throw) and an `await` inside a Python coroutine (__next__/send/throw).
DRIVERS: dict[str, Callable[[Any], asyncio.Future[Any]]] = {
    "c-task": asyncio.ensure_future,
    "python-task": lambda coroutine: asyncio.tasks._PyTask(coroutine),  # type: ignore[attr-defined]
    "python-await": lambda coroutine: asyncio.ensure_future(_awaited_by_python(coroutine)),
}
ERROR_PREFIX = {
    "handle_incoming_text_message": "Error processing Go bridge webhook: ",
    "handle_incoming_audio_message": "Error processing Go bridge audio webhook: ",
}


@pytest.mark.parametrize("drive", list(DRIVERS))
def test_webhook_body_runs_only_when_awaited(drive: str, hand_offs: list[Any], logs: list[Any]) -> None:
    async def main() -> None:
        future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        request, tasks = PendingRequest(future), BackgroundTasks()
        coroutine = inbound_hooks.handle_incoming_text_message(request=request, background_tasks=tasks)
        assert asyncio.iscoroutine(coroutine) and inspect.isawaitable(coroutine)
        assert request.reads == [] and logs == []
        task = DRIVERS[drive](coroutine)
        while not request.reads:
            await asyncio.sleep(0)
        assert request.reads == ["json"] and not task.done()
        future.set_result({"sender": "+15550100", "message": "hi"})
        assert await task == {"status": "received"}
        [queued] = tasks.tasks
        assert (queued.func, queued.args, queued.kwargs) == (inbound_hooks.handle_conversation, ("+15550100", "hi"), {})

    asyncio.run(main())
    assert hand_offs == []  # queued, not run: that is the framework's job after the reply


@pytest.mark.parametrize("drive", list(DRIVERS))
@pytest.mark.parametrize("name", WEBHOOKS)
def test_error_from_awaited_read_is_an_error_reply(
    name: str, drive: str, hand_offs: list[Any], logs: list[Any], tmp_dir: Path
) -> None:
    async def main() -> Any:
        future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        request = PendingRequest(future)
        task = DRIVERS[drive](getattr(inbound_hooks, name)(request=request, background_tasks=BackgroundTasks()))
        while not request.reads:
            await asyncio.sleep(0)
        future.set_exception(ConnectionResetError("client went away"))
        return await task

    assert asyncio.run(main()) == {"status": "error", "message": "client went away"}
    assert logs == [("ERROR", ERROR_PREFIX[name] + "client went away")]


@pytest.mark.parametrize("drive", list(DRIVERS))
@pytest.mark.parametrize("name", WEBHOOKS)
def test_cancellation_while_suspended_propagates(
    name: str, drive: str, hand_offs: list[Any], logs: list[Any], tmp_dir: Path
) -> None:
    async def main() -> None:
        future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        request = PendingRequest(future)
        task = DRIVERS[drive](getattr(inbound_hooks, name)(request=request, background_tasks=BackgroundTasks()))
        while not request.reads:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled() and future.cancelled() and request.closed

    asyncio.run(main())
    assert logs == [] and hand_offs == []


@pytest.mark.parametrize("name", WEBHOOKS)
def test_close_while_suspended(name: str, logs: list[Any], tmp_dir: Path) -> None:
    async def main() -> None:
        future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        request = PendingRequest(future)
        coroutine = getattr(inbound_hooks, name)(request=request, background_tasks=BackgroundTasks())
        assert coroutine.send(None) is future  # suspended on the body read
        assert coroutine.cr_suspended
        assert coroutine.close() is None
        assert request.closed and not coroutine.cr_suspended
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coroutine.send(None)
        future.cancel()

    asyncio.run(main())
    assert logs == []


@pytest.mark.parametrize("name", WEBHOOKS)
def test_dropping_a_suspended_coroutine_closes_it_quietly(name: str, logs: list[Any], tmp_dir: Path) -> None:
    async def main() -> PendingRequest:
        future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        request = PendingRequest(future)
        coroutine = getattr(inbound_hooks, name)(request=request, background_tasks=BackgroundTasks())
        coroutine.send(None)
        future.cancel()
        return request

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        request = asyncio.run(main())
        gc.collect()
    assert request.closed and logs == []


# --- what the webhooks await: Python's `await`, and its failures through Python's `except` -----


@types.coroutine
def _generator_coroutine(value: Any) -> Any:
    if False:  # a generator, made a coroutine by types.coroutine
        yield
    return value


def _plain_generator(value: Any) -> Any:
    if False:
        yield
    return value


class _AwaitReturns:
    """An awaitable whose __await__ returns what `make` gives."""

    def __init__(self, make: Callable[[], Any]) -> None:
        self.make = make

    def __await__(self) -> Any:
        return self.make()


async def _returns(value: Any) -> Any:
    return value


@types.coroutine
def _suspend() -> Any:
    yield


async def _waits() -> None:
    await _suspend()


def _being_awaited(value: Any) -> Any:
    coroutine = _waits()
    coroutine.send(None)  # now suspended in its own await
    _LEFT_OPEN.append(coroutine)
    return coroutine


def _finished(value: Any) -> Any:
    coroutine = _returns(value)
    with pytest.raises(StopIteration):
        coroutine.send(None)
    return coroutine


def _read_fails(value: Any) -> Any:
    raise ValueError("the body cannot be read")


def _await_fails() -> Any:
    raise ValueError("__await__ failed")


_LEFT_OPEN: list[Any] = []

# What request.json() / request.body() hands the route to await, made from the value it should give.
AWAITED: dict[str, Callable[[Any], Any]] = {
    "coroutine": _returns,
    "generator-coroutine": _generator_coroutine,
    "await-gives-iterator": lambda value: _AwaitReturns(lambda: _plain_generator(value)),
    "future": lambda value: _done_future(value),
    "value-itself": lambda value: value,  # dict for the text route, bytes for the voice route
    "none": lambda value: None,
    "plain-generator": _plain_generator,
    "coroutine-being-awaited": _being_awaited,
    "finished-coroutine": _finished,
    "await-gives-coroutine": lambda value: _AwaitReturns(lambda: _returns(value)),
    "await-gives-generator-coroutine": lambda value: _AwaitReturns(lambda: _generator_coroutine(value)),
    "await-gives-non-iterator": lambda value: _AwaitReturns(lambda: 42),
    "await-fails": lambda value: _AwaitReturns(_await_fails),
    "read-fails": _read_fails,
}


def _done_future(value: Any) -> asyncio.Future[Any]:
    future = asyncio.get_running_loop().create_future()
    future.set_result(value)
    return future


class ReadingRequest(PendingRequest):
    """A local owner request whose json() and body() give what `make` makes."""

    def __init__(self, make: Callable[[], Any]) -> None:
        super().__init__()
        self.make = make

    def json(self) -> Any:  # type: ignore[override]
        return self.make()

    body = json  # type: ignore[assignment]


# The value each webhook reads, and its reply once it has read it.
READ = {
    "handle_incoming_text_message": ({"sender": OWNER_DIGITS, "message": "hi"}, {"status": "received"}),
    "handle_incoming_audio_message": (b"", {"status": "ignored", "reason": "Empty audio body"}),
}


async def python_read(name: str, request: Any) -> Any:
    """A webhook's read and handler, as the same steps written in Python: the read value, or the error reply."""
    try:
        return await (request.json() if name == "handle_incoming_text_message" else request.body())
    except Exception as e:
        loguru.logger.error(f"{ERROR_PREFIX[name]}{e}")
        return {"status": "error", "message": str(e)}


@pytest.mark.filterwarnings("ignore:coroutine '_returns' was never awaited:RuntimeWarning")
@pytest.mark.parametrize("drive", list(DRIVERS))
@pytest.mark.parametrize("awaited", list(AWAITED))
@pytest.mark.parametrize("name", WEBHOOKS)
def test_the_read_is_awaited_as_python_awaits(
    name: str, awaited: str, drive: str, hand_offs: list[Any], handled: list[Any]
) -> None:
    value, reply_after_read = READ[name]
    make = AWAITED[awaited]

    async def main() -> tuple[Any, Any]:
        route = getattr(inbound_hooks, name)
        codes = [_generator_coroutine.__code__, _plain_generator.__code__]
        before = [sys.getrefcount(code) for code in codes]
        native = await DRIVERS[drive](route(request=ReadingRequest(lambda: make(value)), background_tasks=BackgroundTasks()))
        assert [sys.getrefcount(code) for code in codes] == before  # no generator it looked at is kept
        python = await python_read(name, ReadingRequest(lambda: make(value)))
        return native, python

    try:
        native, python = asyncio.run(main())
    finally:
        while _LEFT_OPEN:
            _LEFT_OPEN.pop().close()
    if python == value:
        assert native == reply_after_read
        assert [exception for _, _, exception in handled] == [[]] * len(handled)  # no handler ran
    else:
        assert native == python and python["status"] == "error"
        [native_line, python_line] = handled  # one error line each, written while handling the error
        assert native_line == python_line
        assert native_line[2][0][1] == python["message"]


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


@pytest.mark.parametrize("name", list(PYTHON_TWINS))
def test_never_awaited_coroutine_warns(name: str) -> None:
    arguments = {"request": PendingRequest()}
    if name != "get_internal_config":
        arguments["background_tasks"] = BackgroundTasks()
    coroutine = getattr(inbound_hooks, name)(**arguments)
    with pytest.warns(RuntimeWarning, match=f"^coroutine '{name}' was never awaited$"):
        del coroutine
        gc.collect()


# --- send, throw and close in every state, beside a Python coroutine in the same state ----------


async def python_config(request: Any) -> Any:
    """The config route for a local caller, as the same steps written in Python."""
    cfg = inbound_hooks.cfg
    return {"MASTER_NUMBER": cfg.MASTER_NUMBER, "GROQ_API_KEYS": cfg.GROQ_API_KEYS, "TAVILY_API_KEY": cfg.TAVILY_API_KEY}


class _Stubborn:
    """An awaited iterator with no throw() whose close() fails."""

    def __iter__(self) -> _Stubborn:
        return self

    def __next__(self) -> str:
        return "not yet"

    def close(self) -> None:
        raise KeyError("cannot close")


class _RefusesSubclassChecks(type):
    def __subclasscheck__(cls, subclass: type) -> bool:
        raise LookupError("no subclass check")


class _UncheckableError(Exception, metaclass=_RefusesSubclassChecks):
    """throw(_UncheckableError, value): the check whether the value is one fails, and that error is thrown."""


TEXT_READ, TEXT_REPLY = READ["handle_incoming_text_message"]
NATIVE_TEXT = "handle_incoming_text_message"


def _coroutines(state: str, loop: asyncio.AbstractEventLoop) -> tuple[Any, Any]:
    """The text webhook (the config route for "finished") and its Python twin, both in `state`.

    "suspended" awaits a future that never resolves, "suspended-on-iterator" a _Stubborn.
    """
    if state == "finished":
        pair = inbound_hooks.get_internal_config(PendingRequest()), python_config(PendingRequest())
    else:

        def awaited() -> Any:
            return loop.create_future() if state != "suspended-on-iterator" else _AwaitReturns(_Stubborn)

        pair = (
            inbound_hooks.handle_incoming_text_message(ReadingRequest(awaited), BackgroundTasks()),
            python_read(NATIVE_TEXT, ReadingRequest(awaited)),
        )
    for coroutine in pair:
        if state != "created":
            _protocol_outcome(lambda c: c.send(None), coroutine)
        if state == "closed":
            coroutine.close()
    return pair


def _protocol_outcome(step: Callable[[Any], Any], coroutine: Any) -> Any:
    """What `step` does to `coroutine`: what it gave, returned or raised, the warnings, the state after.

    The twin's read value stands for the webhook's reply after that read.
    """
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result: tuple[Any, ...] = ("gave", step(coroutine))
        except StopIteration as stop:
            result = ("returned", TEXT_REPLY if stop.value == TEXT_READ else stop.value)
        except BaseException as e:  # noqa: BLE001 - every outcome is compared
            result = ("raised", type(e), str(e), repr(e.__context__))
    if result[:2] == ("gave", TEXT_READ):
        result = ("gave", TEXT_REPLY)  # close() returned the reply
    elif result[0] == "gave" and isinstance(result[1], asyncio.Future):
        result = ("gave", "a future")  # each side awaits its own
    shown = [(str(w.message), w.category, w.filename, w.lineno) for w in caught]
    return result, shown, (coroutine.cr_running, coroutine.cr_suspended, coroutine.cr_await is None)


def _handling(step: Callable[[Any], Any]) -> Callable[[Any], Any]:
    """`step`, taken inside an `except` block (its errors get the handled exception as context)."""

    def run(coroutine: Any) -> Any:
        try:
            raise KeyError("being handled")
        except KeyError:
            return step(coroutine)

    return run


PROTOCOL_STEPS: dict[str, Callable[[Any], Any]] = {
    "send": lambda c: c.send(None),
    "send-value": lambda c: c.send(1),
    "throw": lambda c: c.throw(ValueError("thrown")),
    "throw-stop-iteration": lambda c: c.throw(StopIteration(TEXT_READ)),
    "throw-generator-exit": lambda c: c.throw(GeneratorExit()),
    "throw-class": lambda c: c.throw(ValueError),
    "throw-type-value": lambda c: c.throw(ValueError, "v"),
    "throw-type-value-traceback": lambda c: c.throw(ValueError, "v", None),
    "throw-bad-traceback": lambda c: c.throw(ValueError, "v", 3),
    "throw-instance-and-value": lambda c: c.throw(ValueError("x"), "v"),
    "throw-no-exception": lambda c: c.throw(42),
    "throw-failing-subclass-check": lambda c: c.throw(_UncheckableError, ValueError("v")),
    "throw-no-arguments": lambda c: c.throw(),
    "throw-four-arguments": lambda c: c.throw(ValueError, None, None, None),
    "throw-while-handling": _handling(lambda c: c.throw(ValueError("thrown"))),
    "send-while-handling": _handling(lambda c: c.send(None)),
    "await-send": lambda c: c.__await__().send(None),
    "await-throw": lambda c: c.__await__().throw(ValueError("thrown")),
    "await-throw-stop-iteration": lambda c: c.__await__().throw(StopIteration(TEXT_READ)),
    "awaited-by-another": lambda c: _awaited_by_python(c).send(None),
    "close": lambda c: c.close(),
}
PROTOCOL_STATES = ["created", "suspended", "suspended-on-iterator", "finished", "closed"]


@pytest.mark.parametrize("step", list(PROTOCOL_STEPS))
@pytest.mark.parametrize("state", PROTOCOL_STATES)
def test_protocol_step_as_python_takes_it(state: str, step: str, logs: list[Any]) -> None:
    loop = asyncio.new_event_loop()
    try:
        native, python = _coroutines(state, loop)
        for then in (PROTOCOL_STEPS[step], PROTOCOL_STEPS["send"]):  # the step, then what state it left
            assert _protocol_outcome(then, native) == _protocol_outcome(then, python)
        native.close(), python.close()
    finally:
        loop.close()


PROTOCOL_STEPS_WHILE_RUNNING: dict[str, Callable[[Any], Any]] = {
    name: PROTOCOL_STEPS[name]
    for name in ["send", "throw", "throw-type-value", "throw-no-exception", "awaited-by-another", "close"]
}


@pytest.mark.parametrize("step", list(PROTOCOL_STEPS_WHILE_RUNNING))
def test_protocol_step_while_running_as_python_takes_it(step: str, logs: list[Any]) -> None:
    def run(route: Callable[[Any], Any]) -> tuple[Any, Any]:
        """The outcome of `step` taken by the running coroutine on itself, and what the coroutine returns."""
        seen: list[Any] = []

        def read() -> Any:  # request.json(), called while the coroutine runs
            seen.append(_protocol_outcome(PROTOCOL_STEPS_WHILE_RUNNING[step], coroutine))
            return TEXT_READ

        coroutine = route(ReadingRequest(read))
        return seen, _protocol_outcome(PROTOCOL_STEPS["send"], coroutine)

    native = run(lambda request: inbound_hooks.handle_incoming_text_message(request, BackgroundTasks()))
    python = run(lambda request: python_read(NATIVE_TEXT, request))
    assert native == python
    assert native[0][0][2] == (True, False, True)  # it was running


def test_stop_iteration_from_the_body_is_a_runtime_error(monkeypatch: pytest.MonkeyPatch) -> None:
    class Settings:
        def __getattr__(self, name: str) -> Any:
            raise StopIteration(name)

    monkeypatch.setattr(inbound_hooks, "cfg", Settings())
    native, python = inbound_hooks.get_internal_config(PendingRequest()), python_config(PendingRequest())
    outcomes = [_protocol_outcome(PROTOCOL_STEPS["send"], c) for c in (native, python)]
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0][:3] == ("raised", RuntimeError, "coroutine raised StopIteration")


WRONG_CALLS: list[tuple[tuple[Any, ...], dict[str, Any]]] = [
    ((), {}),
    ((1,), {}),
    ((1, 2, 3), {}),
    ((), {"request": 1}),
    ((), {"background_tasks": 1}),
    ((1,), {"request": 2}),
    ((1, 2), {"extra": 3}),
    ((), {"request": 1, "background_tasks": 2, "tasks": 3}),
    ((1, 2, 3), {"request": 4}),
]


def _wrong_calls() -> Iterator[Any]:
    """(name, args, kwargs, the TypeError text of the Python twin) for each call the twin refuses."""
    for name, twin in PYTHON_TWINS.items():
        for args, kwargs in WRONG_CALLS:
            try:
                twin(*args, **kwargs).close()
            except TypeError as e:
                yield pytest.param(name, args, kwargs, str(e), id=f"{name}-{len(args)}-{'-'.join(kwargs)}")


@pytest.mark.parametrize("name, args, kwargs, expected", list(_wrong_calls()))
def test_wrong_calls_raise_the_usual_type_error(
    name: str, args: tuple[Any, ...], kwargs: dict[str, Any], expected: str
) -> None:
    with pytest.raises(TypeError) as got:
        getattr(inbound_hooks, name)(*args, **kwargs)
    assert str(got.value) == expected

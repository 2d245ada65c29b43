"""Arbitrary input at both webhooks and at the five functions (hypothesis).

The webhooks (and the config route, for the caller check) get arbitrary bodies (raw bytes, JSON values, JSON objects with
arbitrary "sender" and "message" members) and arbitrary X-Sender, Origin and
Host headers through TestClient from a loopback peer. Every reply must be
HTTP 200 and one of the four reply objects, must be the one that the same
route written in Python would give, a refused caller must never reach the
hand-off, and no temporary file may be left behind. The hand-off is recorded
and the transcription is a stand-in (the Groq round trip adds nothing here).

The functions get arbitrary arguments, by position and by keyword: the result
must have the declared type, or the call must raise TypeError with the words
that the same function written in Python would use. The groq client and
`requests` are in-process fakes.
"""

from __future__ import annotations

import json
import os
import sys
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path
from types import ModuleType, SimpleNamespace
from typing import Any

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from loguru import logger

from mirevo.core import config
from mirevo.core.llm import model_gateway
from mirevo.routes import inbound_hooks
from mirevo.whatsapp import bridge_link
from testkit.in_process_fakes import FakeGroq, FakeRequests

FUZZ = settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])

OWNER = "+1 555-0100"
DIGITS = "15550100"
TEXT = "/whatsapp/incoming/text"
AUDIO = "/whatsapp/incoming/audio"

RECEIVED = {"status": "received"}
UNAUTHORIZED = {"status": "unauthorized"}
MISSING_TEXT = {"status": "ignored", "reason": "Missing sender or message"}
MISSING_SENDER = {"status": "ignored", "reason": "Missing X-Sender header"}
EMPTY_AUDIO = {"status": "ignored", "reason": "Empty audio body"}
NO_TRANSCRIPT = {"status": "ignored", "reason": "Transcription failed"}
ERROR = "error"  # {"status": "error", "message": <str>}


@pytest.fixture(scope="module", autouse=True)
def quiet_logger() -> Iterator[None]:
    """Thousands of log lines say nothing here; the texts are still built, and written nowhere."""
    logger.remove()
    yield
    logger.add(sys.stderr)


def check_reply_object(response: Any) -> dict[str, Any]:
    """The reply is HTTP 200 and one of the reply objects; returns it."""
    assert response.status_code == 200, response.text
    reply = response.json()
    assert isinstance(reply, dict) and next(iter(reply), None) == "status", reply
    if reply in (RECEIVED, UNAUTHORIZED):
        return reply
    assert len(reply) == 2, reply
    if reply["status"] == "ignored":
        assert isinstance(reply.get("reason"), str), reply
    else:
        assert reply["status"] == "error" and isinstance(reply.get("message"), str), reply
    return reply


def assert_reply(reply: dict[str, Any], expected: Any) -> None:
    if expected == ERROR:
        assert reply["status"] == "error", reply
    else:
        assert reply == expected


# --- strategies -----------------------------------------------------------------------------

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=8), children, max_size=4),
    max_leaves=12,
)
senders = st.sampled_from(
    [DIGITS, "+" + DIGITS, "0100", "0", DIGITS + " ", DIGITS + "@s.whatsapp.net", "+49 30 1234567", "+"]
) | st.text(max_size=20)
messages = st.text() | st.sampled_from(["", "Hello", "x" * 100])
message_objects = st.one_of(
    st.fixed_dictionaries({"sender": senders, "message": messages}),
    st.fixed_dictionaries(
        {}, optional={"sender": senders | json_values, "message": messages | json_values, "other": json_values}
    ),
)
text_bodies = st.one_of(
    st.binary(max_size=200),
    json_values.map(json.dumps),
    message_objects.map(json.dumps),
    message_objects.map(json.dumps),
).map(lambda body: body if isinstance(body, bytes) else body.encode())

# Host headers whose verdict is known; any other text is also sent, with no verdict.
LOCAL_HOSTS = ["127.0.0.1:8000", "127.0.0.1", "[::1]:8000", "[::1]", "localhost:8000", "LocalHost", "10.0.0.7:80"]
FOREIGN_HOSTS = [
    "attacker.example", "attacker.example:8000", "127.0.0.1.nip.io", "", "localhost.", "[::1", "[::1]x",
    "127.0.0.1\x00.attacker.example", "[::1]\x00.attacker.example", "localhost\x00.attacker.example",
]
ascii_text = st.text(st.characters(max_codepoint=127), max_size=30)
# Mostly a local caller, so that the requests get past the caller check.
hosts = st.one_of(st.sampled_from(LOCAL_HOSTS), st.sampled_from(LOCAL_HOSTS), st.sampled_from(FOREIGN_HOSTS), ascii_text)
origins = st.one_of(st.none(), st.none(), st.none(), st.sampled_from(["http://127.0.0.1:8000", "null", ""]) | ascii_text)


def caller_is_local(host: str, origin: str | None) -> bool | None:
    """Whether the caller check lets the request through; None when the host has no known verdict."""
    if origin is not None or host in FOREIGN_HOSTS:
        return False
    return True if host in LOCAL_HOSTS else None


def headers_of(host: str, origin: str | None, sender: str | None = None) -> dict[str, bytes]:
    headers = {"host": host.encode()}
    if origin is not None:
        headers["origin"] = origin.encode()
    if sender is not None:
        headers["x-sender"] = sender.encode()
    return headers


# --- the same routes written in Python, as far as the reply goes ----------------------------


def is_owner(sender: Any) -> bool:
    return bool(sender == DIGITS or sender.endswith(DIGITS) or DIGITS.endswith(sender))


def expected_text_reply(body: bytes) -> Any:
    try:
        data = json.loads(body)
        sender, message = data.get("sender", ""), data.get("message", "")
        if not sender or not message:
            return MISSING_TEXT
        if not is_owner(sender):
            return UNAUTHORIZED
        f"{message[:30]}"
    except Exception:
        return ERROR
    return RECEIVED


def transcript_for(audio: bytes) -> str:
    """What the stand-in transcription makes of a recording (it raises for a leading 0x01)."""
    if audio[:1] == b"\x01":
        raise RuntimeError("transcription service down")
    return "" if audio[:1] == b"\x00" else audio[:50].decode("latin-1")


def expected_audio_reply(sender: str | None, audio: bytes) -> Any:
    if not sender:
        return MISSING_SENDER
    if not is_owner(sender):
        return UNAUTHORIZED
    if not audio:
        return EMPTY_AUDIO
    try:
        transcript = transcript_for(audio)
    except RuntimeError:
        return ERROR
    return RECEIVED if transcript else NO_TRANSCRIPT


# --- webhooks -------------------------------------------------------------------------------


class Webhooks(SimpleNamespace):
    client: TestClient
    tmp: Path
    hand_offs: list[tuple[tuple[Any, ...], dict[str, Any]]]
    recordings: list[bytes]


@pytest.fixture(scope="module")
def webhooks(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Webhooks]:
    tmp = tmp_path_factory.mktemp("fuzz-tmp")
    state = Webhooks(tmp=tmp, hand_offs=[], recordings=[])

    def handle_conversation(*args: Any, **kwargs: Any) -> None:
        state.hand_offs.append((args, kwargs))

    def transcribe_audio(path: str) -> str:
        assert isinstance(path, str) and path.endswith(".ogg") and os.path.dirname(path) == str(tmp)
        with open(path, "rb") as f:
            audio = f.read()
        state.recordings.append(audio)
        return transcript_for(audio)

    app = FastAPI()
    app.include_router(inbound_hooks.router)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(inbound_hooks, "MASTER_NUMBER", OWNER)
        mp.setattr(inbound_hooks, "handle_conversation", handle_conversation)
        mp.setattr(inbound_hooks, "transcribe_audio", transcribe_audio)
        mp.setattr(tempfile, "tempdir", str(tmp))
        mp.setenv("GROQ_BASE_URL", "http://127.0.0.1:9")  # nothing listens there
        with TestClient(app, base_url="http://127.0.0.1:8000", client=("127.0.0.1", 50000)) as client:
            state.client = client
            yield state


@FUZZ
@given(body=text_bodies, host=hosts, origin=origins)
def test_text_webhook_takes_any_body_and_headers(webhooks: Webhooks, body: bytes, host: str, origin: str | None) -> None:
    webhooks.hand_offs.clear()
    reply = check_reply_object(webhooks.client.post(TEXT, content=body, headers=headers_of(host, origin)))
    event(reply["status"])
    local = caller_is_local(host, origin)
    if local is False:
        assert reply == UNAUTHORIZED and webhooks.hand_offs == []
        return
    if local:
        assert_reply(reply, expected_text_reply(body))
    if reply == RECEIVED:
        data = json.loads(body)
        assert repr(webhooks.hand_offs) == repr([((data["sender"], data["message"]), {})])
    else:
        assert webhooks.hand_offs == []


@FUZZ
@given(
    audio=st.binary(max_size=300),
    sender=st.one_of(
        st.none(),
        st.sampled_from(["", DIGITS, "+" + DIGITS, "0100", DIGITS + " ", "+49 30 1234567"]),
        st.sampled_from([DIGITS, "+" + DIGITS, "0"]),
        st.sampled_from([DIGITS, "+" + DIGITS, "0"]),
        ascii_text,
    ),
    host=hosts,
    origin=origins,
)
def test_audio_webhook_takes_any_body_and_headers(
    webhooks: Webhooks, audio: bytes, sender: str | None, host: str, origin: str | None
) -> None:
    webhooks.hand_offs.clear()
    webhooks.recordings.clear()
    response = webhooks.client.post(AUDIO, content=audio, headers=headers_of(host, origin, sender))
    reply = check_reply_object(response)
    event(reply["status"])
    assert list(webhooks.tmp.iterdir()) == []
    local = caller_is_local(host, origin)
    if local is False:
        assert reply == UNAUTHORIZED and webhooks.hand_offs == [] and webhooks.recordings == []
        return
    if local:
        assert_reply(reply, expected_audio_reply(sender, audio))
    if reply == RECEIVED:
        assert webhooks.recordings == [audio]
        assert webhooks.hand_offs == [((sender, transcript_for(audio)), {})]
    else:
        assert webhooks.hand_offs == []


@FUZZ
@given(host=hosts, origin=origins)
def test_config_route_answers_only_local_programs(webhooks: Webhooks, host: str, origin: str | None) -> None:
    response = webhooks.client.get("/internal/config", headers=headers_of(host, origin))
    local = caller_is_local(host, origin)
    if response.status_code == 403:
        assert response.json() == {"detail": "Forbidden"} and local is not True
    else:
        assert response.status_code == 200 and local is not False, (response.status_code, response.text)
        assert list(response.json()) == ["MASTER_NUMBER", "GROQ_API_KEYS", "TAVILY_API_KEY"]


# --- the five functions ---------------------------------------------------------------------


class StrSubclass(str):
    pass


class ListSubclass(list):  # type: ignore[type-arg]
    pass


anything = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(), st.text(), st.binary(),
    st.text().map(StrSubclass), st.lists(st.integers()).map(ListSubclass),
    st.lists(json_values, max_size=3), st.dictionaries(st.text(max_size=5), json_values, max_size=3),
    st.tuples(st.text()), st.builds(object), st.from_type(complex), st.from_type(bytearray),
)


def reference(name: str, params: str) -> Callable[..., Any]:
    """A Python function of the same name and parameters, for the interpreter's wrong-call errors."""
    namespace: dict[str, Any] = {}
    exec(f"def {name}({params}):\n    pass\n", namespace)
    return namespace[name]  # type: ignore[no-any-return]


class Function:
    def __init__(self, module: ModuleType, name: str, params: dict[str, type | None], result: tuple[type, ...]):
        self.module, self.name, self.params, self.result = module, name, params, result
        self.reference = reference(name, ", ".join(params))

    def __repr__(self) -> str:
        return self.name


NONE = type(None)
FUNCTIONS = [
    Function(model_gateway, "get_response_with_system", {"messages": list}, (str, NONE)),
    Function(model_gateway, "transcribe_audio", {"audio_file_path": str}, (str,)),
    Function(bridge_link, "send_message", {"number": str, "text": str}, (bool,)),
    Function(bridge_link, "set_typing", {"number": str, "is_typing": None}, (bool,)),
    Function(bridge_link, "mark_as_read", {"number": str}, (NONE,)),
]


@pytest.fixture(scope="module")
def fakes(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Path]:
    """Fake groq client and requests; the working directory is an empty one (paths are arbitrary)."""
    work = tmp_path_factory.mktemp("fuzz-cwd")
    audio = tmp_path_factory.mktemp("fuzz-audio") / "voice.ogg"
    audio.write_bytes(b"OggS")
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(model_gateway, "Groq", FakeGroq)
        mp.setattr(model_gateway, "API_KEYS", ["key"])
        mp.setattr(model_gateway, "current_key_index", 0)
        mp.setattr(bridge_link, "requests", FakeRequests)
        mp.setattr(config, "BRIDGE_PORT", 3001)
        mp.setenv("GROQ_BASE_URL", "http://127.0.0.1:9")
        mp.chdir(work)
        yield audio


@st.composite
def calls(draw: st.DrawFn, function: Function, audio_path: str) -> tuple[list[Any], dict[str, Any]]:
    """Arguments that are often right in number and kind, and often not."""
    values = []
    for kind in function.params.values():
        right = (st.just(audio_path) | st.text()) if kind is str else st.lists(json_values, max_size=3)
        values.append(draw(right if kind is not None and draw(st.booleans()) else anything))
    names = list(function.params)
    split = draw(st.integers(0, len(values)))
    args, kwargs = values[:split], dict(zip(names[split:], values[split:]))
    if draw(st.integers(0, 3)) == 0:  # a wrong call now and then
        args += draw(st.lists(anything, max_size=1))
        for extra in draw(st.lists(st.sampled_from(names + ["other", names[0][:-1]]), max_size=2)):
            kwargs[extra] = draw(anything)
    return args, kwargs


@pytest.mark.parametrize("function", FUNCTIONS, ids=repr)
@FUZZ
@given(data=st.data())
def test_functions_take_any_arguments(fakes: Path, function: Function, data: st.DataObject) -> None:
    args, kwargs = data.draw(calls(function, str(fakes)))
    native = getattr(function.module, function.name)
    try:
        function.reference(*args, **kwargs)
        wrong_call = None
    except TypeError as e:
        wrong_call = str(e)
    bound = dict(zip(function.params, args)) | kwargs
    wrong_type = next(
        (f"Argument '{name}' has incorrect type (expected {kind.__name__}, got {type(bound[name]).__name__})"
         for name, kind in function.params.items() if kind is not None and type(bound.get(name)) is not kind),
        None,
    )
    try:
        result = native(*args, **kwargs)
    except TypeError as e:
        event("TypeError")
        assert str(e) == (wrong_call or wrong_type)
        return
    event("result")
    assert wrong_call is None and wrong_type is None, (wrong_call, wrong_type)
    assert type(result) in function.result, result

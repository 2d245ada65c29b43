"""The model gateway against a Groq-compatible server that the real groq client talks to.

A refused key answers 401, which the client does not retry, so every walk through
the key pool is fast. Fakes stand in for the client only where the server cannot
show the case: an interrupt outside the Exception family, a result whose `strip`
gives no str, and the exact keyword arguments given to the client class.
"""

from __future__ import annotations

import builtins
import collections
import inspect
import io
import json
import os
import pathlib
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path
from types import ModuleType
from typing import Any

import groq
import pytest
from loguru import logger

from yardstick import model_gateway as python_gateway_module
from conftest import NOT_CONTEXT_MANAGERS, exception_chain, in_except_block, with_refusal
from testkit.groq_server import CHAT_PATH, REFUSED, TRANSCRIPTION_PATH, Slow

NO_KEYS_REPLY = (
    '{"status": "error", "reply": "Please configure a Groq API key to start chatting. '
    'Run \\"mirevo onboard\\" to set it up.", "actions": [], "thought": "No API keys"}'
)
ALL_FAILED_REPLY = (
    '{"status": "error", "reply": "I am currently unable to connect to my language engine. '
    'Please try again shortly.", "actions": [], "thought": "All API keys failed"}'
)
REFUSAL = f"Error code: 401 - {REFUSED[1]!r}"  # str() of the client's error for a refused key

MESSAGES = [{"role": "system", "content": "You answer in JSON."}, {"role": "user", "content": "Hi"}]
AUDIO = b"OggS\x00\x02 voice\r\n--boundary?\xff\xfe\x00 end"

KEYS = ["key-0", "key-1", "key-2"]


@pytest.fixture
def audio_file(tmp_path: Path) -> str:
    path = tmp_path / "inbox" / "voice note.ogg"
    path.parent.mkdir()
    path.write_bytes(AUDIO)
    return str(path)


class Op:
    """One of the two gateway operations, with what tells them apart."""

    def __init__(self, name: str, tag: str, no_keys_log: str, no_keys_result: str, all_failed_result: str):
        self.name, self.tag = name, tag
        self.no_keys_log, self.no_keys_result = no_keys_log, no_keys_result
        self.all_failed_log = f"All Groq API keys failed for {tag}."
        self.all_failed_result = all_failed_result

    def __call__(self, gateway: ModuleType, audio_file: str) -> Any:
        if self.name == "get_response_with_system":
            return gateway.get_response_with_system(MESSAGES)
        return gateway.transcribe_audio(audio_file)

    def warning(self, index: int, error: str) -> tuple[str, str]:
        return ("WARNING", f"Key index {index} ({self.tag}) failed: {error}")

    def __repr__(self) -> str:
        return self.tag


CHAT = Op("get_response_with_system", "Chat", "No Groq API keys configured.", NO_KEYS_REPLY, ALL_FAILED_REPLY)
WHISPER = Op("transcribe_audio", "Whisper", "No Groq API keys configured for transcription.", "", "")
OPS = [CHAT, WHISPER]


@pytest.fixture
def python_gateway(monkeypatch: pytest.MonkeyPatch, groq_server: Any) -> ModuleType:
    """The same functions written in Python (yardstick/), with the single key "key-0"."""
    monkeypatch.setattr(python_gateway_module, "API_KEYS", ["key-0"])
    monkeypatch.setattr(python_gateway_module, "current_key_index", 0)
    return python_gateway_module


# --- results ------------------------------------------------------------------------------


def test_fixed_replies_are_the_documented_json_lines() -> None:
    assert (len(NO_KEYS_REPLY), len(ALL_FAILED_REPLY)) == (160, 162)
    assert list(json.loads(NO_KEYS_REPLY)) == ["status", "reply", "actions", "thought"]
    assert json.loads(NO_KEYS_REPLY)["reply"].endswith('Run "mirevo onboard" to set it up.')


@pytest.mark.parametrize("content", ["Hello there", "  kept as it is \n", "", None])
def test_chat_returns_the_reply_content_unchanged(gateway, groq_server, logs, content) -> None:
    gateway.API_KEYS = ["key-0"]
    groq_server.keys["key-0"] = content
    assert gateway.get_response_with_system(MESSAGES) == content
    assert logs == []
    assert gateway.current_key_index == 0


@pytest.mark.parametrize(
    "body, expected",
    [
        ("Hello world", "Hello world"),
        ("  Hello world \r\n", "Hello world"),
        ("\t \n ", ""),
        # The client reads a text body as JSON where it can; numbers and bools come back as their text.
        ("42", "42"),
        ("true", "true"),
        ("false", "false"),
    ],
)
def test_transcription_returns_the_stripped_text(gateway, groq_server, logs, audio_file, body, expected) -> None:
    gateway.API_KEYS = ["key-0"]
    groq_server.keys["key-0"] = body
    result = gateway.transcribe_audio(audio_file)
    assert (type(result), result) == (str, expected)
    assert logs == []


def test_requests_carry_the_models_the_conversation_and_the_file(
    gateway, groq_server, audio_file, monkeypatch
) -> None:
    made: list[dict[str, Any]] = []

    def spy(*args: Any, **kwargs: Any) -> groq.Groq:
        made.append({"args": args, "kwargs": kwargs})
        return groq.Groq(*args, **kwargs)

    monkeypatch.setattr(gateway, "Groq", spy)
    gateway.API_KEYS = ["key-0"]
    gateway.MODEL, gateway.WHISPER_MODEL = "chat-model-x", "whisper-model-y"  # read at the moment of use
    groq_server.keys["key-0"] = "ok"

    assert gateway.get_response_with_system(MESSAGES) == "ok"
    assert gateway.transcribe_audio(audio_file) == "ok"

    assert made == [{"args": (), "kwargs": {"api_key": "key-0"}}] * 2
    chat, whisper = groq_server.requests
    assert (chat.path, chat.key, chat.json) == (CHAT_PATH, "key-0", {"model": "chat-model-x", "messages": MESSAGES})
    assert (whisper.path, whisper.key) == (TRANSCRIPTION_PATH, "key-0")
    assert whisper.fields == {"model": "whisper-model-y", "response_format": "text"}
    assert (whisper.file_name, whisper.file_bytes) == ("voice note.ogg", AUDIO)
    assert Path(audio_file).read_bytes() == AUDIO  # left in place, unchanged


# --- the key pool -------------------------------------------------------------------------


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("pool", [[], None])
def test_no_keys_gives_the_fixed_result(gateway, groq_server, logs, tmp_path, op, pool) -> None:
    gateway.API_KEYS = pool
    gateway.current_key_index = 1
    # A missing file: had it been opened, a warning would show it.
    result = op(gateway, str(tmp_path / "missing.ogg"))
    assert result == op.no_keys_result
    assert logs == [("ERROR", op.no_keys_log)]
    assert groq_server.requests == []
    assert gateway.current_key_index == 1


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("pool, start, order", [(["key-0"], 0, [0]), (KEYS, 2, [2, 0, 1])])
def test_when_every_key_is_refused_each_is_tried_once_from_the_index(
    gateway, groq_server, logs, audio_file, op, pool, start, order
) -> None:
    gateway.API_KEYS = pool
    gateway.current_key_index = start
    assert op(gateway, audio_file) == op.all_failed_result
    assert [r.key for r in groq_server.requests] == [pool[i] for i in order]
    assert logs == [op.warning(i, REFUSAL) for i in order] + [("ERROR", op.all_failed_log)]
    assert gateway.current_key_index == start


@pytest.mark.parametrize("first, then", [(CHAT, WHISPER), (WHISPER, CHAT)])
def test_a_failure_moves_the_index_for_the_other_function(
    gateway, groq_server, logs, audio_file, first, then
) -> None:
    gateway.API_KEYS = list(KEYS)
    groq_server.keys["key-1"] = "answer"
    assert first(gateway, audio_file) == "answer"
    assert logs == [first.warning(0, REFUSAL)]
    assert gateway.current_key_index == 1

    logs.clear()
    assert then(gateway, audio_file) == "answer"
    assert logs == []
    assert [r.key for r in groq_server.requests] == ["key-0", "key-1", "key-1"]
    assert gateway.current_key_index == 1


@pytest.mark.parametrize(
    "op, reply, error",
    [
        (CHAT, 5, "Expected str, got int"),
        (CHAT, ["a"], "Expected str, got list"),
        (WHISPER, None, "'NoneType' object has no attribute 'strip'"),  # body "null"
        (WHISPER, [1], "'list' object has no attribute 'strip'"),
    ],
)
def test_a_reply_of_the_wrong_type_fails_that_key(gateway, groq_server, logs, audio_file, op, reply, error) -> None:
    gateway.API_KEYS = ["key-0", "key-1"]
    groq_server.keys.update({"key-0": reply, "key-1": "fine"})
    assert op(gateway, audio_file) == "fine"
    assert logs == [op.warning(0, error)]
    assert gateway.current_key_index == 1


def test_a_transcript_whose_strip_gives_no_str_fails_that_key(gateway, logs, audio_file, monkeypatch) -> None:
    class Odd:
        def strip(self) -> int:
            return 7

    class Client:
        def __init__(self, api_key: str) -> None:
            self.audio = self
            self.transcriptions = self

        def create(self, **kwargs: Any) -> Odd:
            return Odd()

    monkeypatch.setattr(gateway, "Groq", Client)
    gateway.API_KEYS = ["key-0"]
    assert gateway.transcribe_audio(audio_file) == ""
    assert logs == [WHISPER.warning(0, "Expected str, got int"), ("ERROR", WHISPER.all_failed_log)]


def test_a_missing_audio_file_fails_every_key_in_turn(gateway, groq_server, logs, tmp_path) -> None:
    gateway.API_KEYS = list(KEYS)
    gateway.current_key_index = 1
    missing = str(tmp_path / "gone.ogg")
    error = f"[Errno 2] No such file or directory: {missing!r}"
    assert gateway.transcribe_audio(missing) == ""
    assert logs == [WHISPER.warning(i, error) for i in (1, 2, 0)] + [("ERROR", WHISPER.all_failed_log)]
    assert gateway.current_key_index == 1
    assert groq_server.requests == []


@pytest.mark.parametrize("manager", NOT_CONTEXT_MANAGERS, ids=lambda m: m.__name__)
def test_an_opened_file_that_is_no_context_manager_fails_that_key(gateway, logs, audio_file, monkeypatch, manager) -> None:
    monkeypatch.setattr(gateway, "open", lambda *args: manager(), raising=False)
    gateway.API_KEYS = ["key-0"]
    assert gateway.transcribe_audio(audio_file) == ""
    assert logs == [WHISPER.warning(0, with_refusal(manager())), ("ERROR", WHISPER.all_failed_log)]


def test_an_opened_file_whose_methods_are_other_descriptors_is_used_as_python_uses_it(
    gateway, groq_server, logs, audio_file, monkeypatch
) -> None:
    exits: list[tuple[Any, ...]] = []

    class Exit:  # no __get__: called with the three exit arguments only
        def __call__(self, *exc: Any) -> None:
            exits.append(exc)

    class Opened:
        __enter__ = classmethod(lambda cls: io.BytesIO(AUDIO[::-1]))  # bound to the class
        __exit__ = Exit()

    monkeypatch.setattr(gateway, "open", lambda *args: Opened(), raising=False)
    gateway.API_KEYS = ["key-0"]
    groq_server.keys["key-0"] = "heard"
    assert gateway.transcribe_audio(audio_file) == "heard"
    with Opened() as file:
        read = file.read()
    [request] = groq_server.requests
    assert request.file_bytes == read == AUDIO[::-1]
    assert exits == [(None, None, None)] * 2 and logs == []


def test_the_file_is_closed_before_a_failure_is_logged(gateway, groq_server, audio_file, monkeypatch) -> None:
    opened: list[Any] = []

    def recording_open(*args: Any) -> Any:
        opened.append(builtins.open(*args))
        return opened[-1]

    monkeypatch.setattr(gateway, "open", recording_open, raising=False)
    closed_at_log: list[list[bool]] = []
    sink = logger.add(lambda m: closed_at_log.append([f.closed for f in opened]), level="WARNING")
    gateway.API_KEYS = ["key-0", "key-1"]
    groq_server.keys["key-1"] = "done"
    try:
        assert gateway.transcribe_audio(audio_file) == "done"
    finally:
        logger.remove(sink)
    assert closed_at_log == [[True]]
    assert [(f.name, f.mode, f.closed) for f in opened] == [(audio_file, "rb", True)] * 2


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_propagates_and_leaves_the_index(gateway, logs, audio_file, monkeypatch, op, interrupt) -> None:
    class Client:
        def __init__(self, api_key: str) -> None:
            self.chat = self.completions = self.audio = self.transcriptions = self

        def create(self, **kwargs: Any) -> Any:
            raise interrupt()

    opened: list[Any] = []

    def recording_open(*args: Any) -> Any:
        opened.append(builtins.open(*args))
        return opened[-1]

    monkeypatch.setattr(gateway, "Groq", Client)
    monkeypatch.setattr(gateway, "open", recording_open, raising=False)
    gateway.API_KEYS = list(KEYS)
    gateway.current_key_index = 1
    with pytest.raises(interrupt):
        op(gateway, audio_file)
    assert gateway.current_key_index == 1
    assert logs == []
    assert all(f.closed for f in opened)
    assert len(opened) == (1 if op is WHISPER else 0)


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("size, index, keep, picked", [(3, 2, 1, 0), (4, 3, 2, 1)])
def test_a_pool_shrunk_below_the_index_still_works(
    gateway, groq_server, logs, audio_file, op, size, index, keep, picked
) -> None:
    pool = [f"key-{i}" for i in range(size)]
    gateway.API_KEYS = pool
    gateway.current_key_index = index
    groq_server.keys[f"key-{picked}"] = "still here"
    del pool[keep:]  # in place: the gateway sees the change
    assert op(gateway, audio_file) == "still here"
    assert [r.key for r in groq_server.requests] == [f"key-{picked}"]
    assert logs == []
    assert gateway.current_key_index == picked


class ListSub(list):
    pass


class IntSub(int):
    pass


# An index as a shrunk two-key pool meets it: the wrap rule for any int at or past the end,
# Python's own indexing (its result or its error) for the others.
INDEXES = {
    "int": 3, "int-subclass": IntSub(3), "bool": True, "2**63": 2**63, "2**63+1": 2**63 + 1,
    "2**100+1": 2**100 + 1, "negative": -1, "negative-past-start": -3, "float": 1.0, "text": "0",
}


@pytest.mark.parametrize("pool_type", [list, tuple, ListSub, collections.UserList], ids=lambda t: t.__name__)
@pytest.mark.parametrize("index", list(INDEXES))
@pytest.mark.parametrize("op", OPS)
def test_a_shrunk_pool_meets_any_index_as_the_python_copy_does(
    gateway, python_gateway, groq_server, logs, audio_file, op, index, pool_type
) -> None:
    groq_server.keys["key-1"] = "from key-1"  # key-0 is refused
    outcomes = []
    for module in (gateway, python_gateway):
        module.API_KEYS = pool_type(["key-0", "key-1"])
        module.current_key_index = INDEXES[index]
        try:
            result: Any = op(module, audio_file)
        except Exception as e:  # noqa: BLE001 - compared with the Python copy's
            result = (type(e), str(e))
        index_after = module.current_key_index
        outcomes.append((result, type(index_after), index_after, logs[:], [r.key for r in groq_server.requests]))
        logs.clear()
        groq_server.requests.clear()
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("pool, error", [(5, TypeError), ({"a": "key-0"}, KeyError)])
def test_a_pool_that_is_no_sequence_of_keys_raises(gateway, groq_server, logs, audio_file, op, pool, error) -> None:
    gateway.API_KEYS = pool
    with pytest.raises(error):
        op(gateway, audio_file)
    assert logs == []
    assert groq_server.requests == []


def test_concurrent_failing_calls_keep_the_index_in_range(gateway, groq_server, audio_file) -> None:
    gateway.API_KEYS = list(KEYS)
    seen: list[Any] = []
    errors: list[BaseException] = []

    def worker(n: int) -> None:
        try:
            for i in range(20):
                op = OPS[(n + i) % 2]
                assert op(gateway, audio_file) == op.all_failed_result
                seen.append(gateway.current_key_index)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(seen) == 160
    assert all(type(i) is int and 0 <= i < len(KEYS) for i in seen + [gateway.current_key_index])


@pytest.mark.parametrize(
    "callers",
    [
        pytest.param([CHAT, WHISPER], id="chat-then-voice"),  # a text, then a voice message
        pytest.param([WHISPER, CHAT], id="voice-then-chat"),
        pytest.param([CHAT, WHISPER, CHAT, WHISPER], id="four-callers"),
    ],
)
def test_callers_failing_on_the_same_key_at_once_all_go_on_to_the_next(
    gateway, groq_server, logs, audio_file, callers
) -> None:
    # Every caller picks key A before the first refusal comes back, so all of them fail on A
    # at about the same time, then on B. Each failure of a key moves the index past it once:
    # nobody comes back to A or B, and every caller ends with the working key C.
    gateway.API_KEYS = ["key-A", "key-B", "key-C"]
    groq_server.keys.update({"key-A": Slow(REFUSED, 0.6), "key-B": Slow(REFUSED, 0.6), "key-C": "From C"})
    results: dict[int, Any] = {}

    def run(n: int) -> None:
        results[n] = callers[n](gateway, audio_file)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(len(callers))]
    for t in threads:
        t.start()
        time.sleep(0.05)
    for t in threads:
        t.join()
    assert results == {n: "From C" for n in range(len(callers))}  # no "" ("Transcription failed")
    for op, path in ((CHAT, CHAT_PATH), (WHISPER, TRANSCRIPTION_PATH)):
        tried = sorted(r.key for r in groq_server.requests if r.path == path)
        assert tried == sorted(["key-A", "key-B", "key-C"] * callers.count(op))
    assert [level for level, _ in logs] == ["WARNING"] * 2 * len(callers)
    assert gateway.current_key_index == 2


# --- a failed key is handled as Python's `except Exception as e:` handles it -------------


@pytest.mark.parametrize("outer", [None, LookupError("the caller's own")], ids=["plain", "inside-except"])
@pytest.mark.parametrize("op", OPS)
def test_the_failed_key_is_the_exception_being_handled_while_it_is_logged(
    gateway, python_gateway, groq_server, audio_file, handled, op, outer
) -> None:
    gateway.API_KEYS = ["key-0"]
    after = in_except_block(lambda: op(gateway, audio_file), outer)
    native = handled[:]
    handled.clear()
    after_python = in_except_block(lambda: op(python_gateway, audio_file), outer)
    assert native == handled
    assert native[0][2][0] == ("AuthenticationError", REFUSAL)  # the warning, inside the handler
    assert native[1][2] == ([] if outer is None else [("LookupError", "the caller's own")])
    assert after is after_python is outer  # the caller's handled exception is back


@pytest.mark.parametrize("op", OPS)
def test_a_failure_inside_the_key_handler_carries_the_key_error_as_context(
    gateway, python_gateway, groq_server, audio_file, failing_sink, op
) -> None:
    gateway.API_KEYS = ["key-0"]
    with pytest.raises(RuntimeError) as native:
        op(gateway, audio_file)
    with pytest.raises(RuntimeError) as python:
        op(python_gateway, audio_file)
    assert exception_chain(native.value) == exception_chain(python.value)
    assert exception_chain(native.value)[:2] == [("RuntimeError", "log sink down"), ("AuthenticationError", REFUSAL)]
    assert gateway.current_key_index == 0  # the handler stopped at the warning


# --- the module and its functions ---------------------------------------------------------


def test_module_binds_its_attributes_at_load_in_order(tmp_path: Path) -> None:
    script = """
import os, groq, loguru
from mirevo.core import config
import mirevo.core.llm.model_gateway as m
assert [n for n in vars(m) if not n.startswith("__")] == [
    "os", "Groq", "logger", "API_KEYS", "MODEL", "WHISPER_MODEL", "TTS_MODEL", "TTS_VOICE", "current_key_index",
    "get_response_with_system", "transcribe_audio", "text_to_speech"], list(vars(m))
assert m.os is os and m.Groq is groq.Groq and m.logger is loguru.logger
assert m.API_KEYS is config.GROQ_API_KEYS and m.API_KEYS == ["k1", "k2"]
assert m.MODEL is config.GROQ_MODEL and m.MODEL == "chat-m"
assert m.WHISPER_MODEL is config.WHISPER_MODEL and m.WHISPER_MODEL == "whisper-m"
assert type(m.current_key_index) is int and m.current_key_index == 0
config.GROQ_API_KEYS = []  # a later rebinding is not seen
assert m.API_KEYS == ["k1", "k2"]
print("ok")
"""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MIREVO_", "GROQ_"))}
    env.update(HOME=str(tmp_path), XDG_CONFIG_HOME=str(tmp_path / "xdg"), MIREVO_GROQ_API_KEYS="k1,k2",
               MIREVO_GROQ_MODEL="chat-m", MIREVO_WHISPER_MODEL="whisper-m")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


SIGNATURES = {
    "get_response_with_system": ("(messages: 'list') -> 'str'",
                                 "Sends the full list of messages (including system prompt) to Groq."),
    "transcribe_audio": ("(audio_file_path: 'str') -> 'str'",
                         "Transcribes an audio file using Groq's Whisper model with key rotation."),
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_function_metadata(gateway, name) -> None:
    signature, doc = SIGNATURES[name]
    function, reference = getattr(gateway, name), getattr(python_gateway_module, name)
    assert (function.__name__, function.__qualname__) == (name, name)
    assert function.__module__ == "mirevo.core.llm.model_gateway"
    assert function.__doc__ == doc
    assert function.__annotations__ == reference.__annotations__
    assert inspect.signature(function) == inspect.signature(reference)
    assert str(inspect.signature(function)) == signature


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "op, make_arg, type_name",
    [
        (CHAT, lambda path: tuple(MESSAGES), "tuple"),
        (CHAT, lambda path: ListSub(MESSAGES), "ListSub"),
        (CHAT, lambda path: None, "NoneType"),
        (WHISPER, lambda path: pathlib.Path(path), type(pathlib.Path()).__name__),
        (WHISPER, lambda path: path.encode(), "bytes"),
        (WHISPER, lambda path: None, "NoneType"),
        (WHISPER, lambda path: StrSub(path), "StrSub"),
    ],
    ids=["tuple", "list-subclass", "None", "path-object", "bytes", "None", "str-subclass"],
)
def test_an_argument_of_the_wrong_type_is_refused(gateway, groq_server, logs, audio_file, op, make_arg, type_name) -> None:
    gateway.API_KEYS = list(KEYS)
    gateway.current_key_index = 2
    groq_server.default = "would have answered"
    param = "messages" if op is CHAT else "audio_file_path"
    expected = "list" if op is CHAT else "str"
    with pytest.raises(TypeError) as caught:
        getattr(gateway, op.name)(make_arg(audio_file))
    assert str(caught.value) == f"Argument '{param}' has incorrect type (expected {expected}, got {type_name})"
    assert logs == []
    assert groq_server.requests == []
    assert gateway.current_key_index == 2


WRONG_CALLS = {
    "no-argument": lambda f, p: f(),
    "two-positional": lambda f, p: f("a", "b"),
    "unknown-keyword": lambda f, p: f(other=1),
    "misspelt-keyword": lambda f, p: f(**{p[:-1]: "a"}),
    "unknown-keyword-too": lambda f, p: f(**{p: "a", "other": 1}),
    "repeated": lambda f, p: f("a", **{p: "a"}),
    "two-positional-and-repeated": lambda f, p: f("a", "b", **{p: "a"}),
    "two-positional-and-unknown": lambda f, p: f("a", "b", other=1),
}


@pytest.mark.parametrize("call", WRONG_CALLS.values(), ids=WRONG_CALLS)
@pytest.mark.parametrize("name", SIGNATURES)
def test_a_wrong_call_raises_the_interpreters_error(gateway, groq_server, logs, name, call) -> None:
    reference = getattr(python_gateway_module, name)
    param = next(iter(inspect.signature(reference).parameters))
    with pytest.raises(TypeError) as expected:
        call(reference, param)
    with pytest.raises(TypeError) as caught:
        call(getattr(gateway, name), param)
    assert str(caught.value) == str(expected.value)
    assert logs == []
    assert groq_server.requests == []

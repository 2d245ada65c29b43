"""The bridge link against a recording bridge on 127.0.0.1.

A spy in place of `requests` is used only to see the exact call (the time-outs)
and to raise an interrupt from inside the HTTP client.
"""

from __future__ import annotations

import importlib
import inspect
import socket
from collections.abc import Callable, Iterator
from types import ModuleType, SimpleNamespace
from typing import Any

import pytest
import requests
from loguru import logger

from yardstick import bridge_link as python_link
from mirevo.core import config
from conftest import exception_chain, in_except_block
from testkit.recording_bridge import RecordingBridge

JID = "@s.whatsapp.net"


@pytest.fixture
def link(monkeypatch: pytest.MonkeyPatch) -> ModuleType:
    """The bridge link module; attributes a test rebinds are restored afterwards."""
    module = importlib.import_module("mirevo.whatsapp.bridge_link")
    for name in ("requests", "logger", "config"):
        monkeypatch.setattr(module, name, getattr(module, name))
    return module


@pytest.fixture
def closed_port() -> Iterator[int]:
    """A port on 127.0.0.1 that refuses connections: bound, never listening."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def python_def(name: str, signature: str) -> Callable[..., Any]:
    """A plain Python function `def name<signature>: pass`, for comparison."""
    namespace: dict[str, Any] = {}
    exec(compile(f"def {name}{signature}: pass", "<reference>", "exec", dont_inherit=True), namespace)
    return namespace[name]


# --- requests to the bridge ---------------------------------------------------------------


@pytest.mark.parametrize(
    "number, digits",
    [
        ("+1 (555) 010-0200", "15550100200"),
        ("15550100200", "15550100200"),
        ("+٩٦٦ ٥٠ ١٢٣", "٩٦٦٥٠١٢٣"),  # Arabic-Indic digits stay as they are
        ("x²3", "²3"),  # every character that isdigit() accepts
        ("no digits", ""),
        ("", ""),
    ],
)
def test_requests_go_to_the_digits_of_the_number(link, bridge, number, digits) -> None:
    assert link.send_message(number, "hi") is True
    assert link.set_typing(number, True) is True
    send, presence = bridge.requests
    assert (send.path, send.json, list(send.json)) == ("/send", {"to": digits + JID, "text": "hi"}, ["to", "text"])
    assert (presence.path, presence.json, list(presence.json)) == (
        "/presence", {"to": digits + JID, "state": "composing"}, ["to", "state"])
    for seen in (send, presence):
        assert seen.headers["Host"] == f"127.0.0.1:{bridge.port}"
        assert seen.headers["Content-Type"] == "application/json"


@pytest.mark.parametrize("text", ["Hello", "", "two\nlines, ünïcode 🎉, {braces} and \"quotes\"  "])
def test_the_text_is_sent_unchanged(link, bridge, logs, text) -> None:
    assert link.send_message("+1 555 0100", text) is True
    assert bridge.requests[0].json == {"to": "15550100" + JID, "text": text}
    assert logs == [("SUCCESS", f"Message delivered to 15550100{JID} via Go bridge")]


@pytest.mark.parametrize("status, body", [(201, "created {id}"), (204, ""), (500, "bridge not ready")])
def test_only_status_200_counts_as_delivered(link, bridge, logs, status, body) -> None:
    bridge.status, bridge.body = status, body
    assert link.send_message("15550100", "hi") is False
    assert logs == [("ERROR", f"Go bridge returned status {status}: {body}")]
    logs.clear()
    assert link.set_typing("15550100", False) is False
    assert logs == []  # a refused presence is not logged
    assert [r.path for r in bridge.requests] == ["/send", "/presence"]


def test_an_unreachable_bridge_gives_false_and_an_error_line(link, logs, monkeypatch, closed_port) -> None:
    monkeypatch.setattr(config, "BRIDGE_PORT", closed_port)
    assert link.send_message("15550100", "hi") is False
    assert link.set_typing("15550100", True) is False
    (send_level, send_line), (presence_level, presence_line) = logs
    assert (send_level, presence_level) == ("ERROR", "ERROR")
    assert send_line.startswith("Error calling Go bridge: HTTPConnectionPool(host='127.0.0.1', "
                                f"port={closed_port}): Max retries exceeded with url: /send ")
    assert presence_line.startswith("Error calling Go bridge presence: HTTPConnectionPool(host='127.0.0.1', "
                                    f"port={closed_port}): Max retries exceeded with url: /presence ")


@pytest.mark.parametrize("as_port", [int, str])
def test_the_port_is_read_at_every_call(link, monkeypatch, as_port) -> None:
    with RecordingBridge() as first, RecordingBridge() as second:
        monkeypatch.setattr(config, "BRIDGE_PORT", as_port(first.port))
        assert link.send_message("1", "to the first") is True
        config.BRIDGE_PORT = as_port(second.port)
        assert link.send_message("1", "to the second") is True
        assert link.set_typing("1", True) is True
    assert [r.json.get("text") for r in first.requests] == ["to the first"]
    assert [(r.path, r.json.get("text")) for r in second.requests] == [("/send", "to the second"), ("/presence", None)]


def test_a_config_without_bridge_port_gives_false(link, logs, monkeypatch) -> None:
    monkeypatch.delattr(config, "BRIDGE_PORT")
    error = "module 'mirevo.core.config' has no attribute 'BRIDGE_PORT'"
    assert link.send_message("15550100", "hi") is False
    assert link.set_typing("15550100", True) is False
    assert link.mark_as_read("15550100") is None  # reads no configuration
    assert logs == [("ERROR", f"Error calling Go bridge: {error}"),
                    ("ERROR", f"Error calling Go bridge presence: {error}")]


@pytest.mark.parametrize(
    "is_typing, state",
    [(True, "composing"), (1, "composing"), ("yes", "composing"),
     (False, "paused"), (None, "paused"), (0, "paused"), ("", "paused"), ([], "paused")],
)
def test_typing_state_follows_the_truth_value(link, bridge, logs, is_typing, state) -> None:
    assert link.set_typing("15550100", is_typing) is True
    assert bridge.requests[0].json == {"to": "15550100" + JID, "state": state}
    assert logs == []


@pytest.mark.parametrize("number", ["15550100", 15550100])
def test_a_failing_truth_value_propagates_before_the_number_check(link, bridge, logs, number) -> None:
    class NoTruth:
        def __bool__(self) -> bool:
            raise ValueError("no truth value")

    with pytest.raises(ValueError, match="^no truth value$"):
        link.set_typing(number, NoTruth())
    assert bridge.requests == []
    assert logs == []


@pytest.mark.parametrize("number", ["15550100", "", "+1 (555) 010-0200"])
def test_mark_as_read_does_nothing(link, bridge, logs, number) -> None:
    assert link.mark_as_read(number) is None
    assert link.mark_as_read(number=number) is None
    assert bridge.requests == []
    assert logs == []


class SpyRequests:
    """Stands in for the `requests` module: records each `post` and answers 200."""

    def __init__(self, raises: BaseException | None = None) -> None:
        self.calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
        self.raises = raises

    def post(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, kwargs))
        if self.raises is not None:
            raise self.raises
        return SimpleNamespace(status_code=200, text="ok")


def test_the_exact_calls_to_the_http_client(link, monkeypatch) -> None:
    spy = SpyRequests()
    monkeypatch.setattr(link, "requests", spy)
    monkeypatch.setattr(config, "BRIDGE_PORT", 3001)
    assert link.send_message("+1 555", "hello") is True
    assert link.set_typing("+1 555", False) is True
    assert spy.calls == [
        (("http://127.0.0.1:3001/send",), {"json": {"to": "1555" + JID, "text": "hello"}, "timeout": 10}),
        (("http://127.0.0.1:3001/presence",), {"json": {"to": "1555" + JID, "state": "paused"}, "timeout": 5}),
    ]
    assert [type(kwargs["timeout"]) for _, kwargs in spy.calls] == [int, int]


@pytest.mark.parametrize("call", [lambda m: m.send_message("1", "hi"), lambda m: m.set_typing("1", True)],
                         ids=["send_message", "set_typing"])
@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_in_the_http_client_propagates(link, logs, monkeypatch, call, interrupt) -> None:
    monkeypatch.setattr(link, "requests", SpyRequests(raises=interrupt()))
    monkeypatch.setattr(config, "BRIDGE_PORT", 3001)
    with pytest.raises(interrupt):
        call(link)
    assert logs == []


def test_a_failing_success_log_is_handled_like_any_error(link, bridge, logs) -> None:
    def sink(message: Any) -> None:
        if message.record["level"].name == "SUCCESS":
            raise RuntimeError("log sink down")

    handle = logger.add(sink, catch=False)
    try:
        assert link.send_message("15550100", "hi") is False
    finally:
        logger.remove(handle)
    assert logs[-1] == ("ERROR", "Error calling Go bridge: log sink down")


@pytest.mark.parametrize("call", [lambda m: m.send_message("1", "hi"), lambda m: m.set_typing("1", True)],
                         ids=["send_message", "set_typing"])
def test_a_failing_error_log_in_the_handler_propagates(link, monkeypatch, call) -> None:
    monkeypatch.delattr(config, "BRIDGE_PORT")

    def sink(message: Any) -> None:
        raise RuntimeError("log sink down")

    handle = logger.add(sink, catch=False)
    try:
        with pytest.raises(RuntimeError, match="^log sink down$"):
            call(link)
    finally:
        logger.remove(handle)


# --- a failure is handled as Python's `except Exception as e:` handles it ---------------

CALLS = {"send_message": lambda m: m.send_message("1", "hi"), "set_typing": lambda m: m.set_typing("1", True)}


@pytest.mark.parametrize("outer", [None, LookupError("the caller's own")], ids=["plain", "inside-except"])
@pytest.mark.parametrize("name", list(CALLS))
def test_the_failure_is_the_exception_being_handled_while_it_is_logged(
    link, monkeypatch, handled, name, outer
) -> None:
    monkeypatch.delattr(config, "BRIDGE_PORT")

    results: list[Any] = []
    after = in_except_block(lambda: results.append(CALLS[name](link)), outer)
    native = handled[:]
    handled.clear()
    after_python = in_except_block(lambda: results.append(CALLS[name](python_link)), outer)
    assert native == handled
    assert native[0][2][0] == ("AttributeError", "module 'mirevo.core.config' has no attribute 'BRIDGE_PORT'")
    assert results == [False, False]
    assert after is after_python is outer  # the caller's own handled exception is back afterwards


@pytest.mark.parametrize("name", list(CALLS))
def test_a_failure_inside_the_handler_carries_the_caught_error_as_context(link, monkeypatch, failing_sink, name) -> None:
    monkeypatch.delattr(config, "BRIDGE_PORT")
    with pytest.raises(RuntimeError) as native:
        CALLS[name](link)
    with pytest.raises(RuntimeError) as python:
        CALLS[name](python_link)
    assert exception_chain(native.value) == exception_chain(python.value) == [
        ("RuntimeError", "log sink down"),
        ("AttributeError", "module 'mirevo.core.config' has no attribute 'BRIDGE_PORT'"),
    ]


# --- arguments and the module -------------------------------------------------------------


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.send_message(15550100, "hi"), "Argument 'number' has incorrect type (expected str, got int)"),
        (lambda m: m.send_message(None, "hi"), "Argument 'number' has incorrect type (expected str, got NoneType)"),
        (lambda m: m.send_message(StrSub("1"), "hi"), "Argument 'number' has incorrect type (expected str, got StrSub)"),
        (lambda m: m.send_message("1", 5), "Argument 'text' has incorrect type (expected str, got int)"),
        (lambda m: m.send_message("1", None), "Argument 'text' has incorrect type (expected str, got NoneType)"),
        (lambda m: m.send_message("1", StrSub("hi")), "Argument 'text' has incorrect type (expected str, got StrSub)"),
        (lambda m: m.send_message(1, None), "Argument 'number' has incorrect type (expected str, got int)"),
        (lambda m: m.set_typing(15550100, True), "Argument 'number' has incorrect type (expected str, got int)"),
        (lambda m: m.set_typing(None, False), "Argument 'number' has incorrect type (expected str, got NoneType)"),
        (lambda m: m.set_typing(StrSub("1"), True), "Argument 'number' has incorrect type (expected str, got StrSub)"),
        (lambda m: m.mark_as_read(15550100), "Argument 'number' has incorrect type (expected str, got int)"),
        (lambda m: m.mark_as_read(None), "Argument 'number' has incorrect type (expected str, got NoneType)"),
        (lambda m: m.mark_as_read(StrSub("1")), "Argument 'number' has incorrect type (expected str, got StrSub)"),
    ],
)
def test_an_argument_of_the_wrong_type_is_refused(link, bridge, logs, call, message) -> None:
    with pytest.raises(TypeError) as caught:
        call(link)
    assert str(caught.value) == message
    assert logs == []
    assert bridge.requests == []


def test_module_attributes_in_order(link) -> None:
    import loguru

    names = [n for n in vars(link) if not n.startswith("__")]
    assert names == ["requests", "logger", "config", "send_message", "set_typing", "mark_as_read", "send_voice",
                     "set_recording"]
    assert link.requests is requests and link.logger is loguru.logger and link.config is config


FUNCTIONS = {
    "send_message": ("(number: 'str', text: 'str') -> 'bool'",
                     "Sends a message via the local Go bridge"),
    "set_typing": ("(number: 'str', is_typing: 'bool') -> 'bool'",
                   "Explicitly starts or stops the WhatsApp typing indicator via the local Go bridge"),
    "mark_as_read": ("(number: 'str')",
                     "Marks the chat as read. The Go bridge handles this automatically for incoming messages, "
                     "so this is a no-op."),
}
ANNOTATIONS = {
    "send_message": {"number": "str", "text": "str", "return": "bool"},
    "set_typing": {"number": "str", "is_typing": "bool", "return": "bool"},
    "mark_as_read": {"number": "str"},
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_metadata(link, name) -> None:
    signature, doc = FUNCTIONS[name]
    function, reference = getattr(link, name), python_def(name, signature)
    assert (function.__name__, function.__qualname__) == (name, name)
    assert function.__module__ == "mirevo.whatsapp.bridge_link"
    assert function.__doc__ == doc
    assert function.__annotations__ == ANNOTATIONS[name] == reference.__annotations__
    assert inspect.signature(function) == inspect.signature(reference)
    assert str(inspect.signature(function)) == signature


WRONG_CALLS = {
    "no-argument": lambda f, p: f(),
    "one-too-many": lambda f, p: f(*["1"] * (len(p) + 1)),
    "unknown-keyword": lambda f, p: f(*["1"] * len(p), other=1),
    "misspelt-keyword": lambda f, p: f(**{name[:-1]: "1" for name in p}),
    "repeated": lambda f, p: f(*["1"] * len(p), **{p[0]: "1"}),
    "too-many-and-repeated": lambda f, p: f(*["1"] * (len(p) + 1), **{p[0]: "1"}),
    "too-many-and-unknown": lambda f, p: f(*["1"] * (len(p) + 1), other=1),
}


@pytest.mark.parametrize("call", WRONG_CALLS.values(), ids=WRONG_CALLS)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_wrong_call_raises_the_interpreters_error(link, bridge, logs, name, call) -> None:
    reference = python_def(name, FUNCTIONS[name][0])
    params = list(inspect.signature(reference).parameters)
    with pytest.raises(TypeError) as expected:
        call(reference, params)
    with pytest.raises(TypeError) as caught:
        call(getattr(link, name), params)
    assert str(caught.value) == str(expected.value)
    assert logs == []
    assert bridge.requests == []

"""Memory stays flat over many calls of every function and every route.

Each case warms up, then repeats its calls and compares before and after:
the resident set of the process (VmRSS) over all calls, and the memory that
tracemalloc sees the interpreter allocate over a fifth of them, may each
grow only by a small bound. A reference that the C++ code forgets to drop
keeps its object alive and shows up in both; memory that it takes outside
the interpreter's allocator shows up in the resident set.

Every case cycles through its function's paths: success, each failure that
the function turns into a result, and a wrong argument type. The groq client
and `requests` are in-process fakes here, as a server round trip per call
would make 100,000 calls take minutes; the routes get real Starlette
requests, built from an ASGI scope with a receive callable and driven
without an event loop, since their one await never suspends here. The loguru
handlers are removed for the loop, so the log texts are still built but
written nowhere.
"""

from __future__ import annotations

import gc
import json
import os
import sys
import tempfile
import tracemalloc
from collections.abc import Callable, Iterator
from pathlib import Path
from types import ModuleType
from typing import Any

import pytest
from fastapi import BackgroundTasks, HTTPException
from loguru import logger
from starlette.requests import Request

from mirevo.core import config
from mirevo.routes import inbound_hooks
from mirevo.whatsapp import bridge_link
from testkit.in_process_fakes import FakeGroq, FakeRequests
from testkit.route_requests import finish

# Under the sanitizer build (scripts/sanitize.sh) a call is several times slower and freed
# memory waits in quarantine, so the resident set says nothing there: fewer calls, all traced.
SANITIZED = bool(os.environ.get("MIREVO_SANITIZED"))
CALLS = 10_000 if SANITIZED else 100_000
REQUESTS = 2_000 if SANITIZED else 20_000
WARM_UP = 2_000
TRACED_GROWTH_LIMIT = 64 * 1024
RSS_GROWTH_LIMIT = 2 * 1024 * 1024

OWNER = "+1 555-0100"
OWNER_DIGITS = "15550100"

pytestmark = pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc/self/status")


def resident_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS in /proc/self/status")


def assert_flat(step: Callable[[int], None], count: int) -> None:
    """Run step(0), step(1), ... count times after a warm-up; memory must not grow.

    The resident set is compared over all `count` calls. Tracing every
    allocation makes a call about three times slower, so tracemalloc watches
    a fifth of them (all under the sanitizer), after a second warm-up under
    tracing.
    """
    for i in range(WARM_UP):
        step(i)
    gc.collect()
    rss_before = resident_bytes()
    for i in range(count):
        step(i)
    gc.collect()
    rss_growth = resident_bytes() - rss_before
    if not SANITIZED:
        assert rss_growth < RSS_GROWTH_LIMIT, f"resident memory grew by {rss_growth} bytes over {count} calls"

    traced = count if SANITIZED else count // 5
    tracemalloc.start()
    try:
        for i in range(WARM_UP):
            step(i)
        gc.collect()
        before = tracemalloc.take_snapshot()
        for i in range(traced):
            step(i)
        gc.collect()
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    ignore = [tracemalloc.Filter(False, tracemalloc.__file__)]
    stats = after.filter_traces(ignore).compare_to(before.filter_traces(ignore), "lineno")
    growth = sum(stat.size_diff for stat in stats)
    top = "\n".join(str(stat) for stat in stats[:5])
    assert growth < TRACED_GROWTH_LIMIT, f"traced memory grew by {growth} bytes over {traced} calls:\n{top}"


@pytest.fixture(autouse=True)
def quiet_logger() -> Iterator[None]:
    logger.remove()
    yield
    logger.add(sys.stderr)


def raises(exc_type: type[BaseException], call: Callable[[], object]) -> None:
    try:
        call()
    except exc_type:
        return
    raise AssertionError(f"{exc_type.__name__} not raised")


# --- model gateway --------------------------------------------------------------------------


@pytest.fixture
def fake_gateway(gateway: ModuleType, monkeypatch: pytest.MonkeyPatch) -> Any:
    monkeypatch.setattr(gateway, "Groq", FakeGroq)
    return gateway


MESSAGES = [{"role": "system", "content": "Answer in JSON."}, {"role": "user", "content": "Hi"}]

FALLBACK = object()  # one of the two fixed JSON replies

# (key pool, expected result) per chat path
CHAT_PATHS: list[tuple[list[str], Any]] = [
    (["good"], "Hello"),
    (["refused", "good"], "Hello"),  # the first key fails, the second answers
    (["refused", "not-text", "no-choices"], FALLBACK),  # every key fails
    (["no-content"], None),
    ([], FALLBACK),  # no keys
]


def test_chat_leaves_memory_flat(fake_gateway: Any) -> None:
    gateway = fake_gateway
    messages_tuple = tuple(MESSAGES)

    def step(i: int) -> None:
        if i % 6 == 5:
            raises(TypeError, lambda: gateway.get_response_with_system(messages_tuple))
            return
        pool, expected = CHAT_PATHS[i % 6]
        gateway.API_KEYS = pool
        gateway.current_key_index = 0
        result = gateway.get_response_with_system(MESSAGES)
        if expected is FALLBACK:
            assert result.startswith('{"status": "error"')
        else:
            assert result == expected

    assert_flat(step, CALLS)


def test_transcription_leaves_memory_flat(fake_gateway: Any, tmp_path: Path) -> None:
    gateway = fake_gateway
    audio = tmp_path / "voice.ogg"
    audio.write_bytes(b"OggS" + bytes(60))
    path, missing = str(audio), str(tmp_path / "missing.ogg")
    # (key pool, file, expected transcript)
    cases: list[tuple[list[str], Any, str]] = [
        (["good"], path, "a transcript"),
        (["refused", "good"], path, "a transcript"),
        (["number"], path, "42"),
        (["no-strip", "refused"], path, ""),  # every key fails
        (["good"], missing, ""),  # the file cannot be opened
        ([], path, ""),  # no keys
    ]

    def step(i: int) -> None:
        if i % 7 == 6:
            raises(TypeError, lambda: gateway.transcribe_audio(path.encode()))
            return
        pool, file, expected = cases[i % 7]
        gateway.API_KEYS = pool
        gateway.current_key_index = 0
        assert gateway.transcribe_audio(file) == expected

    assert_flat(step, CALLS)


# --- bridge link ----------------------------------------------------------------------------


@pytest.fixture
def fake_bridge(monkeypatch: pytest.MonkeyPatch) -> ModuleType:
    monkeypatch.setattr(bridge_link, "requests", FakeRequests)
    monkeypatch.setattr(config, "BRIDGE_PORT", 3001)
    return bridge_link


NUMBERS = [(OWNER, True), ("+44 20 7946 0000", False), ("no digits", False)]


# name -> (the second argument at each step, a call that the declared types refuse)
BRIDGE_CALLS: dict[str, tuple[list[Any], tuple[Any, ...]]] = {
    "send_message": (["Hello there"] * len(NUMBERS), (OWNER, None)),
    "set_typing": ([True, False, None], (15550100, True)),
}


@pytest.mark.parametrize("name", list(BRIDGE_CALLS))
def test_bridge_call_leaves_memory_flat(fake_bridge: ModuleType, name: str) -> None:
    seconds, wrong = BRIDGE_CALLS[name]
    function = getattr(fake_bridge, name)

    def step(i: int) -> None:
        if i % 4 == 3:
            raises(TypeError, lambda: function(*wrong))
            return
        number, answered = NUMBERS[i % 4]
        assert function(number, seconds[i % 4]) is answered

    assert_flat(step, CALLS)


def test_mark_as_read_leaves_memory_flat() -> None:
    def step(i: int) -> None:
        if i % 2:
            raises(TypeError, lambda: bridge_link.mark_as_read(b"15550100"))
        else:
            assert bridge_link.mark_as_read(OWNER) is None

    assert_flat(step, CALLS)


# --- routes ---------------------------------------------------------------------------------

LOCAL_HOST = (b"host", b"127.0.0.1:8000")


class Call:
    """One request to a route: its scope, body and the reply it must get."""

    def __init__(self, body: bytes = b"", headers: tuple[tuple[bytes, bytes], ...] = (),
                 expected: Any = None, client: tuple[str, int] = ("127.0.0.1", 1234)) -> None:
        self.scope = {
            "type": "http", "method": "POST", "path": "/", "raw_path": b"/", "query_string": b"",
            "headers": [LOCAL_HOST, *headers], "client": client, "server": ("127.0.0.1", 8000),
        }
        self.message = {"type": "http.request", "body": body, "more_body": False}
        self.expected = expected

    def request(self) -> Request:
        message = self.message

        async def receive() -> dict[str, Any]:
            return message

        return Request(dict(self.scope), receive)


@pytest.fixture
def routes(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> Iterator[ModuleType]:
    def transcribe_audio(path: str) -> str:
        with open(path, "rb") as f:
            audio = f.read()
        if audio == b"no speech":
            return ""
        if audio == b"fails":
            raise RuntimeError("transcription service down")
        return "Hello"

    monkeypatch.setattr(inbound_hooks, "MASTER_NUMBER", OWNER)
    monkeypatch.setattr(inbound_hooks, "handle_conversation", lambda sender, text: None)
    monkeypatch.setattr(inbound_hooks, "transcribe_audio", transcribe_audio)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    yield inbound_hooks
    assert list(tmp_path.iterdir()) == []


def body(value: Any) -> bytes:
    return json.dumps(value).encode()


RECEIVED = {"status": "received"}
UNAUTHORIZED = {"status": "unauthorized"}
ORIGIN = ((b"origin", b"http://example.com"),)


OWNER_HEADER = ((b"x-sender", b"+" + OWNER_DIGITS.encode()),)

# The requests that each webhook gets in turn.
WEBHOOK_CALLS: dict[str, list[Call]] = {
    "handle_incoming_text_message": [
        Call(body({"sender": OWNER_DIGITS, "message": "Hello"}), expected=RECEIVED),
        Call(body({"sender": "+" + OWNER_DIGITS, "message": "x" * 100}), expected=RECEIVED),
        Call(body({"sender": "+49 30 1234567", "message": "Hello"}), expected=UNAUTHORIZED),
        Call(body({"message": "Hello"}), expected={"status": "ignored", "reason": "Missing sender or message"}),
        Call(b"{not json", expected="error"),
        Call(body([1, 2]), expected="error"),
        Call(body({"sender": 15550100, "message": "Hello"}), expected="error"),
        Call(body({"sender": OWNER_DIGITS, "message": "Hello"}), ORIGIN, expected=UNAUTHORIZED),
    ],
    "handle_incoming_audio_message": [
        Call(b"OggS voice", OWNER_HEADER, expected=RECEIVED),
        Call(b"no speech", OWNER_HEADER, expected={"status": "ignored", "reason": "Transcription failed"}),
        Call(b"fails", OWNER_HEADER, expected="error"),
        Call(b"OggS voice", ((b"x-sender", b"+49 30 1234567"),), expected=UNAUTHORIZED),
        Call(b"OggS voice", expected={"status": "ignored", "reason": "Missing X-Sender header"}),
        Call(b"", OWNER_HEADER, expected={"status": "ignored", "reason": "Empty audio body"}),
        Call(b"OggS voice", OWNER_HEADER + ORIGIN, expected=UNAUTHORIZED),
    ],
}


@pytest.mark.parametrize("name", list(WEBHOOK_CALLS))
def test_webhook_leaves_memory_flat(routes: ModuleType, name: str) -> None:
    calls = WEBHOOK_CALLS[name]

    def step(i: int) -> None:
        call = calls[i % len(calls)]
        reply = finish(getattr(routes, name)(call.request(), BackgroundTasks()))
        assert reply["status"] == call.expected if isinstance(call.expected, str) else reply == call.expected

    assert_flat(step, REQUESTS)


def test_config_route_leaves_memory_flat(routes: ModuleType) -> None:
    allowed = Call()
    refused = [Call(client=("10.0.0.7", 1234)), Call(headers=ORIGIN)]

    def step(i: int) -> None:
        if i % 3 == 0:
            reply = finish(routes.get_internal_config(allowed.request()))
            assert list(reply) == ["MASTER_NUMBER", "GROQ_API_KEYS", "TAVILY_API_KEY"]
            return
        try:
            finish(routes.get_internal_config(refused[i % 3 - 1].request()))
        except HTTPException as e:
            assert e.status_code == 403
        else:
            raise AssertionError("a foreign caller got the config")

    assert_flat(step, REQUESTS)

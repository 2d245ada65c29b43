"""Shared fixtures: the real test servers, captured log lines, a gateway reset per test."""

from __future__ import annotations

import importlib
import signal
import sys
from collections.abc import Callable, Iterator
from typing import Any
from types import ModuleType

import pytest
from loguru import logger

from testkit.groq_server import GroqTestServer
from testkit.recording_bridge import RecordingBridge

# Tests send Ctrl-C to the commands they start, as a terminal does. A suite started in the
# background by a shell without job control (`nohup ... &`) inherits SIGINT ignored, and every
# child would keep ignoring it: caught here instead, a child starts with the default again.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Everything the tests may rebind on the gateway module; restored after each test.
GATEWAY_ATTRIBUTES = ("os", "Groq", "logger", "API_KEYS", "MODEL", "WHISPER_MODEL", "current_key_index",
                      "get_response_with_system", "transcribe_audio")


@pytest.fixture(scope="session")
def no_certificates(tmp_path_factory: pytest.TempPathFactory) -> str:
    return str(tmp_path_factory.mktemp("no-certificates"))


@pytest.fixture
def groq_server(monkeypatch: pytest.MonkeyPatch, no_certificates: str) -> Iterator[GroqTestServer]:
    """A Groq-compatible server; every groq client made during the test talks to it.

    The server speaks plain HTTP, so the clients get an empty certificate store:
    a new client (one per attempt) then skips loading the system's CA bundle, and
    no TLS connection to anywhere else could be verified.
    """
    with GroqTestServer() as server:
        monkeypatch.setenv("GROQ_BASE_URL", server.url)
        monkeypatch.setenv("NO_PROXY", "127.0.0.1")
        monkeypatch.delenv("SSL_CERT_FILE", raising=False)
        monkeypatch.setenv("SSL_CERT_DIR", no_certificates)
        yield server


@pytest.fixture
def bridge(monkeypatch: pytest.MonkeyPatch) -> Iterator[RecordingBridge]:
    """A recording bridge whose port is the configured BRIDGE_PORT."""
    from mirevo.core import config

    with RecordingBridge() as server:
        monkeypatch.setattr(config, "BRIDGE_PORT", server.port)
        monkeypatch.setenv("NO_PROXY", "127.0.0.1")
        yield server


@pytest.fixture
def logs() -> Iterator[list[tuple[str, str]]]:
    """Log lines written through loguru during the test, as (level name, message)."""
    lines: list[tuple[str, str]] = []
    sink = logger.add(lambda m: lines.append((m.record["level"].name, m.record["message"])), level=0)
    yield lines
    logger.remove(sink)


def exception_chain(exc: BaseException | None) -> list[tuple[str, str]]:
    """`exc` and each exception it was raised while handling (its __context__), as (type name, text)."""
    chain = []
    while exc is not None:
        chain.append((type(exc).__name__, str(exc)))
        exc = exc.__context__
    return chain


def in_except_block(call: Callable[[], Any], outer: BaseException | None) -> BaseException | None:
    """Runs `call` (inside `except` handling `outer`, when given); returns sys.exception() after it."""
    if outer is None:
        call()
        return sys.exception()
    try:
        raise outer
    except type(outer):
        call()
        return sys.exception()


class _NoContextMethods:
    pass


class _EnterOnly:
    def __enter__(self) -> Any:
        raise AssertionError("__enter__ called")  # `with` refuses the manager before entering it


class _ExitOnly:
    def __exit__(self, *exc: Any) -> None:
        return None


class _InstanceContextMethods:
    """Both methods as instance attributes: `with` looks them up on the type only."""

    def __init__(self) -> None:
        self.__enter__ = lambda: self
        self.__exit__ = lambda *exc: None


# Objects that a `with` statement refuses, each at a different one of its checks.
NOT_CONTEXT_MANAGERS = [_NoContextMethods, _EnterOnly, _ExitOnly, _InstanceContextMethods]


def with_refusal(manager: Any) -> str:
    """The text of the TypeError that `with manager:` raises in Python."""
    try:
        with manager:
            pass
    except TypeError as e:
        return str(e)
    raise AssertionError(f"`with` took {manager!r}")


@pytest.fixture
def handled() -> Iterator[list[tuple[str, str, Any]]]:
    """Log lines as (level name, message, the exception being handled while it was written).

    The last is sys.exception() at the time of the log call, as an exception_chain.
    """
    lines: list[tuple[str, str, Any]] = []

    def sink(message: Any) -> None:
        lines.append((message.record["level"].name, message.record["message"], exception_chain(sys.exception())))

    handle = logger.add(sink, level=0)
    yield lines
    logger.remove(handle)


@pytest.fixture
def failing_sink() -> Iterator[None]:
    """A log sink that raises RuntimeError("log sink down") at every log call, into the caller."""

    def sink(message: Any) -> None:
        raise RuntimeError("log sink down")

    handle = logger.add(sink, level=0, catch=False)
    yield
    logger.remove(handle)


@pytest.fixture
def gateway(monkeypatch: pytest.MonkeyPatch, groq_server: GroqTestServer) -> ModuleType:
    """The model gateway with its rotation index at 0; its attributes are restored afterwards.

    It comes with `groq_server`, so a client made by the gateway never leaves 127.0.0.1.
    """
    module = importlib.import_module("mirevo.core.llm.model_gateway")
    for name in GATEWAY_ATTRIBUTES:
        monkeypatch.setattr(module, name, getattr(module, name))
    module.current_key_index = 0
    return module

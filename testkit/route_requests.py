"""Driving the routes by hand: local requests made in the test, `finish` for a route that never
suspends, and the fixtures that the route tests and the coroutine tests share.

Each fixture binds the same stand-ins into the compiled routes and into their Python copy
(yardstick/), so that the two can be run side by side. A test module that uses a fixture
imports it by name.
"""

from __future__ import annotations

import asyncio
import os
import tempfile
from collections.abc import Callable, Coroutine, Iterator
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest
from fastapi import BackgroundTasks
from starlette.datastructures import Headers

from yardstick import inbound_hooks as python_hooks
from mirevo.routes import inbound_hooks

OWNER = "+1 555-0100"  # as configured; its digits are 15550100
OWNER_DIGITS = "15550100"
ROUTES = (inbound_hooks, python_hooks)  # the compiled module and its Python copy
WEBHOOKS = ["handle_incoming_text_message", "handle_incoming_audio_message"]


@pytest.fixture(autouse=True)
def isolated(monkeypatch: pytest.MonkeyPatch) -> None:
    for module in ROUTES:
        monkeypatch.setattr(module, "MASTER_NUMBER", OWNER)
    # A groq client made by accident finds nothing listening here, never an outside address.
    monkeypatch.setenv("GROQ_BASE_URL", "http://127.0.0.1:9")


@pytest.fixture
def hand_offs(monkeypatch: pytest.MonkeyPatch) -> list[tuple[Any, ...]]:
    """Every call of handle_conversation, as its positional arguments."""
    calls: list[tuple[Any, ...]] = []

    def handle_conversation(*args: Any, **kwargs: Any) -> None:
        assert not kwargs
        calls.append(args)

    for module in ROUTES:
        monkeypatch.setattr(module, "handle_conversation", handle_conversation)
    return calls


@pytest.fixture
def tmp_dir(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> Iterator[Path]:
    """The temporary directory of this test; it must be empty when the test ends."""
    path = tmp_path / "tmp"
    path.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(path))
    yield path
    assert sorted(os.listdir(path)) == []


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


class ReadingRequest(PendingRequest):
    """A local owner request whose json() and body() give what `make` makes."""

    def __init__(self, make: Callable[[], Any]) -> None:
        super().__init__()
        self.make = make

    def json(self) -> Any:  # type: ignore[override]
        return self.make()

    body = json  # type: ignore[assignment]


async def returns(value: Any) -> Any:
    return value


def finish(coroutine: Coroutine[Any, Any, Any]) -> Any:
    """Runs a route coroutine that never suspends, and returns its result.

    Raises what the route raises; AssertionError (after closing it) when it suspends.
    """
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    coroutine.close()
    raise AssertionError("the route suspended")


class Suspended:
    """A webhook called with a request whose body read waits on `future`, on the test's event loop.

    `run(main)` runs a coroutine function on that loop; `until_read()` waits there until the
    webhook has asked for the body, and is suspended in that read.
    """

    def __init__(self, runner: asyncio.Runner) -> None:
        self.runner = runner
        self.future: asyncio.Future[Any] = runner.get_loop().create_future()
        self.request = PendingRequest(self.future)
        self.tasks = BackgroundTasks()

    def call(self, name: str, module: Any = inbound_hooks) -> Any:
        return getattr(module, name)(request=self.request, background_tasks=self.tasks)

    def run(self, main: Callable[[], Any]) -> Any:
        return self.runner.run(main())

    async def until_read(self) -> None:
        while not self.request.reads:
            await asyncio.sleep(0)


@pytest.fixture
def suspended() -> Iterator[Suspended]:
    with asyncio.Runner() as runner:
        yield Suspended(runner)

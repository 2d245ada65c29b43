"""The coroutine that a route returns, driven directly: the whole coroutine protocol beside the
same route written in Python (yardstick/), in every state and by every driver.

The three ways a route coroutine gets driven: the C task (am_send), the pure-Python task
(send/throw) and an `await` inside a Python coroutine (__next__/send/throw).
"""

from __future__ import annotations

import asyncio
import gc
import inspect
import json
import subprocess
import sys
import types
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from fastapi import BackgroundTasks

from yardstick import inbound_hooks as python_hooks
from mirevo.routes import inbound_hooks
from testkit.route_requests import (  # noqa: F401 - fixtures
    OWNER_DIGITS, ROUTES, WEBHOOKS, PendingRequest, ReadingRequest, Suspended, hand_offs, isolated, returns,
    suspended, tmp_dir,
)


async def _awaited_by_python(coroutine: Any) -> Any:
    return await coroutine


DRIVERS: dict[str, Callable[[Any], asyncio.Future[Any]]] = {
    "c-task": asyncio.ensure_future,
    "python-task": lambda coroutine: asyncio.tasks._PyTask(coroutine),  # type: ignore[attr-defined]
    "python-await": lambda coroutine: asyncio.ensure_future(_awaited_by_python(coroutine)),
}
ERROR_PREFIX = {
    "handle_incoming_text_message": "Error processing Go bridge webhook: ",
    "handle_incoming_audio_message": "Error processing Go bridge audio webhook: ",
}


# --- a webhook suspended in its body read ----------------------------------------------------


@pytest.mark.parametrize("drive", list(DRIVERS))
def test_webhook_body_runs_only_when_awaited(
    drive: str, suspended: Suspended, hand_offs: list[Any], logs: list[Any]
) -> None:
    async def main() -> None:
        request, tasks = suspended.request, suspended.tasks
        coroutine = suspended.call("handle_incoming_text_message")
        assert asyncio.iscoroutine(coroutine) and inspect.isawaitable(coroutine)
        assert request.reads == [] and logs == []
        task = DRIVERS[drive](coroutine)
        await suspended.until_read()
        assert request.reads == ["json"] and not task.done()
        suspended.future.set_result({"sender": "+15550100", "message": "hi"})
        assert await task == {"status": "received"}
        [queued] = tasks.tasks
        assert (queued.func, queued.args, queued.kwargs) == (inbound_hooks.handle_conversation, ("+15550100", "hi"), {})

    suspended.run(main)
    assert hand_offs == []  # queued, not run: that is the framework's job after the reply


@pytest.mark.parametrize("drive", list(DRIVERS))
@pytest.mark.parametrize("name", WEBHOOKS)
def test_error_from_awaited_read_is_an_error_reply(
    name: str, drive: str, suspended: Suspended, hand_offs: list[Any], logs: list[Any], tmp_dir: Path
) -> None:
    async def main() -> Any:
        task = DRIVERS[drive](suspended.call(name))
        await suspended.until_read()
        suspended.future.set_exception(ConnectionResetError("client went away"))
        return await task

    assert suspended.run(main) == {"status": "error", "message": "client went away"}
    assert logs == [("ERROR", ERROR_PREFIX[name] + "client went away")]


@pytest.mark.parametrize("drive", list(DRIVERS))
@pytest.mark.parametrize("name", WEBHOOKS)
def test_cancellation_while_suspended_propagates(
    name: str, drive: str, suspended: Suspended, hand_offs: list[Any], logs: list[Any], tmp_dir: Path
) -> None:
    async def main() -> None:
        task = DRIVERS[drive](suspended.call(name))
        await suspended.until_read()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled() and suspended.future.cancelled() and suspended.request.closed

    suspended.run(main)
    assert logs == [] and hand_offs == []


@pytest.mark.parametrize("name", WEBHOOKS)
def test_close_while_suspended(name: str, suspended: Suspended, logs: list[Any], tmp_dir: Path) -> None:
    coroutine = suspended.call(name)
    assert coroutine.send(None) is suspended.future  # suspended on the body read
    assert coroutine.cr_suspended
    assert coroutine.close() is None
    assert suspended.request.closed and not coroutine.cr_suspended
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)
    assert logs == []


@pytest.mark.parametrize("name", WEBHOOKS)
def test_dropping_a_suspended_coroutine_closes_it_quietly(
    name: str, suspended: Suspended, logs: list[Any], tmp_dir: Path
) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        suspended.call(name).send(None)
        gc.collect()
    assert suspended.request.closed and logs == []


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
    coroutine = returns(value)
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
    "coroutine": returns,
    "generator-coroutine": _generator_coroutine,
    "await-gives-iterator": lambda value: _AwaitReturns(lambda: _plain_generator(value)),
    "future": lambda value: _done_future(value),
    "value-itself": lambda value: value,  # dict for the text route, bytes for the voice route
    "none": lambda value: None,
    "plain-generator": _plain_generator,
    "coroutine-being-awaited": _being_awaited,
    "finished-coroutine": _finished,
    "await-gives-coroutine": lambda value: _AwaitReturns(lambda: returns(value)),
    "await-gives-generator-coroutine": lambda value: _AwaitReturns(lambda: _generator_coroutine(value)),
    "await-gives-non-iterator": lambda value: _AwaitReturns(lambda: 42),
    "await-fails": lambda value: _AwaitReturns(_await_fails),
    "read-fails": _read_fails,
}


def _done_future(value: Any) -> asyncio.Future[Any]:
    future = asyncio.get_running_loop().create_future()
    future.set_result(value)
    return future


# The value each webhook reads, and its reply once it has read it.
READ = {
    "handle_incoming_text_message": ({"sender": OWNER_DIGITS, "message": "hi"}, {"status": "received"}),
    "handle_incoming_audio_message": (b"", {"status": "ignored", "reason": "Empty audio body"}),
}


@pytest.mark.filterwarnings("ignore:coroutine 'returns' was never awaited:RuntimeWarning")
@pytest.mark.parametrize("drive", list(DRIVERS))
@pytest.mark.parametrize("awaited", list(AWAITED))
@pytest.mark.parametrize("name", WEBHOOKS)
def test_the_read_is_awaited_as_python_awaits(
    name: str, awaited: str, drive: str, hand_offs: list[Any], handled: list[Any]
) -> None:
    value, reply_after_read = READ[name]
    make = AWAITED[awaited]

    async def main() -> tuple[Any, Any, int]:
        codes = [_generator_coroutine.__code__, _plain_generator.__code__]
        before = [sys.getrefcount(code) for code in codes]
        route = getattr(inbound_hooks, name)
        native = await DRIVERS[drive](route(request=ReadingRequest(lambda: make(value)), background_tasks=BackgroundTasks()))
        assert [sys.getrefcount(code) for code in codes] == before  # no generator it looked at is kept
        native_lines = len(handled)
        twin = getattr(python_hooks, name)
        python = await twin(request=ReadingRequest(lambda: make(value)), background_tasks=BackgroundTasks())
        return native, python, native_lines

    try:
        native, python, split = asyncio.run(main())
    finally:
        while _LEFT_OPEN:
            _LEFT_OPEN.pop().close()
    native_lines, python_lines = handled[:split], handled[split:]
    assert native_lines == python_lines
    if python == reply_after_read:
        assert native == reply_after_read
        assert [exception for _, _, exception in handled] == [[]] * len(handled)  # no handler ran
    else:
        assert native == python and python["status"] == "error"
        [native_line] = native_lines  # one error line each, written while handling the error
        assert native_line[2][0][1] == python["message"]


@pytest.mark.parametrize("name", ["get_internal_config", *WEBHOOKS])
def test_never_awaited_coroutine_warns(name: str) -> None:
    arguments = {"request": PendingRequest()}
    if name != "get_internal_config":
        arguments["background_tasks"] = BackgroundTasks()
    coroutine = getattr(inbound_hooks, name)(**arguments)
    with pytest.warns(RuntimeWarning, match=f"^coroutine '{name}' was never awaited$"):
        del coroutine
        gc.collect()


# --- send, throw and close in every state, beside the Python route in the same state ----------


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


def _coroutines(state: str, loop: asyncio.AbstractEventLoop) -> tuple[Any, Any]:
    """The text webhook (the config route for "finished") and its Python copy, both in `state`.

    "suspended" awaits a future that never resolves, "suspended-on-iterator" a _Stubborn,
    "suspended-on-coroutine" a Python coroutine suspended in a generator's bare `yield`.
    """
    if state == "finished":
        pair = tuple(module.get_internal_config(PendingRequest()) for module in ROUTES)
    else:

        def awaited() -> Any:
            if state == "suspended-on-iterator":
                return _AwaitReturns(_Stubborn)
            return _waits() if state == "suspended-on-coroutine" else loop.create_future()

        pair = tuple(module.handle_incoming_text_message(ReadingRequest(awaited), BackgroundTasks()) for module in ROUTES)
    for coroutine in pair:
        if state != "created":
            _protocol_outcome(lambda c: c.send(None), coroutine)
        if state == "closed":
            coroutine.close()
    return pair


def _protocol_outcome(step: Callable[[Any], Any], coroutine: Any) -> Any:
    """What `step` does to `coroutine`: what it gave, returned or raised, the warnings, the state after."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result: tuple[Any, ...] = ("gave", step(coroutine))
        except StopIteration as stop:
            result = ("returned", stop.value)
        except BaseException as e:  # noqa: BLE001 - every outcome is compared
            result = ("raised", type(e), str(e), repr(e.__context__))
    if result[0] == "gave" and isinstance(result[1], asyncio.Future):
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
PROTOCOL_STATES = ["created", "suspended", "suspended-on-iterator", "suspended-on-coroutine", "finished", "closed"]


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
    def run(module: Any) -> tuple[Any, Any]:
        """The outcome of `step` taken by the running coroutine on itself, and what the coroutine returns."""
        seen: list[Any] = []

        def read() -> Any:  # request.json(), called while the coroutine runs
            seen.append(_protocol_outcome(PROTOCOL_STEPS_WHILE_RUNNING[step], coroutine))
            return TEXT_READ

        coroutine = module.handle_incoming_text_message(ReadingRequest(read), BackgroundTasks())
        return seen, _protocol_outcome(PROTOCOL_STEPS["send"], coroutine)

    native, python = (run(module) for module in ROUTES)
    assert native == python
    assert native[0][0][2] == (True, False, True)  # it was running


def test_stop_iteration_from_the_body_is_a_runtime_error(monkeypatch: pytest.MonkeyPatch) -> None:
    class Settings:
        def __getattr__(self, name: str) -> Any:
            raise StopIteration(name)

    for module in ROUTES:
        monkeypatch.setattr(module, "cfg", Settings())
    native, python = (module.get_internal_config(PendingRequest()) for module in ROUTES)
    outcomes = [_protocol_outcome(PROTOCOL_STEPS["send"], c) for c in (native, python)]
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0][:3] == ("raised", RuntimeError, "coroutine raised StopIteration")


@pytest.mark.parametrize("state", PROTOCOL_STATES)
def test_coroutine_state_as_inspect_reads_it(state: str, logs: list[Any]) -> None:
    loop = asyncio.new_event_loop()
    try:
        native, python = _coroutines(state, loop)
        states = [inspect.getcoroutinestate(c) for c in (native, python)]
        assert states[0] == states[1]
        frames = [(c.cr_frame is None, c.cr_frame is c.cr_frame) for c in (native, python)]
        assert frames[0] == frames[1]
        native.close(), python.close()
        assert inspect.getcoroutinestate(native) == inspect.getcoroutinestate(python) == inspect.CORO_CLOSED
    finally:
        loop.close()


def test_running_coroutine_state_as_inspect_reads_it(logs: list[Any]) -> None:
    def run(module: Any) -> list[str]:
        seen: list[str] = []

        def read() -> Any:  # request.json(), called while the coroutine runs
            seen.append(inspect.getcoroutinestate(coroutine))
            return returns(TEXT_READ)

        coroutine = module.handle_incoming_text_message(ReadingRequest(read), BackgroundTasks())
        _protocol_outcome(PROTOCOL_STEPS["send"], coroutine)
        return seen

    assert [run(module) for module in ROUTES] == [[inspect.CORO_RUNNING]] * 2


def _traceback_entries(tb: Any) -> list[Any]:
    entries = []
    while tb is not None:
        entries.append(tb)
        tb = tb.tb_next
    return entries


@pytest.mark.parametrize("state", ["created", "suspended", "suspended-on-coroutine"])
def test_throw_with_a_traceback_raises_it_with_that_traceback(state: str, logs: list[Any]) -> None:
    try:
        raise LookupError("where the traceback was made")
    except LookupError as e:
        tb = e.__traceback__
    loop = asyncio.new_event_loop()
    try:
        carried = []
        for coroutine in _coroutines(state, loop):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                with pytest.raises(KeyboardInterrupt) as raised:
                    coroutine.throw(KeyboardInterrupt("thrown"), None, tb)
            carried.append(tb in _traceback_entries(raised.value.__traceback__))
        assert carried == [True, True]
    finally:
        loop.close()


# A chain of routes, each awaiting the next: request.json() of each gives the next route's
# coroutine; the last reads {"sender": the owner, "message": "hi"} or waits on a future.
CHAIN = """
import asyncio, gc, json, sys
from fastapi import BackgroundTasks
from loguru import logger
from testkit.route_requests import OWNER, ReadingRequest
from yardstick import inbound_hooks as python_hooks
from mirevo.routes import inbound_hooks

module = inbound_hooks if sys.argv[1] == "native" else python_hooks
depth, step = int(sys.argv[2]), sys.argv[3]
module.MASTER_NUMBER = OWNER
logger.remove()
lines = []
logger.add(lambda m: lines.append(m.record["message"]), level=0)
loop = asyncio.new_event_loop()

async def waits():
    return await loop.create_future()

def request(level):
    if level == depth:
        return ReadingRequest(lambda: {"sender": "15550100", "message": "hi"} if step == "send" else waits())
    return ReadingRequest(lambda: module.handle_incoming_text_message(request(level + 1), BackgroundTasks()))

def outcome(call):
    try:
        return ["gave", repr(call())]
    except StopIteration as stop:
        return ["returned", stop.value]
    except BaseException as e:
        return ["raised", type(e).__name__, str(e)]

top = module.handle_incoming_text_message(request(0), BackgroundTasks())
outcomes = [outcome(lambda: top.send(None))]
if step == "close":
    outcomes.append(outcome(top.close))
elif step == "throw":
    outcomes.append(outcome(lambda: top.throw(ValueError("thrown"))))
elif step == "drop":
    del top
    gc.collect()
print(json.dumps([outcomes, any("maximum recursion depth exceeded" in line for line in lines)]))
"""
IGNORED = ["returned", {"status": "ignored", "reason": "Missing sender or message"}]


def _chain(side: str, depth: int, step: str) -> Any:
    """What a chain of `depth` routes gives in a child interpreter (a crash must not end the suite)."""
    run = subprocess.run([sys.executable, "-c", CHAIN, side, str(depth), step], capture_output=True, text=True,
                         timeout=300, cwd=Path(__file__).resolve().parent.parent)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout)


def test_a_chain_of_awaits_too_deep_for_the_stack_is_a_recursion_error() -> None:
    native = _chain("native", 100_000, "send")
    assert native == _chain("python", 100_000, "send")
    assert native == [[IGNORED], True]  # the deepest routes fail, the ones above read an error reply


@pytest.mark.parametrize(
    "step, then",
    [("close", ["gave", "None"]), ("throw", IGNORED), ("drop", None)],
)
def test_closing_or_throwing_down_a_deep_suspended_chain_never_crashes(step: str, then: Any) -> None:
    # Near the depth at which a send stops; closing and throwing go down the chain again.
    [outcomes, _] = _chain("native", 3_000, step)
    assert outcomes[0] == ["gave", "<Future pending>"]
    assert outcomes[1:] == ([] if then is None else [then])

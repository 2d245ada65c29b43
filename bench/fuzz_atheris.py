"""Coverage-guided fuzzing of the three modules with atheris.

    scripts/fuzz.sh [EXECUTIONS]   # instrumented build in .venv-fuzz, then one run

(it needs the project root on PYTHONPATH for yardstick/; scripts/fuzz.sh sets it).

scripts/fuzz.sh builds the modules with clang's -fsanitize=fuzzer-no-link plus ASan
and UBSan (CMake option MIREVO_FUZZ) into their own environment, installs atheris
there and runs this file with atheris' libFuzzer+ASan runtime preloaded, so that
libFuzzer sees the edge counters of the C++ code. The Python code the routes run
(starlette's request, loguru, json, the host's mirevo package) is instrumented by
atheris at import, and so is this harness.

Every input picks one target and builds its arguments from the bytes (no network
at all: an in-process fake groq client and a fake `requests`):

* the text and voice webhooks and the config route, each called with a real
  Starlette request built from an ASGI scope (arbitrary body, X-Sender,
  Origin, Sec-Fetch-Site and Host headers, peer address) and driven without an
  event loop;
* a route's coroutine driven by send/throw/close/__await__ step for step beside
  the same route written in Python (yardstick/), the body arriving after
  a fuzzed number of suspensions;
* the seven functions, with arguments of any type, by position, by keyword or
  through a bound method;
* the gateway's two functions and send_message beside their yardsticks, with
  keys, client answers and failures, rotation index and bridge replies from the
  input;
* the functions as objects: attributes, signature, binding, pickling;
* a module loaded once more, at times with one of its imports missing, replaced by a
  stand-in without one of the names it takes, hidden from its package, or with a router
  whose decorators fail; the functions it made are collected after;
* differential: a scenario (the gateway's three functions, send_message, set_typing,
  send_voice, set_recording, the three routes driven by send, step by step with send/throw/close,
  under asyncio with a real await, dropped while suspended, in a thread of their own,
  or made while their origin is tracked and dropped unawaited; a route's read gives a
  coroutine, a generator-based coroutine, an __await__ iterator with or without
  throw/close, a coroutine of the module itself, or something `await` refuses, and may
  raise StopIteration) run on the compiled module and on its yardstick with the same
  hostile collaborators made from the input: str, int and float subclasses whose
  methods record their calls, answer otherwise or raise; context managers that swallow
  or raise; loggers whose look-up or line fails, requests, clients and responses that
  record every look-up, lack an attribute or raise; key pools and a rotation index that
  change while in use; module globals taken away or replaced (`filter`); WAV parts of
  every shape for speech. Each collaborator must be gone when the input is over;
* out of memory (only with MIREVO_FUZZ_NOMEMORY=1): a differential scenario on the
  compiled module while its Nth allocations fail, then both sides again.

A finding is a crash of the process (ASan, UBSan, a fatal signal, a timeout),
or an AssertionError: a webhook reply that is not one of the four reply
objects, a foreign caller that was let in, a temporary file left behind, a
function result of the wrong type, a wrong call whose TypeError differs from
the interpreter's, any other exception from a function, or a difference from
the Python yardstick (result, exception, log calls, rotation index, coroutine
step; for the differential target also every call on a collaborator in order,
the warnings, the unraisable errors and the temporary files left, and a collaborator
that outlives the input: a reference kept).

Without atheris, `--smoke N` runs N random inputs through the same targets (a
quick check of the harness itself, in any environment). Temporary files go to
$MIREVO_FUZZ_TMP when set (scripts/fuzz.sh counts what is left there), else to
a fresh folder that is removed at exit when empty.
"""

from __future__ import annotations

import asyncio
import atexit
import contextlib
import gc
import importlib
import importlib.util
import inspect
import pickle
import os
import random
import re
import resource
import signal
import sys
import tempfile
import threading
import types
import warnings
import weakref
from collections import Counter
from collections.abc import Callable
from types import SimpleNamespace
from typing import Any

os.environ["GROQ_BASE_URL"] = "http://127.0.0.1:9"  # should a real client ever be made: nothing listens

try:
    import atheris
except ImportError:
    atheris = None
# Allocations that fail (CPython's test hooks: the Nth allocation fails), only with
# MIREVO_FUZZ_NOMEMORY=1: CPython 3.13.0 itself crashes after some failed allocations (e.g.
# dictiter_new untracks an object it never tracked), in the yardstick's code as in the harness's,
# so a crash there does not tell a fault of the modules.
try:
    from _testcapi import remove_mem_hooks, set_nomemory
except ImportError:
    remove_mem_hooks = set_nomemory = None
NOMEMORY = os.environ.get("MIREVO_FUZZ_NOMEMORY") == "1" and set_nomemory is not None

# The Python code on the routes' way, instrumented as it is first imported (the C++
# modules are skipped by atheris' hook: their counters come from the compiler).
INSTRUMENTED = ["starlette", "loguru", "json", "mirevo"]

with atheris.instrument_imports(include=INSTRUMENTED) if atheris else contextlib.nullcontext():
    import json

    from fastapi import BackgroundTasks, HTTPException
    from loguru import logger
    from starlette.requests import Request

    from mirevo.core import config
    from mirevo.core.llm import model_gateway
    from mirevo.routes import inbound_hooks
    from mirevo.whatsapp import bridge_link

# The plain-Python yardstick of the three modules (yardstick/, the same steps), importable
# with the project root on sys.path (scripts/fuzz.sh sets PYTHONPATH): the reference for
# every differential target.
from yardstick import bridge_link as python_bridge  # noqa: E402
from yardstick import inbound_hooks as python_hooks  # noqa: E402
from yardstick import model_gateway as python_gateway  # noqa: E402

OWNER = "+1 555-0100"
LOCAL_HOSTS = [b"127.0.0.1:8000", b"[::1]:8000", b"localhost:8000"]
FOREIGN_HOSTS = [b"attacker.example", b"127.0.0.1\x00.attacker.example", b"", b"localhost."]
PEERS = ["127.0.0.1", "::1", "localhost", "10.0.0.7", "127.0.0.2", "::ffff:127.0.0.1"]
REPLY_STATUSES = {"received", "unauthorized", "ignored", "error"}
TMP = os.environ.get("MIREVO_FUZZ_TMP") or tempfile.mkdtemp(prefix="mirevo-fuzz-")
if "MIREVO_FUZZ_TMP" not in os.environ:
    atexit.register(lambda: os.path.isdir(TMP) and not os.listdir(TMP) and os.rmdir(TMP))


# --- fakes ----------------------------------------------------------------------------------


class FakeGroq:
    def __init__(self, api_key: str) -> None:
        if api_key == "refused":
            raise PermissionError("Error code: 401 - invalid API key")
        answer = SimpleNamespace(choices=[SimpleNamespace(message=SimpleNamespace(content="Hello"))])
        self.chat = SimpleNamespace(completions=SimpleNamespace(create=lambda **kwargs: answer))
        self.audio = SimpleNamespace(transcriptions=SimpleNamespace(create=lambda **kwargs: " a transcript "))


class FakeRequests:
    status = 200

    @classmethod
    def post(cls, url: str, *, json: Any, timeout: int) -> Any:
        if cls.status < 0:
            raise ConnectionError("connection refused")
        return SimpleNamespace(status_code=cls.status, text="body")


def transcribe_stand_in(path: str) -> str:
    assert path.endswith(".ogg") and os.path.dirname(path) == TMP, path
    with open(path, "rb") as f:
        audio = f.read()
    if audio[:1] == b"\x01":
        raise RuntimeError("transcription service down")
    return "" if audio[:1] == b"\x00" else audio[:40].decode("latin-1")


def install_fakes() -> None:
    logger.remove()
    model_gateway.Groq = FakeGroq
    model_gateway.API_KEYS = ["refused", "good"]
    bridge_link.requests = FakeRequests
    python_bridge.requests = FakeRequests
    config.BRIDGE_PORT = 3001
    inbound_hooks.MASTER_NUMBER = OWNER
    inbound_hooks.handle_conversation = lambda sender, text: None
    inbound_hooks.transcribe_audio = transcribe_stand_in
    for hooks in (inbound_hooks, python_hooks):
        hooks.MASTER_NUMBER = OWNER
        hooks.handle_conversation = lambda sender, text: None
        hooks.transcribe_audio = transcribe_stand_in
    tempfile.tempdir = TMP
    # A coroutine dropped before its first step warns; the protocol target does that on purpose.
    warnings.filterwarnings("ignore", "coroutine .* was never awaited", RuntimeWarning)


# --- building inputs ------------------------------------------------------------------------


class Provider:
    """The part of atheris.FuzzedDataProvider used here, over random bytes (for --smoke)."""

    def __init__(self, data: bytes) -> None:
        self.rng = random.Random(data)

    def ConsumeIntInRange(self, low: int, high: int) -> int:  # noqa: N802 - atheris' names
        return self.rng.randint(low, high)

    def ConsumeBool(self) -> bool:  # noqa: N802
        return self.rng.random() < 0.5

    def ConsumeBytes(self, count: int) -> bytes:  # noqa: N802
        return self.rng.randbytes(self.rng.randint(0, count))

    def ConsumeUnicode(self, count: int) -> str:  # noqa: N802
        return "".join(chr(self.rng.choice([self.rng.randint(0, 127), self.rng.randint(0, 0x10FFFF)]))
                       for _ in range(self.rng.randint(0, count)))

    def ConsumeUnicodeNoSurrogates(self, count: int) -> str:  # noqa: N802
        return "".join(chr(self.rng.choice([self.rng.randint(0, 127), self.rng.randint(0, 0xD7FF)]))
                       for _ in range(self.rng.randint(0, count)))


class StrSubclass(str):
    pass


def any_value(fdp: Any) -> Any:
    kind = fdp.ConsumeIntInRange(0, 10)
    if kind == 0:
        return fdp.ConsumeUnicodeNoSurrogates(40)
    if kind == 10:
        return fdp.ConsumeUnicode(40)  # lone surrogates too
    if kind == 1:
        return fdp.ConsumeBytes(40)
    if kind == 2:
        return fdp.ConsumeIntInRange(-(2**63), 2**63)
    if kind == 3:
        return None
    if kind == 4:
        return [fdp.ConsumeUnicodeNoSurrogates(10) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    if kind == 5:
        return StrSubclass(fdp.ConsumeUnicodeNoSurrogates(20))
    if kind == 6:
        return {"role": "user", "content": fdp.ConsumeUnicodeNoSurrogates(20)}
    if kind == 7:
        return fdp.ConsumeBool()
    if kind == 8:
        return (fdp.ConsumeUnicodeNoSurrogates(10),)
    return object()


def request(fdp: Any, body: bytes, headers: list[tuple[bytes, bytes]]) -> tuple[Request, bool]:
    """A request with a fuzzed peer, Host and Origin; and whether its caller is known to be foreign."""
    peer = PEERS[fdp.ConsumeIntInRange(0, len(PEERS) - 1)]
    choice = fdp.ConsumeIntInRange(0, 2)
    if choice < 2:
        hosts = (LOCAL_HOSTS, FOREIGN_HOSTS)[choice]
        host = hosts[fdp.ConsumeIntInRange(0, len(hosts) - 1)]
    else:
        host = fdp.ConsumeBytes(30)
    headers = [(b"host", host), *headers]
    foreign = peer not in ("127.0.0.1", "::1", "localhost") or choice == 1
    if fdp.ConsumeBool():
        headers.append((b"origin", fdp.ConsumeBytes(30)))
        foreign = True
    if fdp.ConsumeBool():
        site = [b"none", b"same-origin", b"same-site", b"cross-site", fdp.ConsumeBytes(12)][fdp.ConsumeIntInRange(0, 4)]
        headers.append((b"sec-fetch-site", site))
        foreign = foreign or site != b"none"
    message = {"type": "http.request", "body": body, "more_body": False}

    async def receive() -> dict[str, Any]:
        return message

    scope = {"type": "http", "method": "POST", "path": "/", "raw_path": b"/", "query_string": b"",
             "headers": headers, "client": (peer, 1234), "server": ("127.0.0.1", 8000)}
    return Request(scope, receive), foreign


def finish(coroutine: Any) -> Any:
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    coroutine.close()
    raise AssertionError("a route suspended")


# --- targets --------------------------------------------------------------------------------


def check_reply(reply: Any, foreign: bool) -> None:
    assert isinstance(reply, dict) and list(reply)[:1] == ["status"], reply
    assert reply["status"] in REPLY_STATUSES and len(reply) <= 2, reply
    if foreign:
        assert reply == {"status": "unauthorized"}, ("a foreign caller got in", reply)
    assert os.listdir(TMP) == [], os.listdir(TMP)


def text_webhook(fdp: Any) -> None:
    if fdp.ConsumeBool():
        sender = ["15550100", "+15550100", "0", fdp.ConsumeUnicodeNoSurrogates(20)][fdp.ConsumeIntInRange(0, 3)]
        body = json.dumps({"sender": sender, "message": fdp.ConsumeUnicode(60)}).encode()
    else:
        body = fdp.ConsumeBytes(200)
    req, foreign = request(fdp, body, [])
    check_reply(finish(inbound_hooks.handle_incoming_text_message(req, BackgroundTasks())), foreign)


def audio_webhook(fdp: Any) -> None:
    headers = []
    if fdp.ConsumeBool():
        sender = [b"15550100", b"+15550100", b"0", fdp.ConsumeBytes(20)][fdp.ConsumeIntInRange(0, 3)]
        headers.append((b"x-sender", sender))
    req, foreign = request(fdp, fdp.ConsumeBytes(200), headers)
    check_reply(finish(inbound_hooks.handle_incoming_audio_message(req, BackgroundTasks())), foreign)


def config_route(fdp: Any) -> None:
    req, foreign = request(fdp, b"", [])
    try:
        reply = finish(inbound_hooks.get_internal_config(req))
    except HTTPException as e:
        assert e.status_code == 403
        return
    assert not foreign, "a foreign caller got the config"
    assert list(reply) == ["MASTER_NUMBER", "GROQ_API_KEYS", "TAVILY_API_KEY"], reply


def python_twin(name: str, params: list[str]) -> Callable[..., Any]:
    """A Python function of the same name and parameters: the interpreter's wrong-call errors."""
    namespace: dict[str, Any] = {}
    exec(f"def {name}({', '.join(params)}):\n    pass\n", namespace)
    return namespace[name]  # type: ignore[no-any-return]


def function_target(module: Any, name: str, params: dict[str, type | None],
                    results: tuple[type, ...]) -> Callable[[Any], None]:
    """Calls module.name (looked up at each call) with arguments of any type, some by keyword.

    A call the Python twin refuses must fail with its TypeError word for word; a call it takes
    may fail only with the module's own type check ("Argument 'x' has incorrect type ...").
    """
    names = list(params)
    twin = python_twin(name, names)

    def target(fdp: Any) -> None:
        FakeRequests.status = [200, 201, 500, -1][fdp.ConsumeIntInRange(0, 3)]
        model_gateway.current_key_index = fdp.ConsumeIntInRange(0, 1)
        count = len(names) if fdp.ConsumeIntInRange(0, 7) else fdp.ConsumeIntInRange(0, 3)
        args = [any_value(fdp) for _ in range(count)]
        kwargs: dict[str, Any] = {}
        if fdp.ConsumeBool():  # the last few by name
            split = fdp.ConsumeIntInRange(0, min(len(args), len(names)))
            kwargs = dict(zip(names[split:], args[split:]))
            args = args[:split]
        for _ in range(fdp.ConsumeIntInRange(0, 3) // 3):  # now and then a wrong name or a twice-given one
            kwargs[[*names, "other", names[0][:-1], ""][fdp.ConsumeIntInRange(0, len(names) + 2)]] = any_value(fdp)
        try:
            twin(*args, **kwargs)
            wrong_call = None
        except TypeError as e:
            wrong_call = str(e)
        bound = dict(zip(names, args)) | kwargs
        wrong_type = next((f"Argument '{n}' has incorrect type (expected {kind.__name__}, got {type(bound.get(n)).__name__})"
                           for n, kind in params.items() if kind is not None and type(bound.get(n)) is not kind), None)
        function = getattr(module, name)
        if args and args[0] is not None and fdp.ConsumeIntInRange(0, 3) == 0:  # as a bound method
            function, args = function.__get__(args[0], type(args[0])), args[1:]
        try:
            result = function(*args, **kwargs)
        except TypeError as e:
            assert str(e) == (wrong_call or wrong_type), (name, args, kwargs, str(e), wrong_call, wrong_type)
            return
        assert wrong_call is None and wrong_type is None, (name, args, kwargs, wrong_call, wrong_type)
        assert type(result) in results, (name, args, kwargs, result)

    return target


FUNCTIONS = [(module, name) for module, names in [
    (model_gateway, ["get_response_with_system", "transcribe_audio", "text_to_speech"]),
    (bridge_link, ["send_message", "set_typing", "mark_as_read", "send_voice", "set_recording"]),
    (inbound_hooks, ["get_internal_config", "handle_incoming_text_message", "handle_incoming_audio_message"]),
] for name in names]
ATTRIBUTES = ["__name__", "__qualname__", "__module__", "__doc__", "__annotations__", "__globals__",
              "__builtins__", "__code__", "__dict__", "__defaults__", "__kwdefaults__", "__closure__",
              "__type_params__", "__wrapped__", "__signature__", "__text_signature__", "__self__", "__func__"]


def function_object(fdp: Any) -> None:
    """The functions as objects: attributes, signature, binding, pickling. Nothing may crash."""
    module, name = FUNCTIONS[fdp.ConsumeIntInRange(0, len(FUNCTIONS) - 1)]
    function = getattr(module, name)
    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        step = fdp.ConsumeIntInRange(0, 5)
        if step == 0:
            repr(getattr(function, ATTRIBUTES[fdp.ConsumeIntInRange(0, len(ATTRIBUTES) - 1)], None))
        elif step == 1:
            assert str(inspect.signature(function, eval_str=fdp.ConsumeBool())).startswith("("), name
        elif step == 2:
            instance = any_value(fdp)
            assert function.__get__(None, type(instance)) is function, name
            repr(function.__get__(instance, type(instance)))
        elif step == 3:
            assert inspect.iscoroutinefunction(function) == (module is inbound_hooks), name
        elif step == 4:
            vars(function)[fdp.ConsumeUnicodeNoSurrogates(8)] = any_value(fdp)  # its own __dict__
        else:
            assert pickle.loads(pickle.dumps(function)) is function, name


class Suspend:
    """An awaitable that suspends its awaiter once, as a read of a body that is not there yet."""

    def __await__(self) -> Any:
        return (yield "suspended")


THROWN: list[Callable[[], Any]] = [
    lambda: ValueError("thrown"), lambda: KeyboardInterrupt(), lambda: GeneratorExit(),
    lambda: asyncio.CancelledError(), lambda: StopIteration(7), lambda: ValueError, lambda: RuntimeError(),
]


def outcome(step: Callable[[], Any]) -> tuple[Any, ...]:
    try:
        value = step()
    except StopIteration as stop:
        return ("returned", stop.value)
    except BaseException as e:  # noqa: BLE001 - every outcome is compared
        return ("raised", type(e), str(e))
    return ("gave", value)


def coroutine_protocol(fdp: Any) -> None:
    """A route's coroutine driven by send/throw/close, step for step beside the Python route.

    The caller is local and the body arrives after a fuzzed number of suspensions; both sides
    get the same requests and steps and must yield, return and raise alike.
    """
    route = ["handle_incoming_text_message", "handle_incoming_audio_message", "get_internal_config"][
        fdp.ConsumeIntInRange(0, 2)]
    suspensions = fdp.ConsumeIntInRange(0, 2)
    body = [b'{"sender": "15550100", "message": "hi"}', b"{}", b"OggS", b"\x01", b""][fdp.ConsumeIntInRange(0, 4)]
    via_await = fdp.ConsumeBool()  # drive the iterator that __await__ gives, as a pure-Python Task does
    steps = [fdp.ConsumeIntInRange(0, 5) for _ in range(fdp.ConsumeIntInRange(1, 6))]
    thrown = [THROWN[fdp.ConsumeIntInRange(0, len(THROWN) - 1)] for _ in steps]

    def start(module: Any) -> Any:
        message = {"type": "http.request", "body": body, "more_body": False}

        async def receive() -> dict[str, Any]:
            for _ in range(suspensions):
                await Suspend()
            return message

        scope = {"type": "http", "method": "POST", "path": "/", "raw_path": b"/", "query_string": b"",
                 "headers": [(b"host", b"127.0.0.1:8000"), (b"x-sender", b"15550100")],
                 "client": ("127.0.0.1", 1234), "server": ("127.0.0.1", 8000)}
        function = getattr(module, route)
        request = Request(scope, receive)
        return function(request) if route == "get_internal_config" else function(request, BackgroundTasks())

    coroutines = [start(inbound_hooks), start(python_hooks)]
    drivers = [c.__await__() if via_await else c for c in coroutines]
    for step, exception in zip(steps, thrown):
        results = []
        for coroutine, driver in zip(coroutines, drivers):
            if step == 0:
                results.append(outcome(lambda: driver.send(None)))
            elif step == 1:
                results.append(outcome(lambda: driver.send(1)))
            elif step == 2:
                results.append(outcome(lambda: driver.throw(exception())))
            elif step == 3:
                results.append(outcome(driver.close))
            elif step == 4:
                results.append(outcome(lambda: next(driver)) if via_await else
                               ("state", coroutine.cr_running, coroutine.cr_suspended, coroutine.cr_await is None))
            else:
                results.append(("state", coroutine.cr_running, coroutine.cr_suspended, coroutine.cr_await is None))
        assert results[0] == results[1], (route, suspensions, body, via_await, steps, results)
    closed = [outcome(c.close) for c in coroutines]
    assert closed[0] == closed[1], closed
    assert os.listdir(TMP) == [], os.listdir(TMP)


class ScriptedGroq:
    """A groq client whose behaviour per key is set by the input: refused, failing, odd answers."""

    script: dict[str, tuple[str, Any]] = {}

    def __init__(self, api_key: str) -> None:
        kind, answer = ScriptedGroq.script[api_key]
        if kind == "refused":
            raise PermissionError(f"Error code: 401 - {api_key}")
        if kind == "interrupted at start":
            raise KeyboardInterrupt(api_key)

        def create(**kwargs: Any) -> Any:
            if kind == "failing":
                raise ValueError(f"Error code: 503 - {api_key}")
            if kind == "interrupted":
                raise KeyboardInterrupt(api_key)
            return answer

        completion = SimpleNamespace(choices=[SimpleNamespace(message=SimpleNamespace(content=answer))])
        self.chat = SimpleNamespace(completions=SimpleNamespace(create=lambda **kw: (create(**kw), completion)[1]))
        self.audio = SimpleNamespace(transcriptions=SimpleNamespace(create=create))


KEY_KINDS = ["good", "good", "refused", "failing", "interrupted", "interrupted at start"]
ANSWERS: list[Any] = ["Hello", " spaced out \n", "", None, 42, -1.5, float("nan"), float("inf"), True,
                      b" bytes ", StrSubclass(" sub "), ["a list"], 10**30]
PORTS: list[Any] = [3001, "3001", 0, -7, None, 2.5]


class RecordingLogger:
    """Stands in for loguru's logger in a module (looked up at each call): records every call."""

    def __init__(self) -> None:
        self.lines: list[tuple[Any, ...]] = []

    def __getattr__(self, level: str) -> Callable[..., None]:
        return lambda *args, **kwargs: self.lines.append((level, args, kwargs))


def captured(module: Any, call: Callable[[], Any]) -> tuple[Any, list[tuple[Any, ...]]]:
    module.logger = recorder = RecordingLogger()  # adding a loguru sink costs milliseconds
    try:
        return outcome(call), recorder.lines
    finally:
        module.logger = logger


def beside_python(fdp: Any) -> None:
    """The gateway's two functions and send_message beside their plain-Python yardsticks.

    Keys, client answers and failures, the rotation index, bridge status and port come from
    the input; both sides must give the same result or exception, log the same lines and
    leave the index at the same place.
    """
    which = fdp.ConsumeIntInRange(0, 2)
    if which < 2:
        keys = [f"key{i}" for i in range(fdp.ConsumeIntInRange(0, 3))]
        ScriptedGroq.script = {k: (KEY_KINDS[fdp.ConsumeIntInRange(0, len(KEY_KINDS) - 1)],
                                   ANSWERS[fdp.ConsumeIntInRange(0, len(ANSWERS) - 1)]) for k in keys}
        index = fdp.ConsumeIntInRange(0, max(len(keys) - 1, 0))
        name = "get_response_with_system" if which == 0 else "transcribe_audio"
        if which == 0:
            argument: Any = [{"role": "user", "content": fdp.ConsumeUnicode(20)}]
        else:
            argument = os.path.join(TMP, "voice.ogg") if fdp.ConsumeBool() else fdp.ConsumeUnicodeNoSurrogates(12)
            if argument.endswith("voice.ogg"):
                with open(argument, "wb") as f:
                    f.write(fdp.ConsumeBytes(16))
        results = []
        for module in (model_gateway, python_gateway):
            module.Groq, module.API_KEYS, module.current_key_index = ScriptedGroq, list(keys), index
            results.append((*captured(module, lambda: getattr(module, name)(argument)), module.current_key_index))
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(TMP, "voice.ogg"))
        model_gateway.Groq, model_gateway.API_KEYS = FakeGroq, ["refused", "good"]
    else:
        name = "send_message"
        FakeRequests.status = [200, 201, 500, -1][fdp.ConsumeIntInRange(0, 3)]
        config.BRIDGE_PORT = PORTS[fdp.ConsumeIntInRange(0, len(PORTS) - 1)]
        number, text = fdp.ConsumeUnicode(16), fdp.ConsumeUnicode(16)
        results = [captured(module, lambda: module.send_message(number, text)) for module in (bridge_link, python_bridge)]
        config.BRIDGE_PORT = 3001
    assert results[0] == results[1], (name, results)


# --- differential: both sides with the same hostile collaborators ----------------------------
#
# Each input is read once into a Plan (plain numbers and texts); each side then builds its own
# collaborators from the same Plan, with its own Trace, and runs the same step. The two
# results (returned value or exception type and text), the traces (every call on a
# collaborator, in order, with its arguments; log lines are calls on the logger) and the
# warnings must be equal.


class Plan:
    """The input's choices, read in the same order by each side."""

    def __init__(self, fdp: Any) -> None:
        self.numbers = [fdp.ConsumeIntInRange(0, 255) for _ in range(fdp.ConsumeIntInRange(8, 64))]
        self.texts = [fdp.ConsumeUnicode(12) for _ in range(4)]
        self.at = 0
        self.calm = False  # no thread and no event loop

    def rewind(self) -> None:
        self.at = 0

    def pick(self, n: int) -> int:
        value = self.numbers[self.at % len(self.numbers)] if self.at < 4 * len(self.numbers) else 0
        self.at += 1
        return value % n

    def text(self) -> str:
        return self.texts[self.pick(len(self.texts))]


def plain(value: Any) -> Any:
    """A value as a trace shows it, without calling anything that a collaborator overrides."""
    base = next((t for t in (bool, int, float, str, bytes) if isinstance(value, t)), None)
    if type(value) is str and TMP in value:  # each side's temporary file has a name of its own
        value = re.sub(re.escape(os.path.join(TMP, "tmp")) + r"\w+", "<a temporary file>", value)
    if base is not None:
        text = base.__repr__(value)
        return text if type(value) is base else f"{type(value).__name__}({text})"
    if isinstance(value, dict):
        return {plain(k): plain(v) for k, v in dict.items(value)}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if value is None or isinstance(value, BaseException):
        return repr(value) if value is None else f"{type(value).__name__}({BaseException.__str__(value)!r})"
    return type(value).__name__


HOSTILE_METHODS: dict[type, list[str]] = {
    str: ["__eq__", "__ne__", "__hash__", "__format__", "__str__", "__repr__", "__bool__", "__len__",
          "__getitem__", "endswith", "strip", "lower"],
    int: ["__eq__", "__ne__", "__hash__", "__index__", "__ge__", "__le__", "__gt__", "__lt__", "__mod__",
          "__imod__", "__add__", "__bool__", "__format__", "__repr__"],
    float: ["__eq__", "__ne__", "__gt__", "__bool__", "__format__", "__repr__"],
}


def flipped(result: Any) -> Any:
    """Another answer of the same kind: the other truth value, one more, a longer text."""
    if isinstance(result, bool):
        return not result
    if isinstance(result, int):
        return result + 1
    if isinstance(result, str):
        return result + "!"
    return result


def hostile(plan: Plan, trace: list[Any], name: str, base: type, value: Any) -> Any:
    """`value` as an instance of a subclass of `base` whose methods the plan overrides: each
    override records its call, then gives the inherited answer, another one, or raises."""
    namespace: dict[str, Any] = {"__hash__": base.__hash__}
    for method in HOSTILE_METHODS[base]:
        behaviour = plan.pick(6)  # 0-2: inherited, 3: recorded, 4: another answer, 5: raises
        if behaviour < 3 or not hasattr(base, method):
            continue
        inherited = getattr(base, method, None) or getattr(base, method.replace("__i", "__", 1))

        def override(self: Any, *args: Any, _method: str = method, _behaviour: int = behaviour,
                     _inherited: Any = inherited) -> Any:
            trace.append((name, _method, *map(plain, args)))
            if _behaviour == 5:
                raise ValueError(f"{name}.{_method}")
            result = _inherited(self, *args)
            return flipped(result) if _behaviour == 4 else result

        namespace[method] = override
    return type(name, (base,), namespace)(value)


def maybe_hostile(plan: Plan, trace: list[Any], name: str, value: Any) -> Any:
    base = type(value)
    if base in HOSTILE_METHODS and plan.pick(3) == 0:
        return hostile(plan, trace, name, base, value)
    return value


class TracingLogger:
    """A module's `logger`: records each method look-up and each line. The look-up or the line
    numbered `failing` may fail."""

    def __init__(self, trace: list[Any], failing: int = 0, how: int = 0) -> None:
        self.trace, self.failing, self.how, self.calls = trace, failing, how, 0

    def __getattr__(self, level: str) -> Callable[..., None]:
        self.trace.append(("logger", level))
        self.calls += 1
        if self.calls == self.failing and self.how == 0:
            raise AttributeError(level)
        fails = self.calls == self.failing

        def line(*args: Any, **kwargs: Any) -> None:
            self.trace.append((level, *map(plain, args)))
            if fails:
                raise ValueError(f"logger.{level}")

        return line


class Manager:
    """A context manager that records, and whose __enter__ or __exit__ may raise or swallow."""

    def __init__(self, plan: Plan, trace: list[Any], name: str, target: Any) -> None:
        self.trace, self.name, self.target = trace, name, target
        self.enter, self.exit = plan.pick(6), plan.pick(4)  # enter 0: raises; exit 2: swallows, 3: raises
        LIVE.add(self)

    def __enter__(self) -> Any:
        self.trace.append((self.name, "__enter__"))
        if self.enter == 0:
            raise OSError(f"{self.name} cannot enter")
        return self.target

    def __exit__(self, *exc: Any) -> bool:
        self.trace.append((self.name, "__exit__", plain(exc[1])))
        if self.exit == 3:
            raise OSError(f"{self.name} cannot exit")
        return self.exit == 2


class Recorded:
    """An object whose methods answer from a table, recording each call."""

    def __init__(self, trace: list[Any], label: str, /, **answers: Any) -> None:
        self._trace, self._name, self._answers = trace, label, answers
        LIVE.add(self)

    def __getattr__(self, attribute: str) -> Any:
        if attribute not in self._answers:
            raise AttributeError(attribute)
        answer = self._answers[attribute]
        self._trace.append((self._name, attribute))
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer) and not isinstance(answer, type):
            def method(*args: Any, **kwargs: Any) -> Any:
                self._trace.append((self._name + "." + attribute, *map(plain, args),
                                    *(f"{k}={plain(v)}" for k, v in kwargs.items())))
                return answer(*args, **kwargs)
            return method
        return answer


def failure(plan: Plan, name: str) -> BaseException | None:
    kind = plan.pick(8)
    return [None, None, None, None, ValueError(name), ConnectionError(name), StopIteration(name),
            KeyboardInterrupt(name)][kind]


def raising(error: BaseException | None, make: Callable[..., Any], passing: bool = False) -> Callable[..., Any]:
    """A call that raises `error`, else gives make() (make(*args, **kwargs) when `passing`)."""
    def call(*args: Any, **kwargs: Any) -> Any:
        if error is not None:
            raise error
        return make(*args, **kwargs) if passing else make()

    return call


def gateway_scenario(plan: Plan, trace: list[Any], module: Any, operation: str) -> Callable[[], Any]:
    count = plan.pick(4)
    keys: Any = [maybe_hostile(plan, trace, f"key{i}", f"key{i}") for i in range(count)]
    shape = plan.pick(4)
    if shape == 1:
        keys = tuple(keys)
    elif shape == 2:  # a pool that records len() and may change while in use
        grow = plan.pick(3)

        class Pool(list):  # type: ignore[type-arg]
            def __len__(self) -> int:
                trace.append(("pool", "__len__"))
                if grow == 1 and list.__len__(self) < 6:
                    list.append(self, "late key")
                elif grow == 2 and list.__len__(self) > 0:
                    list.pop(self)
                return list.__len__(self)

        keys = Pool(keys)
    index: Any = [0, 1, 2, 5, -1, 2**70][plan.pick(6)]
    index = maybe_hostile(plan, trace, "index", index)
    answers = []
    for i in range(max(count, 1) + 1):
        if operation == "speech":
            answer: Any = wav_file(plan) if plan.pick(6) else ["not bytes", bytearray(b"RIFF"), None][plan.pick(3)]
        else:
            answer = ["Hello", " spaced ", "", None, 42, 1.5, b"bytes", float("nan"), float("-inf"), True][plan.pick(10)]
        answers.append(maybe_hostile(plan, trace, f"answer{i}", answer))
    errors = [failure(plan, f"create{i}") for i in range(len(answers))]
    refused = [plan.pick(5) == 0 for _ in answers]
    # another caller moves the index meanwhile
    moved = [plan.pick(8) == 0 for _ in answers]
    attempt = [0]
    broken = GATEWAY_PARTS[plan.pick(len(GATEWAY_PARTS))] if plan.pick(3) == 0 else ""  # an attribute the client lacks

    def groq(api_key: Any) -> Any:
        i = min(attempt[0], len(answers) - 1)
        attempt[0] += 1
        trace.append(("Groq", plain(api_key)))
        if moved[i]:
            module.current_key_index = 1
        if refused[i]:
            raise PermissionError(f"refused {i}")
        answer, error = answers[i], errors[i]
        if operation == "chat":
            choices = [] if broken == "first choice" else [
                lacking(trace, "choice", broken, message=lacking(trace, "message", broken, content=answer))]
            made = lacking(trace, "completion", broken, choices=choices)
        elif operation == "speech":
            made = lacking(trace, "speech response", broken, read=lambda: answer)
        else:
            made = answer
        endpoint = lacking(trace, "endpoint", broken, create=raising(error, lambda: made))
        return lacking(trace, "client", broken, chat=lacking(trace, "chat", broken, completions=endpoint),
                       audio=lacking(trace, "audio", broken, transcriptions=endpoint, speech=endpoint))

    module.Groq, module.API_KEYS, module.current_key_index = groq, keys, index
    if operation == "chat":
        messages: Any = [{"role": "user", "content": plan.text()}] if plan.pick(4) else plan.text()
        return lambda: (module.get_response_with_system(messages), index_of(module))
    if operation == "speech":
        text = speech_text(plan)
        return lambda: (module.text_to_speech(text), index_of(module))
    path = os.path.join(TMP, "voice.ogg") if plan.pick(4) else plan.text()
    file = Recorded(trace, "file", read=raising(failure(plan, "read"), lambda: b"OggS"))
    opening = plan.pick(3)
    if opening == 1:
        managers = [Manager(plan, trace, f"open{i}", file) for i in range(len(answers))]
        module.open = lambda p, mode: managers[min(attempt[0], len(managers)) - 1]
    elif opening == 2:
        module.open = raising(FileNotFoundError(2, "No such file"), lambda: None)

    def run() -> Any:
        with open(os.path.join(TMP, "voice.ogg"), "wb") as f:
            f.write(b"OggS")
        try:
            return module.transcribe_audio(path), index_of(module)
        finally:
            os.remove(os.path.join(TMP, "voice.ogg"))

    return run


# Attributes that a collaborator may lack (or, "first choice", a completion without choices).
GATEWAY_PARTS = ["chat", "completions", "create", "choices", "first choice", "message", "content", "audio",
                 "transcriptions", "speech", "read"]
BRIDGE_PARTS = ["BRIDGE_PORT", "post", "status_code", "text"]


def lacking(trace: list[Any], label: str, broken: str, **answers: Any) -> Recorded:
    """A Recorded object without the attribute named `broken`."""
    return Recorded(trace, label, **{k: v for k, v in answers.items() if k != broken})


def index_of(module: Any) -> Any:
    """The module's rotation index as a trace shows it (an input may have taken it away)."""
    return plain(module.__dict__.get("current_key_index", NameError))


def wav_file(plan: Plan) -> bytes:
    """A WAV file as a speech service may send it: well-formed, with odd chunks, a streamed
    placeholder size, a format that differs, too short, or no WAV at all."""
    kind = plan.pick(10)
    if kind == 0:
        return b"ID3 not audio"
    block = [2, 4, 1, 0, 3][plan.pick(5)]
    fmt_size = [16, 16, 18, 14][plan.pick(4)]
    fmt = (b"\x01\x00\x01\x00" + (24000 + 8000 * plan.pick(2)).to_bytes(4, "little") + (48000).to_bytes(4, "little")
           + block.to_bytes(2, "little") + b"\x10\x00").ljust(fmt_size, b"\x00")[:fmt_size]
    samples = bytes(range(plan.pick(12)))
    stated = [len(samples), 0xFFFFFFFF, len(samples) + 3][plan.pick(3)]
    chunks = [b"fmt " + fmt_size.to_bytes(4, "little") + fmt + b"\x00" * (fmt_size & 1),
              b"data" + stated.to_bytes(4, "little") + samples]
    if kind == 1:
        chunks.reverse()  # data first: read to the end
    elif kind == 2:
        chunks.insert(0, b"LIST\x03\x00\x00\x00abc\x00")  # an odd-sized chunk, padded
    elif kind == 3:
        chunks.pop()  # no data
    elif kind == 4:
        chunks.pop(0)  # no format
    body = b"WAVE" + b"".join(chunks)
    head = b"RIFF" if kind != 5 else b"RIFX"
    return (head + (len(body)).to_bytes(4, "little") + body)[: None if kind != 6 else 10]


SEPARATORS = [" ", ". ", ", ", "\n", "! ", "? ", ".\" ", "\u2026 ", "; ", " \u2014 ", "", "\u3002", "\t"]


def speech_text(plan: Plan) -> str:
    """A text to speak: short, blank, or long enough for several parts, cut at sentences, clauses,
    words or nowhere."""
    length = [0, 3, 150, 200, 201, 320, 450, 640][plan.pick(8)]
    if length < 5:
        return [" \n ", plan.text(), "", "\u3000"][plan.pick(4)]
    pieces, total = [plan.pick(2) * " "], 0
    word = (plan.text() or "word").replace("\x00", "")
    while total < length:
        piece = (word * (1 + plan.pick(12)))[: 1 + plan.pick(60)] + SEPARATORS[plan.pick(len(SEPARATORS))]
        pieces.append(piece)
        total += len(piece)
    return "".join(pieces)


def plan_copy(plan: Plan) -> Plan:
    copy = Plan.__new__(Plan)
    copy.numbers, copy.texts, copy.at, copy.calm = plan.numbers, plan.texts, plan.at, plan.calm
    return copy


def bridge_scenario(plan: Plan, trace: list[Any], module: Any, kind: str) -> Callable[[], Any]:
    status = maybe_hostile(plan, trace, "status", [200, 201, 500][plan.pick(3)])
    body = maybe_hostile(plan, trace, "body", plan.text())
    error = failure(plan, "post")
    broken = BRIDGE_PARTS[plan.pick(len(BRIDGE_PARTS))] if plan.pick(3) == 0 else ""  # an attribute that is missing
    response = lacking(trace, "response", broken, status_code=status, text=body)
    module.requests = lacking(trace, "requests", broken, post=raising(error, lambda: response))
    port = maybe_hostile(plan, trace, "port", [3001, "3001", 2.5][plan.pick(3)])
    module.config = types.SimpleNamespace(**({} if broken == "BRIDGE_PORT" else {"BRIDGE_PORT": port}))
    number = plan.text() if plan.pick(5) else maybe_hostile(plan, trace, "number", plan.text())
    if kind == "set_typing":
        flag: Any = [True, False, 0, "", maybe_hostile(plan, trace, "flag", 1)][plan.pick(5)]
        return lambda: module.set_typing(number, flag)
    if kind == "send_voice":
        audio: Any = [b"", b"R", b"RI", b"RIFF", bytes(range(256)), "RIFF", bytearray(b"RIFF")][plan.pick(7)]
        words = plan.text() if plan.pick(5) else maybe_hostile(plan, trace, "words", plan.text())
        return lambda: module.send_voice(number, audio, words)
    if kind == "set_recording":
        return lambda: module.set_recording(number)
    text = plan.text()
    return lambda: module.send_message(number, text)


class Suspension:
    """An awaitable that suspends its awaiter once."""

    def __await__(self) -> Any:
        return (yield "suspended")


class Steps:
    """The iterator that an awaitable's __await__ gives: suspends a number of times, then
    returns a value or raises; records each call. Subclasses add throw() and close()."""

    def __init__(self, trace: list[Any], count: int, value: Any, error: BaseException | None) -> None:
        self.trace, self.count, self.value, self.error = trace, count, value, error
        LIVE.add(self)

    def __iter__(self) -> Steps:
        return self

    def __next__(self) -> Any:
        self.trace.append(("steps", "__next__"))
        if self.count > 0:
            self.count -= 1
            return "suspended"
        if self.error is not None:
            raise self.error
        raise StopIteration(self.value)

    def send(self, value: Any) -> Any:
        self.trace.append(("steps", "send", plain(value)))
        return self.__next__()


def steps_type(throw: int, close: int) -> type:
    """Steps with or without throw() (0: none, 1: yields on once, then raises, 2: raises) and
    close() (0: none, 1: closes, 2: raises). (An event loop throws into a task that yields
    what it cannot wait for, again and again: a throw() that always yields on never ends.)"""
    namespace: dict[str, Any] = {}
    if throw:
        def thrown(self: Steps, *args: Any) -> Any:
            self.trace.append(("steps", "throw", *map(plain, args)))
            if throw == 1 and not getattr(self, "caught", False):
                self.caught = True
                return "caught"
            raise ValueError("steps threw")
        namespace["throw"] = thrown
    if close:
        def closed(self: Steps) -> None:
            self.trace.append(("steps", "close"))
            if close == 2:
                raise OSError("steps cannot close")
        namespace["close"] = closed
    return type("Steps", (Steps,), namespace)


class Awaitable:
    """An object whose __await__ gives what the input chose: an iterator, a coroutine (refused),
    no iterator (refused), or an error."""

    def __init__(self, trace: list[Any], make: Callable[[], Any]) -> None:
        self.trace, self.make = trace, make

    def __await__(self) -> Any:
        self.trace.append(("awaitable", "__await__"))
        return self.make()


def reading(plan: Plan, trace: list[Any], module: Any) -> Callable[[Any], Any]:
    """What `request.json()` and `request.body()` return for the value read: an awaitable of the
    kind the input chose."""
    suspensions, ending, kind = plan.pick(3), plan.pick(6), plan.pick(10)
    throw, close, drop = plan.pick(3), plan.pick(3), plan.pick(2)
    inner_route = module.get_internal_config
    local = types.SimpleNamespace(client=types.SimpleNamespace(host="127.0.0.1"), headers={"host": "127.0.0.1:1"})

    async def read(value: Any) -> Any:
        trace.append(("request", "read"))
        for _ in range(suspensions):
            await Suspension()
        if ending == 1:
            raise StopIteration("in the read")
        if ending == 2:
            raise ValueError("unreadable")
        if ending == 3:  # a coroutine of the same module awaits another one of it
            return await inner_route(local)
        return value

    @types.coroutine
    def generator_read(value: Any) -> Any:
        trace.append(("request", "generator read"))
        for _ in range(suspensions):
            yield "suspended"
        return value

    def steps(value: Any) -> Any:
        return steps_type(throw, close)(trace, suspensions, value, ValueError("unreadable") if ending == 2 else None)

    def awaitable(value: Any) -> Any:
        if kind == 1:
            return generator_read(value)
        if kind == 2:
            return Awaitable(trace, lambda: steps(value))
        if kind == 3:  # __await__ gives a coroutine: refused (and never awaited)
            coroutine = read(value)
            if drop:
                coroutine.close()
            return Awaitable(trace, lambda: coroutine)
        if kind == 4:
            return Awaitable(trace, lambda: value)  # no iterator
        if kind == 5:
            return value  # nothing to await
        if kind == 6:  # a coroutine that awaits something already
            coroutine = read(value)
            with contextlib.suppress(StopIteration):
                coroutine.send(None)
            return coroutine
        if kind == 7:  # a coroutine of this module itself
            return inner_route(local)
        if kind == 8:
            return Awaitable(trace, raising(ValueError("no await"), lambda: None))
        return read(value)

    return awaitable


def hooks_scenario(plan: Plan, trace: list[Any], module: Any, route: int) -> Callable[[], Any]:
    module.MASTER_NUMBER = maybe_hostile(plan, trace, "master", ["+1 555-0100", "", "0100"][plan.pick(3)])
    module.handle_conversation = lambda *args: trace.append(("handle_conversation", *map(plain, args)))
    module.HTTPException = [HTTPException, ValueError, lambda **kw: "not an exception"][max(plan.pick(8) - 5, 0)]
    client: Any = Recorded(trace, "client", host=maybe_hostile(
        plan, trace, "peer", ["127.0.0.1", "::1", "localhost", "10.0.0.7"][plan.pick(4)]))
    if plan.pick(10) == 0:
        client = None
    headers = {"host": maybe_hostile(plan, trace, "host", ["127.0.0.1:8000", "localhost:\udc80", "[::1]:80",
                                                            plan.text(), "[::1", "[::1]x", "LOCALHOST",
                                                            "127.0.0.1\x00", "[\x00]"][plan.pick(9)])}
    if plan.pick(4) == 0:
        headers["origin"] = maybe_hostile(plan, trace, "origin", plan.text())
    if plan.pick(3) == 0:
        headers["sec-fetch-site"] = maybe_hostile(plan, trace, "site", ["none", "cross-site"][plan.pick(2)])
    if plan.pick(3):
        headers["X-Sender"] = maybe_hostile(plan, trace, "x-sender", ["15550100", "", "0"][plan.pick(3)])
    sender = maybe_hostile(plan, trace, "sender", ["15550100", "+15550100", "", "0"][plan.pick(4)])
    message = maybe_hostile(plan, trace, "message", [plan.text(), "", "x" * 40][plan.pick(3)])
    data: Any = {"sender": sender, "message": message} if plan.pick(5) else plan.text()
    audio = [b"OggS", b"", b"\x01", "text"][plan.pick(4)]
    awaitable = reading(plan, trace, module)
    header_error = failure(plan, "headers.get") if plan.pick(4) == 0 else None
    request = Recorded(trace, "request", client=client,
                       headers=Recorded(trace, "headers", get=raising(
                           header_error, lambda key, default=None: headers.get(key, default))
                           if header_error else (lambda key, default=None: headers.get(key, default))),
                       json=lambda: awaitable(data), body=lambda: awaitable(audio))
    tasks = Recorded(trace, "tasks", add_task=raising(failure(plan, "add_task"),
                                                      lambda handler, *args: trace.append(("add_task", *map(plain, args)))))
    if plan.pick(4) == 0:
        manager = Manager(plan_copy(plan), trace, "tempfile", None)
        made = tempfile.NamedTemporaryFile(suffix=".ogg", delete=False, dir=TMP)
        made.close()
        name: Any = made.name if plan.pick(4) else failure(plan, "name") or ValueError("name")
        manager.target = Recorded(trace, "tmp_file", write=raising(failure(plan, "write"), lambda: None),
                                  name=name)
        module.tempfile = types.SimpleNamespace(NamedTemporaryFile=lambda **kwargs: manager)
    if plan.pick(6) == 0:  # os.path.exists and os.remove that fail
        module.os = Recorded(trace, "os", path=Recorded(trace, "os.path", exists=raising(
            failure(plan, "exists"), os.path.exists, passing=True)), remove=raising(failure(plan, "remove"), os.remove,
                                                                                 passing=True))
    function = [module.handle_incoming_text_message, module.handle_incoming_audio_message,
                module.get_internal_config][route]
    mode = plan.pick(7)
    if plan.calm and mode in (1, 3):
        mode = 0
    steps = [(plan.pick(7), plan.pick(len(THROWN))) for _ in range(1 + plan.pick(6))]
    depth, unstarted = plan.pick(4), plan.pick(2)

    def make() -> Any:
        return function(request) if route == 2 else function(request, tasks)

    def run() -> Any:
        if mode == 1:  # a real event loop, in this thread
            return plain(in_event_loop(make()))
        if mode == 2:  # dropped while suspended, then collected
            coroutine = make()
            first = outcome(lambda: coroutine.send(None))
            del coroutine
            gc.collect()
            return first
        if mode == 3:  # in a thread of its own
            box: list[Any] = []
            thread = threading.Thread(target=lambda: box.append(outcome(lambda: step_through(make()))))
            thread.start()
            thread.join()
            return box[0]
        if mode == 4:
            return drive(make(), steps)
        if mode == 5:  # made where its origin is tracked, looked at, then dropped
            before = sys.get_coroutine_origin_tracking_depth()
            sys.set_coroutine_origin_tracking_depth(depth)
            try:
                coroutine = make()
            finally:
                sys.set_coroutine_origin_tracking_depth(before)
            ref = weakref.ref(coroutine)
            seen: tuple[Any, ...] = (plain(coroutine.cr_origin), inspect.getcoroutinestate(coroutine),
                                     coroutine.__name__, coroutine.__qualname__, coroutine.cr_code.co_name)
            if not unstarted:  # else it warns that it was never awaited, with its origin
                seen += (drive(coroutine, steps),)
            del coroutine
            gc.collect()
            return seen, ref() is None
        return plain(step_through(make()))

    return run


def told(step: Callable[[], Any]) -> tuple[Any, ...]:
    """outcome() of a step as a trace shows it."""
    result = outcome(step)
    return ("raised", result[1].__name__, result[2]) if result[0] == "raised" else (result[0], plain(result[1]))


def drive(coroutine: Any, steps: list[tuple[int, int]]) -> list[Any]:
    """A coroutine driven step by step (send, throw, close, __await__, its state), then closed."""
    results = []
    for step, thrown in steps:
        if step == 0:
            results.append(told(lambda: coroutine.send(None)))
        elif step == 1:
            results.append(told(lambda: coroutine.send(1)))
        elif step == 2:
            results.append(told(lambda: coroutine.throw(THROWN[thrown]())))
        elif step == 3:  # the deprecated form, with a value and a traceback
            results.append(told(lambda: coroutine.throw(ValueError, [None, "value", ("a", 1)][thrown % 3], None)))
        elif step == 4:
            results.append(told(coroutine.close))
        elif step == 5:
            results.append(told(lambda: next(coroutine.__await__())))
        else:
            results.append(("state", coroutine.cr_running, coroutine.cr_suspended, coroutine.cr_await is None,
                            inspect.getcoroutinestate(coroutine)))
    results.append(told(coroutine.close))
    return results


LOOP: list[asyncio.AbstractEventLoop] = []


def event_loop() -> asyncio.AbstractEventLoop:
    """One event loop for the whole run, made at first use (a new one per input costs ten times
    the input)."""
    if not LOOP:
        LOOP.append(asyncio.new_event_loop())
    return LOOP[0]


def in_event_loop(coroutine: Any) -> Any:
    """The coroutine run to its end as a task of the event loop. A KeyboardInterrupt or the like
    leaves the loop between two steps, with the task's end still queued: the loop is then
    closed and the next input gets a new one."""
    loop = event_loop()
    try:
        return loop.run_until_complete(coroutine)
    except Exception:
        raise
    except BaseException:
        LOOP.clear()
        loop.close()
        raise


def step_through(coroutine: Any) -> Any:
    """Drives a coroutine to its end by send(None), as a loop does with nothing else to run."""
    while True:
        try:
            coroutine.send(None)
        except StopIteration as stop:
            return stop.value
        gc.collect(0)


DIFFERENTIAL: list[tuple[str, Callable[[Plan, list[Any], Any], Callable[[], Any]]]] = [
    ("chat", lambda plan, trace, m: gateway_scenario(plan, trace, m, "chat")),
    ("whisper", lambda plan, trace, m: gateway_scenario(plan, trace, m, "whisper")),
    ("speech", lambda plan, trace, m: gateway_scenario(plan, trace, m, "speech")),
    ("send_message", lambda plan, trace, m: bridge_scenario(plan, trace, m, "send_message")),
    ("set_typing", lambda plan, trace, m: bridge_scenario(plan, trace, m, "set_typing")),
    ("send_voice", lambda plan, trace, m: bridge_scenario(plan, trace, m, "send_voice")),
    ("set_recording", lambda plan, trace, m: bridge_scenario(plan, trace, m, "set_recording")),
    ("text webhook", lambda plan, trace, m: hooks_scenario(plan, trace, m, 0)),
    ("voice webhook", lambda plan, trace, m: hooks_scenario(plan, trace, m, 1)),
    ("config route", lambda plan, trace, m: hooks_scenario(plan, trace, m, 2)),
]
GATEWAY, BRIDGE, HOOKS = (model_gateway, python_gateway), (bridge_link, python_bridge), (inbound_hooks, python_hooks)
SIDES = {"chat": GATEWAY, "whisper": GATEWAY, "speech": GATEWAY,
         "send_message": BRIDGE, "set_typing": BRIDGE, "send_voice": BRIDGE, "set_recording": BRIDGE}
MODULE_GLOBALS = ["logger", "Groq", "API_KEYS", "current_key_index", "open", "requests", "config", "MASTER_NUMBER",
                  "handle_conversation", "HTTPException", "tempfile", "transcribe_audio", "os", "filter",
                  "TTS_MODEL", "TTS_VOICE", "WHISPER_MODEL", "MODEL", "cfg"]
# Globals an input may take away (a read of one is then a NameError on both sides).
REMOVABLE = ["logger", "Groq", "API_KEYS", "current_key_index", "open", "requests", "config", "MASTER_NUMBER",
             "handle_conversation", "HTTPException", "tempfile", "transcribe_audio", "os", "TTS_MODEL",
             "TTS_VOICE", "WHISPER_MODEL", "MODEL", "cfg"]
# Collaborators made for the current input (Recorded, Manager, Steps); all are gone once it is over,
# unless a module keeps a reference it should have dropped.
LIVE: weakref.WeakSet[Any] = weakref.WeakSet()


class TracingFilter:
    """A module's own `filter`: records its call, then filters as the builtin does."""

    def __init__(self, trace: list[Any]) -> None:
        self.trace = trace

    def __call__(self, function: Any, iterable: Any) -> Any:
        self.trace.append(("filter", plain(iterable)))
        return filter(function, iterable)


def side(name: str, scenario: Callable[[Plan, list[Any], Any], Callable[[], Any]], plan: Plan,
         module: Any, nomemory: tuple[int, int] | None = None) -> tuple[Any, ...]:
    """One side of a differential input: the scenario on `module`, with its globals put back
    after. What it gave or raised, the trace, the warnings, what was unraisable and the files
    left. With `nomemory`, the allocations from its first to its second number fail (and
    nothing of the outcome counts)."""
    plan.rewind()
    trace: list[Any] = []
    unraisable: list[Any] = []
    saved = {g: module.__dict__[g] for g in MODULE_GLOBALS if g in module.__dict__}
    hook = sys.unraisablehook
    try:
        module.logger = TracingLogger(trace, *(plan.pick(8) + 1, plan.pick(2)) if plan.pick(4) == 0 else ())
        if plan.pick(6) == 0:
            module.filter = TracingFilter(trace)
        run = scenario(plan, trace, module)
        removed = REMOVABLE[plan.pick(len(REMOVABLE))] if plan.pick(12) == 0 else ""
        if getattr(module.__dict__.get(removed), "__module__", None) != module.__name__:  # not its own functions
            module.__dict__.pop(removed, None)
        sys.unraisablehook = lambda u: unraisable.append((u.exc_type.__name__, str(u.exc_value), u.err_msg))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if nomemory is None:
                result = told(run)
            else:
                result = ()
                set_nomemory(*nomemory)
                try:
                    run()
                except BaseException:  # noqa: BLE001, S110 - anything may fail without memory
                    pass
                finally:
                    remove_mem_hooks()
        del run
        left = len(os.listdir(TMP))
        return result, trace, [(w.category.__name__, str(w.message)) for w in caught], unraisable, left
    finally:
        sys.unraisablehook = hook
        for g in MODULE_GLOBALS:
            if g in saved:
                setattr(module, g, saved[g])
            else:
                module.__dict__.pop(g, None)
        for name_left in os.listdir(TMP):
            os.remove(os.path.join(TMP, name_left))


def nothing_kept(name: str, plan: Plan) -> None:
    """Every collaborator of the input is gone: a module that kept one leaks a reference."""
    gc.collect()
    kept = sorted(type(o).__name__ + " " + getattr(o, "_name", getattr(o, "name", "")) for o in LIVE)
    assert not kept, ("a collaborator outlived the input", name, plan.numbers, plan.texts, kept)


def differential(fdp: Any) -> None:
    """One scenario on the compiled module and on its yardstick, with the same hostile collaborators."""
    name, scenario = DIFFERENTIAL[fdp.ConsumeIntInRange(0, len(DIFFERENTIAL) - 1)]
    plan = Plan(fdp)
    seen = [side(name, scenario, plan, module) for module in SIDES.get(name, HOOKS)]
    assert seen[0] == seen[1], (name, plan.numbers, plan.texts, seen)
    nothing_kept(name, plan)


def out_of_memory(fdp: Any) -> None:
    """A differential scenario on the compiled module while its allocations from the Nth on fail
    (CPython's _testcapi.set_nomemory): it may fail anywhere, but must not crash or keep a
    reference, and afterwards it gives what the yardstick gives."""
    name, scenario = DIFFERENTIAL[fdp.ConsumeIntInRange(0, len(DIFFERENTIAL) - 1)]
    start = fdp.ConsumeIntInRange(0, 600)
    stop = start + [1, 1, 1, 2, 4, 16][fdp.ConsumeIntInRange(0, 5)]
    plan = Plan(fdp)
    plan.calm = True  # no thread and no event loop: they would fail outside the modules
    compiled, yardstick = SIDES.get(name, HOOKS)
    side(name, scenario, plan, compiled, (start, stop))
    nothing_kept(name, plan)
    seen = [side(name, scenario, plan, module) for module in (compiled, yardstick)]
    assert seen[0] == seen[1], (name, plan.numbers, plan.texts, seen)
    nothing_kept(name, plan)


# What each module imports while it loads: the module, and the names it takes from it.
IMPORTS: dict[str, list[tuple[str, list[str]]]] = {
    "mirevo.core.llm.model_gateway": [
        ("os", []), ("groq", ["Groq"]), ("loguru", ["logger"]),
        ("mirevo.core.config", ["GROQ_API_KEYS", "GROQ_MODEL", "WHISPER_MODEL", "TTS_MODEL", "TTS_VOICE"])],
    "mirevo.whatsapp.bridge_link": [("requests", []), ("loguru", ["logger"]), ("mirevo.core.config", [])],
    "mirevo.routes.inbound_hooks": [
        ("fastapi", ["APIRouter", "BackgroundTasks", "Request", "HTTPException"]), ("loguru", ["logger"]),
        ("mirevo.core.interpreter", ["handle_conversation"]), ("mirevo.whatsapp", ["bridge_link"]),
        ("mirevo.core.config", ["MASTER_NUMBER"]), ("tempfile", []), ("os", []),
        ("mirevo.core.llm.model_gateway", ["transcribe_audio"])],
}


class HostileRouter:
    """An APIRouter whose route decorators fail, give None or give another function."""

    def __init__(self, how: int) -> None:
        self.how = how

    def decorate(self, path: str) -> Callable[[Any], Any]:
        def decorator(function: Any) -> Any:
            if self.how == 1:
                raise RuntimeError("hostile router")
            return None if self.how == 2 else (lambda *args: function(*args))
        return decorator

    get = post = decorate


def module_load(fdp: Any) -> None:
    """A module loaded once more (its exec: imports, functions, routes), then put back, and the
    functions it made collected. An input may take a module it imports away (None in
    sys.modules), give a stand-in without one of the names it takes (a module, with or without
    a file, or another object), hide a submodule from its package, give a router whose
    decorators fail, or fail the Nth allocation of the exec. The load must succeed, or fail with
    an error that names what was taken away (any error without memory)."""
    name = list(IMPORTS)[fdp.ConsumeIntInRange(0, 2)]
    imported, names = IMPORTS[name][fdp.ConsumeIntInRange(0, len(IMPORTS[name]) - 1)]
    change = fdp.ConsumeIntInRange(0, 6)
    dropped = names[fdp.ConsumeIntInRange(0, len(names) - 1)] if names else ""
    original = sys.modules[name]
    real = sys.modules[imported]
    parent, _, child = name.rpartition(".")
    hidden: tuple[Any, str, Any] | None = None
    markers = [imported, dropped or imported, "hostile router"]
    if change == 1:
        sys.modules[imported] = None  # type: ignore[assignment]
    elif change in (2, 3) and dropped:
        attributes = {k: v for k, v in vars(real).items() if k != dropped and (change == 2 or k != "__file__")}
        stand_in = types.ModuleType(imported)
        vars(stand_in).update(attributes)
        sys.modules[imported] = stand_in
    elif change == 4 and dropped:
        sys.modules[imported] = SimpleNamespace(**{k: v for k, v in vars(real).items() if k != dropped})
    elif change == 5 and "." in imported and dropped and isinstance(getattr(real, dropped, None), types.ModuleType):
        hidden = (real, dropped, getattr(real, dropped))  # a submodule in sys.modules, not yet an attribute
        delattr(real, dropped)
    elif change == 5 and imported == "fastapi":
        stand_in = types.ModuleType("fastapi")
        vars(stand_in).update(vars(real))
        stand_in.APIRouter = lambda how=fdp.ConsumeIntInRange(0, 2) + 1: HostileRouter(how)  # type: ignore[attr-defined]
        sys.modules["fastapi"] = stand_in
    nomemory = (start := fdp.ConsumeIntInRange(0, 300), start + fdp.ConsumeIntInRange(1, 3)) \
        if change == 6 and NOMEMORY else None
    fresh = None
    try:
        fresh = importlib.util.module_from_spec(original.__spec__)
        sys.modules[name] = fresh
        try:
            if nomemory:
                set_nomemory(*nomemory)
            try:
                original.__spec__.loader.exec_module(fresh)
            finally:
                if nomemory:
                    remove_mem_hooks()
        except Exception as e:  # noqa: BLE001 - compared with what was taken away
            assert nomemory or (change and any(m in str(e) for m in markers)), (name, imported, change, dropped, e)
            return
        made = {"model_gateway": "transcribe_audio", "bridge_link": "send_message", "inbound_hooks": "router"}[child]
        assert made in vars(fresh), (name, change)
    finally:
        sys.modules[name] = original
        sys.modules[imported] = real
        setattr(sys.modules[parent], child, original)
        if hidden:
            setattr(*hidden)
        fresh = None
        forget_route_kinds()
        gc.collect()  # the functions and the module made by the load, with their cycles


def forget_route_kinds() -> None:
    """Empty FastAPI's caches of what kind of callable each route is: they keep every function
    they were asked about (4,096 of each), so the functions of each loaded module, and all
    they reach, would stay, and every later collection would walk them (the run slowed from
    600 to 17 inputs/s over 60,000 inputs)."""
    from fastapi.dependencies import models

    for cached in vars(models).values():
        if callable(getattr(cached, "cache_clear", None)):
            cached.cache_clear()


TARGETS: dict[str, Callable[[Any], None]] = {
    "text webhook": text_webhook,
    "voice webhook": audio_webhook,
    "config route": config_route,
    "coroutine protocol": coroutine_protocol,
    "function objects": function_object,
    "get_response_with_system": function_target(
        model_gateway, "get_response_with_system", {"messages": list}, (str, type(None))),
    "transcribe_audio": function_target(model_gateway, "transcribe_audio", {"audio_file_path": str}, (str,)),
    "send_message": function_target(bridge_link, "send_message", {"number": str, "text": str}, (bool,)),
    "set_typing": function_target(bridge_link, "set_typing", {"number": str, "is_typing": None}, (bool,)),
    "mark_as_read": function_target(bridge_link, "mark_as_read", {"number": str}, (type(None),)),
    "text_to_speech": function_target(model_gateway, "text_to_speech", {"text": str}, (bytes,)),
    "send_voice": function_target(bridge_link, "send_voice", {"number": str, "audio": bytes, "text": str}, (bool,)),
    "set_recording": function_target(bridge_link, "set_recording", {"number": str}, (bool,)),
    "beside Python": beside_python,
    "differential": differential,
    "module load": module_load,
}
if NOMEMORY:
    TARGETS["out of memory"] = out_of_memory
TARGET_NAMES = list(TARGETS)
RUNS: Counter[str] = Counter()  # executions per target


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data) if atheris is not None else Provider(data)
    name = TARGET_NAMES[fdp.ConsumeIntInRange(0, len(TARGETS) - 1)]
    RUNS[name] += 1
    TARGETS[name](fdp)


def report_runs() -> None:
    # libFuzzer's timeout watchdog (SIGALRM) must not fire while the interpreter shuts down.
    signal.setitimer(signal.ITIMER_REAL, 0)
    total = sum(RUNS.values())
    counts = ", ".join(f"{name} {RUNS[name]}" for name in TARGET_NAMES)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    print(f"fuzz_atheris: {total} executions by target: {counts}", file=sys.stderr)
    print(f"fuzz_atheris: peak RSS {peak} MiB", file=sys.stderr, flush=True)


def instrument_harness() -> None:
    """atheris' counters for this file's own branches (which caller counts as foreign, ...)."""
    functions = [f for f in globals().values() if isinstance(f, types.FunctionType) and f.__module__ == __name__]
    for function in [*functions, *TARGETS.values()]:
        if function is not main:
            atheris.instrument_func(function)


def prepare() -> None:
    """What every run needs before its first input."""
    install_fakes()
    # What is alive now lives to the end: out of the collector's sight, a full collection
    # (after a dropped coroutine) looks only at what the input made, 2 µs instead of 20 ms.
    gc.collect()
    gc.freeze()


def main() -> int:
    site = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(model_gateway.__file__))))
    print(f"fuzz_atheris: compiled modules from {site}", file=sys.stderr)
    prepare()
    atexit.register(report_runs)
    if len(sys.argv) == 3 and sys.argv[1] == "--smoke":
        for _ in range(int(sys.argv[2])):
            test_one_input(os.urandom(64))
        print(f"fuzz_atheris: {sys.argv[2]} random inputs passed")
        return 0
    if atheris is None:
        print("fuzz_atheris: atheris is not installed. Install it into this environment with\n"
              "    pip install atheris\n"
              "(it is not a project dependency), or run `--smoke N` for a quick check without it.",
              file=sys.stderr)
        return 2
    instrument_harness()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Coverage-guided fuzzing of the three modules with atheris.

    scripts/fuzz.sh [EXECUTIONS]   # instrumented build in .venv-fuzz, then one run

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
* the five functions, with arguments of any type, by position, by keyword or
  through a bound method;
* the gateway's two functions and send_message beside their yardsticks, with
  keys, client answers and failures, rotation index and bridge replies from the
  input;
* the functions as objects: attributes, signature, binding, pickling.

A finding is a crash of the process (ASan, UBSan, a fatal signal, a timeout),
or an AssertionError: a webhook reply that is not one of the four reply
objects, a foreign caller that was let in, a temporary file left behind, a
function result of the wrong type, a wrong call whose TypeError differs from
the interpreter's, any other exception from a function, or a difference from
the Python yardstick (result, exception, log calls, rotation index, coroutine
step). Faults known and still open are probed at the start, reported and not
held against the modules in that run (PROBES).

Without atheris, `--smoke N` runs N random inputs through the same targets (a
quick check of the harness itself, in any environment). Temporary files go to
$MIREVO_FUZZ_TMP when set (scripts/fuzz.sh counts what is left there), else to
a fresh folder that is removed at exit when empty.
"""

from __future__ import annotations

import asyncio
import atexit
import contextlib
import inspect
import pickle
import os
import random
import resource
import signal
import sys
import tempfile
import types
import warnings
from collections import Counter
from collections.abc import Callable
from types import SimpleNamespace
from typing import Any

os.environ["GROQ_BASE_URL"] = "http://127.0.0.1:9"  # should a real client ever be made: nothing listens

try:
    import atheris
except ImportError:
    atheris = None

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

# The plain-Python yardstick of the routes (yardstick/, the same steps): the
# reference for how a route's coroutine answers send, throw and close.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from yardstick import bridge_link as python_bridge  # noqa: E402
from yardstick import inbound_hooks as python_hooks  # noqa: E402
from yardstick import model_gateway as python_gateway  # noqa: E402

OWNER = "+1 555-0100"
LOCAL_HOSTS = [b"127.0.0.1:8000", b"[::1]:8000", b"localhost:8000"]
FOREIGN_HOSTS = [b"attacker.example", b"127.0.0.1\x00.attacker.example", b"", b"localhost."]
PEERS = ["127.0.0.1", "::1", "localhost", "10.0.0.7", "127.0.0.2", "::ffff:127.0.0.1"]
REPLY_STATUSES = {"received", "unauthorized", "ignored", "error"}
# Faults known and not yet fixed in the modules are probed once at start (see PROBES):
# each one still open is reported then and not held against the modules during the run.
HELD: dict[str, bool] = {}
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
    (model_gateway, ["get_response_with_system", "transcribe_audio"]),
    (bridge_link, ["send_message", "set_typing", "mark_as_read"]),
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
    "beside Python": beside_python,
}
TARGET_NAMES = list(TARGETS)
RUNS: Counter[str] = Counter()  # executions per target


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data) if atheris is not None else Provider(data)
    name = TARGET_NAMES[fdp.ConsumeIntInRange(0, len(TARGETS) - 1)]
    RUNS[name] += 1
    TARGETS[name](fdp)


# Each entry: name -> (probe that returns True once the fault is fixed, what the fault is).
# None is open at present.
PROBES: dict[str, tuple[Callable[[], bool], str]] = {}


def probe_known_faults() -> None:
    for name, (probe, fault) in PROBES.items():
        HELD[name] = probe()
        if not HELD[name]:
            print(f"fuzz_atheris: known fault, not held against the modules in this run: {fault}", file=sys.stderr)
    if all(HELD.values()):
        print("fuzz_atheris: no known open fault", file=sys.stderr)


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


def main() -> int:
    install_fakes()
    probe_known_faults()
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

"""Coverage-guided fuzzing of the three modules with atheris.

    scripts/fuzz.sh [EXECUTIONS]   # instrumented build in .venv-fuzz, then one run

scripts/fuzz.sh builds the modules with clang's -fsanitize=fuzzer-no-link plus ASan
and UBSan (CMake option MIREVO_FUZZ) into their own environment, installs atheris
there and runs this file with atheris' libFuzzer+ASan runtime preloaded, so that
libFuzzer sees the edge counters of the C++ code. The Python code the routes run
(starlette's request, loguru, json, the host's mirevo package) is instrumented by
atheris at import, and so is this harness.

Every input picks one target and builds its arguments from the bytes:

* the text and voice webhooks and the config route, each called with a real
  Starlette request built from an ASGI scope (arbitrary body, X-Sender,
  Origin, Sec-Fetch-Site and Host headers, peer address) and driven without an
  event loop;
* the five functions, with arguments of arbitrary type, against an in-process
  fake groq client and a fake `requests` (no network at all).

A finding is a crash of the process, or an AssertionError: a webhook reply
that is not one of the four reply objects, a foreign caller that was let in,
a temporary file left behind, a function result of the wrong type, or any
exception but TypeError from a function.

Without atheris, `--smoke N` runs N random inputs through the same targets (a
quick check of the harness itself, in any environment). Temporary files go to
$MIREVO_FUZZ_TMP when set (scripts/fuzz.sh counts what is left there), else to
a fresh folder that is removed at exit when empty.
"""

from __future__ import annotations

import atexit
import contextlib
import os
import random
import resource
import sys
import tempfile
import types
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

OWNER = "+1 555-0100"
LOCAL_HOSTS = [b"127.0.0.1:8000", b"[::1]:8000", b"localhost:8000"]
FOREIGN_HOSTS = [b"attacker.example", b"127.0.0.1\x00.attacker.example", b"", b"localhost."]
PEERS = ["127.0.0.1", "::1", "localhost", "10.0.0.7", "127.0.0.2", "::ffff:127.0.0.1"]
REPLY_STATUSES = {"received", "unauthorized", "ignored", "error"}
FETCH_METADATA_CHECKED = True  # set in main(): whether the routes refuse Sec-Fetch-Site callers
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
    config.BRIDGE_PORT = 3001
    inbound_hooks.MASTER_NUMBER = OWNER
    inbound_hooks.handle_conversation = lambda sender, text: None
    inbound_hooks.transcribe_audio = transcribe_stand_in
    tempfile.tempdir = TMP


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
        foreign = foreign or (site != b"none" and FETCH_METADATA_CHECKED)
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


def function_target(call: Callable[..., Any], arity: int, results: tuple[type, ...]) -> Callable[[Any], None]:
    def target(fdp: Any) -> None:
        FakeRequests.status = [200, 201, 500, -1][fdp.ConsumeIntInRange(0, 3)]
        model_gateway.current_key_index = fdp.ConsumeIntInRange(0, 1)
        count = arity if fdp.ConsumeIntInRange(0, 7) else fdp.ConsumeIntInRange(0, 3)
        args = [any_value(fdp) for _ in range(count)]
        try:
            result = call(*args)
        except TypeError:
            return
        assert type(result) in results, (call, args, result)

    return target


TARGETS: dict[str, Callable[[Any], None]] = {
    "text webhook": text_webhook,
    "voice webhook": audio_webhook,
    "config route": config_route,
    "get_response_with_system": function_target(
        lambda *a: model_gateway.get_response_with_system(*a), 1, (str, type(None))),
    "transcribe_audio": function_target(lambda *a: model_gateway.transcribe_audio(*a), 1, (str,)),
    "send_message": function_target(lambda *a: bridge_link.send_message(*a), 2, (bool,)),
    "set_typing": function_target(lambda *a: bridge_link.set_typing(*a), 2, (bool,)),
    "mark_as_read": function_target(lambda *a: bridge_link.mark_as_read(*a), 1, (type(None),)),
}
TARGET_NAMES = list(TARGETS)
RUNS: Counter[str] = Counter()  # executions per target


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data) if atheris is not None else Provider(data)
    name = TARGET_NAMES[fdp.ConsumeIntInRange(0, len(TARGETS) - 1)]
    RUNS[name] += 1
    TARGETS[name](fdp)


def routes_check_fetch_metadata() -> bool:
    """Whether the routes refuse a local caller whose Sec-Fetch-Site is "cross-site"."""
    scope = {"type": "http", "method": "GET", "path": "/", "raw_path": b"/", "query_string": b"",
             "headers": [(b"host", b"127.0.0.1:8000"), (b"sec-fetch-site", b"cross-site")],
             "client": ("127.0.0.1", 1234), "server": ("127.0.0.1", 8000)}
    try:
        finish(inbound_hooks.get_internal_config(Request(scope)))
    except HTTPException:
        return True
    return False


def report_runs() -> None:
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
    global FETCH_METADATA_CHECKED
    install_fakes()
    FETCH_METADATA_CHECKED = routes_check_fetch_metadata()
    if not FETCH_METADATA_CHECKED:
        print("fuzz_atheris: the routes let a Sec-Fetch-Site: cross-site caller in; "
              "that header is fuzzed but not held against them", file=sys.stderr)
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

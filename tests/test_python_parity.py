"""The compiled modules beside their plain-Python yardstick (yardstick/) under hostile collaborators.

Each case runs the same step on both sides with the same collaborators, made afresh for each
side: str, int and float subclasses with their own operators, loggers and requests that record
every look-up, context managers that swallow. Both sides must give the same result or
exception and make the same calls in the same order (`Trace`).
"""

from __future__ import annotations

import gc
import os
import sys
import tempfile
import types
import warnings
import weakref
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from mirevo.core import config
from mirevo.core.llm import model_gateway
from mirevo.routes import inbound_hooks
from mirevo.whatsapp import bridge_link
from yardstick import bridge_link as py_bridge_link
from yardstick import inbound_hooks as py_inbound_hooks
from yardstick import model_gateway as py_model_gateway

SIDES = {
    "gateway": (model_gateway, py_model_gateway),
    "bridge": (bridge_link, py_bridge_link),
    "hooks": (inbound_hooks, py_inbound_hooks),
}
OWNER = "15550100"


class Trace(list):  # type: ignore[type-arg]
    """The calls that the collaborators saw, in order."""

    def logger(self) -> Any:
        trace = self

        class Logger:
            def __getattr__(self, level: str) -> Callable[[Any], None]:
                trace.append(("logger." + level,))
                return lambda text: trace.append((level, text))

        return Logger()


def outcome(call: Callable[[], Any]) -> tuple[Any, ...]:
    try:
        return ("returned", call())
    except Exception as e:  # noqa: BLE001 - the outcome is compared
        return ("raised", type(e).__name__, str(e))


@pytest.fixture
def both(monkeypatch: pytest.MonkeyPatch) -> Callable[..., list[tuple[Any, Trace]]]:
    """both(side, run, **globals): run(module, trace) on each side; each gets its own Trace as its
    logger and the globals given (a callable value is called with the trace to make it)."""

    def run_both(side: str, run: Callable[[Any, Trace], Any], **module_globals: Any) -> list[tuple[Any, Trace]]:
        results = []
        for module in SIDES[side]:
            trace = Trace()
            monkeypatch.setattr(module, "logger", trace.logger())
            for name, value in module_globals.items():
                monkeypatch.setattr(module, name, value(trace) if callable(value) else value, raising=False)
            results.append((outcome(lambda: run(module, trace)), trace))
        return results

    return run_both


def drive(coroutine: Any) -> Any:
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the route suspended")


async def returning(value: Any) -> Any:
    return value


class Request:
    """A webhook request from a local program unless told otherwise; headers and body as given."""

    def __init__(self, trace: Trace, headers: dict[str, Any] | None = None, data: Any = None,
                 body: bytes = b"", peer: Any = "127.0.0.1") -> None:
        self.trace, self.data, self._body = trace, data, body
        self.client = types.SimpleNamespace(host=peer)
        self.headers = {"host": "127.0.0.1:8000", **(headers or {})}

    def json(self) -> Any:
        return returning(self.data)

    def body(self) -> Any:
        return returning(self._body)


class Tasks:
    def __init__(self, trace: Trace) -> None:
        self.trace = trace

    def __getattribute__(self, name: str) -> Any:
        if name == "add_task":
            object.__getattribute__(self, "trace").append(("tasks.add_task",))
        return object.__getattribute__(self, name)

    def add_task(self, handler: Any, *args: Any) -> None:
        self.trace.append(("hand-off", getattr(handler, "__name__", handler), *args))


def recording_str(trace: Trace, text: str, name: str) -> str:
    """A str subclass whose formatting and slicing are recorded."""

    class Recorded(str):
        def __format__(self, spec: str) -> str:
            trace.append(("format", name))
            return str.__format__(self, spec)

        def __getitem__(self, key: Any) -> str:
            trace.append(("getitem", name))
            return str.__getitem__(self, key)

    return Recorded(text)


# --- 1. a swallowing `with` on a later key --------------------------------------------------


class Strippable:
    """A transcript whose first strip() gives no str (the attempt fails), every later one "kept"."""

    def __init__(self) -> None:
        self.strips = 0

    def strip(self) -> Any:
        self.strips += 1
        return b"no str" if self.strips == 1 else "kept"


def second_key_down(transcript: Callable[[], Any]) -> Callable[[Trace], Any]:
    """Groq for each side: a transcription gives what ``transcript()`` made for that side, except
    with the key "second", which is down."""

    def groq(trace: Trace) -> Any:
        given = transcript()

        class Groq:
            def __init__(self, api_key: str) -> None:
                def create(**kwargs: Any) -> Any:
                    trace.append(("create", api_key))
                    if api_key == "second":
                        raise ConnectionError("down")
                    return given

                self.audio = types.SimpleNamespace(transcriptions=types.SimpleNamespace(create=create))

        return Groq

    return groq


def test_a_later_keys_swallowing_with_keeps_the_earlier_transcription(both: Any, tmp_path: Path) -> None:
    audio = tmp_path / "voice.ogg"
    audio.write_bytes(b"OggS")

    class Swallowing:
        def __init__(self, path: str, mode: str) -> None:
            self.file = open(path, mode)

        def __enter__(self) -> Any:
            return self.file

        def __exit__(self, *exc: Any) -> bool:
            self.file.close()
            return True

    results = both("gateway", lambda m, t: m.transcribe_audio(str(audio)), Groq=second_key_down(Strippable),
                   open=lambda trace: Swallowing,
                   API_KEYS=["first", "second"], current_key_index=0)
    assert results[0] == results[1]
    assert results[0][0] == ("returned", "kept")


def test_a_transcription_bound_before_its_exit_failed_is_kept(both: Any, tmp_path: Path) -> None:
    """The first key's block binds the transcription, then its __exit__ fails; the second key's
    block fails and its __exit__ swallows that: Python goes on with the first transcription."""
    audio = tmp_path / "voice.ogg"
    audio.write_bytes(b"OggS")

    def failing_then_swallowing(trace: Trace) -> type:
        class Manager:
            def __init__(self, path: str, mode: str) -> None:
                self.file = open(path, mode)

            def __enter__(self) -> Any:
                return self.file

            def __exit__(self, *exc: Any) -> bool:
                self.file.close()
                trace.append(("__exit__", exc[0] is None))
                if exc[0] is None:
                    raise OSError("cannot close")
                return True

        return Manager

    results = both("gateway", lambda m, t: m.transcribe_audio(str(audio)), Groq=second_key_down(lambda: " kept "),
                   open=failing_then_swallowing,
                   API_KEYS=["first", "second"], current_key_index=0)
    assert results[0] == results[1]
    assert results[0][0] == ("returned", "kept")


# --- 2. and 3. weak references, and where a coroutine was made ------------------------------


def test_route_coroutines_take_weak_references(both: Any) -> None:
    def run(module: Any, trace: Trace) -> Any:
        coroutine = module.get_internal_config(Request(trace))
        ref = weakref.ref(coroutine)
        alive = ref() is coroutine
        coroutine.close()
        del coroutine
        gc.collect()
        return alive, ref()

    results = both("hooks", run)
    assert results[0] == results[1] == ((("returned", (True, None))), [])


def test_a_weak_reference_dies_with_a_coroutine_that_its_warning_keeps(both: Any) -> None:
    """A recorded never-awaited warning keeps the coroutine as its source: the coroutine lives
    on, but its weak references died before its finalizer warned, as a Python coroutine's do."""
    def run(module: Any, trace: Trace) -> Any:
        coroutine = module.get_internal_config(Request(trace))
        ref = weakref.ref(coroutine)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del coroutine
            gc.collect()
        return ref() is None, [type(w.source).__name__ != "NoneType" for w in caught]

    results = both("hooks", run)
    assert results[0] == results[1] == (("returned", (True, [True])), [])


def make(module: Any) -> Any:
    return module.handle_incoming_text_message(Request(Trace(), data={}), Tasks(Trace()))


@pytest.mark.parametrize("depth", [0, 1, 3])
def test_a_coroutine_tells_where_it_was_made(depth: int) -> None:
    previous = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(depth)
    try:
        seen = []
        for module in SIDES["hooks"]:
            coroutine = make(module)
            origin = coroutine.cr_origin
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                del coroutine
                gc.collect()
            seen.append((origin, [(w.category, str(w.message)) for w in caught]))
    finally:
        sys.set_coroutine_origin_tracking_depth(previous)
    assert seen[0] == seen[1]
    origin, caught = seen[0]
    assert (origin is None) == (depth == 0) and len(caught) == 1
    if depth:
        assert origin[0][2] == "make" and "Coroutine created at (most recent call last)" in caught[0][1]


# --- 4. order of evaluation -----------------------------------------------------------------


def test_the_text_webhook_runs_its_steps_in_pythons_order(both: Any) -> None:
    def run(module: Any, trace: Trace) -> Any:
        data = {"sender": recording_str(trace, OWNER, "sender"), "message": recording_str(trace, "hello", "message")}
        return drive(module.handle_incoming_text_message(Request(trace, data=data), Tasks(trace)))

    def first_handler(trace: Trace) -> Any:
        def handle_conversation(*args: Any) -> None: ...
        return handle_conversation

    results = both("hooks", run, MASTER_NUMBER=OWNER, handle_conversation=first_handler)
    assert results[0] == results[1]
    trace = results[0][1]
    assert trace.index(("logger.info",)) < trace.index(("format", "sender")) < trace.index(("getitem", "message"))


def test_the_hand_off_reads_the_handler_after_add_task(both: Any) -> None:
    def run(module: Any, trace: Trace) -> Any:
        class Swapping(Tasks):
            def __getattribute__(self, name: str) -> Any:
                if name == "add_task":
                    def later(*args: Any) -> None: ...
                    module.handle_conversation = later
                return super().__getattribute__(name)

        return drive(module.handle_incoming_text_message(
            Request(trace, data={"sender": OWNER, "message": "hi"}), Swapping(trace)))

    def earlier(trace: Trace) -> Any:
        def handle_conversation(*args: Any) -> None: ...
        return handle_conversation

    results = both("hooks", run, MASTER_NUMBER=OWNER, handle_conversation=earlier)
    assert results[0] == results[1]
    assert ("hand-off", "later", OWNER, "hi") in results[0][1]


def test_send_messages_status_line_reads_the_response_after_the_logger(both: Any) -> None:
    def requests(trace: Trace) -> Any:
        class Response:
            @property
            def status_code(self) -> int:
                trace.append(("status_code",))
                return 503

            @property
            def text(self) -> str:
                trace.append(("text",))
                return "busy"

        return types.SimpleNamespace(post=lambda url, json, timeout: Response())

    results = both("bridge", lambda m, t: m.send_message("+1 555 0100", "hi"), requests=requests)
    assert results[0] == results[1]
    assert results[0][1][:3] == [("status_code",), ("logger.error",), ("status_code",)]


def test_raise_calls_a_class_again_with_an_instance_of_another(both: Any) -> None:
    def http_exception(trace: Trace) -> Any:
        class Other(Exception):
            pass

        class Made(Exception):
            def __new__(cls, *args: Any) -> Any:
                trace.append(("Made", tuple(type(a).__name__ for a in args)))
                return Other("other") if not args else super().__new__(cls, *args)

        return lambda **kwargs: Made

    results = both("hooks", lambda m, t: drive(m.get_internal_config(Request(t, peer="10.0.0.7"))),
                   HTTPException=http_exception)
    assert results[0] == results[1]
    assert results[0][1] == [("Made", ()), ("Made", ("Other",))]


# --- 5. str and int subclasses, __eq__, __format__, __ge__ ----------------------------------


class Formatted:
    """format() and str() give different texts."""

    def __format__(self, spec: str) -> str:
        return "formatted"

    def __str__(self) -> str:
        return "str"


class NotNone(str):
    def __ne__(self, other: object) -> bool:
        return True

    __hash__ = str.__hash__


REQUESTS = {
    "a str-subclass Host": {"headers": {"host": type("Host", (str,), {})("127.0.0.1:8000")}},
    "a lone surrogate after the port colon": {"headers": {"host": "localhost:\udc80"}},
    "a lone surrogate in the name": {"headers": {"host": "local\udc80host"}},
    "a NUL in the name": {"headers": {"host": "127.0.0.1\x00.example"}},
    "a NUL after the port colon": {"headers": {"host": "localhost:\x00"}},
    'Sec-Fetch-Site, a str subclass equal to "none"': {"headers": {"sec-fetch-site": type("Site", (str,), {})("none")}},
    'Sec-Fetch-Site, "none" that says it differs': {"headers": {"sec-fetch-site": NotNone("none")}},
    "a peer whose format() is not its str()": {"peer": Formatted()},
    "an Origin whose format() is not its str()": {"headers": {"origin": Formatted()}},
    "a Sec-Fetch-Site whose format() is not its str()": {"headers": {"sec-fetch-site": Formatted()}},
}


@pytest.mark.parametrize("case", list(REQUESTS))
def test_the_caller_check_takes_hostile_headers_as_python_does(both: Any, case: str) -> None:
    def run(module: Any, trace: Trace) -> Any:
        request = Request(trace, data={"sender": OWNER, "message": "hi"}, **REQUESTS[case])
        return drive(module.handle_incoming_text_message(request, Tasks(trace)))

    results = both("hooks", run, MASTER_NUMBER=OWNER, handle_conversation=lambda trace: print)
    assert results[0] == results[1]


class Keyword(str):
    """A keyword name equal to "number" by its own __eq__ only."""

    def __eq__(self, other: object) -> bool:
        return other == "number" or str.__eq__(self, other)

    __hash__ = str.__hash__


def test_a_keyword_name_is_matched_with_its_own_eq(both: Any) -> None:
    requests = types.SimpleNamespace(post=lambda url, json, timeout: types.SimpleNamespace(status_code=200))
    results = both("bridge", lambda m, t: m.send_message(**{Keyword("num"): "+1 555 0100", "text": "hi"}),
                   requests=lambda trace: requests)
    assert results[0] == results[1]
    assert results[0][0] == ("returned", True)


class Pool(list):  # type: ignore[type-arg]
    """A key pool that records its len() calls."""

    trace: Trace

    def __len__(self) -> int:
        self.trace.append(("len",))
        return super().__len__()


def pool(*keys: str) -> Callable[[Trace], Pool]:
    def make(trace: Trace) -> Pool:
        keys_pool = Pool(keys)
        keys_pool.trace = trace
        return keys_pool

    return make


class NeverPast(int):
    def __ge__(self, other: object) -> bool:
        return False


class Mod(int):
    def __mod__(self, other: object) -> Any:
        return Mod(int(self) % int(other))  # type: ignore[call-overload]


def answering_groq(trace: Trace) -> Any:
    class Groq:
        def __init__(self, api_key: str) -> None:
            trace.append(("Groq", api_key))
            completion = types.SimpleNamespace(choices=[types.SimpleNamespace(message=types.SimpleNamespace(content=api_key))])
            self.chat = types.SimpleNamespace(completions=types.SimpleNamespace(create=lambda **kw: completion))

    return Groq


@pytest.mark.parametrize("index", [NeverPast(5), Mod(5), 5, NeverPast(1)], ids=["__ge__", "__mod__", "int", "in range"])
def test_the_key_index_wraps_with_pythons_steps(both: Any, index: int) -> None:
    def run(module: Any, trace: Trace) -> Any:
        result = module.get_response_with_system([])
        return result, module.current_key_index, type(module.current_key_index).__name__

    results = both("gateway", run, Groq=answering_groq, API_KEYS=pool("a", "b"), current_key_index=index)
    assert results[0] == results[1]


class Answer(int):
    def __repr__(self) -> str:
        return "forty-two"


class Measure(float):
    def __repr__(self) -> str:
        return "a measure"


class Odd(float):
    """A float subclass that says it is not itself, as NaN does."""

    def __ne__(self, other: object) -> bool:
        return True


class Huge(float):
    def __eq__(self, other: object) -> bool:
        return other == float("inf")

    def __gt__(self, other: object) -> bool:
        return False

    __hash__ = float.__hash__


@pytest.mark.parametrize("answer", [Answer(42), Measure(1.5), Odd(2.0), Huge(3.0), 42, 1.5, float("-inf"), True],
                         ids=repr)
def test_a_numeric_transcript_is_written_as_python_writes_it(both: Any, tmp_path: Path, answer: Any) -> None:
    audio = tmp_path / "voice.ogg"
    audio.write_bytes(b"OggS")

    def groq(trace: Trace) -> Any:
        create = lambda **kwargs: answer  # noqa: E731
        return lambda api_key: types.SimpleNamespace(audio=types.SimpleNamespace(transcriptions=types.SimpleNamespace(create=create)))

    results = both("gateway", lambda m, t: m.transcribe_audio(str(audio)), Groq=groq, API_KEYS=["k"],
                   current_key_index=0)
    assert results[0] == results[1]


# --- 6. where the yardstick follows the compiled module --------------------------------------


class NoTruth:
    def __bool__(self) -> bool:
        raise ValueError("no truth value")


def test_set_typing_takes_the_truth_value_before_the_number_type(both: Any) -> None:
    results = both("bridge", lambda m, t: m.set_typing(12345, NoTruth()))
    assert results[0] == results[1]
    assert results[0][0] == ("raised", "ValueError", "no truth value")


@pytest.mark.parametrize("failing", ["write, swallowed", "__exit__"])
def test_a_recording_whose_with_did_not_end_with_its_name_is_removed(
    both: Any, tmp_path: Path, failing: str
) -> None:
    made: list[str] = []

    def tempfile_module(trace: Trace) -> Any:
        class Failing:
            def __init__(self, **kwargs: Any) -> None:
                self.file = tempfile.NamedTemporaryFile(dir=tmp_path, **kwargs)
                self.name = self.file.name
                made.append(self.name)

            def __enter__(self) -> Any:
                return self

            def write(self, data: bytes) -> None:
                if failing == "write, swallowed":
                    raise OSError(28, "No space left on device")

            def __exit__(self, *exc: Any) -> bool:
                self.file.close()
                if failing == "__exit__":
                    raise OSError(5, "Input/output error")
                return True

        return types.SimpleNamespace(NamedTemporaryFile=Failing)

    def run(module: Any, trace: Trace) -> Any:
        request = Request(trace, headers={"X-Sender": OWNER}, body=b"OggS")
        reply = drive(module.handle_incoming_audio_message(request, Tasks(trace)))
        return reply, os.listdir(tmp_path)

    results = both("hooks", run, MASTER_NUMBER=OWNER, tempfile=tempfile_module)
    assert results[0] == results[1]
    assert len(made) == 2 and results[0][0][1][1] == []


@pytest.mark.parametrize("operation", ["chat", "speech"])
def test_the_key_index_moves_on_only_from_the_key_that_was_tried(both: Any, operation: str) -> None:
    def groq(trace: Trace) -> Any:
        def make(api_key: str) -> Any:
            def create(**kwargs: Any) -> Any:
                module.current_key_index = 2  # another caller moved the index meanwhile
                raise ConnectionError(api_key)

            if operation == "speech":
                return types.SimpleNamespace(audio=types.SimpleNamespace(speech=types.SimpleNamespace(create=create)))
            return types.SimpleNamespace(chat=types.SimpleNamespace(completions=types.SimpleNamespace(create=create)))

        return make

    results = []
    for module in SIDES["gateway"]:
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(module, "logger", Trace().logger())
            mp.setattr(module, "Groq", groq(Trace()))
            mp.setattr(module, "API_KEYS", ["a", "b", "c"])
            mp.setattr(module, "current_key_index", 0)
            if operation == "speech":
                assert module.text_to_speech("Hello") == b""
            else:
                module.get_response_with_system([])
            results.append(module.current_key_index)
    assert results[0] == results[1] == 2

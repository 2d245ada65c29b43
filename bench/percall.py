"""Per-call cost, in-process: each compiled function against its plain-Python yardstick.

Both sides get the same stand-ins, as cheap as they can be made (plain functions returning
prebuilt objects: on this machine calling a class costs several times a function call), and
loguru with no handlers. Before timing, both sides run once with a capturing sink and must
give the same result and the same log lines. Timing is timeit-style: per case, REPEATS
rounds that time the C++ side and the Python side back to back (alternating which goes first);
a ratio is min(C++) / min(Python); the median ratio is shown as a noise check.
"""

from __future__ import annotations

import io
import os
import tempfile
import timeit
from types import SimpleNamespace

from loguru import logger

from bench.common import MASTER_NUMBER, OWNER_SENDER, STRANGER_SENDER, Row, median

REPEATS = 15
TARGET_SECONDS = 0.05  # per timed run

MESSAGES = [
    {"role": "system", "content": "You are a helpful assistant."},
    {"role": "user", "content": "Remind me to call the dentist tomorrow at nine, please."},
]
REPLY = '{"reply": "Noted.", "actions": [], "thought": "A reminder."}'
TRANSCRIPT = " Remind me to call the dentist tomorrow at nine. \n"
AUDIO = bytes(range(256)) * 16  # a small "recording", 4 KiB

# --- stand-ins -------------------------------------------------------------------------

COMPLETION = SimpleNamespace(choices=[SimpleNamespace(message=SimpleNamespace(content=REPLY))])


def create_completion(model, messages):
    return COMPLETION


def create_transcription(file, model, response_format):
    return TRANSCRIPT


CLIENT = SimpleNamespace(
    chat=SimpleNamespace(completions=SimpleNamespace(create=create_completion)),
    audio=SimpleNamespace(transcriptions=SimpleNamespace(create=create_transcription)),
)


def fake_groq(api_key):
    return CLIENT


RESPONSE = SimpleNamespace(status_code=200, text="ok")


def fake_post(url, json, timeout):
    return RESPONSE


FAKE_REQUESTS = SimpleNamespace(post=fake_post)


def fake_open(path, mode):
    return io.BytesIO(AUDIO)


def no_conversation(sender, text):
    return None


def add_task(func, *args):
    return None


class FakeRequest:
    """What the text route reads of a request: client.host, headers.get, and json()."""

    def __init__(self, body):
        self.client = SimpleNamespace(host="127.0.0.1")
        self.headers = {"host": "127.0.0.1:8000"}
        self._body = body

    async def json(self):
        return self._body


TASKS = SimpleNamespace(add_task=add_task)
RECEIVED_REQUEST = FakeRequest({"sender": OWNER_SENDER, "message": MESSAGES[1]["content"]})
REFUSED_REQUEST = FakeRequest({"sender": STRANGER_SENDER, "message": MESSAGES[1]["content"]})

ROUTE_STMT = """
coro = route(request, tasks)
try:
    coro.send(None)
except StopIteration:
    pass
"""


# --- timing --------------------------------------------------------------------------


def calibrate(timer: timeit.Timer) -> int:
    number = 100
    while timer.timeit(number) < TARGET_SECONDS:
        number *= 2
    return number


def compare(ours: timeit.Timer, yardstick: timeit.Timer) -> tuple[float, float, float]:
    """Returns (C++ ns per call, Python ns per call, median of per-round ratios)."""
    number = calibrate(yardstick)
    t_ours, t_py = [], []
    for i in range(REPEATS):
        pair = [(ours, t_ours), (yardstick, t_py)]
        for timer, times in pair if i % 2 == 0 else pair[::-1]:
            times.append(timer.timeit(number) / number)
    return min(t_ours) * 1e9, min(t_py) * 1e9, median([a / b for a, b in zip(t_ours, t_py)])


def same_behaviour(name: str, call_ours, call_py) -> None:
    """Both sides must return the same and log the same lines (checked once, with a sink)."""
    seen: list[list] = []
    for call in (call_ours, call_py):
        lines: list = []
        sink = logger.add(lambda m, lines=lines: lines.append((m.record["level"].name, m.record["message"])),
                          level=0)
        try:
            result = call()
        finally:
            logger.remove(sink)
        seen.append([result, lines])
    if seen[0] != seen[1]:
        raise RuntimeError(f"{name}: C++ and Python differ: {seen[0]} != {seen[1]}")


def run() -> list[Row]:
    from mirevo.core.llm import model_gateway
    from mirevo.routes import inbound_hooks
    from mirevo.whatsapp import bridge_link
    from yardstick import bridge_link as py_bridge_link
    from yardstick import inbound_hooks as py_inbound_hooks
    from yardstick import model_gateway as py_model_gateway
    from testkit.route_requests import finish

    print(f"per call: {REPEATS} interleaved repeats of >= {TARGET_SECONDS * 1000:.0f} ms per side", flush=True)
    logger.remove()
    for gw in (model_gateway, py_model_gateway):
        gw.Groq = fake_groq
        gw.API_KEYS = ["bench-key"]
        gw.MODEL = "bench-model"
        gw.WHISPER_MODEL = "bench-whisper"
        gw.current_key_index = 0
    for bl in (bridge_link, py_bridge_link):
        bl.requests = FAKE_REQUESTS
    for ih in (inbound_hooks, py_inbound_hooks):
        ih.MASTER_NUMBER = MASTER_NUMBER
        ih.handle_conversation = no_conversation

    fd, audio_path = tempfile.mkstemp(suffix=".ogg")
    os.write(fd, AUDIO)
    os.close(fd)
    try:
        # (name, C++ function, Python function, argument tuple or route request, target)
        cases = [
            ("get_response_with_system", model_gateway.get_response_with_system,
             py_model_gateway.get_response_with_system, (MESSAGES,), 0.5),
            ("transcribe_audio (4 KiB temp file)", model_gateway.transcribe_audio,
             py_model_gateway.transcribe_audio, (audio_path,), 0.5),
            ("send_message", bridge_link.send_message, py_bridge_link.send_message,
             ("+1 (555) 123-4567", REPLY), 0.5),
            ("text route coroutine, received", inbound_hooks.handle_incoming_text_message,
             py_inbound_hooks.handle_incoming_text_message, RECEIVED_REQUEST, 0.8),
            ("text route coroutine, unauthorized", inbound_hooks.handle_incoming_text_message,
             py_inbound_hooks.handle_incoming_text_message, REFUSED_REQUEST, 0.8),
            ("transcribe_audio, open() stood in by BytesIO (info)", model_gateway.transcribe_audio,
             py_model_gateway.transcribe_audio, (audio_path,), None),
        ]
        rows = []
        for name, ours, py, args, target in cases:
            if "stood in" in name:
                model_gateway.open = py_model_gateway.open = fake_open
            if isinstance(args, FakeRequest):
                same_behaviour(name, lambda: finish(ours(args, TASKS)), lambda: finish(py(args, TASKS)))
                timers = [timeit.Timer(ROUTE_STMT, globals={"route": f, "request": args, "tasks": TASKS})
                          for f in (ours, py)]
            else:
                same_behaviour(name, lambda: ours(*args), lambda: py(*args))
                timers = [timeit.Timer("f(*args)", globals={"f": f, "args": args}) for f in (ours, py)]
            ns_ours, ns_py, median_ratio = compare(*timers)
            ratio = ns_ours / ns_py
            print(f"  {name}: C++ {ns_ours:.0f} ns, Python {ns_py:.0f} ns, ratio {ratio:.2f} "
                  f"(median of rounds {median_ratio:.2f})", flush=True)
            rows.append(Row(f"{name}, time per call", f"{ns_ours:.0f} ns", f"{ns_py:.0f} ns", ratio,
                            f"<= {target}" if target else "", ratio <= target if target else None))
        del model_gateway.open, py_model_gateway.open
        return rows
    finally:
        os.remove(audio_path)

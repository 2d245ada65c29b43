"""What a spoken answer costs the host, from the answer's text to the voice note sent.

    .venv/bin/python -m bench.voice_reply

In this process: the interpreter's delivery of one answer to a voice note ("recording"
presence, speech through the compiled gateway and the real groq client, "paused", the voice
note through the compiled bridge link), against the Groq test server answering at once with
a ready WAV and the recording bridge. Each answer is timed in wall time (it is mostly HTTP
on 127.0.0.1); the time the two servers spent in their handlers is taken off, which leaves
the host's own part. The median of REPEATS, for a short and a long spoken answer.
Also a section of ``python -m bench`` ("voice-reply").
"""

from __future__ import annotations

import os
import statistics
import threading
import time
from http.server import BaseHTTPRequestHandler
from typing import Any

from loguru import logger

from bench.common import Row
from testkit.groq_server import GroqTestServer, tone_wav
from testkit.recording_bridge import RecordingBridge

KEY = "bench-voice"
SENDER = "+15551234567"
# About 3 s and 28 s of speech (the longest answer that is spoken by default), as the speech
# service gives it: 24 kHz 16-bit mono WAV.
ANSWERS = {"short": ("Noted, I will remind you at eight.", 3.0), "longest": ("x" * 400, 28.0)}
REPEATS = 15
# The host's part of a spoken answer, per second of the note: a tenth of real time, as for the
# bridge's encoder (bench.voice). Most of it is the groq client that the gateway makes for each
# speech request, as it does for chat, whose TLS setup alone is some 70 ms.
TARGET_MS_PER_SECOND = 100.0


class _Timed:
    """Adds up the time a test server spends in its handlers."""

    def __init__(self) -> None:
        self.seconds = 0.0
        self.lock = threading.Lock()

    def around(self, handle: Any, request: BaseHTTPRequestHandler) -> None:
        started = time.perf_counter()
        try:
            handle(request)
        finally:
            with self.lock:
                self.seconds += time.perf_counter() - started


class TimedGroq(GroqTestServer):
    def __init__(self, timer: _Timed, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.timer = timer

    def _handle(self, request: BaseHTTPRequestHandler) -> None:
        self.timer.around(super()._handle, request)


class TimedBridge(RecordingBridge):
    def __init__(self, timer: _Timed) -> None:
        super().__init__()
        self.timer = timer

    def _handle(self, request: BaseHTTPRequestHandler) -> None:
        self.timer.around(super()._handle, request)


def run() -> list[Row]:
    timer = _Timed()
    rows = []
    print("spoken answer: the host's time from the answer's text to the voice note sent", flush=True)
    with TimedGroq(timer) as groq, TimedBridge(timer) as bridge:
        os.environ["GROQ_BASE_URL"] = groq.url
        from mirevo.core import config, interpreter, message_kind
        from mirevo.core.llm import model_gateway

        model_gateway.API_KEYS = [KEY]
        config.BRIDGE_PORT, config.VOICE_REPLIES, config.VOICE_TEXT_TOO = bridge.port, "spoken", False
        logger.disable("mirevo")  # a line per request would drown the figures
        for name, (text, seconds) in ANSWERS.items():
            groq.keys[KEY] = tone_wav(seconds)
            totals, ours = [], []
            for _ in range(REPEATS + 1):  # the first warms the client up and is not counted
                bridge.requests.clear()
                groq.requests.clear()
                timer.seconds = 0.0
                started = time.perf_counter()
                with message_kind.voice_message():
                    assert interpreter._deliver(SENDER, text)
                total = time.perf_counter() - started
                assert [r.path for r in bridge.requests][-1] == "/send-voice", bridge.requests
                totals.append(total)
                ours.append(total - timer.seconds)
            total_ms, ours_ms = statistics.median(totals[1:]) * 1000, statistics.median(ours[1:]) * 1000
            print(f"  {name} answer ({len(text)} characters, {seconds:.0f} s of audio): {total_ms:.1f} ms in all, "
                  f"{total_ms - ours_ms:.1f} ms in the servers, {ours_ms:.1f} ms the host's", flush=True)
            per_second = ours_ms / seconds
            rows.append(Row(f"spoken answer, {name}: host's time less the services' (ms per second of audio)",
                            f"{per_second:.1f} ms ({ours_ms:.0f} ms for {seconds:.0f} s)", "target",
                            per_second / TARGET_MS_PER_SECOND, f"<= {TARGET_MS_PER_SECOND:.0f} ms",
                            per_second <= TARGET_MS_PER_SECOND))
        logger.enable("mirevo")
    return rows


def main() -> None:
    os.environ.setdefault("MIREVO_CONFIG", os.path.join(os.sep, "nonexistent", "mirevo-bench.json"))
    for row in run():
        print(f"{row.name}: {row.ours} (target {row.target}: {'met' if row.ok else 'MISSED'})")


if __name__ == "__main__":
    main()

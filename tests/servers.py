"""Real HTTP servers on 127.0.0.1 for the tests.

Each server listens on an ephemeral port, serves from a background thread and
records every request it receives. Use one as a context manager, or call
``start()`` and ``stop()``:

    with GroqTestServer({"good-key": "Hello"}) as groq:
        os.environ["GROQ_BASE_URL"] = groq.url
        ...
        assert groq.requests[0].model == "llama-3.3-70b-versatile"

``GroqTestServer`` stands in for the Groq API as the real ``groq`` client meets it
(chat completions, audio transcriptions and speech); ``RecordingBridge`` stands in for
the local WhatsApp bridge ("/send", "/presence" and "/send-voice"). ``tone_wav`` makes
the audio that the speech endpoint answers with.
"""

from __future__ import annotations

import io
import json
import math
import socket
import struct
import threading
import time
import wave
from dataclasses import dataclass, field
from email.message import Message
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

CHAT_PATH = "/openai/v1/chat/completions"
TRANSCRIPTION_PATH = "/openai/v1/audio/transcriptions"
SPEECH_PATH = "/openai/v1/audio/speech"

# What a refused key gets: 401 fails at once in the groq client (no retries).
REFUSED: tuple[int, Any] = (
    401,
    {"error": {"message": "Invalid API Key", "type": "invalid_request_error", "code": "invalid_api_key"}},
)


@dataclass
class Slow:
    """A Groq test server reply that is sent only after `seconds` (a slow service or a slow refusal)."""

    reply: Any
    seconds: float


class _Server:
    """A ThreadingHTTPServer on 127.0.0.1:0 served from a daemon thread."""

    def __init__(self) -> None:
        self._httpd: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    def _handle(self, request: BaseHTTPRequestHandler) -> None:  # pragma: no cover - abstract
        raise NotImplementedError

    def start(self) -> _Server:
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self) -> None:
                owner._handle(self)

            def log_message(self, format: str, *args: Any) -> None:
                pass

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            assert self._thread is not None
            self._thread.join()
            self._httpd = self._thread = None

    def __enter__(self) -> Any:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def port(self) -> int:
        assert self._httpd is not None, "server not started"
        return int(self._httpd.server_address[1])

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"


def _read_body(request: BaseHTTPRequestHandler) -> bytes:
    return request.rfile.read(int(request.headers.get("Content-Length") or 0))


def _answer(request: BaseHTTPRequestHandler, status: int, body: Any, content_type: str | None = None) -> None:
    """Send `body`: bytes or str as text/plain (or `content_type`), anything else as JSON."""
    if isinstance(body, (bytes, str)):
        data = body.encode() if isinstance(body, str) else body
        content_type = content_type or "text/plain; charset=utf-8"
    else:
        data = json.dumps(body).encode()
        content_type = "application/json"
    request.send_response(status)
    request.send_header("Content-Type", content_type)
    request.send_header("Content-Length", str(len(data)))
    request.end_headers()
    request.wfile.write(data)


def parse_multipart(body: bytes, content_type: str) -> dict[str, tuple[str | None, bytes]]:
    """Parts of a multipart/form-data body: field name -> (file name or None, raw bytes)."""
    header = Message()
    header["Content-Type"] = content_type
    boundary = header.get_param("boundary")
    assert isinstance(boundary, str), f"no boundary in {content_type!r}"
    parts: dict[str, tuple[str | None, bytes]] = {}
    # Every delimiter, the first included, is then preceded by CRLF.
    for chunk in (b"\r\n" + body).split(b"\r\n--" + boundary.encode())[1:]:
        if chunk.startswith(b"--"):  # closing delimiter
            break
        head, _, content = chunk.removeprefix(b"\r\n").partition(b"\r\n\r\n")
        part = Message()
        for line in head.decode("utf-8").split("\r\n"):
            name, _, value = line.partition(":")
            part[name.strip()] = value.strip()
        field_name = part.get_param("name", header="content-disposition")
        file_name = part.get_param("filename", header="content-disposition")
        parts[str(field_name)] = (None if file_name is None else str(file_name), content)
    return parts


def tone_wav(seconds: float, rate: int = 24_000, channels: int = 1, frequency: float = 440.0,
             amplitude: float = 0.5) -> bytes:
    """A WAV file (16-bit PCM) of a sine tone, as the speech service answers with audio."""
    frames = round(seconds * rate)
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        level = 32767 * amplitude
        w.writeframes(b"".join(
            struct.pack("<h", round(level * math.sin(2 * math.pi * frequency * i / rate))) * channels
            for i in range(frames)))
    return out.getvalue()


@dataclass
class GroqRequest:
    """One request as the Groq test server saw it."""

    path: str
    key: str | None  # from "Authorization: Bearer <key>"
    json: Any = None  # parsed body of a chat request
    fields: dict[str, str] = field(default_factory=dict)  # multipart text fields
    file_name: str | None = None  # multipart "file" part
    file_bytes: bytes | None = None

    @property
    def model(self) -> Any:
        return self.json.get("model") if isinstance(self.json, dict) else self.fields.get("model")

    @property
    def response_format(self) -> Any:
        if isinstance(self.json, dict):
            return self.json.get("response_format")
        return self.fields.get("response_format")


class GroqTestServer(_Server):
    """A Groq-compatible API: POST /openai/v1/chat/completions, /openai/v1/audio/transcriptions
    and /openai/v1/audio/speech.

    What a request gets depends on its API key: ``keys`` maps a key to a reply,
    and every other key gets ``default`` (401, so the client gives up at once).
    A reply is either

    * a ``(status, body)`` tuple, sent as it stands (a str body as text/plain,
      anything else as JSON), or
    * any other value, the result the client should hand back: for a chat the
      content of the assistant message (a str, None for a null content, or any
      JSON value); for a transcription the text/plain body (a str as it stands,
      anything else as its JSON text, e.g. 42 -> "42"); for speech the audio as
      bytes. For speech a reply may also be a function of the request's input text
      that gives one of these.

    A reply wrapped in ``Slow`` is sent after its delay; requests are served in
    parallel, so slow replies to several callers overlap.

    Both tables may be changed while the server runs.
    """

    def __init__(self, keys: dict[str, Any] | None = None, default: Any = REFUSED) -> None:
        super().__init__()
        self.keys: dict[str, Any] = dict(keys or {})
        self.default = default
        self.requests: list[GroqRequest] = []

    def _handle(self, request: BaseHTTPRequestHandler) -> None:
        body = _read_body(request)
        auth = request.headers.get("Authorization", "")
        key = auth.removeprefix("Bearer ") if auth.startswith("Bearer ") else None
        seen = GroqRequest(path=request.path, key=key)
        if request.path in (CHAT_PATH, SPEECH_PATH):
            seen.json = json.loads(body)
        elif request.path == TRANSCRIPTION_PATH:
            for name, (file_name, content) in parse_multipart(body, request.headers["Content-Type"]).items():
                if name == "file":
                    seen.file_name, seen.file_bytes = file_name, content
                else:
                    seen.fields[name] = content.decode("utf-8")
        else:
            _answer(request, 404, {"error": {"message": f"unknown path {request.path}"}})
            return
        self.requests.append(seen)

        reply = self.keys.get(key, self.default) if key is not None else self.default
        if isinstance(reply, Slow):
            time.sleep(reply.seconds)
            reply = reply.reply
        if request.path == SPEECH_PATH and callable(reply):
            reply = reply(seen.json["input"])
        if isinstance(reply, tuple):
            _answer(request, *reply)
        elif request.path == SPEECH_PATH:
            _answer(request, 200, reply, "audio/wav")
        elif request.path == CHAT_PATH:
            _answer(request, 200, {
                "id": "chatcmpl-test",
                "object": "chat.completion",
                "created": 0,
                "model": seen.model,
                "choices": [
                    {"index": 0, "message": {"role": "assistant", "content": reply}, "finish_reason": "stop"}
                ],
            })
        else:
            _answer(request, 200, reply if isinstance(reply, str) else json.dumps(reply))


@dataclass
class BridgeRequest:
    """One request as the recording bridge saw it."""

    path: str
    json: Any
    headers: dict[str, str]


class RecordingBridge(_Server):
    """The local WhatsApp bridge: POST /send, /presence and /send-voice.

    Every request on those paths is recorded and answered with ``status``
    (default 200) and ``body`` (text/plain); both may be changed while the
    server runs. Other paths get 404 and are not recorded.
    """

    def __init__(self, status: int = 200, body: str = "") -> None:
        super().__init__()
        self.status = status
        self.body = body
        self.requests: list[BridgeRequest] = []

    def _handle(self, request: BaseHTTPRequestHandler) -> None:
        raw = _read_body(request)
        if request.path not in ("/send", "/presence", "/send-voice"):
            _answer(request, 404, "not found")
            return
        self.requests.append(BridgeRequest(request.path, json.loads(raw), dict(request.headers)))
        # 204 and 304 carry no body.
        _answer(request, self.status, "" if self.status in (204, 304) else self.body)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def port_is_free(port: int) -> bool:
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True

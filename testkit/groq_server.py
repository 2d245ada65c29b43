"""The Groq API as the real ``groq`` client meets it, on 127.0.0.1: chat completions and audio
transcriptions, each request recorded.

    with GroqTestServer({"good-key": "Hello"}) as groq:
        os.environ["GROQ_BASE_URL"] = groq.url
        ...
        assert groq.requests[0].model == "llama-3.3-70b-versatile"

A GET of the model list (what a key check asks) is answered too, and recorded apart; so is
speech (POST /openai/v1/audio/speech), whose audio ``tone_wav`` makes.
"""

from __future__ import annotations

import io
import json
import math
import struct
import threading
import time
import wave
from dataclasses import dataclass, field
from email.message import Message
from http.server import BaseHTTPRequestHandler
from typing import Any

from testkit.local_server import LocalServer, answer, read_body

CHAT_PATH = "/openai/v1/chat/completions"
TRANSCRIPTION_PATH = "/openai/v1/audio/transcriptions"
MODELS_PATH = "/openai/v1/models"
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


class GroqTestServer(LocalServer):
    """A Groq-compatible API: POST /openai/v1/chat/completions, /openai/v1/audio/transcriptions
    and /openai/v1/audio/speech, and GET /openai/v1/models (what a key check asks; recorded in ``key_checks``, not ``requests``).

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

    The model list answers a key with the status of its reply when that is a
    ``(status, body)`` tuple, and with a list of one model otherwise (``Slow``
    delays it as well).

    Both tables may be changed while the server runs.
    """

    METHODS = ("POST", "GET")

    def __init__(self, keys: dict[str, Any] | None = None, default: Any = REFUSED) -> None:
        super().__init__()
        self.keys: dict[str, Any] = dict(keys or {})
        self.default = default
        self.requests: list[GroqRequest] = []
        self.key_checks: list[GroqRequest] = []

    def _reply_for(self, key: str | None) -> Any:
        reply = self.keys.get(key, self.default) if key is not None else self.default
        if isinstance(reply, Slow):
            time.sleep(reply.seconds)
            reply = reply.reply
        return reply

    def _handle_get(self, request: BaseHTTPRequestHandler) -> None:
        if request.path != MODELS_PATH:
            answer(request, 404, {"error": {"message": f"unknown path {request.path}"}})
            return
        auth = request.headers.get("Authorization", "")
        key = auth.removeprefix("Bearer ") if auth.startswith("Bearer ") else None
        self.key_checks.append(GroqRequest(path=request.path, key=key))
        reply = self._reply_for(key)
        if isinstance(reply, tuple):
            answer(request, *reply)
        else:
            answer(request, 200, {"object": "list", "data": [
                {"id": "llama-3.3-70b-versatile", "object": "model", "created": 0, "owned_by": "test"}]})

    def _handle(self, request: BaseHTTPRequestHandler) -> None:
        if request.command == "GET":
            self._handle_get(request)
            return
        body = read_body(request)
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
            answer(request, 404, {"error": {"message": f"unknown path {request.path}"}})
            return
        self.requests.append(seen)

        reply = self._reply_for(key)
        if request.path == SPEECH_PATH and callable(reply):
            reply = reply(seen.json["input"])
        if isinstance(reply, tuple):
            answer(request, *reply)
        elif request.path == SPEECH_PATH:
            answer(request, 200, reply, "audio/wav")
        elif request.path == CHAT_PATH:
            answer(request, 200, {
                "id": "chatcmpl-test",
                "object": "chat.completion",
                "created": 0,
                "model": seen.model,
                "choices": [
                    {"index": 0, "message": {"role": "assistant", "content": reply}, "finish_reason": "stop"}
                ],
            })
        else:
            answer(request, 200, reply if isinstance(reply, str) else json.dumps(reply))


class GroqService(GroqTestServer):
    """The Groq test server with separate answers for chat (``keys``), transcription
    (``transcripts``) and speech (``speech``; by default as chat)."""

    def __init__(self, keys: dict[str, Any], transcripts: dict[str, Any], speech: dict[str, Any] | None = None) -> None:
        super().__init__()
        self.chat = dict(keys)
        self.transcripts = dict(transcripts)
        self.speech = self.chat if speech is None else dict(speech)
        self._one_at_a_time = threading.Lock()

    def _handle(self, request: BaseHTTPRequestHandler) -> None:
        with self._one_at_a_time:
            tables = {TRANSCRIPTION_PATH: self.transcripts, SPEECH_PATH: self.speech}
            self.keys = tables.get(request.path, self.chat)
            super()._handle(request)

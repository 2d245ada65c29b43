"""The bridge HTTP API on 127.0.0.1: POST /send, /send-voice and /presence in front of a phone
side, and GET /status, the live status of a phone side that reports one.

`BridgeServer` keeps the contract's caller and body rules (`mirevo_bridge.contract`) and
hands each accepted request to its `Phone`, whose `Refused` becomes the answer. The audio of
/send-voice is made into a `VoiceNote` here, once for every phone side: audio that cannot be
read is answered 400 before the phone side is asked, so it takes no slot of the send rate;
a caller that hung up while its note was encoded (its time-out passed: it sends the answer
as text instead) gets no voice note after it. GET
/status answers under the same caller rule (a page in a browser must not read it). A
caller that hangs up before its answer is written gets one log line, never a traceback.
"""

from __future__ import annotations

import base64
import binascii
import json
import select
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import TYPE_CHECKING, Any
from urllib.parse import urlsplit

from loguru import logger

from mirevo import ports
from mirevo_bridge.contract import ENDPOINTS, VOICE_PATH, Phone, Refused, foreign_caller, max_body, problem
from mirevo_bridge.live_status import STATUS_PATH, Reporting

if TYPE_CHECKING:
    from mirevo_bridge.voice_note import VoiceNote

__all__ = ["BridgeServer"]


def _is_json(content_type: str | None) -> bool:
    return (content_type or "").partition(";")[0].strip().lower() == "application/json"


def _voice_note(audio: str) -> VoiceNote:
    """The voice note of a /send-voice body's "audio"; `Refused` (400) with one line when there is none."""
    # Imported here: the audio libraries load only in a bridge that is asked for a voice note.
    from mirevo_bridge.voice_note import VoiceNote, VoiceNoteError

    try:
        sound = base64.b64decode(audio, validate=True)
    except (binascii.Error, ValueError) as e:  # ValueError: a character outside ASCII
        raise Refused(400, f'"audio" is not standard base64: {e}') from None
    if not sound:
        raise Refused(400, '"audio" is empty')
    try:
        return VoiceNote.from_audio(sound)
    except VoiceNoteError as e:
        raise Refused(400, f'"audio" cannot be made a voice note: {e}') from None


class BridgeServer:
    """The bridge HTTP API on 127.0.0.1:``port`` (0 picks a free port) in front of ``phone``."""

    def __init__(self, phone: Phone, port: int, *, name: str = "bridge") -> None:
        self.phone = phone
        self.name = name
        self._requested_port = port
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    @property
    def port(self) -> int:
        if self._server is None:
            return self._requested_port
        return int(self._server.server_address[1])

    def start(self) -> BridgeServer:
        self._server = ThreadingHTTPServer(("127.0.0.1", self._requested_port), _handler_for(self.phone))
        self._server.daemon_threads = True
        self._thread = threading.Thread(
            target=self._server.serve_forever, args=(0.1,), name=f"{self.name}-api", daemon=True
        )
        self._thread.start()
        return self

    def start_or_explain(self) -> bool:
        """Start; on a busy port say so on stderr and return False."""
        try:
            self.start()
        except OSError as e:
            print(ports.problem("127.0.0.1", self.port, "MIREVO_BRIDGE_PORT", e), file=sys.stderr)
            return False
        return True

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        if self._thread is not None:
            self._thread.join()
            self._thread = None


def _handler_for(phone: Phone) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        server_version = "mirevo-bridge"
        protocol_version = "HTTP/1.1"
        timeout = 30  # a caller that stops sending mid-request does not hold a thread forever

        def handle(self) -> None:
            try:
                super().handle()
            except ConnectionError as e:  # reset, broken pipe, aborted: the caller is gone
                what = f"{self.command} {urlsplit(self.path).path}" if getattr(self, "command", None) else \
                    "its request"
                logger.info(f"A caller of the bridge API hung up before the answer to {what} "
                            f"({e.strerror or type(e).__name__}).")
                self.close_connection = True

        def do_POST(self) -> None:
            path = urlsplit(self.path).path
            if path not in ENDPOINTS:
                self._drain()
                self._answer(404, {"error": f"no such endpoint: {path}"})
                return
            why = foreign_caller(self.client_address[0], self.headers)
            if why is not None:
                self._drain()
                self._answer(403, {"error": f"refused caller: {why}"})
                return
            if not _is_json(self.headers.get("Content-Type")):
                self._drain()
                self._answer(415, {"error": "Content-Type must be application/json"})
                return
            try:
                length = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                length = -1
            if length > max_body(path):
                self.close_connection = True
                self._answer(413, {"error": f"the body is larger than the {max_body(path):,} bytes {path} takes"})
                return
            if length <= 0:
                self.close_connection = True
                self._answer(400, {"error": "a JSON body with a Content-Length is required"})
                return
            try:
                body = json.loads(self.rfile.read(length))
            except (ValueError, RecursionError):  # RecursionError: nested too deeply
                self._answer(400, {"error": "body is not valid JSON"})
                return
            why = problem(path, body)
            if why is not None:
                self._answer(400, {"error": why})
                return
            try:
                if path == "/send":
                    result = phone.send_text(body["to"], body["text"])
                elif path == VOICE_PATH:
                    note = _voice_note(body["audio"])
                    if self._caller_gone():
                        logger.warning(f"The caller of {path} hung up while its voice note was made; "
                                       "the note is not sent.")
                        self.close_connection = True
                        return
                    result = phone.send_voice(body["to"], note, body.get("text", ""))
                else:
                    result = phone.set_presence(body["to"], body["state"])
            except Refused as e:
                self._answer(e.status, {"error": e.reason})
                return
            self._answer(200, result)

        def do_GET(self) -> None:
            path = urlsplit(self.path).path
            if path in ENDPOINTS:
                self._answer(405, {"error": "use POST"})
            elif path != STATUS_PATH or not isinstance(phone, Reporting):
                self._answer(404, {"error": f"no such endpoint: {path}"})
            elif (why := foreign_caller(self.client_address[0], self.headers)) is not None:
                self._answer(403, {"error": f"refused caller: {why}"})
            else:
                self._answer(200, phone.status())

        def _caller_gone(self) -> bool:
            """Whether the caller closed its side of the connection (or reset it)."""
            try:
                if not select.select([self.connection], [], [], 0)[0]:
                    return False
                waiting: bytes = self.connection.recv(1, socket.MSG_PEEK)
            except OSError:
                return True
            return waiting == b""

        def _drain(self) -> None:
            # Keep the connection usable for the caller's next request, or close it.
            try:
                length = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                length = -1
            if 0 <= length <= max_body(urlsplit(self.path).path):
                self.rfile.read(length)
            else:
                self.close_connection = True

        def _answer(self, status: int, body: dict[str, Any]) -> None:
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, format: str, *args: Any) -> None:
            pass  # each phone side shows what it did

    return Handler

"""The bridge's side of the contract with the assistant, shared by every phone side.

Towards the assistant a bridge does two things:

* it serves the bridge HTTP API on 127.0.0.1: POST /send {"to", "text"} and POST
  /presence {"to", "state"}, where "to" is a phone number in digits followed by
  ``@s.whatsapp.net``. 200 means done; every other answer carries a one-line JSON
  {"error": reason}: 400 malformed body, 403 refused caller or recipient, 404 no such
  endpoint, 405 wrong method, 415 not a JSON content type, 429 over the send rate,
  502 WhatsApp refused, 503 not connected;
* it posts what the phone receives to the assistant's webhooks: a text as JSON
  {"sender", "message"} to /whatsapp/incoming/text, a voice note as the raw body with
  the sender in "X-Sender" to /whatsapp/incoming/audio. The sender is the digits of
  the chat id, never a number as someone typed it.

A phone side (the simulator, the WhatsApp connection) implements `Phone`; `BridgeServer`
does the checks and the replies around it.
"""

from __future__ import annotations

import errno
import http.client
import ipaddress
import json
import sys
import threading
import urllib.error
import urllib.request
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Protocol
from urllib.parse import urlsplit

__all__ = [
    "AUDIO_PATH", "AUDIO_TIMEOUT", "JID_SUFFIX", "MAX_BODY", "TEXT_PATH", "TEXT_TIMEOUT",
    "Answer", "BridgeServer", "Phone", "Refused", "digits", "foreign_caller", "local_opener", "post_audio",
    "post_text", "problem",
]

JID_SUFFIX = "@s.whatsapp.net"
MAX_BODY = 1 << 20
TEXT_PATH = "/whatsapp/incoming/text"
AUDIO_PATH = "/whatsapp/incoming/audio"
TEXT_TIMEOUT = 30
AUDIO_TIMEOUT = 600  # the voice webhook answers only after transcription
ENDPOINTS = ("/send", "/presence")


def digits(text: str) -> str:
    """The ASCII digits of ``text``, in order (how a chat id's number is compared)."""
    return "".join(c for c in text if "0" <= c <= "9")


class Refused(Exception):
    """A request the phone side will not carry out: the HTTP status and a one-line reason."""

    def __init__(self, status: int, reason: str) -> None:
        super().__init__(reason)
        self.status = status
        self.reason = reason


class Phone(Protocol):
    """What a phone side does with an accepted request; raises `Refused` to say no.

    ``to`` is the checked chat id ("<digits>@s.whatsapp.net"); the result is the JSON
    object answered with 200.
    """

    def send_text(self, to: str, text: str) -> dict[str, str]: ...

    def set_presence(self, to: str, state: str) -> dict[str, str]: ...


def problem(path: str, body: object) -> str | None:
    """Why ``body`` is no valid request for ``path``; None when it is."""
    if not isinstance(body, dict):
        return "body must be a JSON object"
    to = body.get("to")
    if not isinstance(to, str):
        return '"to" must be a string'
    number = to.removesuffix(JID_SUFFIX)
    if number == to or not number.isdigit() or not number.isascii():
        return f'"to" must be a phone number in digits followed by {JID_SUFFIX}'
    if path == "/send" and not isinstance(body.get("text"), str):
        return '"text" must be a string'
    if path == "/presence" and body.get("state") not in ("composing", "paused"):
        return '"state" must be "composing" or "paused"'
    return None


def _is_local_host_header(value: str | None) -> bool:
    """A Host header whose name (without the port) is an IP literal or "localhost"."""
    if not value or "\0" in value:
        return False
    host = value
    if host.startswith("["):
        close = host.find("]")
        if close < 0 or host[close + 1:] and not host[close + 1:].startswith(":"):
            return False
        host = host[1:close]
    else:
        host = host.partition(":")[0]
    if host.lower() == "localhost":
        return True
    try:
        ipaddress.ip_address(host)
    except ValueError:
        return False
    return True


def foreign_caller(peer: str, headers: Any) -> str | None:
    """Why a request does not come from a local program (the webhooks' rule); None when it does.

    The peer must be a loopback address, the request must carry no Origin header and no
    browser fetch metadata naming another site, and its Host must be an IP literal or
    localhost (a page that rebinds its own domain to 127.0.0.1 sends that domain).
    """
    try:
        loopback = ipaddress.ip_address(peer).is_loopback
    except ValueError:
        loopback = False
    if not loopback:
        return f"peer {peer} is not a loopback address"
    if headers.get("Origin") is not None:
        return "request carries an Origin header"
    site = headers.get("Sec-Fetch-Site")
    if site is not None and site != "none":
        return "request comes from a web page (Sec-Fetch-Site)"
    if not _is_local_host_header(headers.get("Host")):
        return "Host header names neither an IP address nor localhost"
    return None


def _is_json(content_type: str | None) -> bool:
    return (content_type or "").partition(";")[0].strip().lower() == "application/json"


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
            if e.errno == errno.EADDRINUSE:
                print(f"mirevo: port {self.port} on 127.0.0.1 is already in use; stop the program that uses it "
                      "or choose another port with MIREVO_BRIDGE_PORT", file=sys.stderr)
            else:
                print(f"{self.name}: cannot listen on port {self.port}: {e}", file=sys.stderr)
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
            if not 0 < length <= MAX_BODY:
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
            else:
                self._answer(404, {"error": f"no such endpoint: {path}"})

        def _drain(self) -> None:
            # Keep the connection usable for the caller's next request, or close it.
            try:
                length = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                length = -1
            if 0 <= length <= MAX_BODY:
                self.rfile.read(length)
            else:
                self.close_connection = True

        def _answer(self, status: int, body: dict[str, str]) -> None:
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, format: str, *args: Any) -> None:
            pass  # each phone side shows what it did

    return Handler


# --- posting to the assistant's webhooks ----------------------------------------------------


# Posts to servers on this machine never go through a proxy from the environment
# (http_proxy applies to 127.0.0.1 too unless no_proxy names it).
local_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


@dataclass(frozen=True)
class Answer:
    """What a webhook post came to: ``status`` is the webhook's "status" member when the
    assistant answered (HTTP 200 with a JSON object holding one), else None and
    ``detail`` says what went wrong; ``code`` is the HTTP status when there was one."""

    status: str | None
    detail: str
    code: int | None = None

    @property
    def answered(self) -> bool:
        return self.status is not None


def _post(url: str, data: bytes, headers: dict[str, str], timeout: float) -> Answer:
    request = urllib.request.Request(url, data=data, headers=headers, method="POST")
    try:
        with local_opener.open(request, timeout=timeout) as response:
            code, raw = response.status, response.read()
    except urllib.error.HTTPError as e:
        try:
            said = e.read().decode(errors="replace")[:200]
        except (OSError, http.client.HTTPException):
            said = ""
        return Answer(None, f"HTTP {e.code} {said}", e.code)
    except (OSError, ValueError, http.client.HTTPException) as e:
        # not listening, reset, time-out, bad URL, a broken or cut-off answer
        return Answer(None, str(getattr(e, "reason", None) or e) or type(e).__name__)
    text = raw.decode(errors="replace")
    try:
        body = json.loads(text)
    except ValueError:
        body = None
    if code == 200 and isinstance(body, dict) and isinstance(body.get("status"), str):
        return Answer(body["status"], text, code)
    return Answer(None, f"HTTP {code} {text[:200]}", code)


def post_text(host_url: str, sender: str, text: str, timeout: float = TEXT_TIMEOUT) -> Answer:
    body = json.dumps({"sender": sender, "message": text}).encode()
    return _post(host_url.rstrip("/") + TEXT_PATH, body, {"Content-Type": "application/json"}, timeout)


def post_audio(host_url: str, sender: str, audio: bytes, timeout: float = AUDIO_TIMEOUT) -> Answer:
    headers = {"X-Sender": sender, "Content-Type": "application/octet-stream"}
    return _post(host_url.rstrip("/") + AUDIO_PATH, audio, headers, timeout)


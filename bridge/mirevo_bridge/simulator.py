"""A stand-in for the local WhatsApp bridge, for trying the assistant without a phone.

Towards the assistant it plays the bridge's HTTP API on 127.0.0.1: POST /send shows a
delivered message, POST /presence shows the typing indicator. Towards you it is the
owner's phone: each line typed on stdin goes to the assistant's text webhook, and
"/audio PATH" sends a file to the voice webhook. Nothing is stored.

    python -m mirevo_bridge.simulator --sender +15550100 [--port 3001] [--host-url http://127.0.0.1:8000]
"""

from __future__ import annotations

import argparse
import errno
import json
import sys
import threading
import urllib.error
import urllib.request
from collections.abc import Callable, Iterable, Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, TextIO
from urllib.parse import urlsplit

__all__ = ["BridgeSimulator", "console", "main", "run"]

DESCRIPTION = "Stand-in for the local WhatsApp bridge: shows the assistant's messages, sends yours."

JID_SUFFIX = "@s.whatsapp.net"
MAX_BODY = 1 << 20
TEXT_TIMEOUT = 30
AUDIO_TIMEOUT = 300  # the voice webhook answers only after transcription


class BridgeSimulator:
    """The bridge's HTTP API on 127.0.0.1:``port`` (0 picks a free port).

    Accepted requests are appended to ``delivered`` ({"to", "text"}) and ``presence``
    ({"to", "state"}) before the answer goes out, passed to ``on_message(to, text)``
    when given, and shown on ``out``.
    """

    def __init__(
        self,
        port: int = 3001,
        *,
        on_message: Callable[[str, str], None] | None = None,
        out: TextIO | None = None,
    ) -> None:
        self.delivered: list[dict[str, str]] = []
        self.presence: list[dict[str, str]] = []
        self.on_message = on_message
        self.out = out
        self._requested_port = port
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None
        self._print_lock = threading.Lock()

    @property
    def port(self) -> int:
        if self._server is None:
            return self._requested_port
        return int(self._server.server_address[1])

    def start(self) -> BridgeSimulator:
        self._server = ThreadingHTTPServer(("127.0.0.1", self._requested_port), _handler_for(self))
        self._thread = threading.Thread(
            target=self._server.serve_forever, args=(0.1,), name="bridge-sim", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        if self._thread is not None:
            self._thread.join()
            self._thread = None

    def __enter__(self) -> BridgeSimulator:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def show(self, line: str) -> None:
        with self._print_lock:
            print(line, file=self.out or sys.stdout, flush=True)

    def _accept(self, path: str, body: dict[str, Any]) -> dict[str, str]:
        to = body["to"]
        if path == "/send":
            self.delivered.append({"to": to, "text": body["text"]})
            self.show(f"[{to}] {body['text']}")
            if self.on_message is not None:
                self.on_message(to, body["text"])
            return {"status": "sent"}
        self.presence.append({"to": to, "state": body["state"]})
        self.show(f"[{to}] ({'typing...' if body['state'] == 'composing' else 'stopped typing'})")
        return {"status": "ok"}


def _problem(path: str, body: object) -> str | None:
    """Why ``body`` is no valid request for ``path``; None when it is."""
    if not isinstance(body, dict):
        return "body must be a JSON object"
    to = body.get("to")
    if not isinstance(to, str):
        return '"to" must be a string'
    number = to.removesuffix(JID_SUFFIX)
    if number == to or not number.isdigit():
        return f'"to" must be a phone number in digits followed by {JID_SUFFIX}'
    if path == "/send" and not isinstance(body.get("text"), str):
        return '"text" must be a string'
    if path == "/presence" and body.get("state") not in ("composing", "paused"):
        return '"state" must be "composing" or "paused"'
    return None


def _handler_for(sim: BridgeSimulator) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        server_version = "mirevo-bridge-sim"

        def do_POST(self) -> None:
            path = urlsplit(self.path).path
            if path not in ("/send", "/presence"):
                self._answer(404, {"error": f"no such endpoint: {path}"})
                return
            try:
                length = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                length = -1
            if not 0 < length <= MAX_BODY:
                self._answer(400, {"error": "a JSON body with a Content-Length is required"})
                return
            try:
                body = json.loads(self.rfile.read(length))
            except ValueError:
                self._answer(400, {"error": "body is not valid JSON"})
                return
            problem = _problem(path, body)
            if problem is not None:
                self._answer(400, {"error": problem})
                return
            self._answer(200, sim._accept(path, body))

        def do_GET(self) -> None:
            path = urlsplit(self.path).path
            if path in ("/send", "/presence"):
                self._answer(405, {"error": "use POST"})
            else:
                self._answer(404, {"error": f"no such endpoint: {path}"})

        def _answer(self, status: int, body: dict[str, str]) -> None:
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, format: str, *args: Any) -> None:
            pass  # deliveries are shown by the simulator itself

    return Handler


def _post(url: str, data: bytes, headers: dict[str, str], timeout: float) -> str:
    request = urllib.request.Request(url, data=data, headers=headers, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return f"{response.status} {response.read().decode(errors='replace')}"
    except urllib.error.HTTPError as e:
        return f"{e.code} {e.read().decode(errors='replace')}"


def console(sim: BridgeSimulator, host_url: str, sender: str, lines: Iterable[str]) -> None:
    """Play the owner's phone: post each line to the assistant's webhooks until /quit or the end."""
    base = host_url.rstrip("/")
    for line in lines:
        line = line.rstrip("\r\n")
        if not line.strip():
            continue
        if line.strip() == "/quit":
            return
        try:
            command, _, argument = line.strip().partition(" ")
            if command == "/audio":
                if not argument.strip():
                    sim.show("usage: /audio PATH")
                    continue
                audio = Path(argument.strip()).expanduser().read_bytes()
                headers = {"X-Sender": sender, "Content-Type": "application/octet-stream"}
                result = _post(base + "/whatsapp/incoming/audio", audio, headers, AUDIO_TIMEOUT)
            else:
                body = json.dumps({"sender": sender, "message": line}).encode()
                headers = {"Content-Type": "application/json"}
                result = _post(base + "/whatsapp/incoming/text", body, headers, TEXT_TIMEOUT)
        except OSError as e:  # unreadable file, host not listening, time-out
            sim.show(f"(not sent: {getattr(e, 'reason', None) or e})")
            continue
        sim.show(f"(webhook: {result})")


def typed_lines(prompt: str = "> ") -> Iterator[str]:
    """Lines from stdin, with a prompt only when a person is typing."""
    if not sys.stdin.isatty():
        prompt = ""
    while True:
        try:
            yield input(prompt)
        except EOFError:
            return


def start_or_explain(sim: BridgeSimulator) -> bool:
    """Start ``sim``; on a busy port say so on stderr and return False."""
    try:
        sim.start()
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            print(f"bridge simulator: port {sim.port} on 127.0.0.1 is already in use", file=sys.stderr)
        else:
            print(f"bridge simulator: cannot listen on port {sim.port}: {e}", file=sys.stderr)
        return False
    return True


def run(port: int, host_url: str, sender: str, lines: Iterable[str] | None = None) -> int:
    """Serve the bridge API and read the owner's messages from stdin; the exit status."""
    sim = BridgeSimulator(port)
    if not start_or_explain(sim):
        return 1
    try:
        me = sender or "(no number)"
        sim.show(f"Bridge simulator on http://127.0.0.1:{sim.port}, writing to {host_url} as {me}.")
        sim.show("Type a message and press Enter; '/audio PATH' sends a voice file; /quit or Ctrl-D ends.")
        console(sim, host_url, sender, typed_lines() if lines is None else lines)
    except KeyboardInterrupt:
        return 130
    finally:
        sim.stop()
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m mirevo_bridge.simulator", description=DESCRIPTION)
    parser.add_argument("--sender", required=True, help="the owner's phone number to write as")
    parser.add_argument("--port", type=int, default=3001, help="port of the bridge API (default 3001)")
    parser.add_argument("--host-url", default="http://127.0.0.1:8000", help="the assistant's web server")
    args = parser.parse_args(argv)
    return run(args.port, args.host_url, args.sender)


if __name__ == "__main__":
    sys.exit(main())

"""The assistant's webhooks as the bridge meets them: a real HTTP server on 127.0.0.1 that
records every request and answers as the test says.

    host = Host()
    ... the bridge posts to host.url ...
    host.stop()
    assert [path for path, sender, body in host.seen] == ["/whatsapp/incoming/text"]
"""

from __future__ import annotations

import json
import time
from http.server import BaseHTTPRequestHandler
from typing import Any

from testkit.local_server import LocalServer, read_body

RECEIVED = b'{"status": "received"}'


class Host(LocalServer):
    """Serves on 127.0.0.1:``port`` (0: any free port) from the moment it is made.

    Each request is recorded in ``seen`` as (path, sender, body): the sender from the
    X-Sender header, else from a JSON body's "sender" ("" when neither names one). GET
    /health answers {"status": "ok"}; a POST gets ``answers[path]`` when the test set one,
    else ``reply``: bytes as they stand, anything else as its JSON. ``reply``, ``answers``
    and ``seen`` may be changed or replaced while it serves.

    Raises OSError when ``port`` is taken.
    """

    METHODS = ("GET", "POST")

    def __init__(self, port: int = 0, reply: Any = RECEIVED) -> None:
        super().__init__(port)
        self.reply = reply
        self.answers: dict[str, Any] = {}
        self.seen: list[tuple[str, str, bytes]] = []
        self.start()

    def settled(self, quiet: float = 0.3) -> int:
        """How many requests are recorded once none has come in for ``quiet`` seconds: a post
        that a killed client sent whole may still wait to be accepted or read."""
        count = -1
        while count != len(self.seen):
            count = len(self.seen)
            time.sleep(quiet)
        return count

    def _handle(self, request: BaseHTTPRequestHandler) -> None:
        if request.command == "GET":
            self.seen.append((request.path, "", b""))
            self._send(request, b'{"status": "ok"}')
            return
        body = read_body(request)
        self.seen.append((request.path, request.headers.get("X-Sender") or _sender_in(body), body))
        self._send(request, self.answers.get(request.path, self.reply))

    @staticmethod
    def _send(request: BaseHTTPRequestHandler, reply: Any) -> None:
        data = reply if isinstance(reply, bytes) else json.dumps(reply).encode()
        request.send_response(200)
        request.send_header("Content-Type", "application/json")
        request.send_header("Content-Length", str(len(data)))
        request.end_headers()
        request.wfile.write(data)


def _sender_in(body: bytes) -> str:
    try:
        said = json.loads(body)
    except ValueError:
        return ""
    return str(said.get("sender", "")) if isinstance(said, dict) else ""

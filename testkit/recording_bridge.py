"""The local WhatsApp bridge as the host meets it, on 127.0.0.1: "/send", "/presence" and
"/send-voice", each request recorded."""

from __future__ import annotations

import json
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler
from typing import Any

from testkit.local_server import LocalServer, answer, read_body


@dataclass
class BridgeRequest:
    """One request as the recording bridge saw it."""

    path: str
    json: Any
    headers: dict[str, str]


class RecordingBridge(LocalServer):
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
        raw = read_body(request)
        if request.path not in ("/send", "/presence", "/send-voice"):
            answer(request, 404, "not found")
            return
        self.requests.append(BridgeRequest(request.path, json.loads(raw), dict(request.headers)))
        # 204 and 304 carry no body.
        answer(request, self.status, "" if self.status in (204, 304) else self.body)

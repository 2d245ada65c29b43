"""A real HTTP server on 127.0.0.1 for the tests, serving from a daemon thread.

A subclass answers each request of its ``METHODS`` in ``_handle`` (any other method gets 501);
`read_body` and `answer` do the reading and writing. Use one as a context manager, or call
``start()`` and ``stop()``.
"""

from __future__ import annotations

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


class LocalServer:
    """A ThreadingHTTPServer on 127.0.0.1:``port`` (0: any free port) served from a daemon thread."""

    METHODS: tuple[str, ...] = ("POST",)

    def __init__(self, port: int = 0) -> None:
        self._wanted_port = port
        self._httpd: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    def _handle(self, request: BaseHTTPRequestHandler) -> None:  # pragma: no cover - abstract
        raise NotImplementedError

    def start(self) -> Any:
        """Listen and serve; OSError when the port is taken."""
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, format: str, *args: Any) -> None:
                pass

        for method in self.METHODS:
            setattr(Handler, f"do_{method}", lambda request: owner._handle(request))
        self._httpd = ThreadingHTTPServer(("127.0.0.1", self._wanted_port), Handler)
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


def read_body(request: BaseHTTPRequestHandler) -> bytes:
    return request.rfile.read(int(request.headers.get("Content-Length") or 0))


def answer(request: BaseHTTPRequestHandler, status: int, body: Any, content_type: str | None = None) -> None:
    """Send ``body``: bytes or str as text/plain (or ``content_type``), anything else as JSON."""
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

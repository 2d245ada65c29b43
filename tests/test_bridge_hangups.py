"""Callers of the bridge API that hang up: the bridge's log gets one short line for each, never a
traceback. The API runs in a process of its own, with the bridge's log on its stderr; so does
`mirevo whatsapp status`, whose reader goes away."""

from __future__ import annotations

import os
import signal
import socket
import struct
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

from mirevo_bridge import live_status

pytestmark = pytest.mark.python_only

API = """
import sys, time
from mirevo_bridge.bridge_log import use_host_format
from mirevo_bridge.http_api import BridgeServer

class Phone:
    def send_text(self, to, text):
        return {"id": "1"}

    def set_presence(self, to, state):
        return {}

    def status(self):
        return {"pid": 1, "connected": True, "padding": "x" * 200_000}  # more than one write

use_host_format()
print(BridgeServer(Phone(), 0).start().port, flush=True)
time.sleep(3600)
"""


class Api:
    def __init__(self) -> None:
        self.process = subprocess.Popen([sys.executable, "-c", API], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        assert self.process.stdout is not None
        self.port = int(self.process.stdout.readline())

    def log(self) -> str:
        """Everything the process wrote to its stderr (it is ended first)."""
        self.process.terminate()
        _, err = self.process.communicate(timeout=10)
        return err


@pytest.fixture
def api() -> Iterator[Api]:
    server = Api()
    yield server
    if server.process.poll() is None:
        server.process.kill()
        server.process.wait()


def reset_after(port: int, request: bytes, seconds: float) -> None:
    """Send ``request``, wait ``seconds``, then end the connection with a reset (SO_LINGER 0)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.sendall(request)
        time.sleep(seconds)


def test_callers_that_reset_the_connection_leave_a_short_line_each(api: Api) -> None:
    status = b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    cases = [
        *[(status, 0.0)] * 10,  # gone before the answer is written
        *[(status, 0.02)] * 10,  # gone while the answer (about 200 kB) is being written
        (b"GET /sta", 0.02),  # gone in the middle of the request line
        (b"POST /send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{",
         0.02),  # gone in the middle of the body
    ]
    for request, seconds in cases:
        reset_after(api.port, request, seconds)
    assert live_status.fetch(api.port) is not None  # still serving
    log = api.log()
    assert "Traceback" not in log and "Error" not in log.replace("ConnectionResetError", ""), log
    lines = log.splitlines()
    assert len(lines) <= len(cases) and all(len(line) < 200 for line in lines), log


def test_a_status_request_that_gave_up_on_a_stopped_bridge_leaves_no_traceback(api: Api) -> None:
    os.kill(api.process.pid, signal.SIGSTOP)
    try:
        assert [live_status.fetch(api.port, timeout=0.5) for _ in range(3)] == [None] * 3
    finally:
        os.kill(api.process.pid, signal.SIGCONT)
    assert live_status.fetch(api.port) is not None  # the three old ones were answered before it
    log = api.log()
    assert "Traceback" not in log, log
    assert len(log.splitlines()) <= 3 and all(len(line) < 200 for line in log.splitlines()), log


def test_a_reader_of_the_status_that_hangs_up_gets_no_traceback(tmp_path: Path) -> None:
    read_end, write_end = os.pipe()
    os.close(read_end)  # gone before the first line
    env = {**os.environ, "WHATSAPP_SESSION_DIR": str(tmp_path / "session"),
           "MIREVO_CONFIG": str(tmp_path / "none.json")}
    try:
        shown = subprocess.run([sys.executable, "-m", "mirevo.cli", "whatsapp", "status"], stdout=write_end,
                               stderr=subprocess.PIPE, text=True, env=env, timeout=60)
    finally:
        os.close(write_end)
    assert shown.returncode == 1
    assert "Traceback" not in shown.stderr and "Exception ignored" not in shown.stderr, shown.stderr

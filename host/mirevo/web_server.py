"""The assistant's web server as ``mirevo serve`` runs it: uvicorn, with prompt stops, and the
addresses it really listens on.

uvicorn alone, stopped while an answer waits for the model, waits for that answer to
end: the answer runs in a worker thread that a cancel cannot interrupt, and the Groq
client may wait minutes. `PromptServer` stops taking requests at once, gives running
answers `GRACE_SECONDS`, cancels those still running with one line saying how many,
and then ends the process without waiting for their threads. A second Ctrl-C ends it
at once. Either way the private temp folder goes first (``mirevo.tempdir``).
"""

from __future__ import annotations

import ipaddress
import os
import shutil
import signal
import socket
import sys
import threading
from pathlib import Path
from types import FrameType

import uvicorn

GRACE_SECONDS = 2  # how long running answers may go on after Ctrl-C or SIGTERM
SIGINT_STATUS = 130  # the shell's status for a command ended by Ctrl-C


def _address(sock: socket.socket) -> tuple[str, int]:
    host, port = sock.getsockname()[:2]
    return str(host), int(port)


def urls(sockets: list[socket.socket]) -> list[str]:
    """The address of each socket as a URL ("http://0.0.0.0:8000", "http://[::1]:8000")."""
    found = []
    for sock in sockets:
        host, port = _address(sock)
        found.append(f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}")
    return found


def beyond_loopback(sockets: list[socket.socket]) -> list[str]:
    """The addresses among ``sockets``' that other machines can reach (all but loopback ones)."""
    return [host for host, _ in map(_address, sockets) if not ipaddress.ip_address(host.partition("%")[0]).is_loopback]


class PromptServer(uvicorn.Server):
    """uvicorn's server that ends within `GRACE_SECONDS` (and a moment) of Ctrl-C or SIGTERM.

    ``temp_folder`` is removed before the process ends early (the exit handlers do not run then).
    """

    def __init__(self, config: uvicorn.Config, temp_folder: Path | None = None) -> None:
        config.timeout_graceful_shutdown = GRACE_SECONDS
        super().__init__(config)
        self.temp_folder = temp_folder
        self.stopped_by = signal.SIGTERM  # the signal that asked for the stop

    def handle_exit(self, sig: int, frame: FrameType | None) -> None:
        if self.should_exit and sig == signal.SIGINT:
            self._end_now(sig)  # a second Ctrl-C: nothing more is waited for
        if not self.should_exit:
            self.stopped_by = signal.Signals(sig)
        super().handle_exit(sig, frame)

    async def shutdown(self, sockets: list[socket.socket] | None = None) -> None:
        # uvicorn cancels the answers still running after the grace period (saying how
        # many), but their worker threads go on waiting for the model, and the process
        # would wait for them at exit: end now, without them.
        await super().shutdown(sockets)
        if any(t.is_alive() and not t.daemon for t in threading.enumerate() if t is not threading.main_thread()):
            self._end_now(self.stopped_by)

    def _end_now(self, sig: int) -> None:
        """End the process as ``sig`` ends it, without waiting for any thread."""
        if self.temp_folder is not None:
            shutil.rmtree(self.temp_folder, ignore_errors=True)
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        if sig == signal.SIGINT:
            os._exit(SIGINT_STATUS)
        signal.signal(sig, signal.SIG_DFL)
        signal.raise_signal(sig)
        os._exit(128 + sig)  # not reached: the signal ends the process

"""The stop request of a ``mirevo whatsapp`` command: SIGINT (Ctrl-C) or SIGTERM.

neonize's ``connect()`` swallows Ctrl-C, so the handler sets neonize's own stop event
too, which makes ``connect()`` stop the Go core and return. The Go core may take
seconds to give up a connection attempt (a server that accepts and never answers the
TLS handshake); a command must still end at once, so when the orderly end has not come
within `GRACE` seconds the process exits by itself with the status it was going to
give. Nothing is lost that way: the outbox and the session database are SQLite files,
whose last complete transaction survives, and the kernel releases the session's lock.

`take_over` is how a command handles the stop signals: it puts back the handlers it
replaced when the command ends, as a server library does around its own run.
"""

from __future__ import annotations

import os
import signal
import sys
import threading
from collections.abc import Callable
from types import FrameType
from typing import Any

__all__ = ["GRACE", "STOP_SIGNALS", "Stopper", "take_over"]

GRACE = 0.8  # seconds from the signal to the forced end; Ctrl-C ends a command within a second
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


def take_over(handler: Callable[[int, FrameType | None], Any]) -> Callable[[], None]:
    """Handle SIGINT and SIGTERM with ``handler`` (call from the main thread); what puts back the handlers
    it replaced."""
    replaced = {signum: signal.signal(signum, handler) for signum in STOP_SIGNALS}

    def put_back() -> None:
        for signum, previous in replaced.items():
            signal.signal(signum, previous)
        replaced.clear()

    return put_back


class Stopper:
    """SIGINT and SIGTERM set ``requested`` and end neonize's connection loop; the process
    ends with ``status`` at the latest `GRACE` seconds after the signal. As a context manager it
    installs its handlers, and at the end cancels the forced end and puts the handlers back."""

    def __init__(self, status: int = 0, grace: float = GRACE) -> None:
        self.requested = threading.Event()
        self.status = status
        self.grace = grace
        self._timer: threading.Timer | None = None
        self._put_back: Callable[[], None] = lambda: None

    def install(self) -> None:
        self._put_back = take_over(self._handle)

    def __enter__(self) -> Stopper:
        self.install()
        return self

    def __exit__(self, *exc: object) -> None:
        self.cancel()

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        self.request()

    def request(self) -> None:
        """Ask the command to stop, as a signal does."""
        self.requested.set()
        neonize_events = sys.modules.get("neonize.events")
        if neonize_events is not None:
            neonize_events.event.set()
        if self._timer is None:
            self._timer = threading.Timer(self.grace, self._force)
            self._timer.daemon = True
            self._timer.start()

    def cancel(self) -> None:
        """The command ended in order: no forced end, and the signal handlers from before."""
        if self._timer is not None:
            self._timer.cancel()
        self._put_back()

    def _force(self) -> None:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(self.status)

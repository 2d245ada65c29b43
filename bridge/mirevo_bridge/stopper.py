"""The stop request of a ``mirevo whatsapp`` command: SIGINT (Ctrl-C) or SIGTERM.

neonize's ``connect()`` swallows Ctrl-C, so the handler sets neonize's own stop event
too, which makes ``connect()`` stop the Go core and return. The Go core may take
seconds to give up a connection attempt (a server that accepts and never answers the
TLS handshake); a command must still end at once, so when the orderly end has not come
within `GRACE` seconds the process exits by itself with the status it was going to
give. Nothing is lost that way: the outbox and the session database are SQLite files,
whose last complete transaction survives, and the kernel releases the session's lock.
"""

from __future__ import annotations

import os
import signal
import sys
import threading
from types import FrameType

__all__ = ["GRACE", "Stopper"]

GRACE = 0.8  # seconds from the signal to the forced end; Ctrl-C ends a command within a second


class Stopper:
    """SIGINT and SIGTERM set ``requested`` and end neonize's connection loop; the process
    ends with ``status`` at the latest `GRACE` seconds after the signal."""

    def __init__(self, status: int = 0, grace: float = GRACE) -> None:
        self.requested = threading.Event()
        self.status = status
        self.grace = grace
        self._timer: threading.Timer | None = None

    def install(self) -> None:
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, self._handle)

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
        """The command ended in order: no forced end."""
        if self._timer is not None:
            self._timer.cancel()

    def _force(self) -> None:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(self.status)

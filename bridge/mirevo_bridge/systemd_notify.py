"""Messages to systemd's service manager over $NOTIFY_SOCKET ("READY=1", "WATCHDOG=1",
"STOPPING=1"), as a unit of ``Type=notify`` with ``WatchdogSec=`` expects them.

Plain datagrams on an AF_UNIX socket; a name starting with "@" is in the abstract
namespace. Without $NOTIFY_SOCKET (not run by systemd) nothing is sent. The watchdog is
on when systemd set $WATCHDOG_USEC for this process ($WATCHDOG_PID, when set, names it);
the pings then go every half of that time. `CHILD_UNSET` are the variables a child must
not inherit: they speak for this process alone.
"""

from __future__ import annotations

import os
import socket
import time
from collections.abc import Callable, Mapping

__all__ = ["CHILD_UNSET", "Notifier"]

CHILD_UNSET = ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")


class Notifier:
    """Tells systemd (when it runs this process) that the service is ready, alive, or stopping.

    A message that cannot be sent is dropped: systemd then acts on its own time-outs.
    """

    def __init__(self, environ: Mapping[str, str] | None = None, clock: Callable[[], float] = time.monotonic) -> None:
        env = os.environ if environ is None else environ
        path = env.get("NOTIFY_SOCKET", "")
        self.address = "\0" + path[1:] if path.startswith("@") else path
        usec = env.get("WATCHDOG_USEC", "")
        for_us = env.get("WATCHDOG_PID", str(os.getpid())) == str(os.getpid())
        self.interval = int(usec) / 2e6 if usec.isdecimal() and int(usec) > 0 and for_us and self.address else None
        self.clock = clock
        self.ready = False
        self._last_ping = float("-inf")

    def send(self, message: str) -> bool:
        """Send one message; whether it went (False without $NOTIFY_SOCKET)."""
        if not self.address:
            return False
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC) as sock:
                sock.sendto(message.encode(), self.address)
        except OSError:
            return False
        return True

    def healthy(self) -> None:
        """Everything answers now: "READY=1" the first time, then "WATCHDOG=1" when a ping is due."""
        if not self.ready:
            self.ready = self.send("READY=1") or not self.address
            return
        now = self.clock()
        if self.interval is not None and now - self._last_ping >= self.interval:
            if self.send("WATCHDOG=1"):
                self._last_ping = now

    def stopping(self) -> None:
        self.send("STOPPING=1")

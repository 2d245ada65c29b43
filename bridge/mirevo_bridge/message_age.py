"""How late a WhatsApp message arrived, measured on WhatsApp's clock rather than this machine's.

A message carries the time WhatsApp's server stamped it; the bridge notes its own clock's
time when the message arrives. Their difference is the message's lateness only while the
two clocks agree, and this machine's may not: a board without a real-time clock boots with
an old time, a misset clock runs hours ahead, and NTP makes it jump. So the bridge learns
how far its clock is ahead of WhatsApp's (its lead) from the messages themselves:

* no message arrives before it was sent, so the least (arrival - stamp) of all messages
  is the most the lead can be (a message stamped in this clock's future shows it behind);
* once a message arrived live (the connection had been up for `SETTLED` seconds, so it is
  not from the backlog WhatsApp delivers after a reconnect; its stamp is WhatsApp's time
  at its arrival, give or take the network), that least is the lead itself.

`lateness` is the rule, a pure function of those two facts. `WhatsAppClock` keeps them on
the monotonic clock, which a jump of the machine's clock does not move. Until a message
came live, this machine's clock is taken as right as it was when the bridge started (a
jump since then is measured against the monotonic clock and taken out), unless a message
shows it behind. The
lateness so measured is never more than the true one: a clock that is ahead never makes a
message late. A message stored by an earlier run is judged by the arrival time that run
noted, on that run's clock, and teaches nothing.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable

__all__ = ["DRIFT", "FRESH", "SETTLED", "WhatsAppClock", "lateness"]

SETTLED = 60.0  # seconds after connecting from which a message counts as live, not backlog
DRIFT = 1e-4  # how fast (s/s) the monotonic clock may drift from WhatsApp's, at most
FRESH = 60.0  # seconds: an arrival timed longer ago than this (or in the future) teaches nothing


def lateness(sent: float, received: float, most_ahead: float | None, live: bool, jumped: float = 0.0) -> float:
    """Seconds between a message's stamp and its arrival, on WhatsApp's clock (0 without a stamp).

    ``sent`` is WhatsApp's stamp, ``received`` this machine's clock at the arrival, both in
    seconds since the epoch; ``most_ahead`` the most this clock can be ahead of WhatsApp's (the
    least arrival - stamp of the messages so far, this one included; None: no message yet);
    ``live`` whether one of them came live, so that this bound is the clock's lead itself;
    ``jumped`` how far this clock has jumped since the bridge started (measured against the
    monotonic clock): until a message came live, the clock is taken as right as it was at the
    start, so a jump while the bridge runs makes no message late.
    """
    if not sent:
        return 0.0
    ahead = jumped if most_ahead is None else most_ahead if live else min(jumped, most_ahead)
    return max(0.0, received - sent - ahead)


class WhatsAppClock:
    """What the messages taught about this machine's clock against WhatsApp's; thread-safe.

    ``clock`` is the clock that times the arrivals (seconds since the epoch); ``monotonic``
    the one that does not jump."""

    def __init__(self, clock: Callable[[], float] = time.time,
                 monotonic: Callable[[], float] = time.monotonic) -> None:
        self.clock = clock
        self.monotonic = monotonic
        self._lock = threading.Lock()
        self._start = self.clock() - self.monotonic()  # this clock against the monotonic one at the start
        self._up_since: float | None = None  # monotonic
        # The least (monotonic arrival - stamp) of any message, which no jump of ``clock``
        # changes, and when it was taken; whether a live message was among them.
        self._least: float | None = None
        self._least_at = 0.0
        self._live = False

    def connected(self) -> None:
        with self._lock:
            if self._up_since is None:
                self._up_since = self.monotonic()

    def disconnected(self) -> None:
        with self._lock:
            self._up_since = None

    def lead(self) -> float | None:
        """How far this machine's clock is ahead of WhatsApp's, as measured (None: no live message yet)."""
        with self._lock:
            if not self._live or self._least is None:
                return None
            return self._least + self.clock() - self.monotonic()

    def lateness(self, sent: float, received: float) -> float:
        """How late the message stamped ``sent`` that arrived at ``received`` (this clock) came;
        what it shows about the clocks is kept for the next ones."""
        if not sent:
            return 0.0
        with self._lock:
            now, wall = self.monotonic(), self.clock()
            arrived = now - max(0.0, wall - received)
            # Only an arrival timed by this clock a moment ago teaches anything: one stored
            # by an earlier run, or before a jump, was timed on another footing.
            if 0.0 <= wall - received <= FRESH:
                offset = arrived - sent
                if self._least is None:
                    self._least = offset
                else:  # an old bound loosens by the drift there may have been since
                    self._least = min(self._least + DRIFT * (now - self._least_at), offset)
                self._least_at = now
                if self._up_since is not None and arrived - self._up_since >= SETTLED:
                    self._live = True
            shift = wall - now  # from (monotonic - WhatsApp) to (this clock - WhatsApp)
            return lateness(sent, received, None if self._least is None else self._least + shift, self._live,
                            shift - self._start)

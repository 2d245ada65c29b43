"""Whom a bridge delivers to and how often: the owner and the allowed numbers, and a send
rate counted over a sliding window (typing indicators with a rate of their own).

Both phone sides (the WhatsApp connection and the simulator) keep the same `DeliveryRules`;
a call it refuses raises the contract's `Refused` (403 or 429).
"""

from __future__ import annotations

import collections
import threading
import time
from collections.abc import Callable, Iterable

from mirevo.core.numbers import digits
from mirevo_bridge.contract import JID_SUFFIX, Refused

__all__ = ["PRESENCES_PER_SEND", "RATE_WINDOW", "DeliveryRules"]

RATE_WINDOW = 60.0  # seconds: WHATSAPP_SENDS_PER_MINUTE counts the sends within it
PRESENCES_PER_SEND = 2  # /presence calls allowed within the window for each send allowed


class DeliveryRules:
    """Whom a bridge delivers to (the owner and the allowed numbers), how many messages it
    sends within `RATE_WINDOW` seconds, and how many typing indicators: `PRESENCES_PER_SEND`
    for each message it may send (the assistant shows "typing" and then "paused" for each
    answer). The windows go by a monotonic ``clock``: a jump of the system clock neither
    empties nor fills them."""

    def __init__(self, owner: str, allowed: Iterable[str], sends_per_minute: int,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.owner = digits(owner)
        self.allowed = {self.owner, *(digits(n) for n in allowed)} - {""}
        self.sends_per_minute = sends_per_minute
        self.clock = clock
        self._sends: collections.deque[float] = collections.deque()
        self._presences: collections.deque[float] = collections.deque()
        self._lock = threading.Lock()

    def recipient(self, to: str) -> str:
        """The number of the checked chat id ``to``; `Refused` (403) when it may not get messages."""
        number = to.removesuffix(JID_SUFFIX)
        if number not in self.allowed:
            raise Refused(403, f"recipient +{number} is not allowed: only the owner's number and the numbers "
                               "in WHATSAPP_ALLOWED_NUMBERS")
        return number

    def _take(self, window: collections.deque[float], limit: int, what: tuple[str, str]) -> None:
        """Count one call now in ``window``; `Refused` (429) when it holds ``limit`` already."""
        now = self.clock()
        with self._lock:
            while window and now - window[0] >= RATE_WINDOW:
                window.popleft()
            if len(window) >= limit:
                raise Refused(429, f"over the {what[0]} rate of {limit} {what[1]} per minute")
            window.append(now)

    def take_send(self) -> None:
        """Count one send now; `Refused` (429) when the window is full."""
        self._take(self._sends, self.sends_per_minute, ("send", "messages"))

    def take_presence(self) -> None:
        """Count one typing indicator now; `Refused` (429) when its own window is full."""
        self._take(self._presences, PRESENCES_PER_SEND * self.sends_per_minute, ("typing indicator", "calls"))

    def sends_left(self) -> int:
        """How many more sends the window takes now."""
        now = self.clock()
        with self._lock:
            recent = sum(1 for sent in self._sends if now - sent < RATE_WINDOW)
        return max(0, self.sends_per_minute - recent)

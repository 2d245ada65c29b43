"""The running bridge's live status: what ``GET /status`` on the bridge API answers and
what ``mirevo whatsapp status`` shows of it.

`LiveStatus` is the record the phone side keeps as things happen (connected since when,
the last message in and out, the last error, a failing webhook as the courier finds it,
this machine's clock against WhatsApp's); `Reporting` is a phone side that can answer for
itself; `fetch` asks a running bridge; `describe` puts an answer in lines.
Times travel as ISO 8601 with the local offset.
"""

from __future__ import annotations

import datetime
import json
import os
import threading
import time
from collections.abc import Callable
from typing import Any, Protocol, runtime_checkable

from mirevo import ports
from mirevo.logs import escape
from mirevo_bridge.message_age import WhatsAppClock

__all__ = ["STATUS_PATH", "LiveStatus", "Reporting", "describe", "fetch", "iso"]

STATUS_PATH = "/status"
CLOCK_SHOWN = 60  # seconds: a clock this far from WhatsApp's is named in the status



def iso(moment: float | None) -> str | None:
    """``moment`` (seconds since the epoch) as ISO 8601 in local time with its offset; None stays None."""
    if moment is None:
        return None
    return datetime.datetime.fromtimestamp(moment).astimezone().isoformat(timespec="seconds")


@runtime_checkable
class Reporting(Protocol):
    """A phone side that reports its live status (a JSON object) for ``GET /status``."""

    def status(self) -> dict[str, Any]: ...


class LiveStatus:
    """What happened lately on the WhatsApp connection; thread-safe, each call returns at once."""

    def __init__(self, clock: Callable[[], float] = time.time) -> None:
        self.clock = clock
        self._lock = threading.Lock()
        self.started = clock()
        self.linked = ""  # digits
        self.connected_since: float | None = None
        self.last_in: float | None = None
        self.last_out: float | None = None
        self.last_error: tuple[float, str] | None = None
        self.webhook: tuple[str, str, float] | None = None  # failing: what, its detail, since when
        self.whatsapp = WhatsAppClock(clock)  # this clock against WhatsApp's, learnt from the messages

    def connected(self) -> None:
        with self._lock:
            if self.connected_since is None:
                self.connected_since = self.clock()
        self.whatsapp.connected()

    def disconnected(self) -> None:
        with self._lock:
            self.connected_since = None
        self.whatsapp.disconnected()

    def message_in(self) -> None:
        with self._lock:
            self.last_in = self.clock()

    def message_out(self) -> None:
        with self._lock:
            self.last_out = self.clock()

    def failed(self, text: str) -> None:
        with self._lock:
            self.last_error = (self.clock(), text)

    def webhook_failing(self, what: str, detail: str, since: float) -> None:
        """The assistant's webhook has not taken a message since ``since``; ``what`` failed last."""
        with self._lock:
            self.webhook = (what, detail, since)

    def webhook_works(self) -> None:
        with self._lock:
            self.webhook = None

    def snapshot(self) -> dict[str, Any]:
        """The record as a JSON object (without what only the phone side knows)."""
        lead = self.whatsapp.lead()
        with self._lock:
            error, webhook = self.last_error, self.webhook
            return {
                "pid": os.getpid(),
                "running_since": iso(self.started),
                "linked": f"+{self.linked}" if self.linked else None,
                "connected": self.connected_since is not None,
                "connected_since": iso(self.connected_since),
                "last_message_in": iso(self.last_in),
                "last_message_out": iso(self.last_out),
                "last_error": None if error is None else {"at": iso(error[0]), "text": error[1]},
                "webhook_failing": None if webhook is None else
                {"what": webhook[0], "detail": webhook[1], "since": iso(webhook[2])},
                "clock_ahead_of_whatsapp": None if lead is None else round(lead),
            }


def fetch(port: int, timeout: float = 2.0) -> dict[str, Any] | None:
    """The live status of the bridge whose API is on 127.0.0.1:``port``; None when none answers there."""
    try:
        with ports.local_opener.open(f"http://127.0.0.1:{port}{STATUS_PATH}", timeout=timeout) as response:
            found = json.load(response)
    except (OSError, ValueError):
        return None
    return found if isinstance(found, dict) else None


def _when(value: object, now: datetime.datetime) -> str:
    if not isinstance(value, str):
        return "none yet"
    try:
        moment = datetime.datetime.fromisoformat(value)
    except ValueError:
        return value
    seconds = max(0, int((now - moment).total_seconds()))
    if seconds < 60:
        ago = f"{seconds} s ago"
    elif seconds < 3600:
        ago = f"{seconds // 60} min ago"
    elif seconds < 86400:
        ago = f"{seconds // 3600} h {seconds % 3600 // 60} min ago"
    else:
        ago = f"{seconds // 86400} days ago"
    return f"{moment.astimezone().strftime('%Y-%m-%d %H:%M:%S')} ({ago})"


def describe(status: dict[str, Any], now: datetime.datetime | None = None) -> list[str]:
    """The lines ``mirevo whatsapp status`` shows for a running bridge's answer."""
    now = now or datetime.datetime.now().astimezone()
    if status.get("connected"):
        connection = f"connected since {_when(status.get('connected_since'), now)}"
    else:
        connection = "not connected (connecting again by itself)"
    lines = [f"WhatsApp: {connection}",
             f"Last message in:  {_when(status.get('last_message_in'), now)}",
             f"Last message out: {_when(status.get('last_message_out'), now)}"]
    if "waiting" in status:
        lines.append(f"Messages waiting for the assistant: {status['waiting']}")
    failing = status.get("webhook_failing")
    if isinstance(failing, dict):
        lines.append(f"Assistant's server: not taking messages since {_when(failing.get('since'), now)}: "
                     f"{escape(str(failing.get('what')))} ({escape(str(failing.get('detail')))}); "
                     f"{status.get('waiting', '?')} message(s) waiting")
    elif "webhook_failing" in status:
        lines.append("Assistant's server: no failing delivery")
    if "sends_left_this_minute" in status:
        lines.append(f"Sends left this minute: {status['sends_left_this_minute']} of {status.get('sends_per_minute')}")
    lead = status.get("clock_ahead_of_whatsapp")
    if isinstance(lead, int) and abs(lead) >= CLOCK_SHOWN:
        lines.append(f"This machine's clock: {abs(lead)} s {'ahead of' if lead > 0 else 'behind'} WhatsApp's "
                     "(message ages are measured on WhatsApp's)")
    error = status.get("last_error")
    if isinstance(error, dict):
        lines.append(f"Last error: {_when(error.get('at'), now)}: {escape(str(error.get('text')))}")
    else:
        lines.append("Last error: none")
    return lines

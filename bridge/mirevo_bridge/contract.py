"""The bridge's side of the contract with the assistant, kept by every phone side.

Towards the assistant a bridge does two things:

* it serves the bridge HTTP API on 127.0.0.1 (`mirevo_bridge.http_api`): POST /send
  {"to", "text"} and POST /presence {"to", "state"}, where "to" is a phone number in
  digits followed by ``@s.whatsapp.net``. 200 means done; every other answer carries a
  one-line JSON {"error": reason}: 400 malformed body, 403 refused caller or recipient,
  404 no such endpoint, 405 wrong method, 415 not a JSON content type, 429 over the send
  rate, 502 WhatsApp refused, 503 not connected;
* it posts what the phone receives to the assistant's webhooks (`mirevo_bridge.webhooks`):
  a text as JSON {"sender", "message"} to /whatsapp/incoming/text, a voice note as the raw
  body with the sender in "X-Sender" to /whatsapp/incoming/audio. The sender is the digits
  of the chat id, never a number as someone typed it.

Here are the rules both phone sides keep (the WhatsApp connection and the simulator): who
may call (`foreign_caller`), what a body must hold (`problem`), and whom a bridge delivers
to and how often (`DeliveryRules`). A phone side implements `Phone`.
"""

from __future__ import annotations

import collections
import ipaddress
import threading
import time
from collections.abc import Callable, Iterable
from typing import Any, Protocol

from mirevo.core.numbers import digits

__all__ = [
    "AUDIO_PATH", "AUDIO_TIMEOUT", "ENDPOINTS", "JID_SUFFIX", "MAX_BODY", "PRESENCES_PER_SEND", "RATE_WINDOW",
    "TEXT_PATH", "TEXT_TIMEOUT", "DeliveryRules", "Phone", "Refused", "foreign_caller", "problem",
]

JID_SUFFIX = "@s.whatsapp.net"
MAX_BODY = 1 << 20
TEXT_PATH = "/whatsapp/incoming/text"
AUDIO_PATH = "/whatsapp/incoming/audio"
TEXT_TIMEOUT = 30
AUDIO_TIMEOUT = 600  # the voice webhook answers only after transcription
ENDPOINTS = ("/send", "/presence")
RATE_WINDOW = 60.0  # seconds: WHATSAPP_SENDS_PER_MINUTE counts the sends within it
PRESENCES_PER_SEND = 2  # /presence calls allowed within the window for each send allowed


class Refused(Exception):
    """A request the phone side will not carry out: the HTTP status and a one-line reason."""

    def __init__(self, status: int, reason: str) -> None:
        super().__init__(reason)
        self.status = status
        self.reason = reason


class Phone(Protocol):
    """What a phone side does with an accepted request; raises `Refused` to say no.

    ``to`` is the checked chat id ("<digits>@s.whatsapp.net"); the result is the JSON
    object answered with 200.
    """

    def send_text(self, to: str, text: str) -> dict[str, str]: ...

    def set_presence(self, to: str, state: str) -> dict[str, str]: ...


def problem(path: str, body: object) -> str | None:
    """Why ``body`` is no valid request for ``path``; None when it is."""
    if not isinstance(body, dict):
        return "body must be a JSON object"
    to = body.get("to")
    if not isinstance(to, str):
        return '"to" must be a string'
    number = to.removesuffix(JID_SUFFIX)
    if number == to or not number or digits(number) != number:
        return f'"to" must be a phone number in digits followed by {JID_SUFFIX}'
    if path == "/send":
        text = body.get("text")
        if not isinstance(text, str):
            return '"text" must be a string'
        try:
            text.encode("utf-8")
        except UnicodeEncodeError as e:
            return f'"text" cannot be sent: it holds a lone surrogate at character {e.start}'
    if path == "/presence" and body.get("state") not in ("composing", "paused"):
        return '"state" must be "composing" or "paused"'
    return None


def _is_local_host_header(value: str | None) -> bool:
    """A Host header whose name (without the port) is an IP literal or "localhost"."""
    if not value or "\0" in value:
        return False
    host = value
    if host.startswith("["):
        close = host.find("]")
        if close < 0 or host[close + 1:] and not host[close + 1:].startswith(":"):
            return False
        host = host[1:close]
    else:
        host = host.partition(":")[0]
    if host.lower() == "localhost":
        return True
    try:
        ipaddress.ip_address(host)
    except ValueError:
        return False
    return True


def foreign_caller(peer: str, headers: Any) -> str | None:
    """Why a request does not come from a local program (the webhooks' rule); None when it does.

    The peer must be a loopback address, the request must carry no Origin header and no
    browser fetch metadata naming another site, and its Host must be an IP literal or
    localhost (a page that rebinds its own domain to 127.0.0.1 sends that domain).
    """
    try:
        loopback = ipaddress.ip_address(peer).is_loopback
    except ValueError:
        loopback = False
    if not loopback:
        return f"peer {peer} is not a loopback address"
    if headers.get("Origin") is not None:
        return "request carries an Origin header"
    site = headers.get("Sec-Fetch-Site")
    if site is not None and site != "none":
        return "request comes from a web page (Sec-Fetch-Site)"
    if not _is_local_host_header(headers.get("Host")):
        return "Host header names neither an IP address nor localhost"
    return None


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

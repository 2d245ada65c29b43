"""The bridge's side of the contract with the assistant, kept by every phone side.

Towards the assistant a bridge does two things:

* it serves the bridge HTTP API on 127.0.0.1 (`mirevo_bridge.http_api`): POST /send
  {"to", "text"}, POST /send-voice {"to", "audio"} (the base64 of a sound file, sent as a
  voice note; an optional "text", the words spoken, is for the bridge's own screen and never
  sent) and POST /presence {"to", "state"} ("composing", "recording" or "paused"), where "to"
  is a phone number in digits followed by ``@s.whatsapp.net``. 200 means done; every other
  answer carries a one-line JSON {"error": reason}: 400 malformed body or audio, 403 refused
  caller or recipient, 404 no such endpoint, 405 wrong method, 413 body over its limit
  (`max_body`), 415 not a JSON content type, 429 over the send rate, 502 WhatsApp refused
  (or the voice note's upload failed), 503 not connected;
* it posts what the phone receives to the assistant's webhooks (`mirevo_bridge.webhooks`):
  a text as JSON {"sender", "message"} to /whatsapp/incoming/text, a voice note as the raw
  body with the sender in "X-Sender" to /whatsapp/incoming/audio. The sender is the digits
  of the chat id, never a number as someone typed it.

Here are the rules both phone sides keep (the WhatsApp connection and the simulator): who
may call (`foreign_caller`) and what a body must hold (`problem`); whom a bridge delivers
to and how often is `mirevo_bridge.delivery_rules`. A phone side implements `Phone`.
"""

from __future__ import annotations

import ipaddress
from typing import TYPE_CHECKING, Any, Protocol

from mirevo.core.numbers import digits

if TYPE_CHECKING:
    from mirevo_bridge.voice_note import VoiceNote

__all__ = [
    "AUDIO_PATH", "AUDIO_TIMEOUT", "ENDPOINTS", "JID_SUFFIX", "MAX_BODY", "MAX_VOICE_BODY", "PRESENCE_STATES",
    "TEXT_PATH", "TEXT_TIMEOUT", "VOICE_PATH", "Phone", "Refused", "foreign_caller", "max_body", "problem",
]

JID_SUFFIX = "@s.whatsapp.net"
MAX_BODY = 1 << 20
# A two-minute answer as the speech service gives it (WAV, 24 kHz, 16-bit, mono) is 5.76 MB,
# 7.68 MB in base64; the rest is room for the number, the words spoken and the JSON around them.
MAX_VOICE_BODY = 8 << 20
VOICE_PATH = "/send-voice"
TEXT_PATH = "/whatsapp/incoming/text"
AUDIO_PATH = "/whatsapp/incoming/audio"
TEXT_TIMEOUT = 30
AUDIO_TIMEOUT = 600  # the voice webhook answers only after transcription
ENDPOINTS = ("/send", VOICE_PATH, "/presence")
PRESENCE_STATES = ("composing", "recording", "paused")  # typing, recording audio, neither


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

    def send_voice(self, to: str, note: VoiceNote, text: str) -> dict[str, str]:
        """Send ``note`` as a voice note; ``text`` (the words spoken, maybe "") is never sent."""
        ...

    def set_presence(self, to: str, state: str) -> dict[str, str]: ...


def max_body(path: str) -> int:
    """The largest body, in bytes, that a request to ``path`` may have."""
    return MAX_VOICE_BODY if path == VOICE_PATH else MAX_BODY


def _unsendable(field: str, text: str) -> str | None:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as e:
        return f'"{field}" cannot be sent: it holds a lone surrogate at character {e.start}'
    return None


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
        return _unsendable("text", text)
    if path == VOICE_PATH:
        if not isinstance(body.get("audio"), str):
            return '"audio" must be a string: the base64 of a sound file'
        text = body.get("text", "")
        if not isinstance(text, str):
            return '"text", when given, must be a string'
        return _unsendable("text", text)
    if path == "/presence" and body.get("state") not in PRESENCE_STATES:
        return '"state" must be "composing", "recording" or "paused"'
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

"""What a failed connection to WhatsApp means, in one sentence that says what to check.

The Go core reports a failed connection as its own chain of errors ("failed to dial
whatsapp web websocket: ... dial tcp: lookup web.whatsapp.com on 10.0.0.1:53: no such
host"). `explain` turns the usual causes into a plain sentence; the core's own text is
kept for a second line, for whoever needs the detail. `connect` runs a connection and
gives its failure that way.
"""

from __future__ import annotations

from typing import Any

__all__ = ["connect", "explain", "said"]

# The first match wins: a DNS lookup that fails because there is no network at all is "no network".
_CAUSES: tuple[tuple[tuple[str, ...], str], ...] = (
    (("network is unreachable", "no route to host", "host is down"),
     "This machine has no network connection: check that it is online (cable or Wi-Fi)."),
    (("proxyconnect",),
     "The proxy did not pass the connection on to WhatsApp: check the proxy settings "
     "(HTTPS_PROXY, https_proxy)."),
    (("no such host", "server misbehaving", "temporary failure in name resolution", "lookup "),
     "WhatsApp's server name could not be looked up: check the internet connection and the DNS settings."),
    (("tls handshake timeout", "i/o timeout", "deadline exceeded", "timed out", "timeout"),
     "The connection to WhatsApp timed out: check the internet connection, and any firewall or proxy "
     "on the way."),
    (("connection refused",),
     "The connection to WhatsApp was refused: a firewall or proxy on the way may block it; check those."),
    (("connection reset", "broken pipe", "eof"),
     "The connection to WhatsApp was cut off: check the internet connection, and any firewall or proxy "
     "on the way."),
    (("certificate", "x509"),
     "WhatsApp's server could not be verified (TLS certificate): check the system clock and any proxy "
     "that inspects HTTPS."),
)

FALLBACK = "Could not connect to WhatsApp: check the internet connection."


def explain(error: BaseException | str) -> tuple[str, str]:
    """The sentence for a failed connection, and the library's own error text (one line)."""
    raw = " ".join(str(error).split()) or type(error).__name__
    lowered = raw.lower()
    for needles, sentence in _CAUSES:
        if any(needle in lowered for needle in needles):
            return sentence, raw
    return FALLBACK, raw


def connect(client: Any) -> tuple[str, str] | None:
    """Run neonize's ``client.connect()`` until it returns (its stop event ends it); a failure as
    `explain` gives it, None when it ended without one."""
    from neonize.events import event as stop_connecting

    stop_connecting.clear()
    try:
        client.connect()
    except Exception as e:
        return explain(e)
    return None


def said(failure: tuple[str, str]) -> str:
    """A failure from `connect` in two lines: the sentence, then the library's text."""
    sentence, raw = failure
    return f"{sentence}\n  ({raw})"

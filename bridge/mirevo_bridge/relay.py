"""``mirevo whatsapp``: connect to WhatsApp and relay until stopped or until WhatsApp ends
the session, reconnecting by itself with a growing pause."""

from __future__ import annotations

import signal
import sys
import threading
from collections.abc import Callable
from types import FrameType
from typing import Any

from mirevo.command import me
from mirevo.core.numbers import digits
from mirevo_bridge.backoff import Backoff
from mirevo_bridge.bridge_log import use_host_format
from mirevo_bridge.courier import Courier
from mirevo_bridge.exits import EXIT_NOT_PAIRED
from mirevo_bridge.http_api import BridgeServer
from mirevo_bridge.neonize_loader import NeonizeUnavailable, load_neonize
from mirevo_bridge.outbox import OutboxUnusable
from mirevo_bridge.session import Session, SessionUnavailable, claimed
from mirevo_bridge.settings import BridgeSettings
from mirevo_bridge.sqlite_outbox import SqliteOutbox
from mirevo_bridge.whatsapp_phone import WhatsAppPhone

__all__ = ["Stopper", "neonize_or_explain", "run_bridge", "with_session"]

LONGEST_PAUSE = 60.0


class Stopper:
    """SIGINT and SIGTERM end the connection loop (neonize's connect() swallows Ctrl-C)."""

    def __init__(self) -> None:
        self.requested = threading.Event()

    def install(self) -> None:
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, self._handle)

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        from neonize.events import event as stop_connecting

        self.requested.set()
        stop_connecting.set()


def with_session(session: Session, body: Callable[[], int]) -> int:
    """Run ``body`` with the session claimed (`claimed`); when it cannot be had, say why: status 1."""
    try:
        with claimed(session):
            return body()
    except SessionUnavailable as e:
        print(f"mirevo whatsapp: {e}", file=sys.stderr)
        return 1


def neonize_or_explain() -> Any:
    """neonize's client module, or None after saying on stderr what to install."""
    try:
        return load_neonize()
    except NeonizeUnavailable as e:
        print(f"mirevo whatsapp: {e}", file=sys.stderr)
        return None


def run_bridge(
    settings: BridgeSettings,
    stopper: Stopper | None = None,
    new_client: Callable[[str], Any] | None = None,
    first_pause: float = 2.0,
) -> int:
    """Connect and relay until stopped, or until WhatsApp ends the session (exit status != 0)."""
    use_host_format()
    session = Session(settings.session_dir)
    return with_session(session, lambda: _relay(settings, session, stopper or Stopper(), new_client,
                                                 Backoff(first_pause, LONGEST_PAUSE)))


def _relay(settings: BridgeSettings, session: Session, stopper: Stopper, new_client: Callable[[str], Any] | None,
           backoff: Backoff) -> int:
    if session.paired_as() is None:
        print(f"mirevo whatsapp: this bridge is not linked to a WhatsApp account yet; run: {me()} whatsapp pair",
              file=sys.stderr)
        return EXIT_NOT_PAIRED
    if not digits(settings.owner):
        print(f"mirevo whatsapp: no owner number configured, so no reply can be delivered; run: {me()} onboard",
              file=sys.stderr)
    nc = neonize_or_explain()
    if nc is None:
        return 2
    try:
        outbox = SqliteOutbox(session.outbox_path)
    except OutboxUnusable as e:
        print(f"mirevo whatsapp: cannot open the outbox {session.outbox_path} ({e}). Move it away to start "
              "afresh (the messages in it are then not delivered).", file=sys.stderr)
        return 1
    client = (new_client or nc.NewClient)(str(session.database))
    phone = WhatsAppPhone(client, outbox, settings, session=session)
    server = BridgeServer(phone, settings.bridge_port, name="mirevo whatsapp")
    if not server.start_or_explain():
        outbox.close()
        return 1
    courier = Courier(outbox, settings.host_url, phone.answered).start()
    phone.start()
    stopper.install()
    print(f"WhatsApp bridge for +{session.paired_as()}: API on http://127.0.0.1:{server.port}, "
          f"relaying to {settings.host_url}; {len(outbox)} message(s) waiting. Ctrl-C ends.", flush=True)
    try:
        return _connect_until_the_end(client, phone, stopper, backoff)
    finally:
        server.stop()
        courier.stop()
        phone.stop()
        outbox.close()


def _connect_until_the_end(client: Any, phone: WhatsAppPhone, stopper: Stopper, backoff: Backoff) -> int:
    """Connect again whenever the connection ends by itself; the exit status once it must not."""
    from neonize.events import event as stop_connecting

    while True:
        connections = phone.connections
        stop_connecting.clear()
        try:
            client.connect()
        except Exception as e:
            print(f"mirevo whatsapp: the connection failed: {e}", file=sys.stderr)
        if phone.fatal is not None:
            print(f"mirevo whatsapp: {phone.fatal.message}", file=sys.stderr)
            return phone.fatal.status
        if stopper.requested.is_set():
            return 0
        phone.connected.clear()
        if phone.connections > connections:  # it had been up: start the pauses over
            backoff.reset()
        pause = backoff.next()
        print(f"mirevo whatsapp: connection ended; connecting again in {pause:.0f} s.", file=sys.stderr)
        if stopper.requested.wait(pause):
            return 0

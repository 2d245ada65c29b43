"""``mirevo whatsapp``: connect to WhatsApp and relay until stopped or until WhatsApp ends
the session, reconnecting by itself with a growing pause.

An unlinked session is linked first when a person is at the terminal (`pairing.link`);
without a terminal (a service) the command ends with `EXIT_NOT_PAIRED` and its one line.
A failed connection is said in plain words (`connection_errors.explain`) and kept as
the live status's last error.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any

from mirevo.command import me
from mirevo.core.numbers import digits
from mirevo_bridge.backoff import Backoff
from mirevo_bridge.bridge_log import use_host_format
from mirevo_bridge.connection_errors import explain
from mirevo_bridge.courier import Courier
from mirevo_bridge.exits import EXIT_NOT_PAIRED
from mirevo_bridge.http_api import BridgeServer
from mirevo_bridge.neonize_loader import neonize_or_explain
from mirevo_bridge.outbox import OutboxUnusable
from mirevo_bridge.pairing import in_terminal, link
from mirevo_bridge.session import Session, with_session
from mirevo_bridge.settings import BridgeSettings
from mirevo_bridge.sqlite_outbox import SqliteOutbox
from mirevo_bridge.stopper import Stopper
from mirevo_bridge.whatsapp_phone import WhatsAppPhone

__all__ = ["run_bridge"]


def run_bridge(
    settings: BridgeSettings,
    stopper: Stopper | None = None,
    new_client: Callable[[str], Any] | None = None,
    first_pause: float = 2.0,
    phone_number: str | None = None,
) -> int:
    """Connect and relay until stopped, or until WhatsApp ends the session (exit status != 0).

    An unlinked session is linked first in a terminal (with a pairing code for
    ``phone_number`` when given); elsewhere it ends the command with EXIT_NOT_PAIRED.
    """
    use_host_format()
    session = Session(settings.session_dir)
    stopper = stopper or Stopper()
    stopper.install()
    try:
        return with_session(session, lambda: _relay(settings, session, stopper, new_client,
                                                     Backoff(first_pause), phone_number),
                            role="relay", port=settings.bridge_port)
    finally:
        stopper.cancel()


def _relay(settings: BridgeSettings, session: Session, stopper: Stopper, new_client: Callable[[str], Any] | None,
           backoff: Backoff, phone_number: str | None) -> int:
    if session.paired_as() is None:
        if not in_terminal():
            print(f"mirevo whatsapp: this bridge is not linked to a WhatsApp account yet; run in a terminal: "
                  f"{me()} whatsapp pair", file=sys.stderr)
            return EXIT_NOT_PAIRED
        print("This bridge is not linked to a WhatsApp account yet: linking it first.", flush=True)
        session.record("link")  # `mirevo whatsapp status` must not call this a running bridge yet
        linked = link(session, phone_number, stopper)
        if linked != 0:
            return 0 if stopper.requested.is_set() else linked
        session.record("relay", settings.bridge_port)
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
    phone.live.linked = session.paired_as() or ""
    server = BridgeServer(phone, settings.bridge_port, name="mirevo whatsapp")
    if not server.start_or_explain():
        outbox.close()
        return 1
    courier = Courier(outbox, settings.host_url, phone.answered, live=phone.live, owner=phone.rules.owner,
                      tell_owner=lambda text: phone._tell_owner(phone.rules.owner, text),
                      stuck_after=settings.stuck_notice).start()
    phone.start()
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
        if stopper.requested.is_set():
            return 0
        stop_connecting.clear()
        try:
            client.connect()
        except Exception as e:
            sentence, raw = explain(e)
            phone.live.failed(sentence)
            print(f"mirevo whatsapp: {sentence}\n  ({raw})", file=sys.stderr)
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

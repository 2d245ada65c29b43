"""``mirevo whatsapp``: connect to WhatsApp and relay until stopped or until WhatsApp ends
the session, reconnecting by itself with a growing pause.

An unlinked session is linked first when a person is at the terminal (`pairing.link`;
under ``mirevo whatsapp serve``, `pairing.link_until_linked`, which tries again by itself);
without a terminal (a service) the command ends with `EXIT_NOT_PAIRED` and its one line.
The relay starts its parts in turn (the outbox, the phone side with its intake, the
courier, the bridge API) and stops them in the reverse order. A failed connection is said
in plain words (`connection_errors`) and kept as the live status's last error.
"""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Callable
from typing import Any

from mirevo.command import me
from mirevo.core.numbers import digits
from mirevo_bridge.backoff import Backoff
from mirevo_bridge.bridge_log import use_host_format
from mirevo_bridge.connection_errors import said
from mirevo_bridge.courier import Courier
from mirevo_bridge.exits import EXIT_NOT_INSTALLED
from mirevo_bridge.http_api import BridgeServer
from mirevo_bridge.intake import Intake
from mirevo_bridge.neonize_loader import neonize_or_explain
from mirevo_bridge.outbox import OutboxUnusable
from mirevo_bridge.pairing import in_terminal, link, link_until_linked, not_linked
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
    with stopper or Stopper() as stopping:
        return with_session(session, lambda: _relay(settings, session, stopping, new_client,
                                                     Backoff(first_pause), phone_number),
                            role="relay", port=settings.bridge_port)


def _relay(settings: BridgeSettings, session: Session, stopper: Stopper, new_client: Callable[[str], Any] | None,
           backoff: Backoff, phone_number: str | None) -> int:
    if session.paired_as() is None:
        if not in_terminal():
            return not_linked("mirevo whatsapp")
        print("This bridge is not linked to a WhatsApp account yet: linking it first.", flush=True)
        session.record("link")  # `mirevo whatsapp status` must not call this a running bridge yet
        if session.supervised:  # under `whatsapp serve`: tries again by itself, one line a try
            linked = link_until_linked(session, phone_number, stopper, backoff)
            backoff.reset()
        else:
            linked = link(session, phone_number, stopper)
        if linked != 0:
            return 0 if stopper.requested.is_set() else linked
        session.record("relay", settings.bridge_port)
    if not digits(settings.owner):
        print(f"mirevo whatsapp: no owner number configured, so no reply can be delivered; run: {me()} onboard",
              file=sys.stderr)
    nc = neonize_or_explain()
    if nc is None:
        return EXIT_NOT_INSTALLED
    try:
        outbox = SqliteOutbox(session.outbox_path)
    except OutboxUnusable as e:
        print(f"mirevo whatsapp: cannot open the outbox {session.outbox_path} ({e}). Move it away to start "
              "afresh (the messages in it are then not delivered).", file=sys.stderr)
        return 1
    with contextlib.ExitStack() as parts:
        parts.callback(outbox.close)
        phone = WhatsAppPhone((new_client or nc.NewClient)(str(session.database)), settings, session=session,
                              waiting=outbox)
        intake = Intake(phone, outbox, settings.max_age)
        parts.callback(intake.start().stop)
        courier = Courier(outbox, settings.host_url, intake.answered, live=phone.live, owner=phone.rules.owner,
                          tell_owner=lambda text: intake.notices.tell(phone.rules.owner, text),
                          stuck_after=settings.stuck_notice)
        parts.callback(courier.start().stop)
        server = BridgeServer(phone, settings.bridge_port, name="mirevo whatsapp")
        if not server.start_or_explain():
            return 1
        parts.callback(server.stop)
        print(f"WhatsApp bridge for +{session.paired_as()}: API on http://127.0.0.1:{server.port}, "
              f"relaying to {settings.host_url}; {len(outbox)} message(s) waiting. Ctrl-C ends.", flush=True)
        return _connect_until_the_end(phone, stopper, backoff)


def _connect_until_the_end(phone: WhatsAppPhone, stopper: Stopper, backoff: Backoff) -> int:
    """Connect again whenever the connection ends by itself; the exit status once it must not."""
    while True:
        if stopper.requested.is_set():
            return 0
        ended = phone.connect()
        if ended.failure is not None:
            print(f"mirevo whatsapp: {said(ended.failure)}", file=sys.stderr)
        if ended.fatal is not None:
            print(f"mirevo whatsapp: {ended.fatal.message}", file=sys.stderr)
            return ended.fatal.status
        if stopper.requested.is_set():
            return 0
        if ended.was_up:  # it had been up: start the pauses over
            backoff.reset()
        pause = backoff.next()
        print(f"mirevo whatsapp: connection ended; connecting again in {pause:.0f} s.", file=sys.stderr)
        if stopper.requested.wait(pause):
            return 0

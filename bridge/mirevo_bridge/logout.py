"""Unlinking this bridge from WhatsApp and deleting its session (``mirevo whatsapp logout``).

A session database that SQLite cannot read is never deleted unless the owner asks for that
plainly (``--delete-damaged``): it may still be mended, and WhatsApp cannot be told of a
logout without it.
"""

from __future__ import annotations

import sys
import threading

from mirevo.command import me
from mirevo_bridge.connection_errors import connect, said
from mirevo_bridge.neonize_loader import neonize_or_explain
from mirevo_bridge.exits import EXIT_DAMAGED, EXIT_NOT_INSTALLED
from mirevo_bridge.session import Session, SessionDamaged, with_session
from mirevo_bridge.sqlite_outbox import SqliteOutbox
from mirevo_bridge.stopper import Stopper

__all__ = ["logout", "say_waiting"]


def say_waiting(session: Session) -> None:
    """Say how many received messages still wait in the session's outbox, if any."""
    waiting = SqliteOutbox.count(session.outbox_path)
    if waiting:
        print(f"{waiting} received message(s) still wait in {session.outbox_path}; they are delivered when the "
              "bridge runs next (delete that file to discard them).")


def logout(session: Session, delete_damaged: bool = False) -> int:
    """``mirevo whatsapp logout``: 0 once logged out (or nothing was linked). A session database
    that cannot be read is kept (EXIT_DAMAGED) unless ``delete_damaged`` asks to delete it."""
    return with_session(session, lambda: _logout(session, delete_damaged), role="logout")


def _logout(session: Session, delete_damaged: bool) -> int:
    try:
        linked = session.paired_as()
    except SessionDamaged as e:
        if not delete_damaged:
            print(f"mirevo whatsapp logout: {e}", file=sys.stderr)
            return EXIT_DAMAGED
        session.forget()
        print(f"Deleted the damaged session database {e.path} ({e.error}). WhatsApp was not told: remove this "
              f"bridge on the phone under Linked devices, then link again with: {me()} whatsapp pair")
        say_waiting(session)
        return 0
    if linked is None:
        print("Not linked to any WhatsApp account; nothing to log out.")
        session.forget()
        say_waiting(session)
        return 0
    nc = neonize_or_explain()
    if nc is None:
        return EXIT_NOT_INSTALLED
    from neonize.events import ConnectedEv
    from neonize.events import event as stop_connecting

    client = nc.NewClient(str(session.database))
    outcome: dict[str, str] = {}

    def do_logout() -> None:
        try:
            client.logout()
            outcome["ok"] = "yes"
        except Exception as e:
            outcome["error"] = str(e)
        stop_connecting.set()

    client.event(ConnectedEv)(lambda _c, _e: threading.Thread(target=do_logout, daemon=True).start())
    client.event.qr(lambda _c, _d: stop_connecting.set())  # the session was already gone
    with Stopper(status=130) as stopper:
        failure = connect(client)
    if failure is not None:
        outcome.setdefault("error", said(failure))
    if "ok" not in outcome:
        print(f"mirevo whatsapp logout: WhatsApp did not confirm; the local session is kept. Remove the device "
              f"on the phone under Linked devices, or try again.\n  {outcome.get('error', 'no connection')}",
              file=sys.stderr)
        return 1 if not stopper.requested.is_set() else 130
    session.forget()
    print(f"Logged out; this bridge is no longer linked. Link it again with: {me()} whatsapp pair")
    say_waiting(session)
    return 0

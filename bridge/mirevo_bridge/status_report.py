"""``mirevo whatsapp status``: the running bridge's live status, or without connecting what
the session's files say (linked or not, whether a bridge runs, messages waiting)."""

from __future__ import annotations

from mirevo.command import me
from mirevo.core.numbers import digits
from mirevo_bridge import live_status
from mirevo_bridge.exits import EXIT_DAMAGED
from mirevo_bridge.session import Session, SessionDamaged, SessionUnavailable
from mirevo_bridge.settings import BridgeSettings
from mirevo_bridge.sqlite_outbox import SqliteOutbox

__all__ = ["report"]

# What a lock holder that is no running bridge is doing.
_HOLDING = {"pair": "pairing", "logout": "logging out"}


def report(settings: BridgeSettings) -> int:
    """Report the running bridge's live status, or without connecting what the files say:
    linked or not, whether a bridge runs, messages waiting. 0 when linked, EXIT_DAMAGED when
    the session database cannot be read, 1 otherwise."""
    session = Session(settings.session_dir)
    print(f"Session folder: {session.folder}")
    status = 1
    try:
        linked = session.paired_as()
    except SessionDamaged as e:
        linked, status = None, EXIT_DAMAGED
        print(f"Linked to: unknown, the session is damaged. {e}")
    except SessionUnavailable as e:
        linked = None
        print(f"Linked to: unknown ({e})")
    else:
        print(f"Linked to: +{linked}" if linked else f"Linked to: nothing yet (run: {me()} whatsapp pair)")
        status = 0 if linked else 1
    holder = session.holding()
    live = None
    under = f" under {me()} whatsapp serve (pid {holder.supervisor})" if holder and holder.supervisor else ""
    if holder is None:
        print("Bridge: not running")
    elif holder.role == "link":
        print(f"Bridge: linking (pid {holder.pid}){under}: waiting for this session to be linked to a WhatsApp "
              "account; it relays once linked")
    elif holder.role == "serve":
        print(f"Bridge: starting ({me()} whatsapp serve, pid {holder.pid}, starts it"
              + (" and links it first)" if status == 1 else ")"))
    elif holder.role in _HOLDING:
        print(f"Bridge: not running; {me()} whatsapp (pid {holder.pid}) is {_HOLDING[holder.role]} this session")
    else:
        port = holder.port or settings.bridge_port
        live = live_status.fetch(port)
        if live is None:
            print(f"Bridge: running (pid {holder.pid}){under}, but its API on 127.0.0.1:{port} does not answer "
                  "(starting, or stuck)")
        else:
            print(f"Bridge: running (pid {holder.pid}){under}, API on http://127.0.0.1:{port}")
            for line in live_status.describe(live):
                print(line)
    if live is None:
        waiting = SqliteOutbox.count(session.outbox_path)
        if waiting is not None:
            print(f"Messages waiting for the assistant: {waiting}")
    owner = digits(settings.owner)
    print(f"Replies go to: +{owner}" if owner else f"Replies go to: nobody (no owner number; run: {me()} onboard)")
    return status

"""``mirevo whatsapp status``: the running bridge's live status, or without connecting what
the session's files say (linked or not, whether a bridge runs, messages waiting)."""

from __future__ import annotations

from mirevo.command import me
from mirevo.core.numbers import digits
from mirevo_bridge import live_status
from mirevo_bridge.session import Session
from mirevo_bridge.settings import BridgeSettings
from mirevo_bridge.sqlite_outbox import SqliteOutbox

__all__ = ["report"]

# What a lock holder that is no running bridge is doing.
_HOLDING = {"pair": "pairing", "link": "linking", "logout": "logging out"}


def report(settings: BridgeSettings) -> int:
    """Report the running bridge's live status, or without connecting what the files say:
    linked or not, whether a bridge runs, messages waiting. 0 when linked."""
    session = Session(settings.session_dir)
    print(f"Session folder: {session.folder}")
    linked = session.paired_as()
    print(f"Linked to: +{linked}" if linked else f"Linked to: nothing yet (run: {me()} whatsapp pair)")
    holder = session.holding()
    live = None
    if holder is None:
        print("Bridge: not running")
    elif holder.role in _HOLDING:
        print(f"Bridge: not running; {me()} whatsapp (pid {holder.pid}) is {_HOLDING[holder.role]} this session")
    else:
        port = holder.port or settings.bridge_port
        live = live_status.fetch(port)
        if live is None:
            print(f"Bridge: running (pid {holder.pid}), but its API on 127.0.0.1:{port} does not answer "
                  "(starting, or stuck)")
        else:
            print(f"Bridge: running (pid {holder.pid}), API on http://127.0.0.1:{port}")
            for line in live_status.describe(live):
                print(line)
    if live is None:
        waiting = SqliteOutbox.count(session.outbox_path)
        if waiting is not None:
            print(f"Messages waiting for the assistant: {waiting}")
    owner = digits(settings.owner)
    print(f"Replies go to: +{owner}" if owner else f"Replies go to: nobody (no owner number; run: {me()} onboard)")
    return 0 if linked else 1

"""Linking this bridge to a WhatsApp account (``mirevo whatsapp pair``) and unlinking it
(``mirevo whatsapp logout``)."""

from __future__ import annotations

import sys
import threading
from typing import Any

from mirevo.command import me
from mirevo.core.numbers import digits
from mirevo_bridge.relay import Stopper, neonize_or_explain, with_session
from mirevo_bridge.session import Session
from mirevo_bridge.sqlite_outbox import SqliteOutbox

__all__ = ["WARNING", "logout", "pair"]

WARNING = ("Note: this bridge is an unofficial WhatsApp client. Use a dedicated number: WhatsApp may ban "
           "accounts that it finds automated.")


def pair(session: Session, phone_number: str | None) -> int:
    if phone_number is not None and not digits(phone_number):
        print("mirevo whatsapp pair: --phone needs the number with its country code, e.g. +15550100",
              file=sys.stderr)
        return 2
    return with_session(session, lambda: _pair(session, phone_number))


def _pair(session: Session, phone_number: str | None) -> int:
    linked = session.paired_as()
    if linked is not None:
        print(f"Already linked to +{linked}. To link another account, run '{me()} whatsapp logout' first.")
        return 0
    nc = neonize_or_explain()
    if nc is None:
        return 2
    import segno
    from neonize.events import ConnectedEv, PairStatusEv
    from neonize.events import event as stop_connecting

    print(WARNING)
    client = nc.NewClient(str(session.database))
    outcome: dict[str, str] = {}
    asked = threading.Event()

    def ask_for_code() -> None:
        try:
            code = client.PairPhone(digits(phone_number or ""), True)
        except Exception as e:
            outcome["error"] = f"WhatsApp gave no pairing code: {e}"
            stop_connecting.set()
            return
        print(f"On the phone: WhatsApp > Linked devices > Link a device > Link with phone number "
              f"instead, and enter the code {code}", flush=True)

    def on_qr(_: Any, data: bytes) -> None:
        if phone_number is not None:
            if not asked.is_set():  # the connection stands: a code can be asked for now
                asked.set()
                threading.Thread(target=ask_for_code, daemon=True).start()
            return
        segno.make_qr(data).terminal(compact=True)
        print("Scan this code on the phone: WhatsApp > Linked devices > Link a device "
              "(a new code follows when it expires).", flush=True)

    def on_pair(_: Any, ev: Any) -> None:
        if ev.Error:
            outcome["error"] = f"pairing failed: {ev.Error}"
            stop_connecting.set()

    def on_connected(_: Any, ev: Any) -> None:
        outcome["ok"] = "yes"
        stop_connecting.set()

    client.event.qr(on_qr)
    client.event(PairStatusEv)(on_pair)
    client.event(ConnectedEv)(on_connected)
    stopper = Stopper()
    stopper.install()
    stop_connecting.clear()
    try:
        client.connect()
    except Exception as e:
        outcome.setdefault("error", f"the connection failed: {e}")
    if "ok" in outcome:
        session.tighten()
        print(f"Linked to +{session.paired_as() or '?'}. Start the bridge with: {me()} whatsapp "
              f"(or '{me()} whatsapp serve' for the web server and the bridge together).")
        return 0
    if stopper.requested.is_set():
        print("Pairing cancelled.", file=sys.stderr)
        return 130
    print(f"mirevo whatsapp pair: {outcome.get('error', 'the connection ended before pairing')}", file=sys.stderr)
    return 1


def say_waiting(session: Session) -> None:
    waiting = SqliteOutbox.count(session.outbox_path)
    if waiting:
        print(f"{waiting} received message(s) still wait in {session.outbox_path}; they are delivered when the "
              "bridge runs next (delete that file to discard them).")


def logout(session: Session) -> int:
    return with_session(session, lambda: _logout(session))


def _logout(session: Session) -> int:
    if session.paired_as() is None:
        print("Not linked to any WhatsApp account; nothing to log out.")
        session.forget()
        say_waiting(session)
        return 0
    nc = neonize_or_explain()
    if nc is None:
        return 2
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
    Stopper().install()
    stop_connecting.clear()
    try:
        client.connect()
    except Exception as e:
        outcome.setdefault("error", str(e))
    if "ok" not in outcome:
        print(f"mirevo whatsapp logout: WhatsApp did not confirm ({outcome.get('error', 'no connection')}); "
              "the local session is kept. Remove the device on the phone under Linked devices, or try again.",
              file=sys.stderr)
        return 1
    session.forget()
    print(f"Logged out; this bridge is no longer linked. Link it again with: {me()} whatsapp pair")
    say_waiting(session)
    return 0

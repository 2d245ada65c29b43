"""Linking this bridge to a WhatsApp account (``mirevo whatsapp pair``, and ``mirevo
whatsapp`` on an unlinked session in a terminal), and the line for an unlinked bridge
that cannot link here.

Linking shows WhatsApp's QR codes in the terminal (`QrScreen`); with a phone number it
shows a pairing code in large grouped letters instead (`pairing_code`). A QR code is
shown only on a terminal, never written into a log or a pipe.

Under ``mirevo whatsapp serve`` the bridge tries again by itself after a failed try
(`link_until_linked`): one line for each, with the pause before the next; the warning
about an unofficial client is said once, before the first.
"""

from __future__ import annotations

import sys
import threading
import time
from typing import Any

from mirevo.command import me
from mirevo.core import numbers
from mirevo.core.numbers import digits
from mirevo_bridge.backoff import Backoff
from mirevo_bridge.connection_errors import connect, explain, said
from mirevo_bridge.exits import EXIT_NOT_INSTALLED, EXIT_NOT_PAIRED
from mirevo_bridge.neonize_loader import neonize_or_explain
from mirevo_bridge.pairing_code import big_code, grouped
from mirevo_bridge.qr_screen import FIRST_QR_SECONDS, NEXT_QR_SECONDS, QrScreen
from mirevo_bridge.session import Session, with_session
from mirevo_bridge.stopper import Stopper

__all__ = ["WARNING", "in_terminal", "link", "link_until_linked", "not_linked", "pair", "phone_problem"]

WARNING = ("Note: this bridge is an unofficial WhatsApp client. Use a dedicated number: WhatsApp may ban "
           "accounts that it finds automated.")

# After the last code ran out, how long to wait for a scan still under way before giving up.
SCAN_GRACE_SECONDS = 15


def in_terminal() -> bool:
    """Whether a person is at this command: its input and its output are a terminal."""
    return sys.stdin.isatty() and sys.stdout.isatty()


def phone_problem(number: str) -> str | None:
    """Why ``number``, the bridge's own, cannot get a pairing code (the rule of every number); None if it can."""
    problem = numbers.problem(number)
    return None if problem is None else f"--phone, the number of the WhatsApp account being linked, {problem}."


def not_linked(command: str) -> int:
    """Say on stderr that ``command`` cannot run before the bridge is linked, in a terminal: EXIT_NOT_PAIRED."""
    print(f"{command}: this bridge is not linked to a WhatsApp account yet; run in a terminal: {me()} whatsapp pair",
          file=sys.stderr)
    return EXIT_NOT_PAIRED


def link(session: Session, phone_number: str | None, stopper: Stopper) -> int:
    """Link the claimed, unlinked ``session`` in this terminal: 0 once linked, 130 when stopped,
    EXIT_NOT_INSTALLED without neonize, 1 when it failed (said on stderr in plain words)."""
    print(WARNING)
    status, why = _try(session, phone_number, stopper)
    if status == 1:
        print(f"mirevo whatsapp: {why}", file=sys.stderr)
    return status


def link_until_linked(session: Session, phone_number: str | None, stopper: Stopper, backoff: Backoff) -> int:
    """Link the claimed, unlinked ``session`` in this terminal, trying again after each failed try
    (one line with the pause) until linked (0), stopped (130), or without neonize (EXIT_NOT_INSTALLED).
    The unofficial-client warning is said once, before the first try."""
    print(WARNING)
    while True:
        status, why = _try(session, phone_number, stopper)
        if status != 1:
            return status
        pause = backoff.next()
        said_once = " ".join(why.split()).removesuffix(" run it again for new codes.").rstrip(";.")
        print(f"mirevo whatsapp: linking failed: {said_once}; trying again in {pause:g} s.", file=sys.stderr,
              flush=True)
        if stopper.requested.wait(pause):
            return 130


def _try(session: Session, phone_number: str | None, stopper: Stopper) -> tuple[int, str]:
    """One try at linking: its status as `link` gives it, and why it failed (the sentence, then the
    library's own text on a line of its own)."""
    nc = neonize_or_explain()
    if nc is None:
        return EXIT_NOT_INSTALLED, ""
    from neonize.events import ConnectedEv, PairStatusEv
    from neonize.events import event as stop_connecting

    client = nc.NewClient(str(session.database))
    outcome: dict[str, str] = {}
    asked = threading.Event()
    screen = QrScreen()
    last_valid = [float("inf")]  # monotonic time when the last code shown runs out

    def ask_for_code() -> None:
        try:
            code = client.PairPhone(digits(phone_number or ""), True)
        except Exception as e:
            outcome["error"] = f"WhatsApp gave no pairing code. {said(explain(e))}"
            stop_connecting.set()
            return
        print("On the phone: WhatsApp > Linked devices > Link a device > Link with phone number instead, "
              "and enter this code:\n", flush=True)
        print(big_code(code) + "\n", flush=True)
        print(f"  {grouped(code)}   (valid for about two minutes, while this command waits)", flush=True)

    def on_qr(_: Any, data: bytes) -> None:
        if phone_number is not None:
            last_valid[0] = time.monotonic() + (FIRST_QR_SECONDS if not asked.is_set() else NEXT_QR_SECONDS)
            if not asked.is_set():  # the connection stands: a code can be asked for now
                asked.set()
                threading.Thread(target=ask_for_code, daemon=True).start()
            return
        last_valid[0] = time.monotonic() + screen.show(data)

    def on_pair(_: Any, ev: Any) -> None:
        if ev.Error:
            outcome["error"] = f"pairing failed: {ev.Error}"
            stop_connecting.set()
        else:
            last_valid[0] = float("inf")  # scanned: the link completes on its own

    def on_connected(_: Any, ev: Any) -> None:
        outcome["ok"] = "yes"
        last_valid[0] = float("inf")
        stop_connecting.set()

    finished = threading.Event()

    def watch_expiry() -> None:
        # After the last code ran out, WhatsApp sends no more: end instead of waiting forever.
        while not finished.wait(1.0):
            if time.monotonic() > last_valid[0] + SCAN_GRACE_SECONDS and "ok" not in outcome:
                outcome.setdefault("expired", "yes")
                stop_connecting.set()

    client.event.qr(on_qr)
    client.event(PairStatusEv)(on_pair)
    client.event(ConnectedEv)(on_connected)
    threading.Thread(target=watch_expiry, name="pairing-expiry", daemon=True).start()
    try:
        failure = connect(client)
    finally:
        finished.set()  # the watch must never stop the relay's connection that follows
    if failure is not None:
        outcome.setdefault("error", said(failure))
    if "ok" in outcome:
        session.tighten()
        print(f"Linked to +{session.paired_as() or '?'}.", flush=True)
        return 0, ""
    if stopper.requested.is_set():
        print("Linking cancelled.", file=sys.stderr)
        return 130, ""
    if "error" not in outcome and "expired" in outcome:
        outcome["error"] = "no code was scanned in time; run it again for new codes."
    return 1, outcome.get("error", "the connection ended before the link was made.")


def pair(session: Session, phone_number: str | None) -> int:
    """``mirevo whatsapp pair``: link in this terminal, then say how to start the bridge."""
    if phone_number is not None:
        problem = phone_problem(phone_number)
        if problem is not None:
            print(f"mirevo whatsapp pair: {problem}", file=sys.stderr)
            return 2
    elif not sys.stdout.isatty():
        # A QR code written into a log or a pipe could be scanned by anyone who reads it.
        print("mirevo whatsapp pair: the QR code is shown only on a terminal; run this in one, or use "
              "--phone NUMBER for a pairing code.", file=sys.stderr)
        return 2
    return with_session(session, lambda: _pair(session, phone_number), role="pair")


def _pair(session: Session, phone_number: str | None) -> int:
    linked = session.paired_as()
    if linked is not None:
        print(f"Already linked to +{linked}. To link another account, run '{me()} whatsapp logout' first.")
        return 0
    with Stopper(status=130) as stopper:
        status = link(session, phone_number, stopper)
    if status == 0:
        print(f"Start the bridge with: {me()} whatsapp (or '{me()} whatsapp serve' for the web server and the "
              "bridge together).")
    return status

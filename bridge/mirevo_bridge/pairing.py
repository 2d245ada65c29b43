"""Linking this bridge to a WhatsApp account (``mirevo whatsapp pair``, and ``mirevo
whatsapp`` on an unlinked session in a terminal) and unlinking it (``mirevo whatsapp
logout``).

Linking shows WhatsApp's QR codes in the terminal, each drawn over the one before as a
new one comes, with how long it stays valid; with a phone number it shows a pairing code
in large grouped letters instead. A QR code is shown only on a terminal, never written
into a log or a pipe.
"""

from __future__ import annotations

import io
import sys
import threading
import time
from typing import Any

from mirevo.command import me
from mirevo.core import numbers
from mirevo.core.numbers import digits
from mirevo_bridge.connection_errors import explain
from mirevo_bridge.neonize_loader import neonize_or_explain
from mirevo_bridge.session import Session, with_session
from mirevo_bridge.sqlite_outbox import SqliteOutbox
from mirevo_bridge.stopper import Stopper

__all__ = ["WARNING", "big_code", "in_terminal", "link", "logout", "pair", "phone_problem"]

WARNING = ("Note: this bridge is an unofficial WhatsApp client. Use a dedicated number: WhatsApp may ban "
           "accounts that it finds automated.")

# WhatsApp's QR codes: the first stays valid for 60 s, each next one for 20 s, then no more come.
FIRST_QR_SECONDS = 60
NEXT_QR_SECONDS = 20
# After the last code ran out, how long to wait for a scan still under way before giving up.
SCAN_GRACE_SECONDS = 15


def in_terminal() -> bool:
    """Whether a person is at this command: its input and its output are a terminal."""
    return sys.stdin.isatty() and sys.stdout.isatty()


def phone_problem(number: str) -> str | None:
    """Why ``number``, the bridge's own, cannot get a pairing code (the rule of every number); None if it can."""
    problem = numbers.problem(number)
    return None if problem is None else f"--phone, the number of the WhatsApp account being linked, {problem}."


# --- the pairing code in large letters -----------------------------------------------------------

# 5 rows, 5 columns each; the alphabet of WhatsApp's pairing codes (digits and capital letters).
_GLYPHS = {
    "0": (" ### ", "#  ##", "# # #", "##  #", " ### "), "1": ("  #  ", " ##  ", "  #  ", "  #  ", " ### "),
    "2": (" ### ", "#   #", "  ## ", " #   ", "#####"), "3": ("#### ", "    #", " ### ", "    #", "#### "),
    "4": ("#  # ", "#  # ", "#####", "   # ", "   # "), "5": ("#####", "#    ", "#### ", "    #", "#### "),
    "6": (" ### ", "#    ", "#### ", "#   #", " ### "), "7": ("#####", "   # ", "  #  ", " #   ", " #   "),
    "8": (" ### ", "#   #", " ### ", "#   #", " ### "), "9": (" ### ", "#   #", " ####", "    #", " ### "),
    "A": (" ### ", "#   #", "#####", "#   #", "#   #"), "B": ("#### ", "#   #", "#### ", "#   #", "#### "),
    "C": (" ####", "#    ", "#    ", "#    ", " ####"), "D": ("#### ", "#   #", "#   #", "#   #", "#### "),
    "E": ("#####", "#    ", "#### ", "#    ", "#####"), "F": ("#####", "#    ", "#### ", "#    ", "#    "),
    "G": (" ####", "#    ", "#  ##", "#   #", " ####"), "H": ("#   #", "#   #", "#####", "#   #", "#   #"),
    "I": ("#####", "  #  ", "  #  ", "  #  ", "#####"), "J": ("  ###", "    #", "    #", "#   #", " ### "),
    "K": ("#   #", "#  # ", "###  ", "#  # ", "#   #"), "L": ("#    ", "#    ", "#    ", "#    ", "#####"),
    "M": ("#   #", "## ##", "# # #", "#   #", "#   #"), "N": ("#   #", "##  #", "# # #", "#  ##", "#   #"),
    "O": (" ### ", "#   #", "#   #", "#   #", " ### "), "P": ("#### ", "#   #", "#### ", "#    ", "#    "),
    "Q": (" ### ", "#   #", "# # #", "#  # ", " ## #"), "R": ("#### ", "#   #", "#### ", "#  # ", "#   #"),
    "S": (" ####", "#    ", " ### ", "    #", "#### "), "T": ("#####", "  #  ", "  #  ", "  #  ", "  #  "),
    "U": ("#   #", "#   #", "#   #", "#   #", " ### "), "V": ("#   #", "#   #", "#   #", " # # ", "  #  "),
    "W": ("#   #", "#   #", "# # #", "## ##", "#   #"), "X": ("#   #", " # # ", "  #  ", " # # ", "#   #"),
    "Y": ("#   #", " # # ", "  #  ", "  #  ", "  #  "), "Z": ("#####", "   # ", "  #  ", " #   ", "#####"),
    "-": ("     ", "     ", " ### ", "     ", "     "),
}


def grouped(code: str) -> str:
    """The code's letters and digits in groups of four joined by "-" ("ABCD1234" -> "ABCD-1234")."""
    plain = "".join(c for c in code.upper() if c.isascii() and c.isalnum())
    return "-".join(plain[i:i + 4] for i in range(0, len(plain), 4))


def big_code(code: str) -> str:
    """The pairing code grouped and drawn in letters five lines high (about 55 columns for 8 characters)."""
    text = grouped(code)
    rows = []
    for row in range(5):
        cells = [_GLYPHS.get(c, _GLYPHS["-"])[row].replace("#", "\u2588") for c in text]
        rows.append("  " + " ".join(cells).rstrip())
    return "\n".join(rows)


# --- linking -------------------------------------------------------------------------------------


class _QrScreen:
    """Draws each QR code over the one before, with how long it stays valid."""

    def __init__(self) -> None:
        self.drawn_lines = 0
        self.codes = 0

    def show(self, data: bytes) -> float:
        """Draw the code; the seconds it stays valid."""
        import segno

        seconds = FIRST_QR_SECONDS if self.codes == 0 else NEXT_QR_SECONDS
        self.codes += 1
        picture = io.StringIO()
        segno.make_qr(data).terminal(out=picture, compact=True)
        until = time.strftime("%H:%M:%S", time.localtime(time.time() + seconds))
        text = (picture.getvalue().rstrip("\n") + "\n"
                f"Scan this code on the phone: WhatsApp > Linked devices > Link a device.\n"
                f"Code {self.codes}, valid for {seconds} s (until {until}); a new one replaces it here.\n")
        # Back to the first line of the code before, and clear from there down.
        clear = f"\x1b[{self.drawn_lines}F\x1b[J" if self.drawn_lines else ""
        sys.stdout.write(clear + text)
        sys.stdout.flush()
        self.drawn_lines = text.count("\n")
        return seconds


def link(session: Session, phone_number: str | None, stopper: Stopper) -> int:
    """Link the claimed, unlinked ``session`` in this terminal: 0 once linked, 130 when stopped,
    2 without neonize, 1 when it failed (said on stderr in plain words)."""
    nc = neonize_or_explain()
    if nc is None:
        return 2
    from neonize.events import ConnectedEv, PairStatusEv
    from neonize.events import event as stop_connecting

    print(WARNING)
    client = nc.NewClient(str(session.database))
    outcome: dict[str, str] = {}
    asked = threading.Event()
    screen = _QrScreen()
    last_valid = [float("inf")]  # monotonic time when the last code shown runs out

    def ask_for_code() -> None:
        try:
            code = client.PairPhone(digits(phone_number or ""), True)
        except Exception as e:
            sentence, raw = explain(e)
            outcome["error"] = f"WhatsApp gave no pairing code. {sentence}\n  ({raw})"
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
    stop_connecting.clear()
    threading.Thread(target=watch_expiry, name="pairing-expiry", daemon=True).start()
    try:
        client.connect()
    except Exception as e:
        sentence, raw = explain(e)
        outcome.setdefault("error", f"{sentence}\n  ({raw})")
    finally:
        finished.set()  # the watch must never stop the relay's connection that follows
    if "ok" in outcome:
        session.tighten()
        print(f"Linked to +{session.paired_as() or '?'}.", flush=True)
        return 0
    if stopper.requested.is_set():
        print("Linking cancelled.", file=sys.stderr)
        return 130
    if "error" not in outcome and "expired" in outcome:
        outcome["error"] = "no code was scanned in time; run it again for new codes."
    print(f"mirevo whatsapp: {outcome.get('error', 'the connection ended before the link was made.')}",
          file=sys.stderr)
    return 1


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
    stopper = Stopper(status=130)
    stopper.install()
    status = link(session, phone_number, stopper)
    stopper.cancel()
    if status == 0:
        print(f"Start the bridge with: {me()} whatsapp (or '{me()} whatsapp serve' for the web server and the "
              "bridge together).")
    return status


def say_waiting(session: Session) -> None:
    waiting = SqliteOutbox.count(session.outbox_path)
    if waiting:
        print(f"{waiting} received message(s) still wait in {session.outbox_path}; they are delivered when the "
              "bridge runs next (delete that file to discard them).")


def logout(session: Session) -> int:
    return with_session(session, lambda: _logout(session), role="logout")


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
    stopper = Stopper(status=130)
    stopper.install()
    stop_connecting.clear()
    try:
        client.connect()
    except Exception as e:
        sentence, raw = explain(e)
        outcome.setdefault("error", f"{sentence}\n  ({raw})")
    stopper.cancel()
    if "ok" not in outcome:
        print(f"mirevo whatsapp logout: WhatsApp did not confirm; the local session is kept. Remove the device "
              f"on the phone under Linked devices, or try again.\n  {outcome.get('error', 'no connection')}",
              file=sys.stderr)
        return 1 if not stopper.requested.is_set() else 130
    session.forget()
    print(f"Logged out; this bridge is no longer linked. Link it again with: {me()} whatsapp pair")
    say_waiting(session)
    return 0

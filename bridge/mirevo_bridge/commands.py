"""The ``mirevo whatsapp`` commands: pair, run the bridge, status, logout, and the bridge
together with the web server.

    mirevo whatsapp pair [--phone NUMBER]   link this bridge to a WhatsApp account
    mirevo whatsapp                         connect and relay (reconnects by itself)
    mirevo whatsapp status                  linked or not, messages waiting; never connects
    mirevo whatsapp logout                  unlink this bridge and delete the session
    mirevo whatsapp serve                   the assistant's web server and the bridge together
"""

from __future__ import annotations

import argparse
import ipaddress
import os
import sqlite3
import signal
import subprocess
import sys
import threading
from collections.abc import Callable
from pathlib import Path
from types import FrameType, ModuleType
from typing import Any

from mirevo_bridge.api import BridgeServer, digits
from mirevo_bridge.outbox import Courier, Outbox
from mirevo_bridge.whatsapp import (
    EXIT_NOT_PAIRED,
    NeonizeUnavailable,
    Session,
    SessionBusy,
    WhatsAppPhone,
    bot_marker_is_off,
    default_session_dir,
    load_neonize,
)

__all__ = ["add_commands", "settings_of"]

WARNING = ("Note: this bridge is an unofficial WhatsApp client. Use a dedicated number: WhatsApp may ban "
           "accounts that it finds automated.")


def _me() -> str:
    """The ``mirevo`` command as the user types it, for hints (e.g. ".venv/bin/mirevo")."""
    from mirevo.cli import _me as me

    return me()


def settings_of(config: ModuleType) -> dict[str, Any]:
    """The bridge's settings from the host's configuration module (defaults when absent)."""
    folder = getattr(config, "WHATSAPP_SESSION_DIR", "") or ""
    return {
        "owner": config.MASTER_NUMBER,
        "allowed": list(getattr(config, "WHATSAPP_ALLOWED_NUMBERS", [])),
        "sends_per_minute": int(getattr(config, "WHATSAPP_SENDS_PER_MINUTE", 20)),
        "max_age": 60.0 * int(getattr(config, "WHATSAPP_MAX_AGE_MINUTES", 10)),
        "session": Session(Path(folder) if folder else default_session_dir()),
        "bridge_port": int(config.BRIDGE_PORT),
    }


def _host_url(config: ModuleType) -> str:
    """Where the bridge posts: always the loopback address, the only peer the webhooks accept."""
    return f"http://127.0.0.1:{config.PORT}"


def _warn_if_not_loopback(config: ModuleType) -> None:
    host = str(config.HOST)
    try:
        loopback = host == "localhost" or ipaddress.ip_address(host).is_loopback
    except ValueError:
        loopback = False
    if not loopback and host not in ("", "0.0.0.0", "::"):  # every address includes the loopback one
        print(f"mirevo whatsapp: warning: HOST is {host}, but the bridge posts to {_host_url(config)} (the "
              "webhooks take messages only from this machine's loopback address); a server bound to that "
              f"address alone does not answer there. Use HOST 127.0.0.1, or '{_me()} whatsapp serve'.",
              file=sys.stderr)


def _command_line(args: argparse.Namespace) -> list[str]:
    """The ``mirevo`` arguments that run this whatsapp command again."""
    argv = ["whatsapp"]
    if args.whatsapp_action:
        argv.append(args.whatsapp_action)
    if getattr(args, "phone", None) is not None:
        argv += ["--phone", args.phone]
    return argv


def _bot_marker_off_or_restart(argv: list[str]) -> None:
    """Run ``mirevo`` with ``argv`` again, with the Go core's bot marker off in the start environment.

    The marker would tag every reply as sent by a business bot; the Go core reads only the
    environment that the process started with, so the variable cannot be set in place.
    """
    if bot_marker_is_off():
        return
    env = {**os.environ, "NEONIZE_BOT_TAG": "off"}
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(sys.executable, [sys.executable, "-m", "mirevo.cli", *argv], env)


def _claim(session: Session) -> int | None:
    try:
        session.prepare()
        session.lock()
    except SessionBusy as e:
        print(f"mirevo whatsapp: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"mirevo whatsapp: cannot use the session folder {session.folder}: {e}", file=sys.stderr)
        return 1
    return None


def _neonize() -> ModuleType | None:
    try:
        return load_neonize()
    except NeonizeUnavailable as e:
        print(f"mirevo whatsapp: {e}", file=sys.stderr)
        return None


class _Stopper:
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


# --- mirevo whatsapp ----------------------------------------------------------------------------


def run_bridge(
    config: ModuleType,
    stopper: _Stopper | None = None,
    new_client: Callable[[str], Any] | None = None,
    first_pause: float = 2.0,
) -> int:
    """Connect and relay until stopped, or until WhatsApp ends the session (exit status != 0).

    When the connection ends by itself, connect again after a pause that doubles up to a minute.
    """
    s = settings_of(config)
    session: Session = s["session"]
    if (failed := _claim(session)) is not None:
        return failed
    try:
        if session.paired_as() is None:
            print(f"mirevo whatsapp: this bridge is not linked to a WhatsApp account yet; run: {_me()} whatsapp pair",
                  file=sys.stderr)
            return EXIT_NOT_PAIRED
        if not digits(s["owner"]):
            print(f"mirevo whatsapp: no owner number configured, so no reply can be delivered; run: {_me()} onboard",
                  file=sys.stderr)
        nc = _neonize()
        if nc is None:
            return 2
        from neonize.events import event as stop_connecting

        try:
            outbox = Outbox(session.outbox_path)
        except sqlite3.Error as e:
            print(f"mirevo whatsapp: cannot open the outbox {session.outbox_path}: {e}. Move it away to start "
                  "afresh (the messages in it are then not delivered).", file=sys.stderr)
            return 1
        client = (new_client or nc.NewClient)(str(session.database))
        phone = WhatsAppPhone(client, outbox, owner=s["owner"], allowed=s["allowed"],
                              sends_per_minute=s["sends_per_minute"], max_age=s["max_age"], session=session)
        server = BridgeServer(phone, s["bridge_port"], name="mirevo whatsapp")
        if not server.start_or_explain():
            outbox.close()
            return 1
        courier = Courier(outbox, _host_url(config), phone.answered).start()
        phone.start()
        stopper = stopper or _Stopper()
        stopper.install()
        print(f"WhatsApp bridge for +{session.paired_as()}: API on http://127.0.0.1:{server.port}, "
              f"relaying to {_host_url(config)}; {len(outbox)} message(s) waiting. Ctrl-C ends.", flush=True)
        pause = first_pause
        try:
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
                    pause = first_pause
                print(f"mirevo whatsapp: connection ended; connecting again in {pause:.0f} s.", file=sys.stderr)
                if stopper.requested.wait(pause):
                    return 0
                pause = min(pause * 2, 60.0)
        finally:
            server.stop()
            courier.stop()
            phone.stop()
            outbox.close()
    finally:
        session.unlock()


# --- pair / status / logout ---------------------------------------------------------------------


def pair(config: ModuleType, phone_number: str | None) -> int:
    s = settings_of(config)
    session: Session = s["session"]
    if phone_number is not None and not digits(phone_number):
        print("mirevo whatsapp pair: --phone needs the number with its country code, e.g. +15550100",
              file=sys.stderr)
        return 2
    if (failed := _claim(session)) is not None:
        return failed
    try:
        linked = session.paired_as()
        if linked is not None:
            print(f"Already linked to +{linked}. To link another account, run '{_me()} whatsapp logout' first.")
            return 0
        nc = _neonize()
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
        stopper = _Stopper()
        stopper.install()
        stop_connecting.clear()
        try:
            client.connect()
        except Exception as e:
            outcome.setdefault("error", f"the connection failed: {e}")
        if "ok" in outcome:
            session.tighten()
            print(f"Linked to +{session.paired_as() or '?'}. Start the bridge with: {_me()} whatsapp "
                  f"(or '{_me()} whatsapp serve' for the web server and the bridge together).")
            return 0
        if stopper.requested.is_set():
            print("Pairing cancelled.", file=sys.stderr)
            return 130
        print(f"mirevo whatsapp pair: {outcome.get('error', 'the connection ended before pairing')}", file=sys.stderr)
        return 1
    finally:
        session.unlock()


def status(config: ModuleType) -> int:
    """Report without connecting: linked or not, whether a bridge runs, messages waiting."""
    s = settings_of(config)
    session: Session = s["session"]
    print(f"Session folder: {session.folder}")
    linked = session.paired_as()
    print(f"Linked to: +{linked}" if linked else f"Linked to: nothing yet (run: {_me()} whatsapp pair)")
    holder = session.holder()
    print(f"Bridge: running (pid {holder})" if holder else "Bridge: not running")
    waiting = Outbox.count(session.outbox_path)
    if waiting is not None:
        print(f"Messages waiting for the assistant: {waiting}")
    owner = digits(s["owner"])
    print(f"Replies go to: +{owner}" if owner else f"Replies go to: nobody (no owner number; run: {_me()} onboard)")
    return 0 if linked else 1


def _say_waiting(session: Session) -> None:
    waiting = Outbox.count(session.outbox_path)
    if waiting:
        print(f"{waiting} received message(s) still wait in {session.outbox_path}; they are delivered when the "
              "bridge runs next (delete that file to discard them).")


def logout(config: ModuleType) -> int:
    s = settings_of(config)
    session: Session = s["session"]
    if (failed := _claim(session)) is not None:
        return failed
    try:
        if session.paired_as() is None:
            print("Not linked to any WhatsApp account; nothing to log out.")
            session.forget()
            _say_waiting(session)
            return 0
        nc = _neonize()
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
        _Stopper().install()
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
        print(f"Logged out; this bridge is no longer linked. Link it again with: {_me()} whatsapp pair")
        _say_waiting(session)
        return 0
    finally:
        session.unlock()


# --- mirevo whatsapp serve: the web server and the bridge together -------------------------------


def serve_with_bridge(config: ModuleType) -> int:
    from mirevo.cli import _both_ports_free, _end, _wait_healthy

    if settings_of(config)["session"].paired_as() is None:
        print(f"mirevo whatsapp serve: this bridge is not linked to a WhatsApp account yet; run: {_me()} whatsapp pair",
              file=sys.stderr)
        return EXIT_NOT_PAIRED
    port: int = config.PORT
    if not _both_ports_free(config):
        return 1
    server = subprocess.Popen([sys.executable, "-m", "mirevo.cli", "serve", "--host", "127.0.0.1",
                               "--port", str(port)])
    try:
        if not _wait_healthy(_host_url(config), server):
            print("mirevo whatsapp serve: the assistant's server did not come up; see its messages above.",
                  file=sys.stderr)
            return 1
        return run_bridge(config)
    finally:
        _end(server)


# --- registration -------------------------------------------------------------------------------


def _dispatch(config: ModuleType, args: argparse.Namespace) -> int:
    action = args.whatsapp_action or "run"
    if action == "status":
        return status(config)
    _bot_marker_off_or_restart(_command_line(args))
    # What the Go core creates in the session folder (its SQLite files) is private too.
    os.umask(0o077)
    if action == "pair":
        return pair(config, args.phone)
    if action == "logout":
        return logout(config)
    if action == "serve":
        return serve_with_bridge(config)
    _warn_if_not_loopback(config)
    return run_bridge(config)


def add_commands(commands: Any) -> None:
    """Register ``mirevo whatsapp ...`` on the ``mirevo`` command's subparsers."""
    whatsapp = commands.add_parser(
        "whatsapp", help="link a phone and relay WhatsApp messages (unofficial client)",
        description="The WhatsApp bridge: without a subcommand it connects and relays messages between "
                    "WhatsApp and the assistant, reconnecting by itself. " + WARNING,
    )
    actions = whatsapp.add_subparsers(dest="whatsapp_action", metavar="ACTION")
    p = actions.add_parser("pair", help="link this bridge to a WhatsApp account (QR code or pairing code)")
    p.add_argument("--phone", metavar="NUMBER", help="get a pairing code for this number instead of a QR code")
    actions.add_parser("status", help="show whether the bridge is linked and how many messages wait (offline)")
    actions.add_parser("logout", help="unlink this bridge from WhatsApp and delete its session")
    actions.add_parser("serve", help="run the assistant's web server and the WhatsApp bridge together")
    whatsapp.set_defaults(run=_dispatch, whatsapp_action=None)

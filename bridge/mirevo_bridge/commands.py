"""The bridge's ``mirevo`` commands, added to the ``mirevo`` command through its
"mirevo.commands" entry point:

    mirevo bridge                           the bridge simulator, for a running server
    mirevo demo                             the server and the simulator together
    mirevo whatsapp pair [--phone NUMBER]   link this bridge to a WhatsApp account
    mirevo whatsapp [--phone NUMBER]        connect and relay (reconnects by itself); links first in a terminal
    mirevo whatsapp status                  the running bridge's live status, else what the files say
    mirevo whatsapp logout [--delete-damaged]  unlink this bridge and delete the session
    mirevo whatsapp serve [--phone NUMBER]  the supervisor of the assistant's web server and the bridge
    mirevo whatsapp service install|remove  run ``serve`` as a systemd user service

Here are the arguments and the dispatch; each command's work is in its own module
(`simulator`, `demo`, `pairing`, `relay`, `status_report`, `logout`, `serve`, `systemd_unit`).
"""

from __future__ import annotations

import argparse
import os
import sys
from types import ModuleType
from typing import Any

from mirevo import ports
from mirevo.command import me
from mirevo.core.numbers import digits
from mirevo.core.settings import DEFAULTS
from mirevo_bridge import bot_marker, status_report, systemd_unit
from mirevo_bridge.delivery_rules import DeliveryRules
from mirevo_bridge.demo import demo
from mirevo_bridge.exits import listed
from mirevo_bridge.logout import logout
from mirevo_bridge.pairing import WARNING, pair, phone_problem
from mirevo_bridge.port_check import ports_free
from mirevo_bridge.relay import run_bridge
from mirevo_bridge.serve import serve, warn_if_not_loopback
from mirevo_bridge.session import Session
from mirevo_bridge.settings import BridgeSettings
from mirevo_bridge.simulator import BridgeSimulator, run

__all__ = ["add_commands"]


# --- mirevo bridge ------------------------------------------------------------------------------


def _bridge(config: ModuleType, args: argparse.Namespace) -> int:
    settings = BridgeSettings.from_config(config)
    sender = args.sender or settings.owner
    port: int = args.port or settings.bridge_port
    if not ports_free((port, "MIREVO_BRIDGE_PORT")):
        return 1
    if not digits(sender):
        print(f"No owner number configured: the assistant will refuse these messages. "
              f"Pass --sender or run '{me()} onboard'.", file=sys.stderr)
    host_url = args.host_url or ports.local_url(settings.server_host, settings.server_port)
    # The number it writes as is the owner here: the assistant answers it.
    rules = DeliveryRules(sender, settings.allowed, settings.sends_per_minute)
    return run(BridgeSimulator(port, rules), host_url, sender)


def _demo(config: ModuleType, args: argparse.Namespace) -> int:
    return demo(config)


# --- mirevo whatsapp ----------------------------------------------------------------------------


def _service(config: ModuleType, args: argparse.Namespace) -> int:
    settings = BridgeSettings.from_config(config)
    if args.service_action == "remove":
        return systemd_unit.remove()
    return systemd_unit.install(Session(settings.session_dir), dry_run=args.dry_run)


def _whatsapp(config: ModuleType, args: argparse.Namespace) -> int:
    settings = BridgeSettings.from_config(config)
    action = args.whatsapp_action or "run"
    if action == "status":
        return status_report.report(settings)
    if action == "service":
        return _service(config, args)
    if action in ("run", "serve") and args.phone is not None:
        problem = phone_problem(args.phone)
        if problem is not None:
            print(f"mirevo whatsapp: {problem}", file=sys.stderr)
            return 2
    # What the Go core creates in the session folder (its SQLite files) is private too.
    os.umask(0o077)
    if action == "serve":
        return serve(settings, args.phone)
    bot_marker.off_or_restart(bot_marker.command_line(args))
    if action == "pair":
        return pair(Session(settings.session_dir), args.phone)
    if action == "logout":
        return logout(Session(settings.session_dir), delete_damaged=args.delete_damaged)
    warn_if_not_loopback(settings)
    return run_bridge(settings, phone_number=args.phone)


# --- registration -------------------------------------------------------------------------------


def add_commands(commands: Any) -> None:
    """Add ``bridge``, ``demo`` and ``whatsapp ...`` to the ``mirevo`` command's subparsers."""
    bridge = commands.add_parser(
        "bridge", help="run the local bridge simulator in this terminal",
        description="Plays the WhatsApp bridge and your phone in this terminal, for a server "
        "started with 'mirevo serve': lines you type go to the assistant as your messages, and "
        "its answers are shown.",
    )
    bridge.add_argument("--port", type=ports.argument,
                        help=f"bridge API port (default: BRIDGE_PORT setting, {DEFAULTS['BRIDGE_PORT']})")
    bridge.add_argument("--host-url", help="the assistant's server (default: from HOST and PORT)")
    bridge.add_argument("--sender", help="the number to write as (default: the owner number)")
    bridge.set_defaults(run=_bridge)

    demo_command = commands.add_parser(
        "demo", help="run the server and the bridge simulator together",
        description="Runs the assistant's web server and the bridge simulator together, so you can "
        "chat with the assistant in this terminal: type a message and its answer comes back. "
        "'/audio PATH' sends a voice message, /help lists the commands; /quit or Ctrl-D ends.",
    )
    demo_command.set_defaults(run=_demo)

    whatsapp = commands.add_parser(
        "whatsapp", help="link a phone and relay WhatsApp messages (unofficial client)",
        description="The WhatsApp bridge: without a subcommand it connects and relays messages between "
                    "WhatsApp and the assistant, reconnecting by itself. " + WARNING,
    )
    phone_help = ("when not linked yet: show a pairing code instead of a QR code for NUMBER, the bridge's own: "
                  "the WhatsApp account being linked (whole and international, e.g. +44 7700 900123)")
    whatsapp.add_argument("--phone", metavar="NUMBER", help=phone_help)
    actions = whatsapp.add_subparsers(dest="whatsapp_action", metavar="ACTION")
    p = actions.add_parser("pair", help="link this bridge to a WhatsApp account (QR code or pairing code)")
    p.add_argument("--phone", metavar="NUMBER", default=argparse.SUPPRESS,
                   help="get a pairing code instead of a QR code for NUMBER, the bridge's own: the WhatsApp "
                        "account being linked (whole and international)")
    actions.add_parser("status", help="the running bridge's live status, or what the session files say")
    unlink = actions.add_parser("logout", help="unlink this bridge from WhatsApp and delete its session")
    unlink.add_argument("--delete-damaged", action="store_true",
                        help="delete a session database that cannot be read (WhatsApp is not told; remove the "
                             "device on the phone too)")
    serve = actions.add_parser(
        "serve", help="run the assistant's web server and the WhatsApp bridge, each restarted when it ends",
        description="A small supervisor: runs the assistant's web server and the WhatsApp bridge as two "
                    "child processes and starts either again (after a growing pause) when it ends or stops "
                    "answering. One runs per session. When the bridge cannot go on without you "
                    f"({listed()}) it stops with the bridge's exit status. In a terminal, an unlinked bridge "
                    "links first. Ctrl-C or "
                    "SIGTERM stops both.")
    serve.add_argument("--phone", metavar="NUMBER", default=argparse.SUPPRESS, help=phone_help)
    service = actions.add_parser(
        "service", help="install or remove 'whatsapp serve' as a systemd user service",
        description="'install' writes a systemd user unit that runs 'mirevo whatsapp serve', enables it and "
                    "starts it (it then starts at login, or at boot with lingering on), and says how to follow "
                    "its log and stop it. 'remove' stops it and removes the unit.")
    service_actions = service.add_subparsers(dest="service_action", metavar="ACTION", required=True)
    install = service_actions.add_parser("install", help="write, enable and start the unit")
    install.add_argument("--dry-run", action="store_true", help="print the unit and change nothing")
    service_actions.add_parser("remove", help="stop and disable the service and delete its unit")
    whatsapp.set_defaults(run=_whatsapp, whatsapp_action=None, dry_run=False, delete_damaged=False)

"""The bridge's ``mirevo`` commands, added to the ``mirevo`` command through its
"mirevo.commands" entry point:

    mirevo bridge                           the bridge simulator, for a running server
    mirevo demo                             the server and the simulator together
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
import sys
from types import ModuleType
from typing import Any

from mirevo import ports, processes
from mirevo.command import me, python_argv
from mirevo.core.numbers import digits
from mirevo_bridge.contract import DeliveryRules
from mirevo_bridge.demo import demo
from mirevo_bridge.exits import EXIT_NOT_PAIRED
from mirevo_bridge.neonize_loader import bot_marker_is_off
from mirevo_bridge.pairing import WARNING, logout, pair
from mirevo_bridge.relay import run_bridge
from mirevo_bridge.session import Session
from mirevo_bridge.settings import BridgeSettings
from mirevo_bridge.simulator import BridgeSimulator, run
from mirevo_bridge.sqlite_outbox import SqliteOutbox

__all__ = ["add_commands"]


# --- mirevo bridge ------------------------------------------------------------------------------


def _bridge(config: ModuleType, args: argparse.Namespace) -> int:
    settings = BridgeSettings.from_config(config)
    sender = args.sender or settings.owner
    port: int = args.port or settings.bridge_port
    try:
        ports.check_free("127.0.0.1", port, "MIREVO_BRIDGE_PORT")
    except ports.PortProblem as e:
        print(e, file=sys.stderr)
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


def _warn_if_not_loopback(settings: BridgeSettings) -> None:
    host = settings.server_host
    try:
        loopback = host == "localhost" or ipaddress.ip_address(host).is_loopback
    except ValueError:
        loopback = False
    if not loopback and host not in ("", "0.0.0.0", "::"):  # every address includes the loopback one
        print(f"mirevo whatsapp: warning: HOST is {host}, but the bridge posts to {settings.host_url} (the "
              "webhooks take messages only from this machine's loopback address); a server bound to that "
              f"address alone does not answer there. Use HOST 127.0.0.1, or '{me()} whatsapp serve'.",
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
    command = python_argv(*argv)
    os.execve(command[0], command, env)


def status(settings: BridgeSettings) -> int:
    """Report without connecting: linked or not, whether a bridge runs, messages waiting."""
    session = Session(settings.session_dir)
    print(f"Session folder: {session.folder}")
    linked = session.paired_as()
    print(f"Linked to: +{linked}" if linked else f"Linked to: nothing yet (run: {me()} whatsapp pair)")
    holder = session.holder()
    print(f"Bridge: running (pid {holder})" if holder else "Bridge: not running")
    waiting = SqliteOutbox.count(session.outbox_path)
    if waiting is not None:
        print(f"Messages waiting for the assistant: {waiting}")
    owner = digits(settings.owner)
    print(f"Replies go to: +{owner}" if owner else f"Replies go to: nobody (no owner number; run: {me()} onboard)")
    return 0 if linked else 1


def serve_with_bridge(settings: BridgeSettings) -> int:
    """The assistant's web server as a child, and the bridge in this process."""
    if Session(settings.session_dir).paired_as() is None:
        print(f"mirevo whatsapp serve: this bridge is not linked to a WhatsApp account yet; run: {me()} whatsapp pair",
              file=sys.stderr)
        return EXIT_NOT_PAIRED
    try:
        ports.check_all_free([(settings.server_port, "MIREVO_PORT"), (settings.bridge_port, "MIREVO_BRIDGE_PORT")])
    except ports.PortProblem as e:
        print(e, file=sys.stderr)
        return 1
    server = processes.start_server(settings.server_port)
    try:
        if not processes.wait_healthy(settings.host_url, server):
            print("mirevo whatsapp serve: the assistant's server did not come up; see its messages above.",
                  file=sys.stderr)
            return 1
        return run_bridge(settings)
    finally:
        server.stop()


def _whatsapp(config: ModuleType, args: argparse.Namespace) -> int:
    settings = BridgeSettings.from_config(config)
    action = args.whatsapp_action or "run"
    if action == "status":
        return status(settings)
    _bot_marker_off_or_restart(_command_line(args))
    # What the Go core creates in the session folder (its SQLite files) is private too.
    os.umask(0o077)
    if action == "pair":
        return pair(Session(settings.session_dir), args.phone)
    if action == "logout":
        return logout(Session(settings.session_dir))
    if action == "serve":
        return serve_with_bridge(settings)
    _warn_if_not_loopback(settings)
    return run_bridge(settings)


# --- registration -------------------------------------------------------------------------------


def add_commands(commands: Any) -> None:
    """Add ``bridge``, ``demo`` and ``whatsapp ...`` to the ``mirevo`` command's subparsers."""
    bridge = commands.add_parser(
        "bridge", help="run the local bridge simulator in this terminal",
        description="Plays the WhatsApp bridge and your phone in this terminal, for a server "
        "started with 'mirevo serve': lines you type go to the assistant as your messages, and "
        "its answers are shown.",
    )
    bridge.add_argument("--port", type=ports.argument, help="bridge API port (default: BRIDGE_PORT setting, 3001)")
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
    actions = whatsapp.add_subparsers(dest="whatsapp_action", metavar="ACTION")
    p = actions.add_parser("pair", help="link this bridge to a WhatsApp account (QR code or pairing code)")
    p.add_argument("--phone", metavar="NUMBER", help="get a pairing code for this number instead of a QR code")
    actions.add_parser("status", help="show whether the bridge is linked and how many messages wait (offline)")
    actions.add_parser("logout", help="unlink this bridge from WhatsApp and delete its session")
    actions.add_parser("serve", help="run the assistant's web server and the WhatsApp bridge together")
    whatsapp.set_defaults(run=_whatsapp, whatsapp_action=None)

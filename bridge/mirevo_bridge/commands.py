"""The bridge's ``mirevo`` commands, added to the ``mirevo`` command through its
"mirevo.commands" entry point:

    mirevo bridge                           the bridge simulator, for a running server
    mirevo demo                             the server and the simulator together
    mirevo whatsapp pair [--phone NUMBER]   link this bridge to a WhatsApp account
    mirevo whatsapp [--phone NUMBER]        connect and relay (reconnects by itself); links first in a terminal
    mirevo whatsapp status                  the running bridge's live status, else what the files say
    mirevo whatsapp logout                  unlink this bridge and delete the session
    mirevo whatsapp serve [--phone NUMBER]  the supervisor of the assistant's web server and the bridge
    mirevo whatsapp service install|remove  run ``serve`` as a systemd user service
"""

from __future__ import annotations

import argparse
import ipaddress
import os
import subprocess
import sys
from types import ModuleType
from typing import Any

from mirevo import ports, processes
from mirevo.command import me, python_argv
from mirevo.core.numbers import digits
from mirevo.core.settings import DEFAULTS
from mirevo_bridge.contract import DeliveryRules
from mirevo_bridge.demo import demo
from mirevo_bridge import live_status, systemd_unit
from mirevo_bridge.exits import EXIT_NOT_PAIRED, FATAL_EXITS
from mirevo_bridge.neonize_loader import bot_marker_is_off
from mirevo_bridge.pairing import WARNING, in_terminal, logout, pair, phone_problem
from mirevo_bridge.relay import run_bridge
from mirevo_bridge.session import Session
from mirevo_bridge.settings import BridgeSettings
from mirevo_bridge.simulator import BridgeSimulator, run
from mirevo_bridge.sqlite_outbox import SqliteOutbox
from mirevo_bridge.supervisor import Role, Supervisor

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


_HOLDING = {"pair": "pairing", "link": "linking", "logout": "logging out"}


def status(settings: BridgeSettings) -> int:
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


def serve_with_bridge(settings: BridgeSettings, phone_number: str | None = None) -> int:
    """``mirevo whatsapp serve``: the supervisor of the assistant's web server and the bridge,
    each a child process; this process never loads the WhatsApp client."""
    if Session(settings.session_dir).paired_as() is None and not in_terminal():
        print(f"mirevo whatsapp serve: this bridge is not linked to a WhatsApp account yet; run in a terminal: "
              f"{me()} whatsapp pair", file=sys.stderr)
        return EXIT_NOT_PAIRED
    try:
        ports.check_all_free([(settings.server_port, "MIREVO_PORT"), (settings.bridge_port, "MIREVO_BRIDGE_PORT")])
    except ports.PortProblem as e:
        print(e, file=sys.stderr)
        return 1
    _warn_if_not_loopback(settings)
    # The bridge starts with the Go core's bot marker off (no restart of its own), and links
    # first when this supervisor runs in a terminal (it gets the same terminal).
    bridge_env = {**os.environ, "NEONIZE_BOT_TAG": "off"}
    bridge_argv = python_argv("whatsapp", *(["--phone", phone_number] if phone_number else []))
    server = Role("server", processes.server_argv(settings.server_port), stdin=subprocess.DEVNULL,
                  ready=lambda: processes.answers_health(settings.host_url))
    bridge = Role("bridge", bridge_argv, env=bridge_env, fatal=FATAL_EXITS)
    supervisor = Supervisor([server, bridge])
    supervisor.install()
    print(f"mirevo whatsapp serve: the assistant's server on {settings.host_url} and the WhatsApp bridge, each "
          "started again when it ends; Ctrl-C stops both.", flush=True)
    return supervisor.run()


def _service(config: ModuleType, args: argparse.Namespace) -> int:
    settings = BridgeSettings.from_config(config)
    if args.service_action == "remove":
        return systemd_unit.remove()
    return systemd_unit.install(Session(settings.session_dir), dry_run=args.dry_run)


def _whatsapp(config: ModuleType, args: argparse.Namespace) -> int:
    settings = BridgeSettings.from_config(config)
    action = args.whatsapp_action or "run"
    if action == "status":
        return status(settings)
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
        return serve_with_bridge(settings, args.phone)
    _bot_marker_off_or_restart(_command_line(args))
    if action == "pair":
        return pair(Session(settings.session_dir), args.phone)
    if action == "logout":
        return logout(Session(settings.session_dir))
    _warn_if_not_loopback(settings)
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
    actions.add_parser("logout", help="unlink this bridge from WhatsApp and delete its session")
    serve = actions.add_parser(
        "serve", help="run the assistant's web server and the WhatsApp bridge, each restarted when it ends",
        description="A small supervisor: runs the assistant's web server and the WhatsApp bridge as two "
                    "child processes and starts either again (after a growing pause) when it ends. When "
                    "WhatsApp ends the session (logged out, banned, replaced, not linked, outdated) it stops "
                    "with the bridge's exit status. In a terminal, an unlinked bridge links first. Ctrl-C or "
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
    whatsapp.set_defaults(run=_whatsapp, whatsapp_action=None, dry_run=False)

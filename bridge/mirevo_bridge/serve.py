"""``mirevo whatsapp serve``: the assistant's web server and the WhatsApp bridge, each a child
process of a `Supervisor`; and the warning for a server address the bridge cannot reach."""

from __future__ import annotations

import ipaddress
import os
import subprocess
import sys

from mirevo import processes
from mirevo.command import me, python_argv
from mirevo_bridge import bot_marker
from mirevo_bridge.exits import FATAL_EXITS
from mirevo_bridge.pairing import in_terminal, not_linked
from mirevo_bridge.port_check import ports_free
from mirevo_bridge.session import Session
from mirevo_bridge.settings import BridgeSettings
from mirevo_bridge.supervisor import Role, Supervisor

__all__ = ["serve", "warn_if_not_loopback"]


def warn_if_not_loopback(settings: BridgeSettings) -> None:
    """Warn on stderr when the server's HOST is an address where the bridge's posts cannot reach it."""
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


def serve(settings: BridgeSettings, phone_number: str | None = None) -> int:
    """``mirevo whatsapp serve``: the supervisor of the assistant's web server and the bridge,
    each a child process; this process never loads the WhatsApp client."""
    if Session(settings.session_dir).paired_as() is None and not in_terminal():
        return not_linked("mirevo whatsapp serve")
    if not ports_free((settings.server_port, "MIREVO_PORT"), (settings.bridge_port, "MIREVO_BRIDGE_PORT")):
        return 1
    warn_if_not_loopback(settings)
    # The bridge starts with the Go core's bot marker off (no restart of its own), and links
    # first when this supervisor runs in a terminal (it gets the same terminal).
    bridge_env = {**os.environ, **bot_marker.OFF}
    bridge_argv = python_argv("whatsapp", *(["--phone", phone_number] if phone_number else []))
    server = Role("server", processes.server_argv(settings.server_port), stdin=subprocess.DEVNULL,
                  ready=lambda: processes.answers_health(settings.host_url))
    bridge = Role("bridge", bridge_argv, env=bridge_env, fatal=FATAL_EXITS)
    supervisor = Supervisor([server, bridge])
    supervisor.install()
    print(f"mirevo whatsapp serve: the assistant's server on {settings.host_url} and the WhatsApp bridge, each "
          "started again when it ends; Ctrl-C stops both.", flush=True)
    return supervisor.run()  # puts back the signal handlers that install replaced

"""``mirevo whatsapp serve``: the assistant's web server and the WhatsApp bridge, each a child
process of a `Supervisor`; and the warning for a server address the bridge cannot reach."""

from __future__ import annotations

import ipaddress
import os
import subprocess
import sys

from mirevo import processes
from mirevo.command import me, python_argv
from mirevo_bridge import bot_marker, live_status
from mirevo_bridge.exits import EXIT_NOT_INSTALLED, FATAL_EXITS
from mirevo_bridge.installation import missing_part
from mirevo_bridge.pairing import in_terminal, not_linked
from mirevo_bridge.port_check import ports_free
from mirevo_bridge.session import INHERITED_LOCK, Session, with_session
from mirevo_bridge.settings import BridgeSettings
from mirevo_bridge.supervisor import Role, Supervisor
from mirevo_bridge.systemd_notify import CHILD_UNSET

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
    each a child process; this process never loads the WhatsApp client.

    It holds the session's lock from the start (a second one ends at once, naming this one)
    and hands it to each bridge it starts. Ends at once with EXIT_NOT_INSTALLED when a part
    of the installation is missing, EXIT_DAMAGED for a session database SQLite cannot read,
    EXIT_NOT_PAIRED for an unlinked session without a terminal, 1 for a busy session or port.
    """
    missing = missing_part()
    if missing is not None:
        print(f"mirevo whatsapp serve: {missing}", file=sys.stderr)
        return EXIT_NOT_INSTALLED
    session = Session(settings.session_dir)
    return with_session(session, lambda: _supervise(settings, session, phone_number), role="serve",
                        port=settings.bridge_port)


def _supervise(settings: BridgeSettings, session: Session, phone_number: str | None) -> int:
    linked = session.paired_as()  # SessionDamaged: said by with_session, EXIT_DAMAGED
    if linked is None and not in_terminal():
        return not_linked("mirevo whatsapp serve")
    if not ports_free((settings.server_port, "MIREVO_PORT"), (settings.bridge_port, "MIREVO_BRIDGE_PORT")):
        return 1
    warn_if_not_loopback(settings)
    lock = session.lock_fd()
    assert lock is not None
    own = {name: value for name, value in os.environ.items() if name not in CHILD_UNSET}
    # The bridge starts with the Go core's bot marker off (no restart of its own), holding this
    # process's lock on the session, and links first when this supervisor runs in a terminal (it
    # gets the same terminal).
    bridge_env = {**own, **bot_marker.OFF, INHERITED_LOCK: str(lock)}
    bridge_argv = python_argv("whatsapp", *(["--phone", phone_number] if phone_number else []))
    server = Role("server", processes.server_argv(settings.server_port), env=own, stdin=subprocess.DEVNULL,
                  ready=lambda: processes.answers_health(settings.host_url),
                  healthy=lambda seconds: processes.answers_health(settings.host_url, timeout=seconds))
    bridge = Role("bridge", bridge_argv, env=bridge_env, fatal=FATAL_EXITS, pass_fds=(lock,),
                  healthy=lambda seconds: live_status.fetch(settings.bridge_port, timeout=seconds) is not None,
                  ended=lambda: session.record("serve", settings.bridge_port))
    supervisor = Supervisor([server, bridge])
    supervisor.install()
    print(f"mirevo whatsapp serve: the assistant's server on {settings.host_url} and the WhatsApp bridge, each "
          "started again when it ends or stops answering; Ctrl-C stops both.", flush=True)
    return supervisor.run()  # puts back the signal handlers that install replaced

"""``mirevo demo``: the assistant's server as a child process and the simulator in this
terminal, so that the owner chats with the assistant right here."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
from types import ModuleType

from mirevo import ports, processes
from mirevo.core.numbers import digits
from mirevo_bridge.contract import DeliveryRules
from mirevo_bridge.settings import BridgeSettings
from mirevo_bridge.simulator import BridgeSimulator, console, typed_lines

__all__ = ["DEMO_NUMBER", "demo"]

# Plays the owner in the demo when no owner number is configured.
DEMO_NUMBER = "+15550100"


def demo(config: ModuleType) -> int:
    settings = BridgeSettings.from_config(config)
    owner = settings.owner
    env = dict(os.environ)
    if not digits(owner):
        owner = DEMO_NUMBER
        env["MIREVO_MASTER_NUMBER"] = owner
        print(f"No owner number configured: the demo plays the owner as {owner} on both sides.")
    try:
        ports.check_all_free([(settings.server_port, "MIREVO_PORT"), (settings.bridge_port, "MIREVO_BRIDGE_PORT")])
    except ports.PortProblem as e:
        print(e, file=sys.stderr)
        return 1
    sim = BridgeSimulator(settings.bridge_port, DeliveryRules(owner, settings.allowed, settings.sends_per_minute))
    if not sim.start_or_explain():
        return 1
    server: processes.Child | None = None
    host_url = ports.local_url("127.0.0.1", settings.server_port)
    # A plain kill of the demo must still end the server child (through the finally below).
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    try:
        # The server's lines go through the simulator's screen, so that they never land
        # in the middle of the line being typed and the prompt is drawn again after them.
        env["PYTHONUNBUFFERED"] = "1"
        server = processes.start_server(settings.server_port, env=env, output=subprocess.PIPE)
        server.relay_lines(sim.show)
        if not processes.wait_healthy(host_url, server):
            print("mirevo demo: the assistant's server did not come up; see its messages above.", file=sys.stderr)
            return 1
        sim.show(f"Ready. You are {owner}; the assistant's WhatsApp replies appear here.")
        sim.show("Type a message and press Enter; /help lists the commands; /quit or Ctrl-D ends.")
        console(sim, host_url, owner, typed_lines(sim))
        return 0
    except KeyboardInterrupt:
        return 130
    finally:
        if server is not None:
            server.stop()
        sim.stop()

"""``mirevo demo``: the assistant's server as a child process and the simulator in this
terminal, so that the owner chats with the assistant right here.

The screen keeps to the conversation: the server's lines below WARNING go to a log file
named at start (`/logs` shows the last ones), its warnings and errors stay on screen (but
for the gateway's raw line per failed key: the server's own line after a fallback says
what failed), and each reply is shown after the server's own lines about it. A voice reply
is saved to play (`simulator.voice_notes_folder`, beside the log) and its line names the file.

Each server port has its own log file, held under a lock while a demo writes it: a
second demo never empties the file of a running one.
"""

from __future__ import annotations

import collections
import fcntl
import os
import re
import signal
import subprocess
import sys
from pathlib import Path
from types import ModuleType
from typing import IO

from mirevo import paths, ports, private_files, processes
from mirevo.core.numbers import digits
from mirevo_bridge.delivery_rules import DeliveryRules
from mirevo_bridge.port_check import ports_free
from mirevo_bridge.settings import BridgeSettings
from mirevo_bridge.simulator import BridgeSimulator, console, typed_lines

__all__ = ["DEMO_NUMBER", "LOGS_SHOWN", "LogInUse", "ServerLog", "demo", "demo_log_path", "log_path_for"]

# Plays the owner in the demo when no owner number is configured.
DEMO_NUMBER = "+15550100"
LOGS_SHOWN = 20  # lines that /logs shows
REPLY_WAIT = 1.0  # seconds a reply waits at most for the server's lines before it

# "2026-01-01 12:00:00 | WARNING  | ..." (mirevo.logs' line format)
_LEVEL = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| (?P<level>[A-Z]+) *\| ")
_ON_SCREEN = frozenset({"WARNING", "ERROR", "CRITICAL"})
# Lines the server prints itself (not through its log) that must be seen.
_SAID_ALOUD = re.compile(r"^(warning|error|no owner number|traceback)", re.IGNORECASE)
# The gateway's line per failed key, with the service's raw error (kept in the file and /logs).
_KEY_FAILED = re.compile(r"^\S+ \S+ \| WARNING +\| Key index \d+ \((Chat|Whisper|Speech)\) failed: ")
# Lines that continue the line before (a traceback's frames and its closing "SomeError: ..."): shown as it was.
_CONTINUED = re.compile(r"^(\s|[\w.]*(Error|Exception|Interrupt|Exit)\b|During handling|The above exception)")


def demo_log_path() -> Path:
    """The demo server's log file: ``$XDG_STATE_HOME/mirevo/demo-server.log`` (~/.local/state by default)."""
    return paths.state_home() / "mirevo" / "demo-server.log"


class ServerLog:
    """Sorts the server's lines: all into the log file (and the last ones kept for /logs);
    warnings, errors and what continues them (a traceback) on screen as well."""

    def __init__(self, file: IO[str], sim: BridgeSimulator) -> None:
        self.file = file
        self.sim = sim
        self.last: collections.deque[str] = collections.deque(maxlen=LOGS_SHOWN)
        self._screen = False  # where the lines without a level of their own go: as the line before

    def take(self, line: str) -> None:
        found = _LEVEL.match(line)
        if found is not None:
            self._screen = found["level"] in _ON_SCREEN
        elif _SAID_ALOUD.match(line):
            self._screen = True
        elif not _CONTINUED.match(line):
            self._screen = False
        if _KEY_FAILED.match(line):
            self._screen = False
        self.last.append(line)
        try:
            self.file.write(line + "\n")
            self.file.flush()
        except (OSError, ValueError):
            pass  # a full disk keeps the demo running; the last lines stay for /logs
        if self._screen:
            self.sim.show(line)

    def tail(self) -> list[str]:
        return list(self.last)


class LogInUse(Exception):
    """Another demo writes the log file."""


def log_path_for(port: int) -> Path:
    """The log file of the demo whose server listens on ``port``: demo-server-PORT.log beside `demo_log_path`."""
    base = demo_log_path()
    return base.with_name(f"{base.stem}-{port}{base.suffix}")


def _open_log(path: Path) -> IO[str]:
    """The log file, emptied, readable by its owner only (it holds the conversation), and locked
    until it is closed. Raises LogInUse when another demo holds it, OSError when it cannot be written."""
    private_files.make_folder(path.parent)
    private_files.create(path)
    file = path.open("a", encoding="utf-8", errors="replace")
    try:
        fcntl.flock(file.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        file.close()
        raise LogInUse(f"another demo writes {path}; stop it first") from None
    except OSError:
        file.close()
        raise
    file.truncate(0)  # only under the lock: nobody else writes it now
    return file


def demo(config: ModuleType) -> int:
    settings = BridgeSettings.from_config(config)
    owner = settings.owner
    env = dict(os.environ)
    if not digits(owner):
        owner = DEMO_NUMBER
        env["MIREVO_MASTER_NUMBER"] = owner
        print(f"No owner number configured: the demo plays the owner as {owner} on both sides.")
    if not ports_free((settings.server_port, "MIREVO_PORT"), (settings.bridge_port, "MIREVO_BRIDGE_PORT")):
        return 1
    log_path = log_path_for(settings.server_port)
    try:
        log_file = _open_log(log_path)
    except LogInUse as e:
        print(f"mirevo demo: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"mirevo demo: cannot write the server's log {log_path}: {e}", file=sys.stderr)
        return 1
    sim = BridgeSimulator(settings.bridge_port, DeliveryRules(owner, settings.allowed, settings.sends_per_minute))
    if not sim.start_or_explain():
        log_file.close()
        return 1
    server: processes.Child | None = None
    host_url = ports.local_url("127.0.0.1", settings.server_port)
    # A plain kill of the demo must still end the server child (through the finally below).
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    server_log = ServerLog(log_file, sim)
    try:
        # The server's lines go through the simulator's screen, so that they never land
        # in the middle of the line being typed and the prompt is drawn again after them.
        env["PYTHONUNBUFFERED"] = "1"
        server = processes.start_server(settings.server_port, env=env, output=subprocess.PIPE)
        relay = server.relay_lines(server_log.take)
        sim.catch_up = lambda: relay.caught_up(REPLY_WAIT)
        sim.show(f"The server's log: {log_path} (warnings and errors show here too; /logs shows the last lines).")
        if not processes.wait_healthy(host_url, server):
            relay.caught_up(REPLY_WAIT)
            print("mirevo demo: the assistant's server did not come up. Its last lines:", file=sys.stderr)
            for line in server_log.tail():
                print(f"  {line}", file=sys.stderr)
            return 1
        sim.show(f"Ready. The assistant's server is on {host_url}; you are {owner}, and its WhatsApp replies "
                 "appear here.")
        sim.show("Type a message and press Enter; /help lists the commands; /quit or Ctrl-D ends.")
        console(sim, host_url, owner, typed_lines(sim), logs=server_log.tail)
        return 0
    except KeyboardInterrupt:
        return 130
    finally:
        if server is not None:
            server.stop()
        sim.stop()
        log_file.close()

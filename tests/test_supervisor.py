"""The supervisor of `mirevo whatsapp serve` with real child processes and real signals.

The children here are small Python programs standing in for the server and the bridge:
each listens on a port (answering /health), notes its pid, and ends with the status
that the test writes into its "exit" file, or when signalled. The supervisor runs in a
process of its own, as it does under `mirevo whatsapp serve`.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import pytest

from mirevo_bridge.exits import FATAL_EXITS
from testkit.ports import free_port, port_is_free
from testkit.waiting import wait_for

# The Python around the compiled modules: the sanitizer run skips it.
pytestmark = pytest.mark.python_only

CHILD = r"""
import json, os, signal, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
folder, name, port, stubborn = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "stubborn"
with open(os.path.join(folder, name + ".pids"), "a") as f:
    f.write(f"{os.getpid()}\n")
signal.signal(signal.SIGTERM, signal.SIG_IGN if stubborn else (lambda *a: sys.exit(0)))
signal.signal(signal.SIGINT, signal.SIG_IGN if stubborn else (lambda *a: sys.exit(0)))
exit_file = os.path.join(folder, name + ".exit")
class Health(BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"status": "ok"}).encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
ThreadingHTTPServer.allow_reuse_address = True
server = ThreadingHTTPServer(("127.0.0.1", port), Health)
threading.Thread(target=server.serve_forever, daemon=True).start()
while True:
    try:
        code = open(exit_file).read().strip()
    except FileNotFoundError:
        time.sleep(0.02)
        continue
    if not code.endswith("always"):
        os.unlink(exit_file)
    os._exit(int(code.split()[0]))
"""

SUPERVISOR = r"""
import sys
from mirevo_bridge.exits import FATAL_EXITS
from mirevo_bridge.supervisor import Role, Supervisor
folder, server_port, bridge_port, stubborn = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
child = [sys.executable, "-c", sys.argv[5], folder]
health = "http://127.0.0.1:" + server_port
from mirevo import processes
roles = [Role("server", [*child, "server", server_port, stubborn], ready=lambda: processes.answers_health(health)),
         Role("bridge", [*child, "bridge", bridge_port, stubborn], fatal=FATAL_EXITS)]
supervisor = Supervisor(roles, first_pause=0.2, longest_pause=0.8, steady=30)
supervisor.install()
sys.exit(supervisor.run())
"""


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is dead too: its parent has not reaped it yet.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except (OSError, IndexError):
        return False


@dataclass
class Supervised:
    process: subprocess.Popen[str]
    folder: Path
    ports: dict[str, int]

    def pids(self, name: str) -> list[int]:
        try:
            return [int(line) for line in (self.folder / f"{name}.pids").read_text().split()]
        except FileNotFoundError:
            return []

    def all_pids(self) -> list[int]:
        return self.pids("server") + self.pids("bridge")

    def end(self, name: str, code: str) -> None:
        (self.folder / f"{name}.exit").write_text(code)

    def log(self) -> str:
        assert self.process.stderr is not None
        return self.process.stderr.read()


def start(tmp_path: Path, stubborn: bool = False) -> Supervised:
    ports = {"server": free_port(), "bridge": free_port()}
    process = subprocess.Popen(
        [sys.executable, "-c", SUPERVISOR, str(tmp_path), str(ports["server"]), str(ports["bridge"]),
         "stubborn" if stubborn else "plain", CHILD],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    supervised = Supervised(process, tmp_path, ports)
    assert wait_for(lambda: len(supervised.pids("bridge")) == 1), "the children did not start"
    return supervised


@pytest.fixture
def supervised(tmp_path: Path) -> Iterator[Supervised]:
    found = start(tmp_path)
    yield found
    for pid in [found.process.pid, *found.all_pids()]:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
    found.process.wait(10)


def test_the_bridge_starts_once_the_server_answers(supervised: Supervised) -> None:
    # The bridge's pid is noted after the server's, and by then the server listened.
    assert len(supervised.pids("server")) == 1
    assert not port_is_free(supervised.ports["server"])


@pytest.mark.parametrize(
    "name, how, said",
    [
        ("server", "kill", "the server was killed by SIGKILL; starting it again in 0.2 s."),
        ("bridge", "kill", "the bridge was killed by SIGKILL; starting it again in 0.2 s."),
        ("bridge", "1", "the bridge exited with status 1; starting it again in 0.2 s."),
        # Only the bridge's statuses mean "needs the user": the server's 3 is a failed start.
        ("server", "3", "the server exited with status 3; starting it again in 0.2 s."),
    ],
)
def test_a_child_that_ends_is_started_again_and_why_is_logged(
    supervised: Supervised, name: str, how: str, said: str
) -> None:
    [first] = supervised.pids(name)
    other = "bridge" if name == "server" else "server"
    if how == "kill":
        os.kill(first, signal.SIGKILL)
    else:
        supervised.end(name, how)
    assert wait_for(lambda: len(supervised.pids(name)) == 2), "not started again"
    assert wait_for(lambda: not port_is_free(supervised.ports[name]))
    assert len(supervised.pids(other)) == 1  # the other child ran on
    supervised.process.send_signal(signal.SIGTERM)
    assert supervised.process.wait(10) == 0
    assert said in supervised.log()
    assert not any(alive(pid) for pid in supervised.all_pids())


def test_pauses_grow_while_a_child_keeps_ending(supervised: Supervised) -> None:
    supervised.end("bridge", "1 always")
    assert wait_for(lambda: len(supervised.pids("bridge")) >= 6)
    supervised.process.send_signal(signal.SIGINT)  # Ctrl-C
    assert supervised.process.wait(10) == 0
    pauses = [line.rsplit(" in ", 1)[1] for line in supervised.log().splitlines() if "starting it again" in line]
    assert pauses[:5] == ["0.2 s.", "0.4 s.", "0.8 s.", "0.8 s.", "0.8 s."]


@pytest.mark.parametrize("code", FATAL_EXITS)
def test_a_fatal_status_of_the_bridge_ends_the_supervisor_with_it(supervised: Supervised, code: int) -> None:
    supervised.end("bridge", str(code))
    assert supervised.process.wait(10) == code
    log = supervised.log()
    assert f"the bridge stopped for good (" in log and f"exit status {code}); not starting it again." in log
    assert len(supervised.pids("bridge")) == 1
    assert not any(alive(pid) for pid in supervised.all_pids())
    assert all(port_is_free(port) for port in supervised.ports.values())


def test_children_never_outlive_a_killed_supervisor(supervised: Supervised) -> None:
    supervised.process.kill()
    supervised.process.wait(10)
    children = supervised.all_pids()
    assert len(children) == 2
    assert wait_for(lambda: not any(alive(pid) for pid in children), 10), "a child outlived the supervisor"
    assert wait_for(lambda: all(port_is_free(port) for port in supervised.ports.values()), 10)


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_request_ends_even_children_that_ignore_sigterm_within_5_s(tmp_path: Path, stop: int) -> None:
    supervised = start(tmp_path, stubborn=True)
    try:
        started = time.monotonic()
        supervised.process.send_signal(stop)
        assert supervised.process.wait(10) == 0
        assert time.monotonic() - started < 5
        assert not any(alive(pid) for pid in supervised.all_pids())
    finally:
        for pid in supervised.all_pids():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


PUT_BACK = r"""
import os, signal, sys
from mirevo_bridge.stopper import Stopper
from mirevo_bridge.supervisor import Supervisor

def before(signum, frame):
    print("the handler from before ran", flush=True)

for signum in (signal.SIGINT, signal.SIGTERM):
    signal.signal(signum, before)
if sys.argv[1] == "stopper":
    with Stopper(grace=30) as stopper:
        os.kill(os.getpid(), signal.SIGTERM)
        assert stopper.requested.wait(10)
else:
    supervisor = Supervisor([], say=lambda line: None)
    supervisor.install()
    os.kill(os.getpid(), signal.SIGINT)
    assert supervisor.run() == 0
os.kill(os.getpid(), signal.SIGINT)
os.kill(os.getpid(), signal.SIGTERM)
print("ended in order", flush=True)
"""


@pytest.mark.parametrize("taker", ["stopper", "supervisor"])
def test_the_stop_signals_get_their_handlers_from_before_back(taker: str) -> None:
    # A command that handled Ctrl-C and SIGTERM itself leaves them to the handlers it found.
    shown = subprocess.run([sys.executable, "-c", PUT_BACK, taker], capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.splitlines() == ["the handler from before ran"] * 2 + ["ended in order"]

"""`mirevo whatsapp serve` left running for months: one supervisor per session, a session
database that cannot be read, a missing part of the installation, linking tried again in
one line, and the watchdog for a child that hangs (with systemd's own, over a real
NOTIFY_SOCKET).

Each runs the real `mirevo` commands in processes of their own, on the real neonize client
whose Go core is replaced by a script (`scripted_core`), and sends them real signals.
"""

from __future__ import annotations

import os
import pty
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path

import pytest
import requests

from mirevo import processes
from mirevo_bridge.exits import EXIT_DAMAGED, EXIT_NOT_INSTALLED
from testkit.child_env import ROOT
from testkit.ports import free_port, port_is_free
from testkit.whatsapp_account import OWNER_TYPED, paired_session

# The Python around the compiled modules: the sanitizer run skips it.
pytestmark = pytest.mark.python_only

SCRIPTED_CORE = Path(__file__).with_name("scripted_core")  # its sitecustomize replaces a child's Go core


def wait_for(condition: Callable[[], object], seconds: float = 60.0) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return bool(condition())


def alive(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except (OSError, IndexError):
        return False


def children_of(pid: int) -> list[int]:
    try:
        return [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


class Mirevo:
    """``mirevo whatsapp ARGS`` on the session in ``folder`` with the scripted core ``core``;
    its stderr lines are read as they come, each with the monotonic time it was read."""

    def __init__(self, home: Path, core: str, *args: str, folder: Path | None = None,
                 ports: tuple[int, int] | None = None, terminal: bool = False, **extra: str) -> None:
        self.folder = folder or home / "wa"
        self.core_log = home / "core.log"
        self.server_port, self.bridge_port = ports or (free_port(), free_port())
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("MIREVO_", "NEONIZE_", "GROQ_", "NOTIFY_", "WATCHDOG_"))}
        (home / "settings.json").write_text("{}")
        os.chmod(home / "settings.json", 0o600)
        env.update(HOME=str(home), MIREVO_CONFIG=str(home / "settings.json"), MIREVO_WHATSAPP_SESSION_DIR=str(self.folder),
                   MIREVO_MASTER_NUMBER=OWNER_TYPED, MIREVO_BRIDGE_PORT=str(self.bridge_port),
                   MIREVO_PORT=str(self.server_port), MIREVO_TEST_CORE=core, MIREVO_TEST_CORE_LOG=str(self.core_log),
                   PYTHONPATH=os.pathsep.join([str(SCRIPTED_CORE), str(ROOT)]), NEONIZE_BOT_TAG="off",
                   GROQ_BASE_URL="http://127.0.0.1:9", NO_PROXY="127.0.0.1", PYTHONUNBUFFERED="1", **extra)
        self.env = env
        argv = [sys.executable, "-m", "mirevo.cli", "whatsapp", *args]
        self.lines: list[tuple[float, str]] = []
        self.master = -1
        if terminal:
            self.master, child_end = pty.openpty()
            self.process = subprocess.Popen(argv, stdin=child_end, stdout=child_end, stderr=child_end, env=env)
            os.close(child_end)
            self.reader = threading.Thread(target=self._read_terminal, daemon=True)
        else:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE, text=True, env=env)
            self.reader = threading.Thread(target=self._read_stderr, daemon=True)
        self.reader.start()

    def _read_stderr(self) -> None:
        assert self.process.stderr is not None
        for line in self.process.stderr:
            self.lines.append((time.monotonic(), line.rstrip("\n")))

    def _read_terminal(self) -> None:
        partial = ""
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if not ready:
                if self.process.poll() is not None:
                    return
                continue
            try:
                chunk = os.read(self.master, 65536).decode(errors="replace")
            except OSError:
                return
            *whole, partial = (partial + chunk).split("\n")
            self.lines.extend((time.monotonic(), line.rstrip("\r")) for line in whole)

    def said(self) -> list[str]:
        return [line for _, line in self.lines]

    def saw(self, text: str, seconds: float = 60.0) -> float:
        """When a line holding ``text`` was read (waiting up to ``seconds`` for one)."""
        assert wait_for(lambda: any(text in line for line in self.said()), seconds), "\n".join(self.said())
        return next(at for at, line in self.lines if text in line)

    def ended(self, seconds: float = 60.0) -> int:
        code = self.process.wait(seconds)
        self.reader.join(10)
        return code

    def live(self) -> dict[str, object] | None:
        try:
            answer = requests.get(f"http://127.0.0.1:{self.bridge_port}/status", timeout=2,
                                  proxies={"http": "", "https": ""})
            found: dict[str, object] = answer.json()
        except (requests.RequestException, ValueError):
            return None
        return found

    def command(self, *args: str) -> subprocess.CompletedProcess[str]:
        """Another ``mirevo whatsapp ARGS`` on the same session and settings, run to its end."""
        return subprocess.run([sys.executable, "-m", "mirevo.cli", "whatsapp", *args], capture_output=True,
                              text=True, env=self.env, timeout=60, stdin=subprocess.DEVNULL)

    def close(self) -> None:
        family = [self.process.pid, *children_of(self.process.pid)]
        for pid in family:
            if alive(pid):
                os.kill(pid, signal.SIGCONT)
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.process.wait(30)
        for pid in family:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.reader.join(10)
        if self.master >= 0:
            os.close(self.master)


def connected(run: Mirevo) -> bool:
    return (run.live() or {}).get("connected") is True


# --- one supervisor per session ------------------------------------------------------------------


@pytest.mark.parametrize("same_ports", [True, False])
def test_a_second_serve_on_a_session_in_use_ends_at_once_naming_the_first(tmp_path: Path, same_ports: bool) -> None:
    paired_session(tmp_path / "wa")
    first = Mirevo(tmp_path, "stay", "serve")
    try:
        assert wait_for(lambda: connected(first)), first.said()
        bridge = (first.live() or {})["pid"]
        started = time.monotonic()
        second = Mirevo(tmp_path, "stay", "serve",
                        ports=(first.server_port, first.bridge_port) if same_ports else None)
        try:
            assert second.ended(30) == 1
        finally:
            second.close()
        assert time.monotonic() - started < 15
        [line] = second.said()
        assert f"mirevo whatsapp serve (pid {first.process.pid}) is using the session in {first.folder}" in line
        assert "stop it first" in line
        if not same_ports:
            assert port_is_free(second.server_port) and port_is_free(second.bridge_port)
        # The first runs on, untouched: the same bridge, and no line about it.
        assert first.process.poll() is None and (first.live() or {}).get("pid") == bridge
        assert not any("starting it again" in line for line in first.said())
        # A bridge started by hand names the supervisor too.
        by_hand = first.command()
        assert by_hand.returncode == 1
        assert f"mirevo whatsapp serve (pid {first.process.pid}) is using the session" in by_hand.stderr
    finally:
        first.close()


def test_two_serves_started_at_the_same_moment_leave_one_running(tmp_path: Path) -> None:
    paired_session(tmp_path / "wa")
    ports = (free_port(), free_port())
    runs = [Mirevo(tmp_path, "stay", "serve", ports=ports) for _ in range(2)]
    try:
        assert wait_for(lambda: any(run.process.poll() is not None for run in runs), 30)
        [lost] = [run for run in runs if run.process.poll() is not None]
        [won] = [run for run in runs if run is not lost]
        assert lost.ended() == 1
        assert [f"mirevo whatsapp serve (pid {won.process.pid}) is using the session" in line
                for line in lost.said()] == [True]
        assert wait_for(lambda: connected(won)), won.said()
        time.sleep(2)
        assert won.process.poll() is None and not any("starting it again" in line for line in won.said())
    finally:
        for run in runs:
            run.close()


def test_a_port_in_use_names_the_mirevo_that_holds_it(tmp_path: Path) -> None:
    # Another session, the same ports: the line says that mirevo itself holds them, and which.
    paired_session(tmp_path / "wa")
    paired_session(tmp_path / "other")
    first = Mirevo(tmp_path, "stay", "serve")
    try:
        assert wait_for(lambda: connected(first)), first.said()
        second = Mirevo(tmp_path, "stay", "serve", folder=tmp_path / "other",
                        ports=(first.server_port, free_port()))
        try:
            assert second.ended(30) == 1
        finally:
            second.close()
        assert second.said() == [
            f"mirevo: port {first.server_port} on 127.0.0.1 is already in use by mirevo itself (pid "
            f"{first.process.pid}: mirevo whatsapp serve); stop that one first, or choose another port with "
            "MIREVO_PORT"]
    finally:
        first.close()
    # A port that another program holds keeps the plain line.
    with socket.create_server(("127.0.0.1", 0)) as other:
        taken = other.getsockname()[1]
        run = Mirevo(tmp_path, "stay", "serve", ports=(taken, free_port()))
        try:
            assert run.ended(30) == 1
        finally:
            run.close()
    assert run.said() == [f"mirevo: port {taken} on 127.0.0.1 is already in use; stop the program that uses it "
                          "or choose another port with MIREVO_PORT"]


# --- a damaged session ---------------------------------------------------------------------------


@pytest.fixture
def damaged(tmp_path: Path) -> tuple[Path, bytes]:
    folder = tmp_path / "wa"
    folder.mkdir(mode=0o700)
    garbage = os.urandom(8192)
    (folder / "session.db").write_bytes(garbage)
    os.chmod(folder / "session.db", 0o600)
    return folder, garbage


@pytest.mark.parametrize("args", [("serve",), (), ("pair", "--phone", "+44 7700 900123"), ("logout",),
                                  ("service", "install")])
def test_a_damaged_session_is_said_as_damaged_and_kept(tmp_path: Path, damaged: tuple[Path, bytes],
                                                       args: tuple[str, ...]) -> None:
    folder, garbage = damaged
    run = Mirevo(tmp_path, "stay", *args, XDG_CONFIG_HOME=str(tmp_path / "config"))
    try:
        assert run.ended(60) == EXIT_DAMAGED, run.said()
    finally:
        run.close()
    [line] = run.said()
    assert f"The session database {folder / 'session.db'} cannot be read (file is not a database)" in line
    assert "--delete-damaged" in line and "not linked" not in line
    assert (folder / "session.db").read_bytes() == garbage
    assert not run.core_log.exists()  # the WhatsApp core was never started on it
    assert port_is_free(run.server_port) and port_is_free(run.bridge_port)


def test_status_says_damaged_and_logout_deletes_only_when_asked(tmp_path: Path, damaged: tuple[Path, bytes]) -> None:
    folder, garbage = damaged
    (tmp_path / "wa" / "outbox.db").write_bytes(b"")  # no outbox yet: nothing to say of it
    run = Mirevo(tmp_path, "stay", "status")
    run.ended(60)
    shown = run.command("status")
    assert shown.returncode == EXIT_DAMAGED
    assert f"Linked to: unknown, the session is damaged. The session database {folder / 'session.db'} cannot " \
           "be read (file is not a database)" in shown.stdout
    assert "nothing yet" not in shown.stdout
    assert (folder / "session.db").read_bytes() == garbage
    deleted = run.command("logout", "--delete-damaged")
    assert deleted.returncode == 0, deleted.stderr
    assert f"Deleted the damaged session database {folder / 'session.db'} (file is not a database)" in deleted.stdout
    assert not (folder / "session.db").exists()
    assert "Linked to: nothing yet" in run.command("status").stdout


# --- a missing part of the installation -----------------------------------------------------------


@pytest.mark.parametrize(
    "missing, said",
    [
        ("neonize", "The WhatsApp bridge needs the neonize package; install the 'whatsapp' extra: "
                    ".venv/bin/pip install '.[whatsapp]' (or scripts/setup.sh whatsapp)."),
        ("mirevo.routes.inbound_hooks", "this installation lacks the compiled module mirevo.routes.inbound_hooks; "
                                        "run scripts/setup.sh whatsapp"),
    ],
)
def test_serve_stops_at_once_on_a_missing_part(tmp_path: Path, missing: str, said: str) -> None:
    paired_session(tmp_path / "wa")
    run = Mirevo(tmp_path, "stay", "serve", MIREVO_TEST_WITHOUT=missing)
    try:
        assert run.ended(30) == EXIT_NOT_INSTALLED
    finally:
        run.close()
    [line] = run.said()
    assert line.startswith("mirevo whatsapp serve: ") and said in line
    assert not run.core_log.exists()
    assert port_is_free(run.server_port) and port_is_free(run.bridge_port)


def test_a_bridge_without_neonize_ends_with_the_fatal_status(tmp_path: Path) -> None:
    # What the supervisor does not start again (its table of fatal statuses; test_supervisor).
    paired_session(tmp_path / "wa")
    run = Mirevo(tmp_path, "stay", MIREVO_TEST_WITHOUT="neonize")
    try:
        assert run.ended(30) == EXIT_NOT_INSTALLED
    finally:
        run.close()
    assert [line for line in run.said() if "neonize" in line] == [
        "mirevo whatsapp: The WhatsApp bridge needs the neonize package; install the 'whatsapp' extra: "
        ".venv/bin/pip install '.[whatsapp]' (or scripts/setup.sh whatsapp)."]


# --- linking under serve ---------------------------------------------------------------------------


def test_linking_offline_under_serve_is_one_line_a_try_and_status_says_linking(tmp_path: Path) -> None:
    run = Mirevo(tmp_path, "no-network", "serve", terminal=True)
    try:
        run.saw("trying again in 4 s.")
        shown = run.command("status")
        assert "Bridge: linking (pid " in shown.stdout, shown.stdout
        assert f"whatsapp serve (pid {run.process.pid}): waiting for this session to be linked" in shown.stdout
        assert "not running" not in shown.stdout
        run.process.send_signal(signal.SIGINT)
        assert run.ended(30) == 0
    finally:
        run.close()
    said = run.said()
    assert sum("unofficial WhatsApp client" in line for line in said) == 1, said
    tries = [line for line in said if "linking failed" in line]
    start = "mirevo whatsapp: linking failed: This machine has no network connection: check that it is online " \
            "(cable or Wi-Fi). (failed to dial whatsapp web websocket: "
    assert [(line.startswith(start), line.rpartition(";")[2]) for line in tries[:2]] == [
        (True, " trying again in 2 s."), (True, " trying again in 4 s.")], said
    assert not any(line.strip().startswith("(failed to dial") for line in said)  # no second line per try
    assert not any("starting it again" in line for line in said)  # the bridge did not end between tries
    assert run.core_log.read_text().splitlines().count("connect") >= 2


# --- the watchdog ------------------------------------------------------------------------------------


class NotifySocket:
    """A datagram socket where a supervisor sends what it tells systemd; each message with its time."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.settimeout(0.1)
        self.got: list[tuple[float, str]] = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self) -> None:
        while not self.stop.is_set():
            try:
                data = self.sock.recv(4096)
            except TimeoutError:
                continue
            except OSError:
                return
            self.got.append((time.monotonic(), data.decode()))

    def messages(self, since: float = 0.0, until: float = float("inf")) -> list[str]:
        return [text for at, text in self.got if since <= at <= until]

    def close(self) -> None:
        self.stop.set()
        self.thread.join(5)
        self.sock.close()


HANG = 4.0  # the supervisor's HANG_SECONDS in these runs: it checks every HANG / 6 s


@pytest.mark.parametrize("child", ["bridge", "server"])
def test_a_hung_child_is_ended_and_started_again_and_systemd_hears_of_it(tmp_path: Path, child: str) -> None:
    paired_session(tmp_path / "wa")
    notify = NotifySocket(tmp_path / "notify")
    run = Mirevo(tmp_path, "stay", "serve", NOTIFY_SOCKET=str(notify.path), WATCHDOG_USEC="400000",
                 MIREVO_TEST_HANG_SECONDS=str(HANG))
    try:
        assert wait_for(lambda: connected(run)), run.said()
        assert wait_for(lambda: notify.messages().count("WATCHDOG=1") >= 2, 30), notify.got
        assert notify.messages()[0] == "READY=1" and notify.messages().count("READY=1") == 1
        bridge = int(str((run.live() or {})["pid"]))
        [hung] = [pid for pid in children_of(run.process.pid) if pid != bridge] if child == "server" else [bridge]
        # The children do not see the variables that speak for the supervisor alone.
        assert b"NOTIFY_SOCKET=" not in Path(f"/proc/{hung}/environ").read_bytes()

        os.kill(hung, signal.SIGSTOP)
        stopped = time.monotonic()
        said_at = run.saw(f"the {child} has not answered for ", 60)
        [line] = [line for _, line in run.lines if "has not answered" in line]
        assert line.endswith("(hung); ending it, and starting it again in 1 s.")
        assert said_at - stopped >= HANG * 0.8  # not before it was hung for the set time
        assert wait_for(lambda: hung not in children_of(run.process.pid), 15), "the hung child was not ended"
        assert not alive(hung)
        assert wait_for(lambda: connected(run) and processes.answers_health(f"http://127.0.0.1:{run.server_port}")
                        and len(children_of(run.process.pid)) == 2, 60), run.said()
        if child == "bridge":
            assert (run.live() or {})["pid"] != bridge
        # systemd heard nothing while the child hung (after the last answers went stale), and hears again now.
        quiet = notify.messages(stopped + 2.5 * HANG / 6 + 0.5, said_at)
        assert "WATCHDOG=1" not in quiet, notify.got
        again = time.monotonic()
        assert wait_for(lambda: "WATCHDOG=1" in notify.messages(again), 30), notify.got
        assert not any(f"the {child} was killed" in text or f"the {child} exited" in text for text in run.said())
        run.process.send_signal(signal.SIGTERM)
        assert run.ended(30) == 0
        assert notify.messages()[-1] == "STOPPING=1" and notify.messages().count("READY=1") == 1
    finally:
        run.close()
        notify.close()

"""What a newcomer meets in the first hour: the address the server really listens on, two demos
side by side, a reply holding escape codes, the simulator with no server, the service's dry
run, and a typed answer that is neither yes nor no.

Every command is a child process, as the owner runs it.
"""

from __future__ import annotations

import json
import os
import pty
import select
import shutil
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
import requests

from mirevo import processes
from testkit.groq_server import GroqTestServer
from testkit.ports import free_port
from testkit.child_env import child_env
from testkit.mirevo_command import MIREVO, settings_file

# The Python around the compiled modules: the sanitizer run skips it.
pytestmark = pytest.mark.python_only

OWNER = "+44 7700 900123"
IN_NETWORK_NAMESPACE = ["unshare", "-n", "sh", "-c", 'ip link set lo up; exec "$@"', "sh"]


def can_unshare() -> bool:
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return False
    return subprocess.run([*IN_NETWORK_NAMESPACE, "true"], capture_output=True).returncode == 0


# --- the listening address ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "host, said, warned",
    [
        ("127.0.0.1", "server on http://127.0.0.1:{port} (", False),
        ("0.0.0.0", "server on http://0.0.0.0:{port} (", True),
        ("::", "server on http://[::]:{port} (", True),
        ("localhost", "server on http://127.0.0.1:{port}", False),
    ],
)
def test_serve_says_the_address_it_listens_on_and_warns_beyond_loopback(
    tmp_path: Path, host: str, said: str, warned: bool
) -> None:
    if not can_unshare():
        pytest.skip("needs unshare -n (a network namespace of its own) to listen beyond loopback safely")
    port = free_port()
    # In a network namespace of its own, with only a loopback: nothing outside can reach it.
    process = subprocess.Popen([*IN_NETWORK_NAMESPACE, MIREVO, "serve", "--host", host, "--port", str(port)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               env=child_env(tmp_path, PYTHONUNBUFFERED="1"))
    lines: list[str] = []
    try:
        assert process.stdout is not None
        for line in process.stdout:
            lines.append(line.rstrip("\n"))
            if "Tavily API key" in line:
                break
        process.terminate()
        process.wait(10)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    start = next(line for line in lines if "the assistant's server on" in line)
    assert said.format(port=port) in start, lines
    warnings = [line for line in lines if "other machines can reach the webhooks" in line]
    assert len(warnings) == (1 if warned else 0), lines
    if warned:
        assert warnings[0].startswith(f"warning: listening on {host}, beyond this machine")


# --- two demos, and what the demo shows -------------------------------------------------------


class Demo:
    """`mirevo demo` as a child process fed through a pipe, its screen collected."""

    def __init__(self, home: Path, **extra: str) -> None:
        self.port = free_port()
        env = child_env(home, MIREVO_PORT=str(self.port), MIREVO_BRIDGE_PORT=str(free_port()),
                      MIREVO_MASTER_NUMBER=OWNER, PYTHONUNBUFFERED="1", XDG_STATE_HOME=str(home / "state"), **extra)
        self.process = subprocess.Popen([sys.executable, "-m", "mirevo.cli", "demo"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.lines: list[str] = []
        assert self.process.stdout is not None
        self.relay = processes.LineRelay(self.process.stdout, self.lines.append)  # type: ignore[arg-type]

    def wait_for(self, start: str, seconds: float = 60) -> str:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for line in self.lines:
                if line.startswith(start):
                    return line
            if self.process.poll() is not None and self.relay.closed.is_set():
                break
            time.sleep(0.05)
        raise AssertionError(f"no line starting {start!r} in {self.lines}")

    def type(self, text: str) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def quit(self) -> int:
        if self.process.poll() is None:
            self.type("/quit")
        try:
            return self.process.wait(30)
        finally:
            self.relay.closed.wait(5)

    @property
    def log(self) -> Path:
        return Path(self.wait_for("The server's log: ").removeprefix("The server's log: ").split(" (")[0])


@pytest.fixture
def demos(tmp_path: Path) -> Iterator[list[Demo]]:
    started: list[Demo] = []
    yield started
    for demo in started:
        if demo.process.poll() is None:
            demo.process.kill()
            demo.process.wait()


def test_two_demos_keep_their_logs_whole(tmp_path: Path, demos: list[Demo]) -> None:
    first = Demo(tmp_path)
    demos.append(first)
    first.wait_for("Ready.")
    first.type("first says hello")
    first.wait_for("assistant: ")
    second = Demo(tmp_path)
    demos.append(second)
    second.wait_for("Ready.")
    assert first.log != second.log
    first.type("first again")
    second.type("second says hello")
    wait_for_count = time.monotonic() + 30
    while sum(line.startswith("assistant: ") for line in first.lines) < 2 and time.monotonic() < wait_for_count:
        time.sleep(0.05)
    assert first.quit() == 0 and second.quit() == 0
    for demo in (first, second):
        text = demo.log.read_bytes()
        assert b"\0" not in text
        assert b"Started server process" in text
    assert first.log.read_text().count("/whatsapp/incoming/text") == 2


def test_a_second_demo_never_empties_the_log_that_a_running_one_writes(tmp_path: Path) -> None:
    from mirevo_bridge import demo

    path = tmp_path / "demo-server-8000.log"
    with demo._open_log(path) as first:
        first.write("kept line\n")
        first.flush()
        with pytest.raises(demo.LogInUse, match="another demo writes"):
            demo._open_log(path)
        assert path.read_text() == "kept line\n"
    with demo._open_log(path) as again:  # once the first is closed the file is emptied for the next
        assert path.read_text() == ""
        again.write("new\n")


def test_a_reply_with_escape_codes_is_shown_with_them_visible(tmp_path: Path, demos: list[Demo]) -> None:
    reply = "\x1b[31mred\x1b[0m and a bell\x07\rover\nsecond\u2028line"
    with GroqTestServer({"gsk-colour": json.dumps({"reply": reply, "actions": [], "thought": "t"})}) as groq:
        demo = Demo(tmp_path, MIREVO_GROQ_API_KEYS="gsk-colour", GROQ_BASE_URL=groq.url)
        demos.append(demo)
        demo.wait_for("Ready.")
        demo.type("colour me")
        shown = demo.wait_for("assistant: ")
        deadline = time.monotonic() + 5
        while not any(line == "second\\u2028line" for line in demo.lines) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert demo.quit() == 0
    assert shown == "assistant: \\x1b[31mred\\x1b[0m and a bell\\x07\\rover"
    assert "second\\u2028line" in demo.lines  # a line break stays a line break
    assert not any("\x1b[31m" in line or "\x07" in line for line in demo.lines)


# --- the simulator with no server --------------------------------------------------------------


def test_the_simulator_without_a_server_says_to_start_one(tmp_path: Path) -> None:
    port = free_port()
    done = subprocess.run([MIREVO, "bridge"], input="hello\n/quit\n", capture_output=True, text=True, timeout=60,
                          env=child_env(tmp_path, MIREVO_PORT=str(port), MIREVO_BRIDGE_PORT=str(free_port()),
                                      MIREVO_MASTER_NUMBER=OWNER))
    assert done.returncode == 0, done.stderr
    [said] = [line for line in done.stdout.splitlines() if line.startswith("(not sent: ")]
    assert "Connection refused" in said
    me = "mirevo" if shutil.which("mirevo") else MIREVO
    assert said.endswith(f"; is the assistant's server running? Start it with '{me} serve')"), said


# --- the service's dry run ---------------------------------------------------------------------


def test_the_dry_run_warns_of_an_unlinked_bridge_and_of_variables_the_unit_leaves_out(tmp_path: Path) -> None:
    pytest.importorskip("neonize")
    env = child_env(tmp_path, XDG_DATA_HOME=str(tmp_path / "data"), MIREVO_GROQ_API_KEYS="gsk-x",
                  MIREVO_PORT="8123")
    shown = subprocess.run([MIREVO, "whatsapp", "service", "install", "--dry-run"], capture_output=True, text=True,
                           timeout=60, env=env)
    assert shown.returncode == 0, shown.stderr
    assert "[Unit]" in shown.stdout
    warnings = [line for line in shown.stderr.splitlines() if line.startswith("warning: ")]
    assert len(warnings) == 2, shown.stderr
    assert "the real install would refuse: this bridge is not linked" in warnings[0]
    assert "whatsapp pair" in warnings[0]
    assert warnings[1].startswith("warning: MIREVO_GROQ_API_KEYS, MIREVO_PORT set in this shell would not be "
                                  "passed to the service")
    assert "gsk-x" not in shown.stdout + shown.stderr
    assert not (tmp_path / "xdg" / "systemd").exists()


# --- yes or no at a terminal -------------------------------------------------------------------


def test_start_over_asks_again_when_the_typed_answer_is_neither_yes_nor_no(tmp_path: Path) -> None:
    path = settings_file(tmp_path)
    path.parent.mkdir(parents=True)
    path.write_text('{"MASTER_NUMBER": ')
    main, terminal = pty.openpty()
    process = subprocess.Popen([MIREVO, "onboard"], stdin=terminal, stdout=terminal, stderr=terminal,
                               env=child_env(tmp_path), start_new_session=True)
    os.close(terminal)
    screen = b""

    def read_until(text: bytes, times: int = 1, seconds: float = 30) -> None:
        nonlocal screen
        deadline = time.monotonic() + seconds
        while screen.count(text) < times:
            assert time.monotonic() < deadline, screen.decode(errors="replace")
            if select.select([main], [], [], 0.1)[0]:
                try:
                    screen += os.read(main, 4096)
                except OSError:
                    break

    try:
        read_until(b"Start over (yes/no) [no]: ")
        os.write(main, b"maybe\n")
        read_until(b"Answer yes or no.")
        read_until(b"Start over (yes/no) [no]: ", times=2)
        assert process.poll() is None  # still asking
        os.write(main, b"no\n")
        assert process.wait(30) == 1
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(main)
    assert path.read_text() == '{"MASTER_NUMBER": '  # nothing changed

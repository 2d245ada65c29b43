"""Ctrl-C and SIGTERM end `mirevo serve`, `mirevo demo` and `mirevo whatsapp serve` within 5 s,
even while an answer waits for a model call that hangs (the local Groq server holding it).

Real processes, real signals; the hanging call is a chat request the Groq test server
answers only after a minute.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
import requests

from mirevo import processes
from testkit.groq_server import GroqTestServer, Slow
from testkit.ports import free_port, port_is_free
from testkit.child_env import child_env

# The Python around the compiled modules: the sanitizer run skips it.
pytestmark = pytest.mark.python_only

OWNER = "+44 7700 900123"
KEY = "gsk-hangs"
STOP_LIMIT = 5.0


@pytest.fixture
def hanging_groq() -> Iterator[GroqTestServer]:
    with GroqTestServer({KEY: Slow("too late", 60)}) as server:
        yield server


def wait_until(check: object, seconds: float = 30) -> None:
    deadline = time.monotonic() + seconds
    while not check():  # type: ignore[operator]
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)


def ended_within(process: subprocess.Popen[str], seconds: float) -> float:
    """How long ``process`` took to end after now; fails after ``seconds``."""
    started = time.monotonic()
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise AssertionError(f"still running {seconds} s after the signal") from None
    return time.monotonic() - started


def chat_asked(groq: GroqTestServer) -> bool:
    return any(r.path.endswith("/chat/completions") for r in groq.requests)


def start_serve(home: Path, groq: GroqTestServer) -> tuple[subprocess.Popen[str], str]:
    port = free_port()
    env = child_env(home, MIREVO_MASTER_NUMBER=OWNER, MIREVO_GROQ_API_KEYS=KEY, GROQ_BASE_URL=groq.url,
                  MIREVO_BRIDGE_PORT=str(free_port()), PYTHONUNBUFFERED="1", TMPDIR=str(home))
    process = subprocess.Popen([sys.executable, "-m", "mirevo.cli", "serve", "--port", str(port)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    url = f"http://127.0.0.1:{port}"
    assert processes.wait_healthy(url, process, 60)
    return process, url


def hang_an_answer(url: str, groq: GroqTestServer) -> None:
    answer = requests.post(url + "/whatsapp/incoming/text", json={"sender": "447700900123", "message": "hi"},
                           timeout=10)
    assert answer.json() == {"status": "received"}
    wait_until(lambda: chat_asked(groq))


def temp_folders_left(home: Path) -> list[str]:
    return [p.name for p in home.glob(f"mirevo-{os.getuid()}/server-*")]


@pytest.mark.parametrize("stop, status", [(signal.SIGINT, 130), (signal.SIGTERM, -signal.SIGTERM)])
def test_serve_ends_within_5_s_with_a_hanging_model_call_and_says_how_many_were_cancelled(
    tmp_path: Path, hanging_groq: GroqTestServer, stop: signal.Signals, status: int
) -> None:
    process, url = start_serve(tmp_path, hanging_groq)
    try:
        hang_an_answer(url, hanging_groq)
        process.send_signal(stop)
        took = ended_within(process, STOP_LIMIT + 5)
        output = process.communicate()[0]
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert took < STOP_LIMIT, output
    assert process.returncode == status, output
    assert "Cancel 1 running task(s)" in output
    assert "Traceback" not in output and "CancelledError" not in output
    assert temp_folders_left(tmp_path) == []  # the private temp folder went too


def test_a_second_ctrl_c_ends_serve_at_once_without_a_traceback(
    tmp_path: Path, hanging_groq: GroqTestServer
) -> None:
    process, url = start_serve(tmp_path, hanging_groq)
    try:
        hang_an_answer(url, hanging_groq)
        process.send_signal(signal.SIGINT)
        time.sleep(0.3)
        process.send_signal(signal.SIGINT)
        took = ended_within(process, STOP_LIMIT + 5)
        output = process.communicate()[0]
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert took < 1.0, output
    assert process.returncode == 130
    assert "Traceback" not in output and "CancelledError" not in output
    assert temp_folders_left(tmp_path) == []


@pytest.mark.parametrize(
    "stop, whole_group, status",
    [
        (signal.SIGINT, False, 130),
        (signal.SIGTERM, False, 143),
        (signal.SIGINT, True, 130),  # Ctrl-C at a terminal: the server child gets it too
    ],
)
def test_the_demo_ends_within_5_s_with_a_hanging_model_call(
    tmp_path: Path, hanging_groq: GroqTestServer, stop: signal.Signals, whole_group: bool, status: int
) -> None:
    server_port = free_port()
    env = child_env(tmp_path, MIREVO_PORT=str(server_port), MIREVO_BRIDGE_PORT=str(free_port()),
                  MIREVO_MASTER_NUMBER=OWNER, MIREVO_GROQ_API_KEYS=KEY, GROQ_BASE_URL=hanging_groq.url,
                  PYTHONUNBUFFERED="1", XDG_STATE_HOME=str(tmp_path / "state"))
    demo = subprocess.Popen([sys.executable, "-m", "mirevo.cli", "demo"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                            start_new_session=True)
    lines: list[str] = []
    try:
        assert demo.stdout is not None and demo.stdin is not None
        relay = processes.LineRelay(demo.stdout, lines.append)  # type: ignore[arg-type]
        wait_until(lambda: any(line.startswith("Ready.") for line in lines), 60)
        demo.stdin.write("hello\n")
        demo.stdin.flush()
        wait_until(lambda: chat_asked(hanging_groq))
        if whole_group:
            os.killpg(demo.pid, stop)
        else:
            demo.send_signal(stop)
        took = ended_within(demo, STOP_LIMIT + 10)
        relay.closed.wait(5)
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
    assert took < STOP_LIMIT, lines
    assert demo.returncode == status, lines
    assert not any("Traceback" in line for line in lines), lines
    assert port_is_free(server_port)  # the server child ended with it


SUPERVISED = r"""
import sys
from mirevo import processes
from mirevo_bridge.supervisor import Role, Supervisor
server_port, bridge = int(sys.argv[1]), sys.argv[2]
health = "http://127.0.0.1:%d" % server_port
roles = [Role("server", processes.server_argv(server_port), ready=lambda: processes.answers_health(health)),
         Role("bridge", [sys.executable, "-c", bridge])]
supervisor = Supervisor(roles)
supervisor.install()
sys.exit(supervisor.run())
"""
# A bridge that idles until it is stopped.
IDLE_BRIDGE = "import signal, sys, time\nsignal.signal(signal.SIGTERM, lambda *a: sys.exit(0))\ntime.sleep(600)"


def test_whatsapp_serves_supervisor_ends_within_5_s_while_its_server_waits_for_the_model(
    tmp_path: Path, hanging_groq: GroqTestServer
) -> None:
    """The supervisor of `whatsapp serve` with the real server as its child (the bridge stands in)."""
    port = free_port()
    env = child_env(tmp_path, MIREVO_MASTER_NUMBER=OWNER, MIREVO_GROQ_API_KEYS=KEY, GROQ_BASE_URL=hanging_groq.url,
                  MIREVO_BRIDGE_PORT=str(free_port()), PYTHONUNBUFFERED="1", TMPDIR=str(tmp_path))
    supervisor = subprocess.Popen([sys.executable, "-c", SUPERVISED, str(port), IDLE_BRIDGE],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    try:
        url = f"http://127.0.0.1:{port}"
        assert processes.wait_healthy(url, supervisor, 60)
        hang_an_answer(url, hanging_groq)
        supervisor.send_signal(signal.SIGTERM)
        took = ended_within(supervisor, STOP_LIMIT + 10)
        output = supervisor.communicate()[0]
    finally:
        if supervisor.poll() is None:
            supervisor.kill()
            supervisor.wait()
    assert took < STOP_LIMIT, output
    assert supervisor.returncode == 0, output
    assert "Cancel 1 running task(s)" in output  # the server stopped by itself, not killed
    assert port_is_free(port)

"""The `mirevo` command as a newcomer meets it: help, start-up summary, busy ports, settings files.

Every run is the installed `mirevo` script in a child process, with HOME and
XDG_CONFIG_HOME in a temporary folder and no MIREVO_*/GROQ_* variables of the caller.
"""

from __future__ import annotations

import json
import os
import socket
import stat
import subprocess
import time
import urllib.request
from collections.abc import Iterator
from pathlib import Path

import pytest

from testkit.child_env import child_env
from testkit.mirevo_command import MIREVO, settings_file
from testkit.ports import free_port

# The Python around the compiled modules: the sanitizer run skips it.
pytestmark = pytest.mark.python_only

KEYS = ["gsk-first-secret", "gsk-second-secret"]


def mirevo(home: Path, *args: str, stdin: str = "", **extra: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([MIREVO, *args], input=stdin, capture_output=True, text=True,
                          env=child_env(home, **extra), timeout=120)


def time_wait_port() -> int:
    """A port that nothing listens on, holding a connection in TIME-WAIT on the server's side
    (the server closed first), as a server that has just been stopped leaves it."""
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = int(listener.getsockname()[1])
        client = socket.create_connection(("127.0.0.1", port))
        accepted, _ = listener.accept()
        accepted.close()
        client.recv(1)  # the server's FIN has arrived
        client.close()
    return port


@pytest.fixture
def busy_port() -> Iterator[int]:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield int(s.getsockname()[1])


# --- help and version ------------------------------------------------------------------------


def test_help_names_the_settings_file_and_variables_and_each_command_is_described(tmp_path: Path) -> None:
    shown = mirevo(tmp_path, "--help", XDG_DATA_HOME=str(tmp_path / "data"))
    assert shown.returncode == 0
    assert str(settings_file(tmp_path)) in shown.stdout
    for name in ("MIREVO_CONFIG", "MIREVO_MASTER_NUMBER", "MIREVO_GROQ_API_KEYS", "MIREVO_GROQ_MODEL",
                 "MIREVO_WHISPER_MODEL", "MIREVO_BRIDGE_PORT", "MIREVO_TAVILY_API_KEY", "MIREVO_HOST", "MIREVO_PORT",
                 "MIREVO_WHATSAPP_ALLOWED_NUMBERS", "MIREVO_WHATSAPP_SENDS_PER_MINUTE",
                 "MIREVO_WHATSAPP_MAX_AGE_MINUTES", "MIREVO_WHATSAPP_SESSION_DIR", "GROQ_BASE_URL"):
        assert name in shown.stdout
    # The session folder's default is the one the bridge uses, as the settings file's is.
    assert str(tmp_path / "data" / "mirevo" / "whatsapp") in shown.stdout
    from importlib import metadata

    version = mirevo(tmp_path, "--version")
    assert (version.returncode, version.stdout) == (0, f"mirevo {metadata.version('mirevo-whatsapp-edge')}\n")
    for command in ("onboard", "serve", "bridge", "demo"):
        text = mirevo(tmp_path, command, "--help").stdout
        description = text.split("\n\n")[1]  # after the usage lines
        assert not description.startswith(("options:", "positional")) and len(description) > 60, text


# --- busy and lingering ports ----------------------------------------------------------------


@pytest.mark.parametrize(
    "command, holds, setting",
    [
        (["serve"], "MIREVO_PORT", "MIREVO_PORT"),
        (["bridge"], "MIREVO_BRIDGE_PORT", "MIREVO_BRIDGE_PORT"),
        (["demo"], "MIREVO_PORT", "MIREVO_PORT"),
        (["demo"], "MIREVO_BRIDGE_PORT", "MIREVO_BRIDGE_PORT"),
    ],
)
def test_a_busy_port_gets_one_line_naming_the_setting(
    tmp_path: Path, busy_port: int, command: list[str], holds: str, setting: str
) -> None:
    ports = {"MIREVO_PORT": str(free_port()), "MIREVO_BRIDGE_PORT": str(free_port()), holds: str(busy_port)}
    result = mirevo(tmp_path, *command, stdin="/quit\n", **ports)
    assert result.returncode == 1
    assert result.stderr == (f"mirevo: port {busy_port} on 127.0.0.1 is already in use; stop the program "
                             f"that uses it or choose another port with {setting}\n")


def test_demo_starts_on_ports_left_in_time_wait(tmp_path: Path) -> None:
    server_port, bridge_port = time_wait_port(), time_wait_port()
    for port in (server_port, bridge_port):  # without SO_REUSEADDR these ports count as taken
        with socket.socket() as plain, pytest.raises(OSError):
            plain.bind(("127.0.0.1", port))
    result = mirevo(tmp_path, "demo", stdin="/quit\n", MIREVO_PORT=str(server_port),
                    MIREVO_BRIDGE_PORT=str(bridge_port))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Ready." in result.stdout
    assert f"http://127.0.0.1:{server_port}" in result.stdout


def test_a_port_held_by_a_starting_server_is_busy_for_the_next() -> None:
    from mirevo import ports

    port = free_port()
    held = ports.listen("127.0.0.1", port, "MIREVO_PORT")  # what serve holds while uvicorn starts
    try:
        with pytest.raises(ports.PortProblem, match=f"port {port} on 127.0.0.1 is already in use"):
            ports.check_free("127.0.0.1", port, "MIREVO_PORT")
    finally:
        for sock in held:
            sock.close()
    ports.check_free("127.0.0.1", port, "MIREVO_PORT")


# --- serve tells what it uses --------------------------------------------------------------------


def start_serve(home: Path, port: int, **extra: str) -> subprocess.Popen[str]:
    return subprocess.Popen([MIREVO, "serve", "--port", str(port)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=child_env(home, **extra))


def stop(server: subprocess.Popen[str]) -> tuple[str, str]:
    server.terminate()
    out, err = server.communicate(timeout=30)
    return out, err


def wait_listening(port: int, server: subprocess.Popen[str]) -> None:
    """Until the server answers (its port accepts connections from the start, before it serves)."""
    local = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        assert server.poll() is None, stop(server)
        try:
            with local.open(f"http://127.0.0.1:{port}/health", timeout=5) as response:
                if response.status == 200:
                    return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("server did not answer within 60 s")


def test_serve_states_its_settings_never_its_keys_and_runs_the_fast_stack(tmp_path: Path) -> None:
    path = settings_file(tmp_path)
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps({"MASTER_NUMBER": "+44 7700 900123", "GROQ_API_KEYS": KEYS,
                                "BRIDGE_PORT": 3999, "TAVILY_API_KEY": "tvly-secret"}))
    path.chmod(0o600)
    port = free_port()
    server = start_serve(tmp_path, port, MIREVO_BRIDGE_PORT="4010")
    try:
        wait_listening(port, server)
        maps = Path(f"/proc/{server.pid}/maps").read_text()
    finally:
        out, err = stop(server)
    assert "uvloop/loop." in maps and "httptools/parser/parser." in maps
    assert f"http://127.0.0.1:{port}" in out
    assert f"settings file:  {path}\n" in out
    assert "from the environment: MIREVO_BRIDGE_PORT\n" in out
    assert "owner number:   447700900123\n" in out  # as a sender's number is matched
    assert "bridge:         http://127.0.0.1:4010" in out
    assert "Groq API keys:  2;" in out
    assert "Tavily API key: set\n" in out
    assert "warning" not in err
    for secret in [*KEYS, "tvly-secret"]:
        assert secret not in out + err


def test_serve_warns_without_keys_and_says_when_the_named_settings_file_is_missing(tmp_path: Path) -> None:
    missing = tmp_path / "nowhere" / "config.json"
    port = free_port()
    server = start_serve(tmp_path, port, MIREVO_CONFIG=str(missing), MIREVO_MASTER_NUMBER="+15550100")
    try:
        wait_listening(port, server)
    finally:
        out, err = stop(server)
    assert f"mirevo: MIREVO_CONFIG names {missing}, which does not exist" in err
    assert "warning: no Groq API key configured" in err
    assert "Groq API keys:  0;" in out
    assert "does not exist: defaults used" in out


# --- onboard repairs a broken settings file -------------------------------------------------------

ANSWERS = "+49 170 1234567\nkey-one\n\n\n3005\n\n"


@pytest.mark.parametrize("broken", ['{"MASTER_NUMBER": ', '["a list"]', '{"BRIDGE_PORT": "3001"}'])
def test_onboard_offers_to_start_over_and_keeps_the_broken_file(tmp_path: Path, broken: str) -> None:
    path = settings_file(tmp_path)
    path.parent.mkdir(parents=True)
    path.write_text(broken)
    path.chmod(0o644)  # written by hand, readable by others

    # Other commands name the file and the way out in one line.
    refused = mirevo(tmp_path, "serve", "--port", str(free_port()))
    assert refused.returncode == 2
    assert refused.stderr.count("\n") == 1 and "onboard' can start it over" in refused.stderr

    for answer in ("no\n", ""):  # refused, or the input ends: nothing changes
        kept = mirevo(tmp_path, "onboard", stdin=answer)
        assert kept.returncode == 1
        assert "nothing was changed" in kept.stderr
        assert sorted(os.listdir(path.parent)) == ["config.json"] and path.read_text() == broken

    done = mirevo(tmp_path, "onboard", stdin="yes\n" + ANSWERS)
    assert done.returncode == 0, done.stderr
    aside = path.with_name("config.json.broken")
    assert aside.read_text() == broken
    assert stat.S_IMODE(aside.stat().st_mode) == 0o600  # it may hold keys
    assert str(aside) in done.stdout
    saved = json.loads(path.read_text())
    assert (saved["MASTER_NUMBER"], saved["GROQ_API_KEYS"], saved["BRIDGE_PORT"]) == ("+49 170 1234567", ["key-one"], 3005)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600

    # A second broken file does not replace the first copy.
    path.write_text(broken + " again")
    assert mirevo(tmp_path, "onboard", stdin="y\n" + ANSWERS).returncode == 0
    assert aside.read_text() == broken
    assert path.with_name("config.json.broken-2").read_text() == broken + " again"

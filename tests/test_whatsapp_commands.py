"""The `mirevo whatsapp` commands as a person meets them: linking first in a terminal, a
failed connection in plain words, Ctrl-C while the core hangs, and `whatsapp serve` as
the supervisor of the server and the bridge.

Each runs the real `mirevo` command in a process of its own, on the real neonize client
whose Go core is replaced by a script (`scripted_core`): nothing connects anywhere.
"""

from __future__ import annotations

import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
import requests

from mirevo_bridge.connection_errors import explain
from mirevo_bridge.exits import EXIT_LOGGED_OUT
from mirevo_bridge.pairing_code import big_code, grouped
from testkit.child_env import ROOT, child_env
from testkit.ports import free_port, port_is_free
from testkit.waiting import wait_for
from testkit.whatsapp_account import OWNER_TYPED, paired_session

# The Python around the compiled modules: the sanitizer run skips it.
pytestmark = pytest.mark.python_only

SCRIPTED_CORE = Path(__file__).with_name("scripted_core")  # its sitecustomize replaces a child's Go core


def alive(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except (OSError, IndexError):
        return False


class Run:
    """`mirevo whatsapp ARGS` with the scripted core ``core``, in ``home``."""

    def __init__(self, home: Path, core: str, *args: str, terminal: bool = False) -> None:
        self.home = home
        self.folder = home / "wa"
        self.core_log = home / "core.log"
        self.bridge_port, self.server_port = free_port(), free_port()
        self.env = child_env(
            home, MIREVO_CONFIG=str(home / "none.json"), MIREVO_WHATSAPP_SESSION_DIR=str(self.folder),
            MIREVO_MASTER_NUMBER=OWNER_TYPED, MIREVO_BRIDGE_PORT=str(self.bridge_port),
            MIREVO_PORT=str(self.server_port), MIREVO_TEST_CORE=core, MIREVO_TEST_CORE_LOG=str(self.core_log),
            PYTHONPATH=os.pathsep.join([str(SCRIPTED_CORE), str(ROOT)]), NEONIZE_BOT_TAG="off", PYTHONUNBUFFERED="1")
        argv = [sys.executable, "-m", "mirevo.cli", "whatsapp", *args]
        self.master = -1
        if terminal:
            self.master, child_end = pty.openpty()
            self.process = subprocess.Popen(argv, stdin=child_end, stdout=child_end, stderr=child_end, env=self.env)
            os.close(child_end)
        else:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True, env=self.env)
        self.screen = ""

    def core_did(self) -> list[str]:
        try:
            return self.core_log.read_text().splitlines()
        except FileNotFoundError:
            return []

    def read_until(self, text: str, seconds: float = 60.0) -> str:
        """What the terminal showed up to ``text`` (the terminal's output only)."""
        deadline = time.monotonic() + seconds
        while text not in self.screen and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    self.screen += os.read(self.master, 65536).decode(errors="replace")
                except OSError:
                    break
        assert text in self.screen, self.screen
        return self.screen

    def status(self) -> subprocess.CompletedProcess[str]:
        return subprocess.run([sys.executable, "-m", "mirevo.cli", "whatsapp", "status"], capture_output=True,
                              text=True, env=self.env, timeout=60)

    def live(self) -> dict[str, object] | None:
        try:
            answer = requests.get(f"http://127.0.0.1:{self.bridge_port}/status", timeout=5,
                                  proxies={"http": "", "https": ""})
        except requests.RequestException:
            return None
        found: dict[str, object] = answer.json()
        return found

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(30)
        if self.master >= 0:
            os.close(self.master)


# --- failures in words ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "error, sentence",
    [
        ('failed to dial whatsapp web websocket: failed to WebSocket dial: failed to send handshake request: Get '
         '"https://web.whatsapp.com/ws/chat": dial tcp: lookup web.whatsapp.com on 10.255.255.53:53: dial udp '
         '10.255.255.53:53: connect: network is unreachable', "This machine has no network connection"),
        ('failed to dial whatsapp web websocket: failed to WebSocket dial: failed to send handshake request: Get '
         '"https://web.whatsapp.com/ws/chat": dial tcp: lookup web.whatsapp.com on 127.0.0.53:53: no such host',
         "WhatsApp's server name could not be looked up"),
        ("dial tcp: lookup web.whatsapp.com on 192.168.1.1:53: server misbehaving",
         "WhatsApp's server name could not be looked up"),
        ('failed to send handshake request: Get "https://web.whatsapp.com/ws/chat": net/http: TLS handshake timeout',
         "The connection to WhatsApp timed out"),
        ("dial tcp 157.240.0.53:443: connect: connection refused", "The connection to WhatsApp was refused"),
        ("dial tcp 157.240.0.53:443: connect: no route to host", "This machine has no network connection"),
        ("proxyconnect tcp: dial tcp 10.0.0.8:3128: connect: connection refused", "The proxy did not pass"),
        ("websocket: something new", "Could not connect to WhatsApp: check the internet connection."),
    ],
)
def test_connection_failures_are_explained(error: str, sentence: str) -> None:
    said, raw = explain(RuntimeError(error + "\n"))
    assert said.startswith(sentence) and "check" in said
    assert raw == error  # the library's own words, on one line


@pytest.mark.parametrize("args, linked", [(("pair", "--phone", "+44 7700 900123"), False), ((), True)])
def test_a_failed_connection_is_said_in_plain_words(tmp_path: Path, args: tuple[str, ...], linked: bool) -> None:
    if linked:
        paired_session(tmp_path / "wa")
    run = Run(tmp_path, "no-network", *args)
    try:
        if linked:  # the bridge tries again with a pause, until stopped
            assert wait_for(lambda: run.core_did().count("connect") >= 2), run.core_did()
            run.process.send_signal(signal.SIGTERM)
        out, err = run.process.communicate(timeout=30)
    finally:
        run.close()
    assert run.process.returncode == (0 if linked else 1), err
    lines = err.splitlines()
    said = [i for i, line in enumerate(lines) if "This machine has no network connection: check that it is online" in line]
    assert said and all(lines[i + 1].strip().startswith("(failed to dial whatsapp web websocket") for i in said), err
    assert "Traceback" not in err
    if linked:
        assert "connecting again in 2 s" in err


@pytest.mark.parametrize(
    "args, linked, status",
    [((), True, 0), (("logout",), True, 130), (("pair", "--phone", "+44 7700 900123"), False, 130)],
)
def test_ctrl_c_ends_a_command_while_the_core_hangs_in_connect(
    tmp_path: Path, args: tuple[str, ...], linked: bool, status: int
) -> None:
    if linked:
        paired_session(tmp_path / "wa")
    run = Run(tmp_path, "hang", *args)
    try:
        assert wait_for(lambda: "connect" in run.core_did()), run.process.stderr
        time.sleep(0.3)
        asked = time.monotonic()
        run.process.send_signal(signal.SIGINT)
        run.process.wait(30)
        took = time.monotonic() - asked
    finally:
        run.close()
    assert run.process.returncode == status
    # The core would hang for a minute; the command is gone at once (it gives the core 0.8 s).
    assert took < 3, took


# --- linking first -----------------------------------------------------------------------------


def test_pairing_code_is_large_and_grouped() -> None:
    assert grouped("k7qw2xrm") == grouped("K7QW-2XRM") == "K7QW-2XRM"
    rows = big_code("K7QW-2XRM").splitlines()
    assert len(rows) == 5 and max(len(r) for r in rows) <= 60
    assert all(set(r) <= {" ", "\u2588"} for r in rows)


@pytest.mark.parametrize("args", [(), ("serve",)])
def test_an_unlinked_bridge_in_a_terminal_links_first_then_relays(tmp_path: Path, args: tuple[str, ...]) -> None:
    run = Run(tmp_path, "link", *args, terminal=True)
    try:
        screen = run.read_until("WhatsApp bridge for +15550100")
        # Two codes, the second drawn over the first, each saying how long it stays valid.
        top = screen.index("\n", screen.index("WhatsApp may ban")) + 1
        first_end = screen.index("\n", screen.index("Code 1, valid for 60 s (until ")) + 1
        redraw = re.search(r"\x1b\[(\d+)F\x1b\[J", screen[first_end:])
        assert redraw is not None and int(redraw[1]) == screen[top:first_end].count("\n") > 10
        assert "\u2580" in screen[top:first_end] or "\u2584" in screen[top:first_end]  # a picture
        assert screen.index("Code 2, valid for 20 s (until ") > first_end + redraw.end()
        assert screen.index("Linked to +15550100") < screen.index("WhatsApp bridge for +15550100")
        assert wait_for(lambda: (run.live() or {}).get("connected") is True)
        live = run.live()
        assert live is not None and live["linked"] == "+15550100" and live["last_error"] is None
        shown = run.status()
        bridge = run.process.pid if not args else live["pid"]  # under serve, the bridge is a child
        assert f"Bridge: running (pid {bridge})" in shown.stdout, shown.stdout + shown.stderr
        assert "WhatsApp: connected since " in shown.stdout
        run.process.send_signal(signal.SIGTERM)
        assert run.process.wait(30) == 0
    finally:
        run.close()
    assert run.core_did().count("connect") == 2  # one to link, one to relay


def test_a_pairing_code_in_place_of_a_qr_code(tmp_path: Path) -> None:
    run = Run(tmp_path, "pairing-code", "pair", "--phone", "+44 7700 900123", terminal=True)
    try:
        screen = run.read_until("K7QW-2XRM   (valid for about two minutes")
        assert big_code("K7QW-2XRM").replace("\n", "\r\n") in screen
        assert "\u2580" not in screen and "\u2584" not in screen  # no QR code drawn
        assert "pair-phone 447700900123" in run.core_did()
        shown = run.status()
        assert "Bridge: not running;" in shown.stdout and "is pairing this session" in shown.stdout, shown.stdout
        run.process.send_signal(signal.SIGINT)
        assert run.process.wait(30) == 130
    finally:
        run.close()


# --- whatsapp serve: the supervisor --------------------------------------------------------------


def children_of(pid: int) -> list[int]:
    try:
        return [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def test_serve_supervises_the_server_and_the_bridge(tmp_path: Path) -> None:
    paired_session(tmp_path / "wa")
    run = Run(tmp_path, "stay", "serve")
    supervisor = run.process.pid
    try:
        assert wait_for(lambda: (run.live() or {}).get("connected") is True, 60), run.process.stderr
        first = run.live()
        assert first is not None
        server_url = f"http://127.0.0.1:{run.server_port}/health"
        assert requests.get(server_url, timeout=5, proxies={"http": ""}).json() == {"status": "ok"}
        # The supervisor never loads the WhatsApp client; the bridge's process does.
        assert "neonize" not in Path(f"/proc/{supervisor}/maps").read_text()
        bridge = int(str(first["pid"]))
        assert bridge in children_of(supervisor) and "neonize" in Path(f"/proc/{bridge}/maps").read_text()

        os.kill(bridge, signal.SIGKILL)  # a crash of the native library ends the bridge's process
        assert wait_for(lambda: (run.live() or {}).get("pid") not in (None, bridge), 60)
        assert len(children_of(supervisor)) == 2

        children = children_of(supervisor)
        run.process.kill()  # the supervisor itself dies
        run.process.wait(30)
        assert wait_for(lambda: not any(alive(pid) for pid in children), 10), "a child outlived the supervisor"
        assert wait_for(lambda: port_is_free(run.server_port) and port_is_free(run.bridge_port), 10)
        _, err = run.process.communicate(timeout=30)
    finally:
        run.close()
    assert "the bridge was killed by SIGKILL; starting it again in 1 s." in err


def test_serve_ends_with_the_bridge_when_whatsapp_logs_it_out(tmp_path: Path) -> None:
    paired_session(tmp_path / "wa")
    run = Run(tmp_path, "logged-out", "serve")
    try:
        _, err = run.process.communicate(timeout=120)
    finally:
        run.close()
    assert run.process.returncode == EXIT_LOGGED_OUT, err
    assert "logged this bridge out" in err
    assert f"the bridge stopped for good (WhatsApp logged this bridge out; exit status {EXIT_LOGGED_OUT})" in err
    assert run.core_did().count("connect") == 1  # not started again
    assert port_is_free(run.server_port) and port_is_free(run.bridge_port)


def test_linking_ends_when_the_codes_ran_out(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                             capsys: pytest.CaptureFixture[str]) -> None:
    from mirevo_bridge import pairing, qr_screen
    from mirevo_bridge.neonize_loader import load_neonize
    from mirevo_bridge.session import Session
    from mirevo_bridge.stopper import Stopper
    from testkit import scripted_core

    monkeypatch.setenv("MIREVO_TEST_CORE_LOG", str(tmp_path / "core.log"))
    core = scripted_core.core("pairing-code")  # one code, then no scan and no more codes
    monkeypatch.setattr(load_neonize(), "gocode", core)
    monkeypatch.setattr(qr_screen, "FIRST_QR_SECONDS", 0)
    monkeypatch.setattr(pairing, "SCAN_GRACE_SECONDS", 0.5)
    session = Session(tmp_path / "wa")
    session.prepare()
    assert pairing.link(session, None, Stopper()) == 1
    out, err = capsys.readouterr()
    assert "Code 1, valid for 0 s" in out
    assert "no code was scanned in time; run it again for new codes." in err
    assert core.stopped.is_set() and session.paired_as() is None

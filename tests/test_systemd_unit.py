"""`mirevo whatsapp service install|remove`: the systemd user unit, checked by systemd's own
`systemd-analyze verify`, and what the commands write, run and say.

No user systemd manager runs where the tests run (a container, CI as root), so where a
test needs one, a `systemctl` program on PATH stands in for it and notes each call.
"""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from mirevo_bridge import systemd_unit
from mirevo_bridge.exits import EXIT_DAMAGED, EXIT_NOT_INSTALLED, EXIT_NOT_PAIRED, FATAL_EXITS
from mirevo_bridge.supervisor import FIRST_PAUSE, HANG_SECONDS, STOP_SECONDS, WATCHDOG_SECONDS
from mirevo_bridge.session import Session
from testkit.whatsapp_account import OWNER_TYPED, paired_session

# The Python around the compiled modules: the sanitizer run skips it.
pytestmark = pytest.mark.python_only

UNIT = "mirevo-whatsapp.service"


def service(home: Path, *args: str, path: str = "/usr/bin:/bin", **extra: str) -> subprocess.CompletedProcess[str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MIREVO_", "XDG_"))}
    env.update(HOME=str(home), PATH=path, MIREVO_CONFIG=str(home / "none.json"), MIREVO_MASTER_NUMBER=OWNER_TYPED,
               MIREVO_WHATSAPP_SESSION_DIR=str(home / "wa"), XDG_CONFIG_HOME=str(home / "config"), **extra)
    return subprocess.run([sys.executable, "-m", "mirevo.cli", "whatsapp", "service", *args], capture_output=True,
                          text=True, env=env, timeout=60)


def unit_file(home: Path) -> Path:
    return home / "config" / "systemd" / "user" / UNIT


@pytest.fixture
def verify(tmp_path: Path) -> list[str]:
    found = shutil.which("systemd-analyze")
    if found is None:
        pytest.skip("systemd-analyze is missing (Debian: apt-get install systemd); the unit is not verified here")
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    return [found, "--user", "verify"]


@pytest.mark.parametrize("config", ["", "/home/o'neil/my settings/100%$HOME\\config.json"])
def test_the_unit_passes_systemd_analyze_verify(tmp_path: Path, verify: list[str], config: str) -> None:
    home = tmp_path / "home"
    home.mkdir()
    extra = {"MIREVO_CONFIG": config} if config else {}
    env_config = {"XDG_CONFIG_HOME": str(home / "config"), **extra}
    text = systemd_unit.unit_text(environment={k: v for k, v in env_config.items() if k in systemd_unit.CARRIED})
    unit = tmp_path / UNIT
    unit.write_text(text)
    checked = subprocess.run([*verify, str(unit)], capture_output=True, text=True, timeout=120,
                             env={**os.environ, "XDG_RUNTIME_DIR": str(tmp_path / "runtime")})
    # systemd-analyze also exits 0 after a line it ignored ("Failed to parse ..."): nothing may be said.
    assert (checked.returncode, checked.stdout + checked.stderr) == (0, ""), checked.stderr
    lines = text.splitlines()
    [start] = [line for line in lines if line.startswith("ExecStart=")]
    assert start.split()[0] == f'ExecStart="{Path(sys.executable).with_name("mirevo")}"'
    assert os.path.isabs(start.split()[0][len('ExecStart="'):-1])
    assert "Restart=on-failure" in lines
    assert f"RestartPreventExitStatus={' '.join(map(str, FATAL_EXITS))}" in lines
    assert {EXIT_DAMAGED, EXIT_NOT_INSTALLED} <= set(FATAL_EXITS)
    # systemd's watchdog: the supervisor notifies (test_serve_watch), and has time to mend a hung child first.
    assert {"Type=notify", "NotifyAccess=main", f"WatchdogSec={WATCHDOG_SECONDS}"} <= set(lines)
    assert WATCHDOG_SECONDS > HANG_SECONDS + STOP_SECONDS + FIRST_PAUSE + 30
    assert {"StandardOutput=journal", "StandardError=journal"} <= set(lines)
    if config:
        escaped = config.replace("\\", "\\\\").replace("%", "%%").replace("$", "$$")
        assert f'Environment="MIREVO_CONFIG={escaped}"' in lines


def test_dry_run_prints_the_unit_and_changes_nothing(tmp_path: Path) -> None:
    shown = service(tmp_path, "install", "--dry-run")
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.startswith("# Written by 'mirevo whatsapp service install'")
    assert "RestartPreventExitStatus=3 4 5 6 7" in shown.stdout
    assert "dry run: nothing written" in shown.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_install_refuses_an_unlinked_bridge(tmp_path: Path) -> None:
    shown = service(tmp_path, "install")
    assert shown.returncode == EXIT_NOT_PAIRED
    assert "a service cannot show a QR code" in shown.stderr and "whatsapp pair" in shown.stderr
    assert not unit_file(tmp_path).exists()


def test_install_and_remove_without_a_user_systemd(tmp_path: Path) -> None:
    paired_session(tmp_path / "wa")
    shown = service(tmp_path, "install", path=str(tmp_path / "empty"), MIREVO_GROQ_API_KEYS="gsk-secret")
    assert shown.returncode == 0, shown.stderr
    assert "No systemd user manager answers here" in shown.stdout
    assert "systemctl --user daemon-reload && systemctl --user enable --now mirevo-whatsapp" in shown.stdout
    assert "MIREVO_GROQ_API_KEYS" in shown.stdout  # named as not passed on; its value never written
    assert "gsk-secret" not in unit_file(tmp_path).read_text()
    assert unit_file(tmp_path).read_text() == service(tmp_path, "install", "--dry-run").stdout
    removed = service(tmp_path, "remove", path=str(tmp_path / "empty"))
    assert removed.returncode == 0 and not unit_file(tmp_path).exists()
    again = service(tmp_path, "remove")
    assert again.returncode == 0 and "nothing to remove" in again.stdout


@pytest.fixture
def systemctl(tmp_path: Path) -> tuple[str, Path]:
    """A `systemctl` that answers as a user manager would and notes each call."""
    folder = tmp_path / "bin"
    folder.mkdir()
    calls = tmp_path / "systemctl.calls"
    program = folder / "systemctl"
    program.write_text(f'#!/bin/sh\necho "$*" >> {calls}\ncase "$*" in *is-active*) exit 3;; esac\nexit 0\n')
    program.chmod(program.stat().st_mode | stat.S_IXUSR)
    return f"{folder}:/usr/bin:/bin", calls


def test_install_enables_and_starts_it_and_remove_undoes_it(tmp_path: Path, systemctl: tuple[str, Path]) -> None:
    path, calls = systemctl
    paired_session(tmp_path / "wa")
    shown = service(tmp_path, "install", path=path)
    assert shown.returncode == 0, shown.stderr
    assert calls.read_text().splitlines() == ["--user show-environment", f"--user is-active --quiet {UNIT}",
                                              "--user daemon-reload", f"--user enable {UNIT}",
                                              f"--user restart {UNIT}"]
    assert "journalctl --user -u mirevo-whatsapp -f" in shown.stdout
    assert "systemctl --user stop mirevo-whatsapp" in shown.stdout
    calls.unlink()
    removed = service(tmp_path, "remove", path=path)
    assert removed.returncode == 0, removed.stderr
    assert calls.read_text().splitlines() == ["--user show-environment", f"--user disable --now {UNIT}",
                                              "--user daemon-reload"]
    assert not unit_file(tmp_path).exists()


def test_install_refuses_while_a_bridge_outside_the_service_holds_the_session(
    tmp_path: Path, systemctl: tuple[str, Path]
) -> None:
    path, calls = systemctl
    running = Session(paired_session(tmp_path / "wa"))
    running.lock("relay", 3001)
    try:
        shown = service(tmp_path, "install", path=path)
    finally:
        running.unlock()
    assert shown.returncode == 1
    assert f"a bridge (pid {os.getpid()}) is using this WhatsApp session; stop it first" in shown.stderr
    assert not unit_file(tmp_path).exists()
    assert "restart" not in calls.read_text()

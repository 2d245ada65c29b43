"""The systemd user unit that runs ``mirevo whatsapp serve`` as a service
(``mirevo whatsapp service install`` and ``remove``).

The unit starts the supervisor by its absolute path, logs to the journal, and is
started again after a failure, except after the exit statuses that need the user first
(`FATAL_EXITS`, in ``RestartPreventExitStatus=``). It is of ``Type=notify`` with systemd's
watchdog: the supervisor says when it is ready and keeps saying so while both children
answer, so that systemd restarts a supervisor that hangs. On SIGTERM from ``systemctl stop``
the supervisor stops its two children itself (``KillMode=mixed``: only the supervisor
gets the SIGTERM; whatever is left after the time-out gets SIGKILL).

The unit holds no secret: the settings come from the settings file, as for the
commands; of the environment only the variables that say where files are
(``MIREVO_CONFIG``, ``XDG_CONFIG_HOME``, ``XDG_DATA_HOME``) are written into it.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

from mirevo import paths, processes
from mirevo.command import me
from mirevo_bridge.exits import EXIT_NOT_PAIRED, FATAL_EXITS
from mirevo_bridge.session import Session, SessionUnavailable
from mirevo_bridge.supervisor import WATCHDOG_SECONDS

__all__ = ["UNIT_NAME", "install", "remove", "unit_path", "unit_text"]

UNIT_NAME = "mirevo-whatsapp.service"
CARRIED = ("MIREVO_CONFIG", "XDG_CONFIG_HOME", "XDG_DATA_HOME")
SYSTEMCTL_TIMEOUT = 30


def unit_path() -> Path:
    """Where systemd looks for the user's own units: ``$XDG_CONFIG_HOME/systemd/user``."""
    return paths.config_home() / "systemd" / "user" / UNIT_NAME


def _quoted(word: str) -> str:
    """``word`` as one argument of a unit file's command line or assignment (quotes, specifiers, variables)."""
    escaped = word.replace("\\", "\\\\").replace('"', '\\"').replace("%", "%%").replace("$", "$$")
    return f'"{escaped}"'


def command() -> list[str]:
    """The absolute command line of ``mirevo whatsapp serve`` in this installation."""
    python = Path(os.path.abspath(sys.executable))
    script = python.with_name("mirevo")
    if os.access(script, os.X_OK):
        return [str(script), "whatsapp", "serve"]
    return [str(python), "-m", "mirevo.cli", "whatsapp", "serve"]


def unit_text(argv: list[str] | None = None, environment: dict[str, str] | None = None) -> str:
    """The unit file for ``argv`` (default: this installation's supervisor) with ``environment`` set."""
    argv = argv or command()
    environment = {"PYTHONUNBUFFERED": "1", **(environment if environment is not None else _carried())}
    lines = [
        "# Written by 'mirevo whatsapp service install'; 'mirevo whatsapp service remove' removes it.",
        "[Unit]",
        "Description=mirevo assistant on WhatsApp: web server and WhatsApp bridge",
        "",
        "[Service]",
        # Ready once the server and the bridge both answer; then a "WATCHDOG=1" while they do. A supervisor
        # that hangs itself, or cannot mend a hung child, stops those and is restarted (see `supervisor`).
        "Type=notify",
        "NotifyAccess=main",
        f"WatchdogSec={WATCHDOG_SECONDS}",
        "ExecStart=" + " ".join(_quoted(word) for word in argv),
        *(f"Environment={_quoted(f'{name}={value}')}" for name, value in environment.items()),
        "UMask=0077",
        # Started again after a failure, not after what needs the user first (the table in `exits`).
        "Restart=on-failure",
        "RestartSec=10",
        "RestartPreventExitStatus=" + " ".join(str(code) for code in FATAL_EXITS),
        # The supervisor stops its children itself within 5 s; SIGKILL to what is left after 15 s.
        "KillMode=mixed",
        "TimeoutStopSec=15",
        "StandardOutput=journal",
        "StandardError=journal",
        "SyslogIdentifier=mirevo-whatsapp",
        "",
        "[Install]",
        "WantedBy=default.target",
        "",
    ]
    return "\n".join(lines)


def _carried() -> dict[str, str]:
    return {name: os.environ[name] for name in CARRIED if os.path.isabs(os.environ.get(name, ""))}


def _systemctl(*args: str) -> subprocess.CompletedProcess[str] | None:
    """``systemctl --user ARGS``; None when there is no systemctl or it did not answer in time."""
    found = shutil.which("systemctl")
    if found is None:
        return None
    return processes.run_to_end([found, "--user", *args], SYSTEMCTL_TIMEOUT)


def _user_systemd() -> bool:
    """Whether a systemd user manager runs for this user and answers."""
    answer = _systemctl("show-environment")
    return answer is not None and answer.returncode == 0


def _must(*args: str) -> bool:
    """Run ``systemctl --user ARGS``; on failure say so on stderr and return False."""
    answer = _systemctl(*args)
    if answer is not None and answer.returncode == 0:
        return True
    said = (answer.stderr or answer.stdout).strip() if answer is not None else "no answer"
    print(f"mirevo whatsapp service: 'systemctl --user {' '.join(args)}' failed: {said}", file=sys.stderr)
    return False


def install(session: Session, *, dry_run: bool = False) -> int:
    """Write the unit, enable and start it where a user systemd runs; 0 when done.

    ``dry_run`` prints the unit on stdout and changes nothing. Refuses (status 6) an
    unlinked session, which a service cannot link, (EXIT_DAMAGED) one whose database cannot
    be read, and (1) a session another bridge holds.
    """
    text = unit_text()
    path = unit_path()
    # Settings given as variables that the unit does not carry: it must hold no secret, and the
    # settings file is the one place for a service's settings.
    ignored = sorted(name for name in os.environ if name.startswith("MIREVO_") and name not in CARRIED)
    not_linked = (f"this bridge is not linked to a WhatsApp account yet, and a service cannot show a QR code; "
                  f"link it first in a terminal: {me()} whatsapp pair")
    if dry_run:
        sys.stdout.write(text)
        print(f"(dry run: nothing written; the unit would be {path})", file=sys.stderr)
        try:
            unlinked = session.paired_as() is None
        except SessionUnavailable as e:
            print(f"warning: the real install would refuse: {e}", file=sys.stderr)
        else:
            if unlinked:
                print(f"warning: the real install would refuse: {not_linked}", file=sys.stderr)
        if ignored:
            print(f"warning: {', '.join(ignored)} set in this shell would not be passed to the service; it reads "
                  f"the settings file (put them there with '{me()} onboard').", file=sys.stderr)
        return 0
    try:
        linked = session.paired_as()
    except SessionUnavailable as e:  # damaged, or kept locked
        print(f"mirevo whatsapp service: {e}", file=sys.stderr)
        return e.status
    if linked is None:
        print(f"mirevo whatsapp service: {not_linked}", file=sys.stderr)
        return EXIT_NOT_PAIRED
    systemd = _user_systemd()
    running = _systemctl("is-active", "--quiet", UNIT_NAME) if systemd else None
    holder = session.holding()
    # The service's own bridge may hold the session: installing again restarts it.
    if holder is not None and (running is None or running.returncode != 0):
        print(f"mirevo whatsapp service: a bridge (pid {holder.pid}) is using this WhatsApp session; stop it "
              "first, then install the service again.", file=sys.stderr)
        return 1
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        temporary = path.with_name(path.name + ".new")
        temporary.write_text(text)
        temporary.replace(path)
    except OSError as e:
        print(f"mirevo whatsapp service: cannot write {path}: {e}", file=sys.stderr)
        return 1
    print(f"Wrote {path}.")
    if ignored:
        print(f"Note: {', '.join(ignored)} set in this shell are not passed to the service; it reads the settings "
              f"file (put them there with '{me()} onboard').")
    name = UNIT_NAME.removesuffix(".service")
    if not systemd:
        print("No systemd user manager answers here (no systemd, or no login session), so nothing was started. "
              "Where one runs, start it with:")
        print(f"  systemctl --user daemon-reload && systemctl --user enable --now {name}")
        return 0
    if not (_must("daemon-reload") and _must("enable", UNIT_NAME) and _must("restart", UNIT_NAME)):
        return 1
    print(f"The service {name} runs now and starts again at each login"
          " (at boot without a login: loginctl enable-linger).")
    print(f"  follow its log:  journalctl --user -u {name} -f")
    print(f"  stop it:         systemctl --user stop {name}")
    print(f"  remove it:       {me()} whatsapp service remove")
    return 0


def remove() -> int:
    """Stop and disable the service and delete its unit; 0 when it is gone (or was never there)."""
    path = unit_path()
    if not path.exists():
        print(f"No service installed ({path} does not exist); nothing to remove.")
        return 0
    systemd = _user_systemd()
    if systemd and not _must("disable", "--now", UNIT_NAME):
        return 1
    try:
        path.unlink()
    except OSError as e:
        print(f"mirevo whatsapp service: cannot delete {path}: {e}", file=sys.stderr)
        return 1
    if systemd:
        _must("daemon-reload")
    print(f"Removed {path}" + ("; the service is stopped and disabled." if systemd else "."))
    return 0

"""A private temporary folder for the server process.

The voice webhook writes each recording to a temporary file in the system's temp
folder and removes it after transcription. A server killed meanwhile (a hanging
transcription holds the event loop, so SIGTERM goes unanswered and SIGKILL follows)
would leave the owner's recording behind. So ``mirevo serve`` points the process's
temp folder (``tempfile.tempdir`` and ``TMPDIR``) at a folder of its own:

    <system temp>/mirevo-<uid>/            0700, this user's servers
        server-<pid>-<start time>/         0700, one per server process

At start, the folders of servers that no longer run are removed, with whatever
they hold; at a normal exit the process removes its own. Two servers of one user
never touch each other's folders. A killed server's folder stays until the next start.
"""

from __future__ import annotations

import atexit
import os
import shutil
import signal
import stat
import tempfile
from pathlib import Path
from types import FrameType

PREFIX = "server-"


class UnsafeTempFolder(RuntimeError):
    """The per-user folder exists but is not safely ours."""


def _start_time(pid: int) -> str | None:
    """The process's start time (clock ticks since boot), which tells it from a later one of the same pid."""
    try:
        stat_line = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The command name (field 2) may hold spaces and brackets: split after its closing one.
    fields = stat_line[stat_line.rindex(")") + 2:].split()
    return fields[19]


def _runs(name: str) -> bool:
    """Whether the folder ``name`` belongs to a server process that still runs."""
    pid_text, _, started = name.removeprefix(PREFIX).partition("-")
    if not name.startswith(PREFIX) or not pid_text.isdecimal():
        return False
    pid = int(pid_text)
    if Path("/proc/self/stat").exists():
        return _start_time(pid) == started
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def user_folder(system_temp: str | os.PathLike[str]) -> Path:
    """``<system_temp>/mirevo-<uid>``, made 0700; refused if it is not a folder of this user."""
    path = Path(system_temp) / f"mirevo-{os.getuid()}"
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode):
        raise UnsafeTempFolder(f"{path} is not a folder (a link or a file); remove it")
    if info.st_uid != os.getuid():
        raise UnsafeTempFolder(f"{path} belongs to another user (uid {info.st_uid}); remove it or set TMPDIR")
    if stat.S_IMODE(info.st_mode) != 0o700:
        os.chmod(path, 0o700)
    return path


def private_folder(system_temp: str | os.PathLike[str]) -> Path:
    """This process's empty folder inside the user's one; what dead servers left there is removed."""
    base = user_folder(system_temp)
    started = _start_time(os.getpid()) or "0"
    own = base / f"{PREFIX}{os.getpid()}-{started}"
    for entry in os.scandir(base):
        if entry.name != own.name and not (entry.is_dir(follow_symlinks=False) and _runs(entry.name)):
            _remove(Path(entry.path))
    _remove(own)
    os.mkdir(own, 0o700)
    return own


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        path.unlink(missing_ok=True)


def use_private_tempdir() -> Path:
    """Make a private folder this process's temp folder until it exits (then it is removed).

    The folder goes at a normal exit and at SIGTERM. uvicorn answers SIGTERM with a
    graceful shutdown and then raises the signal again to end the process by it, which
    skips exit handlers: the handler installed here (while SIGTERM has its default
    action) removes the folder first, then lets the signal end the process as before.
    """
    folder = private_folder(tempfile.gettempdir())
    tempfile.tempdir = str(folder)
    os.environ["TMPDIR"] = str(folder)
    atexit.register(_remove, folder)
    if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:

        def remove_then_end(signum: int, frame: FrameType | None) -> None:
            _remove(folder)
            signal.signal(signum, signal.SIG_DFL)
            signal.raise_signal(signum)

        signal.signal(signal.SIGTERM, remove_then_end)
    return folder


def serve_in_private_tempdir() -> Path:
    """``use_private_tempdir`` for the server command: a folder it cannot trust ends the command."""
    try:
        return use_private_tempdir()
    except (UnsafeTempFolder, OSError) as e:
        raise SystemExit(f"mirevo serve: no private temp folder: {e}") from None

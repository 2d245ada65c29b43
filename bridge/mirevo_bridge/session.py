"""The private folder of one WhatsApp session (0700): the session database, the outbox
(both 0600) and the lock file that keeps a second bridge away.

The lock file records who holds it: the pid, what it does ("relay" for the running
bridge, "link" while it links first, "pair", "logout", "serve" for the supervisor of
``mirevo whatsapp serve``), the relaying bridge's API port, and the supervisor's pid when
a supervisor holds the lock for its bridge, so that ``mirevo whatsapp status`` never
takes a pairing for a running bridge and a second supervisor names the first. The
supervisor takes the lock before anything else and hands it to each bridge it starts
(the open lock file, inherited as the descriptor named by `INHERITED_LOCK`).

A session database that SQLite cannot read is damaged (`SessionDamaged`), never "not
linked": nothing is changed in it, and the commands end with `EXIT_DAMAGED`.

No session file is ever followed through a symbolic link: a link, or anything but a
regular file, where a session file belongs stops the bridge before anything is changed
(`SessionUnavailable`, naming it, by the rule of ``mirevo.private_files``).
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import sqlite3
import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path

from mirevo import private_files
from mirevo.command import me
from mirevo.core.numbers import digits
from mirevo_bridge.exits import EXIT_DAMAGED, EXITS

__all__ = ["INHERITED_LOCK", "Holder", "Session", "SessionBusy", "SessionDamaged", "SessionUnavailable", "claimed",
           "with_session"]

# The environment variable by which a supervisor tells its bridge which descriptor is the held lock file.
INHERITED_LOCK = "MIREVO_SESSION_LOCK_FD"


class SessionUnavailable(RuntimeError):
    """The session cannot be had; the message says why in one line, ``status`` is the command's exit status."""

    status = 1

    @classmethod
    def unsafe(cls, e: private_files.UnsafeFile) -> SessionUnavailable:
        """The refusal of a session file that is a link or no regular file, with what to do."""
        return cls(str(e) if e.reason else f"{e}; remove it (or move it away) and start again.")


class SessionBusy(SessionUnavailable):
    """Another bridge holds the session's lock; ``pid`` is the one to stop (a supervisor's, when one holds it)."""

    def __init__(self, message: str, pid: str) -> None:
        super().__init__(message)
        self.pid = pid


class SessionDamaged(SessionUnavailable):
    """SQLite cannot read the session database; the message names the file and SQLite's error."""

    status = EXIT_DAMAGED

    def __init__(self, path: Path, error: str) -> None:
        super().__init__(EXITS[EXIT_DAMAGED].sentence.format(path=path, error=error, me=me()))
        self.path = path
        self.error = error


@dataclass(frozen=True)
class Holder:
    """What the lock file says of the process holding it: its pid, what it does, its API port
    (0 when none), and the supervisor it runs under ("" when none); ``role`` is "" for a lock
    file from before roles were recorded."""

    pid: str
    role: str = ""
    port: int = 0
    supervisor: str = ""

    @classmethod
    def parse(cls, text: str) -> Holder:
        words = text.split()
        port = words[2] if len(words) > 2 else ""
        return cls(words[0] if words else "?", words[1] if len(words) > 1 else "",
                   int(port) if port.isdecimal() else 0, words[3] if len(words) > 3 else "")

    @property
    def supervised(self) -> bool:
        """Whether ``mirevo whatsapp serve`` holds the session (itself, or through its bridge)."""
        return self.role == "serve" or bool(self.supervisor)

    def owner(self) -> str:
        """The pid to stop for the session to be free: the supervisor's when there is one."""
        return self.supervisor or self.pid

    def busy(self, folder: Path) -> str:
        """The one line for a command that finds the session held."""
        if self.supervised:
            return (f"mirevo whatsapp serve (pid {self.owner()}) is using the session in {folder}; stop it first "
                    "(Ctrl-C where it runs, or: systemctl --user stop mirevo-whatsapp, if it runs as the service)")
        return f"another mirevo WhatsApp bridge (pid {self.pid}) is using the session in {folder}; stop it first"


class Session:
    """The private folder of one WhatsApp session: session.db, outbox.db, bridge.lock."""

    def files(self, outbox: bool = True) -> list[Path]:
        """The files the bridge keeps here: the session database with its side files, the lock file, and
        (``outbox``) the outbox with its side files, which the outbox checks itself when it opens."""
        databases = (self.database, self.outbox_path) if outbox else (self.database,)
        return [*(path for db in databases for path in private_files.with_side_files(db)), self.lock_path]

    def check_files(self, outbox: bool = True) -> None:
        """`SessionUnavailable` naming the first session file that is a symbolic link or no regular file."""
        for path in self.files(outbox):
            try:
                private_files.check(path)
            except private_files.UnsafeFile as e:
                raise SessionUnavailable.unsafe(e) from None

    def __init__(self, folder: Path) -> None:
        self.folder = Path(folder).expanduser()
        self.database = self.folder / "session.db"
        self.outbox_path = self.folder / "outbox.db"
        self.lock_path = self.folder / "bridge.lock"
        self._lock_fd: int | None = None
        self._supervisor = ""  # the supervisor's pid, when the lock was handed down by one

    def prepare(self) -> None:
        """Make the folder 0700 and the session database 0600 before the Go core opens it.

        SQLite gives its -journal, -wal and -shm files the database file's mode (the
        ``mirevo whatsapp`` commands also set the process umask to 077), and `tighten`
        checks them again after connecting.
        """
        private_files.make_folder(self.folder)
        info = self.folder.stat()
        if info.st_uid != os.getuid():
            raise PermissionError(f"{self.folder} belongs to another user")
        os.chmod(self.folder, 0o700)
        self.check_files(outbox=False)
        private_files.create(self.database)
        self.tighten(outbox=False)

    def tighten(self, outbox: bool = True) -> list[Path]:
        """Set the session files that exist to 0600; the ones that were wider.

        Raises `SessionUnavailable` (and changes nothing) when one is a symbolic link or no
        regular file.
        """
        self.check_files(outbox)
        widened = []
        for path in self.files(outbox):
            try:
                if private_files.tighten(path):
                    widened.append(path)
            except private_files.UnsafeFile as e:
                raise SessionUnavailable.unsafe(e) from None
        return widened

    def lock(self, role: str = "relay", port: int = 0) -> None:
        """Hold the session's lock file for as long as this process lives, recording ``role`` and ``port``.

        Raises SessionBusy when another process holds it, OSError when the folder cannot be used.
        """
        private_files.make_folder(self.folder)
        inherited = self._inherited_lock()
        fd = inherited if inherited is not None else private_files.open_new(self.lock_path, os.O_RDWR)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = Holder.parse(os.pread(fd, 64, 0).decode(errors="replace"))
            os.close(fd)
            raise SessionBusy(holder.busy(self.folder), holder.owner()) from None
        self._lock_fd = fd
        self._supervisor = str(os.getppid()) if inherited is not None else ""
        self.record(role, port)

    def _inherited_lock(self) -> int | None:
        """The lock file's descriptor that the supervisor handed to this process, when it did.

        The descriptor shares the supervisor's lock (one open file): taking it again here succeeds.
        A variable naming anything but this session's lock file is ignored.
        """
        named = os.environ.pop(INHERITED_LOCK, "")
        if not named.isdecimal():
            return None
        try:
            held, here = os.fstat(int(named)), os.stat(self.lock_path, follow_symlinks=False)
        except OSError:
            return None
        return int(named) if (held.st_dev, held.st_ino) == (here.st_dev, here.st_ino) else None

    def record(self, role: str, port: int = 0) -> None:
        """Say in the held lock file what this process does now."""
        if self._lock_fd is not None:
            line = f"{os.getpid()} {role} {port}" + (f" {self._supervisor}" if self._supervisor else "")
            os.ftruncate(self._lock_fd, 0)
            os.pwrite(self._lock_fd, f"{line}\n".encode(), 0)

    @property
    def supervised(self) -> bool:
        """Whether this process holds the lock that a supervisor (``mirevo whatsapp serve``) handed to it."""
        return bool(self._supervisor)

    def lock_fd(self) -> int | None:
        """The held lock file's descriptor (for a supervisor to hand to its bridge); None when not held."""
        return self._lock_fd

    def holding(self) -> Holder | None:
        """Who holds the lock, read without creating or changing anything; None when no one does."""
        try:
            fd = os.open(self.lock_path, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            return None
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return Holder.parse(os.pread(fd, 64, 0).decode(errors="replace"))
        finally:
            os.close(fd)  # also releases a lock taken here
        return None

    def unlock(self) -> None:
        if self._lock_fd is not None:
            os.close(self._lock_fd)
            self._lock_fd = None

    def paired_as(self) -> str | None:
        """The number this session is linked to, read from the session database; None when unpaired.

        Raises SessionDamaged when SQLite cannot read the database (not a database, malformed,
        unreadable), SessionUnavailable when another process keeps it locked for long.
        """
        if not self.database.is_file() or self.database.stat().st_size == 0:
            return None
        try:
            db = sqlite3.connect(self.database.absolute().as_uri() + "?mode=ro", uri=True)
            try:
                row = db.execute("SELECT jid FROM whatsmeow_device LIMIT 1").fetchone()
            finally:
                db.close()
        except sqlite3.OperationalError as e:
            text = str(e)
            if text.startswith("no such table"):  # a database the Go core has not set up yet
                return None
            if "locked" in text or "busy" in text:
                raise SessionUnavailable(f"cannot read {self.database} now ({text}); try again") from None
            raise SessionDamaged(self.database, text) from None
        except sqlite3.Error as e:
            raise SessionDamaged(self.database, str(e)) from None
        if row is None:
            return None
        return digits(str(row[0]).partition("@")[0].partition(":")[0].partition(".")[0])

    def forget(self) -> None:
        """Remove the session database (after a logout)."""
        for path in private_files.with_side_files(self.database):
            path.unlink(missing_ok=True)


@contextlib.contextmanager
def claimed(session: Session, role: str = "relay", port: int = 0) -> Iterator[Session]:
    """The session prepared and locked for this process (as ``role``); unlocked again at the end.

    Raises SessionBusy when another bridge holds it, SessionUnavailable when the folder
    cannot be used.
    """
    try:
        session.prepare()
        session.lock(role, port)
    except OSError as e:
        raise SessionUnavailable(f"cannot use the session folder {session.folder}: {e}") from None
    try:
        yield session
    finally:
        session.unlock()


def with_session(session: Session, body: Callable[[], int], role: str = "relay", port: int = 0) -> int:
    """Run ``body`` with the session `claimed` as ``role``; when it cannot be had (or turns out
    damaged), say why on stderr: the exception's status (1, or EXIT_DAMAGED)."""
    try:
        with claimed(session, role, port):
            return body()
    except SessionUnavailable as e:
        print(f"mirevo whatsapp: {e}", file=sys.stderr)
        return e.status

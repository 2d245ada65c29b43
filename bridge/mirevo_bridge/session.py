"""The private folder of one WhatsApp session (0700): the session database, the outbox
(both 0600) and the lock file that keeps a second bridge away.

The lock file records who holds it: the pid, what it does ("relay" for the running
bridge, "link" while it links first, "pair", "logout") and the relaying bridge's API
port, so that ``mirevo whatsapp status`` never takes a pairing for a running bridge.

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
from mirevo.core.numbers import digits

__all__ = ["Holder", "Session", "SessionBusy", "SessionUnavailable", "claimed", "with_session"]


class SessionUnavailable(RuntimeError):
    """The session cannot be had; the message says why in one line."""

    @classmethod
    def unsafe(cls, e: private_files.UnsafeFile) -> SessionUnavailable:
        """The refusal of a session file that is a link or no regular file, with what to do."""
        return cls(str(e) if e.reason else f"{e}; remove it (or move it away) and start again.")


class SessionBusy(SessionUnavailable):
    """Another bridge holds the session's lock; ``pid`` is the one it wrote there."""

    def __init__(self, message: str, pid: str) -> None:
        super().__init__(message)
        self.pid = pid


@dataclass(frozen=True)
class Holder:
    """What the lock file says of the process holding it: its pid, what it does, its API port
    (0 when none); ``role`` is "" for a lock file from before roles were recorded."""

    pid: str
    role: str = ""
    port: int = 0

    @classmethod
    def parse(cls, text: str) -> Holder:
        words = text.split()
        port = words[2] if len(words) > 2 else ""
        return cls(words[0] if words else "?", words[1] if len(words) > 1 else "", int(port) if port.isdecimal() else 0)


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
        fd = private_files.open_new(self.lock_path, os.O_RDWR)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = Holder.parse(os.pread(fd, 64, 0).decode(errors="replace")).pid
            os.close(fd)
            raise SessionBusy(f"another mirevo WhatsApp bridge (pid {holder}) is using the session in "
                              f"{self.folder}; stop it first", holder) from None
        self._lock_fd = fd
        self.record(role, port)

    def record(self, role: str, port: int = 0) -> None:
        """Say in the held lock file what this process does now."""
        if self._lock_fd is not None:
            os.ftruncate(self._lock_fd, 0)
            os.pwrite(self._lock_fd, f"{os.getpid()} {role} {port}\n".encode(), 0)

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
        """The number this session is linked to, read from the session database; None when unpaired."""
        if not self.database.is_file() or self.database.stat().st_size == 0:
            return None
        try:
            db = sqlite3.connect(self.database.absolute().as_uri() + "?mode=ro", uri=True)
            try:
                row = db.execute("SELECT jid FROM whatsmeow_device LIMIT 1").fetchone()
            finally:
                db.close()
        except sqlite3.Error:
            return None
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
    """Run ``body`` with the session `claimed` as ``role``; when it cannot be had, say why on stderr: status 1."""
    try:
        with claimed(session, role, port):
            return body()
    except SessionUnavailable as e:
        print(f"mirevo whatsapp: {e}", file=sys.stderr)
        return 1

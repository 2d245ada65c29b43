"""Files and folders that only their owner may read (0600, 0700), and the refusal of anything
else in their place.

A private file is never reached through a symbolic link: a link, or anything but a regular
file (a folder, a FIFO, a device), where one belongs is refused with `UnsafeFile` before
anything is opened or changed. An SQLite database keeps side files beside it (its journal,
its write-ahead log and the log's index), which hold the same data: `with_side_files`.
"""

from __future__ import annotations

import os
import stat
from pathlib import Path

__all__ = ["SQLITE_SIDE_SUFFIXES", "UnsafeFile", "check", "create", "make_folder", "open_new", "tighten",
           "with_side_files"]

# SQLite's rollback journal, write-ahead log and shared-memory index, named after the database.
SQLITE_SIDE_SUFFIXES = ("-journal", "-wal", "-shm")


class UnsafeFile(Exception):
    """``path`` cannot be used as a private file; the message says why in one line, naming it.

    ``link`` is true for a symbolic link, ``regular`` false for a folder, FIFO or device;
    both as they are for a path that cannot be looked at (``reason`` then holds the error).
    """

    def __init__(self, path: Path, *, link: bool = False, regular: bool = True, reason: str = "") -> None:
        if link:
            message = f"{path} is a symbolic link, which mirevo does not follow"
        elif not regular:
            message = f"{path} is not a regular file"
        else:
            message = f"cannot use {path}: {reason}"
        super().__init__(message)
        self.path, self.link, self.regular, self.reason = path, link, regular, reason


def with_side_files(database: Path) -> list[Path]:
    """``database`` and the side files SQLite may keep beside it, in that order."""
    return [database.with_name(database.name + suffix) for suffix in ("", *SQLITE_SIDE_SUFFIXES)]


def check(path: Path) -> None:
    """Nothing, or a regular file, at ``path`` (not followed); `UnsafeFile` otherwise."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    except OSError as e:
        raise UnsafeFile(path, reason=e.strerror or str(e)) from None
    if stat.S_ISLNK(mode):
        raise UnsafeFile(path, link=True)
    if not stat.S_ISREG(mode):
        raise UnsafeFile(path, regular=False)


def open_new(path: Path, flags: int) -> int:
    """A descriptor of ``path`` opened with ``flags``, created 0600 when missing, set to 0600 when wider.

    The mode is set on the open file, so no other user ever gets in between, whatever the
    umask. Never follows a symbolic link (`OSError` ELOOP); a folder fails with `OSError` too.
    """
    fd = os.open(path, flags | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        os.fchmod(fd, 0o600)  # the umask may have taken away the owner's bits
    except BaseException:
        os.close(fd)
        raise
    return fd


def create(path: Path) -> None:
    """Make ``path`` exist as a file only its owner can read, without ever being wider (`OSError`)."""
    os.close(open_new(path, os.O_WRONLY | os.O_APPEND))


def make_folder(path: Path) -> None:
    """Make the folder ``path`` (and its missing parents) exist; the folder itself is created 0700.

    A folder that exists keeps its mode. `OSError` when it cannot be made.
    """
    path.mkdir(mode=0o700, parents=True, exist_ok=True)


def tighten(path: Path) -> bool:
    """Set the file at ``path`` to 0600 when it is wider; whether it was. Nothing when there is none.

    `UnsafeFile` (nothing changed) for a symbolic link, anything but a regular file, or a file
    that cannot be opened.
    """
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except FileNotFoundError:
        return False
    except OSError as e:
        check(path)  # a link or a FIFO is named as such
        raise UnsafeFile(path, reason=e.strerror or str(e)) from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise UnsafeFile(path, regular=False)
        if info.st_mode & 0o777 == 0o600:
            return False
        os.fchmod(fd, 0o600)
        return True
    finally:
        os.close(fd)

"""The outbox as a small SQLite file (mode 0600), with every message also kept in memory.

Tables: ``received`` holds each message as it arrived (the raw event), ``outbox`` the
sorted ones (texts and voice notes ready for the webhook, and voice notes still to be
downloaded, whose ``raw`` is set; an outbox file from before ``received`` existed is read
as it is), ``seen`` the key of every message taken in the last `SEEN_DAYS` days.

Memory is the truth for this process: each change is made there first and then written
to the file. A write that fails (disk full, read-only, I/O error) leaves the message in
memory, where the courier still finds it; `flush` writes it later, and one log line tells
when the file cannot be written and one when it can again. What only memory held is lost
when the process ends before the file can be written.

While the bridge runs, the file is in write-ahead-log mode (a commit is one append, so
the event handler returns quickly), and `settle` copies the log into the file and syncs
it, from another connection, which never holds up a commit; `close` turns it back into a
plain file.
"""

from __future__ import annotations

import collections
import sqlite3
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from loguru import logger

from mirevo import private_files
from mirevo_bridge.outbox import SEEN_DAYS, Entry, OutboxUnusable, Received

__all__ = ["SqliteOutbox"]

SCHEMA = """
CREATE TABLE IF NOT EXISTS outbox (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL CHECK (kind IN ('text', 'audio')),
    sender TEXT NOT NULL,
    text TEXT NOT NULL DEFAULT '',
    audio BLOB,
    message_id TEXT NOT NULL DEFAULT '',
    chat BLOB,
    from_jid BLOB,
    received REAL NOT NULL,
    raw BLOB
);
CREATE TABLE IF NOT EXISTS received (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    key TEXT NOT NULL,
    message_id TEXT NOT NULL DEFAULT '',
    chat BLOB,
    raw BLOB NOT NULL,
    received REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS seen (key TEXT PRIMARY KEY, at REAL NOT NULL);
CREATE INDEX IF NOT EXISTS seen_at ON seen (at);
"""
OUTBOX_COLUMNS = {"seq", "kind", "sender", "text", "audio", "message_id", "chat", "from_jid", "received"}
# A commit is synced to the disk, so a power cut does not lose a stored message either.
SYNCHRONOUS = "NORMAL"
PRUNE_EVERY = 3600.0  # seconds between prunings of the seen keys


@dataclass
class _Item:
    """One message in memory; ``table``/``row`` name its row in the file, ``written`` whether that row is
    up to date."""

    seq: int
    state: str  # "received", "pending" or "ready"
    key: str
    message_id: str
    chat: bytes
    received: float
    raw: bytes | None = None
    kind: str = ""
    sender: str = ""
    text: str = ""
    from_jid: bytes = b""
    audio: bytes | None = None  # held in memory while it is not in the file
    table: str = ""
    row: int = 0
    written: bool = False


class SqliteOutbox:
    """The outbox at ``path``; its file and the side files SQLite makes are 0600.

    Raises `OutboxUnusable` when the file cannot be used as an outbox (a symbolic link, a
    folder, not a database, another table named outbox, not readable or writable).
    """

    def __init__(self, path: Path, clock: Callable[[], float] = time.time) -> None:
        self.path = Path(path)
        self.clock = clock
        self.added = threading.Event()
        self.failing: str | None = None  # why the file cannot be written, while it cannot
        self._lock = threading.Lock()
        self._items: collections.OrderedDict[int, _Item] = collections.OrderedDict()
        self._next = 1
        self._seen: dict[str, float] = {}  # keys taken by this process
        self._unsaved_keys: set[str] = set()
        self._gone: list[tuple[str, int]] = []  # rows still to delete
        self._pruned = 0.0
        self._settler: sqlite3.Connection | None = None
        self._db = self._open()
        try:
            self._load()
            self.prune()
        except sqlite3.Error as e:
            self._db.close()
            raise OutboxUnusable(str(e)) from None

    def _open(self) -> sqlite3.Connection:
        files = private_files.with_side_files(self.path)
        try:
            for name in files:
                private_files.check(name)
            # SQLite gives its side files the mode of the database file.
            for name in files:
                if name == self.path or name.exists():
                    private_files.create(name)
        except private_files.UnsafeFile as e:
            raise OutboxUnusable(str(e)) from None
        except OSError as e:
            raise OutboxUnusable(str(e.strerror or e)) from None
        db = sqlite3.connect(self.path, check_same_thread=False, isolation_level=None)
        try:
            # Nothing is changed in a file that is no outbox.
            columns = {row[1] for row in db.execute("PRAGMA table_info(outbox)")}
            if columns and not OUTBOX_COLUMNS <= columns:
                raise OutboxUnusable("it holds another kind of table named outbox")
            db.execute("PRAGMA journal_mode=WAL")
            db.execute(f"PRAGMA synchronous={SYNCHRONOUS}")
            # Checkpoints (copying the log into the file, synced) are `settle`'s, never the event handler's.
            db.execute("PRAGMA wal_autocheckpoint=0")
            db.executescript(SCHEMA)
            if columns and "raw" not in columns:  # an outbox from before pending rows
                db.execute("ALTER TABLE outbox ADD COLUMN raw BLOB")
            db.execute("SELECT count(*) FROM received").fetchone()
        except sqlite3.Error as e:
            db.close()
            raise OutboxUnusable(str(e)) from None
        except OutboxUnusable:
            db.close()
            raise
        return db

    def _load(self) -> None:
        """What an earlier run left: the outbox rows, then the received ones, each oldest first."""
        for row, kind, sender, text, message_id, chat, from_jid, received, raw in self._db.execute(
                "SELECT seq, kind, sender, text, message_id, chat, from_jid, received, raw FROM outbox ORDER BY seq"):
            self._append(_Item(0, "ready" if raw is None else "pending", "", str(message_id), bytes(chat or b""),
                               float(received), None if raw is None else bytes(raw), str(kind), str(sender),
                               str(text), bytes(from_jid or b""), None, "outbox", int(row), True))
        for row, key, message_id, chat, raw, received in self._db.execute(
                "SELECT seq, key, message_id, chat, raw, received FROM received ORDER BY seq"):
            self._append(_Item(0, "received", str(key), str(message_id), bytes(chat or b""), float(received),
                               bytes(raw), table="received", row=int(row), written=True))

    def _append(self, item: _Item) -> _Item:
        item.seq = self._next
        self._next += 1
        self._items[item.seq] = item
        return item

    # -- writing, under the lock --

    def _failed(self, e: sqlite3.Error) -> None:
        if self.failing is None:
            logger.error(f"The outbox {self.path} cannot be written ({e}): messages are kept in memory and "
                         "relayed from there, and written once it can be (lost if the bridge stops before).")
        self.failing = str(e)

    def _transaction(self, *statements: tuple[str, tuple[object, ...]]) -> int:
        """Run ``statements`` in one transaction; the last insert's row id."""
        last = 0
        self._db.execute("BEGIN IMMEDIATE")
        try:
            for sql, args in statements:
                cursor = self._db.execute(sql, args)
                last = int(cursor.lastrowid or 0)
            self._db.execute("COMMIT")
        except BaseException:
            if self._db.in_transaction:
                self._db.execute("ROLLBACK")
            raise
        return last

    def _write(self, item: _Item) -> None:
        """Make the file hold ``item`` as memory does (one transaction); raises sqlite3.Error."""
        target = "received" if item.state == "received" else "outbox"
        statements: list[tuple[str, tuple[object, ...]]] = []
        if item.key in self._unsaved_keys:
            statements.append(("INSERT OR IGNORE INTO seen (key, at) VALUES (?, ?)", (item.key, item.received)))
        if item.table and item.table != target:
            statements.append((f"DELETE FROM {item.table} WHERE seq = ?", (item.row,)))
        inserted = False
        if target == "received":
            if item.table != "received":
                statements.append(("INSERT INTO received (key, message_id, chat, raw, received) VALUES (?, ?, ?, ?, ?)",
                                   (item.key, item.message_id, item.chat, item.raw, item.received)))
                inserted = True
        elif item.table == "outbox":
            audio = item.audio if item.state == "ready" and item.kind == "audio" else None
            statements.append(("UPDATE outbox SET kind = ?, sender = ?, text = ?, audio = coalesce(?, audio), "
                               "from_jid = ?, raw = ? WHERE seq = ?",
                               (item.kind, item.sender, item.text, audio, item.from_jid, item.raw, item.row)))
        else:
            statements.append(("INSERT INTO outbox (kind, sender, text, audio, message_id, chat, from_jid, received, "
                               "raw) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               (item.kind, item.sender, item.text, item.audio, item.message_id, item.chat,
                                item.from_jid, item.received, item.raw)))
            inserted = True
        row = self._transaction(*statements) if statements else 0
        if inserted:
            item.table, item.row = target, row
        item.written = True
        self._unsaved_keys.discard(item.key)
        if item.state == "ready" and item.kind == "audio":
            item.audio = None  # in the file now; read back when posted

    def _save(self, item: _Item) -> None:
        item.written = False
        try:
            self._write(item)
        except sqlite3.Error as e:
            self._failed(e)

    def _forget(self, item: _Item) -> None:
        """Delete ``item``'s row; when that fails, later (`flush`)."""
        if not item.table:
            return
        try:
            self._db.execute(f"DELETE FROM {item.table} WHERE seq = ?", (item.row,))
        except sqlite3.Error as e:
            self._gone.append((item.table, item.row))
            self._failed(e)

    # -- the phone side --

    def receive(self, key: str, raw: bytes, *, message_id: str = "", chat: bytes = b"",
                received: float | None = None) -> tuple[int, bool] | None:
        at = self.clock() if received is None else received
        with self._lock:
            if key and key in self._seen:
                return None
            item = _Item(0, "received", key, message_id, chat, at, raw)
            try:
                statements: list[tuple[str, tuple[object, ...]]] = [
                    ("INSERT INTO received (key, message_id, chat, raw, received) VALUES (?, ?, ?, ?, ?)",
                     (key, message_id, chat, raw, at))]
                if key:
                    self._db.execute("BEGIN IMMEDIATE")
                    fresh = self._db.execute("INSERT OR IGNORE INTO seen (key, at) VALUES (?, ?)", (key, at)).rowcount
                    if not fresh:
                        self._db.execute("ROLLBACK")
                        self._seen[key] = at
                        return None
                    row = int(self._db.execute(*statements[0]).lastrowid or 0)
                    self._db.execute("COMMIT")
                else:
                    row = self._transaction(*statements)
                item.table, item.row, item.written = "received", row, True
            except sqlite3.Error as e:
                if self._db.in_transaction:
                    self._db.execute("ROLLBACK")
                if key and self._known(key):
                    self._seen[key] = at
                    return None
                self._failed(e)
                if key:
                    self._unsaved_keys.add(key)
            if key:
                self._seen[key] = at
            return self._append(item).seq, item.written

    def _known(self, key: str) -> bool:
        try:
            return self._db.execute("SELECT 1 FROM seen WHERE key = ?", (key,)).fetchone() is not None
        except sqlite3.Error:
            return False

    def unsorted(self) -> list[Received]:
        with self._lock:
            return [Received(i.seq, i.state, i.raw, i.message_id, i.received, i.sender)
                    for i in self._items.values() if i.state != "ready" and i.raw is not None]

    def sorted_as(self, seq: int, kind: str, sender: str, *, text: str = "", from_jid: bytes = b"") -> None:
        with self._lock:
            item = self._items.get(seq)
            if item is None:
                return
            item.kind, item.sender, item.text, item.from_jid = kind, sender, text, from_jid
            if kind == "audio":
                item.state = "pending"
            else:
                item.state, item.raw = "ready", None
            self._save(item)
        if kind != "audio":
            self.added.set()

    def drop(self, seq: int) -> None:
        with self._lock:
            item = self._items.pop(seq, None)
            if item is not None:
                self._forget(item)
        self.added.set()  # the message after it may be ready

    def add(self, kind: str, sender: str, *, text: str = "", audio: bytes | None = None, message_id: str = "",
            chat: bytes = b"", from_jid: bytes = b"", received: float | None = None) -> int:
        """Keep a message that is ready as it is (one with no raw event)."""
        at = self.clock() if received is None else received
        with self._lock:
            item = self._append(_Item(0, "ready", "", message_id, chat, at, None, kind, sender, text, from_jid, audio))
            self._save(item)
        self.added.set()
        return item.seq

    def finish(self, seq: int, audio: bytes | None) -> None:
        """A pending voice note's bytes arrived (it is ready for the courier), or never will (None: it goes)."""
        if audio is None:
            self.drop(seq)
            return
        with self._lock:
            item = self._items.get(seq)
            if item is None:
                return
            item.state, item.audio, item.raw = "ready", audio, None
            self._save(item)
        self.added.set()

    # -- the courier --

    def oldest(self) -> Entry | None:
        """The oldest message, ready to post; None when there is none or the oldest is not ready yet
        (later ones wait for it). Raises sqlite3.Error when a voice note's bytes cannot be read."""
        with self._lock:
            item = next(iter(self._items.values()), None)
            if item is None or item.state != "ready":
                return None
            audio = item.audio
            if item.kind == "audio" and audio is None and item.written:
                found = self._db.execute("SELECT audio FROM outbox WHERE seq = ?", (item.row,)).fetchone()
                audio = None if found is None or found[0] is None else bytes(found[0])
            return Entry(item.seq, item.kind, item.sender, item.text, audio, item.message_id, item.chat,
                         item.from_jid, item.received)

    def remove(self, seq: int) -> None:
        """The webhook answered: the message is gone for this process at once, and from the file as
        soon as it can be written."""
        with self._lock:
            item = self._items.pop(seq, None)
            if item is not None:
                self._forget(item)

    # -- upkeep --

    @property
    def unwritten(self) -> bool:
        """Something is held in memory only (`flush` writes it)."""
        with self._lock:
            return bool(self._gone or self._unsaved_keys or any(not i.written for i in self._items.values()))

    def flush(self) -> bool:
        with self._lock:
            try:
                if self._gone or self._unsaved_keys:
                    self._transaction(*[(f"DELETE FROM {table} WHERE seq = ?", (row,)) for table, row in self._gone],
                                      *[("INSERT OR IGNORE INTO seen (key, at) VALUES (?, ?)",
                                         (key, self._seen.get(key, self.clock()))) for key in self._unsaved_keys])
                    self._gone.clear()
                    self._unsaved_keys.clear()
                waiting = [i for i in self._items.values() if not i.written]
                for item in waiting:
                    self._write(item)
            except sqlite3.Error as e:
                self._failed(e)
                return False
            if self.failing is not None:
                logger.success(f"The outbox can be written again; what was kept in memory only is stored "
                               f"({len(waiting)} message(s) waiting).")
                self.failing = None
            return True

    def settle(self) -> None:
        """Copy the log into the file and sync it (a passive checkpoint: commits go on meanwhile)."""
        try:
            if self._settler is None:
                self._settler = sqlite3.connect(self.path, check_same_thread=False, isolation_level=None)
            self._settler.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchall()
        except sqlite3.Error as e:
            with self._lock:
                self._failed(e)

    def prune(self) -> None:
        """Forget the keys seen more than `SEEN_DAYS` days ago (at most once an hour)."""
        now = self.clock()
        if now - self._pruned < PRUNE_EVERY:
            return
        cutoff = now - SEEN_DAYS * 86400
        with self._lock:
            self._pruned = now
            for key in [k for k, at in self._seen.items() if at < cutoff]:
                del self._seen[key]
            try:
                self._db.execute("DELETE FROM seen WHERE at < ?", (cutoff,))
            except sqlite3.Error as e:
                self._failed(e)

    @staticmethod
    def count(path: Path) -> int | None:
        """How many messages the outbox at ``path`` holds, read only; None when there is none."""
        path = Path(path)
        if path.is_symlink() or not path.is_file():
            return None
        try:
            db = sqlite3.connect(path.absolute().as_uri() + "?mode=ro", uri=True)
            try:
                total = int(db.execute("SELECT count(*) FROM outbox").fetchone()[0])
                if db.execute("SELECT 1 FROM sqlite_master WHERE name = 'received'").fetchone():
                    total += int(db.execute("SELECT count(*) FROM received").fetchone()[0])
                return total
            finally:
                db.close()
        except sqlite3.Error:
            return None

    def __len__(self) -> int:
        with self._lock:
            return len(self._items)

    def close(self) -> None:
        """Write what can be written, and leave a plain file (no write-ahead log)."""
        self.flush()
        if self._settler is not None:
            self._settler.close()
        with self._lock:
            lost = [i for i in self._items.values() if not i.written]
            if lost:
                logger.error(f"{len(lost)} message(s) could not be written to the outbox and are lost with this "
                             f"run: {', '.join(i.message_id or '?' for i in lost)}.")
            try:
                self._db.execute("PRAGMA journal_mode=DELETE")
            except sqlite3.Error:
                pass  # still in write-ahead-log mode: the next start reads it as well
            self._db.close()

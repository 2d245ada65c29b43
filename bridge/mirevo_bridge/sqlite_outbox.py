"""The outbox as a small SQLite file (mode 0600), with every message also kept in memory.

Tables: ``received`` holds each message as it arrived (the raw event), ``outbox`` the
classified ones (texts and voice notes ready for the webhook, and voice notes still to be
downloaded, whose ``raw`` is set; an outbox file from before ``received`` existed is read
as it is), ``seen`` the key of every message taken in the last `SEEN_DAYS` days, and
``seen_clock`` where the clock of that memory stands (see `SqliteOutbox.memory_now`).

Memory is the truth for this process: each change is made there first and then written
to the file. A write that fails (disk full, read-only, I/O error) leaves the message in
memory, where the courier still finds it; `flush` writes it later, and one log line tells
when the file cannot be written and one when it can again. What only memory held is lost
when the process ends before the file can be written.

While the bridge runs, the file is in write-ahead-log mode: a commit is one append to the
log. The event handler's commit (`receive`) is synced to the disk before it returns, from a
connection of its own; the others are not synced themselves, and reach the disk with the
next synced commit or checkpoint, in order (a power cut may undo them: a message classified
again, or one whose webhook answered posted again). The log is copied into the file
(checkpointed) and cut to nothing when nothing waits any more (`settle`: after the courier
removed the last message, and when the worker is idle; the free pages of the file then go
back to the file system too), and cut back to `LOG_LIMIT` whenever it grows past that (by
the worker or the courier, never the event handler). `close` turns it back into a plain
file.
"""

from __future__ import annotations

import collections
import os
import sqlite3
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from loguru import logger

from mirevo import private_files
from mirevo_bridge.outbox import SEEN_DAYS, Arrival, Entry, OutboxUnusable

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
CREATE TABLE IF NOT EXISTS seen_clock (id INTEGER PRIMARY KEY CHECK (id = 1), at REAL NOT NULL, wall REAL NOT NULL);
"""
OUTBOX_COLUMNS = {"seq", "kind", "sender", "text", "audio", "message_id", "chat", "from_jid", "received"}
# The event handler's commits are synced before it returns: a power cut loses no message whose
# handler returned. The other commits are carried to the disk by the next synced one.
HANDLER_SYNC = "FULL"
OTHER_SYNC = "NORMAL"
LOG_LIMIT = 4 * 1024 * 1024  # bytes of write-ahead log after which it is checkpointed and cut back
PRUNE_EVERY = 3600.0  # seconds (monotonic) between prunings of the seen keys
# The time between two runs counts for the ID memory when the system clock says it was at
# most this long; a clock that went backwards or jumped further counts as no time.
TRUSTED_GAP = 30 * 86400.0
CLOCK_JUMP = 60.0  # seconds of difference between the system clock and the memory's that is a jump


@dataclass
class _Item:
    """One message in memory; ``table``/``row`` name its row in the file, ``written`` whether that row is
    up to date."""

    seq: int
    state: str  # "raw", "pending" or "ready"
    key: str
    message_id: str
    chat: bytes
    arrived: float
    raw: bytes | None = None
    kind: str = ""
    sender: str = ""
    text: str = ""
    from_jid: bytes = b""
    audio: bytes | None = None  # held in memory while it is not in the file
    table: str = ""
    row: int = 0
    written: bool = False


def _span(seconds: float) -> str:
    seconds = abs(seconds)
    if seconds < 3600:
        return f"{seconds / 60:.0f} min"
    if seconds < 2 * 86400:
        return f"{seconds / 3600:.1f} h"
    return f"{seconds / 86400:.0f} days"


class SqliteOutbox:
    """The outbox at ``path``; its file and the side files SQLite makes are 0600.

    Raises `OutboxUnusable` when the file cannot be used as an outbox (a symbolic link, a
    folder, not a database, another table named outbox, not readable or writable).
    """

    def __init__(self, path: Path, clock: Callable[[], float] = time.time,
                 monotonic: Callable[[], float] = time.monotonic) -> None:
        self.path = Path(path)
        self.clock = clock  # the system clock: when a message arrived
        self.monotonic = monotonic  # the pace of the ID memory, of pruning and of the clock checks
        self.added = threading.Event()
        self.failing: str | None = None  # why the file cannot be written, while it cannot
        self._lock = threading.Lock()
        self._items: collections.OrderedDict[int, _Item] = collections.OrderedDict()
        self._next = 1
        self._seen: dict[str, float] = {}  # keys taken by this process
        self._unsaved_keys: set[str] = set()
        self._gone: list[tuple[str, int]] = []  # rows still to delete
        self._pruned: float | None = None  # monotonic time of the last pruning
        self._settler: sqlite3.Connection | None = None
        self._settling = threading.Lock()  # one checkpoint at a time
        self._db = self._open()
        try:
            self._handler_db = self._connect(HANDLER_SYNC)
        except sqlite3.Error as e:
            self._db.close()
            raise OutboxUnusable(str(e)) from None
        try:
            self._load()
            self._start_memory_clock()
            self.prune()
        except sqlite3.Error as e:
            self._handler_db.close()
            self._db.close()
            raise OutboxUnusable(str(e)) from None

    def _connect(self, synchronous: str, timeout: float = 5.0) -> sqlite3.Connection:
        """A connection to the file that syncs its commits as ``synchronous`` says; raises sqlite3.Error."""
        db = sqlite3.connect(self.path, timeout=timeout, check_same_thread=False, isolation_level=None)
        try:
            db.execute(f"PRAGMA synchronous={synchronous}")
            # Checkpoints (copying the log into the file, synced) are the worker's and the courier's
            # (`_cut_log`), never the event handler's; a log cut back stays at most this big.
            db.execute("PRAGMA wal_autocheckpoint=0")
            db.execute(f"PRAGMA journal_size_limit={LOG_LIMIT}")
        except BaseException:
            db.close()
            raise
        return db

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
        try:
            db = self._connect(OTHER_SYNC)
        except sqlite3.Error as e:
            raise OutboxUnusable(str(e)) from None
        try:
            # Nothing is changed in a file that is no outbox.
            columns = {row[1] for row in db.execute("PRAGMA table_info(outbox)")}
            if columns and not OUTBOX_COLUMNS <= columns:
                raise OutboxUnusable("it holds another kind of table named outbox")
            if not columns:  # a new file: its free pages can go back to the file system
                db.execute("PRAGMA auto_vacuum=INCREMENTAL")
            db.execute("PRAGMA journal_mode=WAL")
            db.executescript(SCHEMA)
            if columns and "raw" not in columns:  # an outbox from before pending rows
                db.execute("ALTER TABLE outbox ADD COLUMN raw BLOB")
            db.execute("SELECT count(*) FROM received").fetchone()
            if db.execute("PRAGMA auto_vacuum").fetchone()[0] != 2:
                try:  # an outbox from before incremental vacuuming, rebuilt once
                    db.executescript("PRAGMA auto_vacuum=INCREMENTAL; VACUUM;")
                except sqlite3.OperationalError:
                    pass  # e.g. no room for the copy: the file works as it is, and is tried at the next start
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
            self._append(_Item(0, "raw", str(key), str(message_id), bytes(chat or b""), float(received),
                               bytes(raw), table="received", row=int(row), written=True))

    # -- the clock of the ID memory --

    def _start_memory_clock(self) -> None:
        """Resume the memory's clock where the last run left it (`memory_now`)."""
        wall = self.clock()
        stored = self._db.execute("SELECT at, wall FROM seen_clock").fetchone()
        newest = self._db.execute("SELECT max(at) FROM seen").fetchone()[0]
        if stored is None:  # a new outbox, or one from before this clock: the system clock's time
            at = wall
        else:
            gap = wall - float(stored[1])
            if 0.0 <= gap <= TRUSTED_GAP:
                at = float(stored[0]) + gap
            else:
                at = float(stored[0])
                said = f"says {_span(gap)} passed since" if gap >= 0 else f"is {_span(gap)} behind the time"
                logger.warning(f"The system clock {said} the bridge last ran; the memory of message IDs counts "
                               "no time between the two runs.")
        self._memory_at = at if newest is None else max(at, float(newest))
        self._memory_from = self.monotonic()
        self._clock_offset = wall - self._memory_at

    def memory_now(self) -> float:
        """The time of the ID memory (seconds): it passes at the pace of the monotonic clock, from where the
        last run left it plus the time between the runs that the system clock gives (when that is between
        0 and `TRUSTED_GAP`); a jump of the system clock, while the bridge runs or between two runs, does
        not make it forget an ID early."""
        return self._memory_at + (self.monotonic() - self._memory_from)

    def _clock_jumped(self) -> bool:
        """The system clock moved apart from the memory's by `CLOCK_JUMP` since the last look (said in a line)."""
        offset = self.clock() - self.memory_now()
        moved = offset - self._clock_offset
        self._clock_offset = offset
        if abs(moved) < CLOCK_JUMP:
            return False
        logger.warning(f"The system clock jumped {'ahead' if moved > 0 else 'back'} by {_span(moved)}; the "
                       "memory of message IDs keeps its own time.")
        return True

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

    def _transaction(self, *statements: tuple[str, tuple[object, ...]], db: sqlite3.Connection | None = None) -> int:
        """Run ``statements`` in one transaction on ``db`` (default: the unsynced connection); the last insert's
        row id. Raises sqlite3.Error."""
        db = db or self._db
        last = 0
        db.execute("BEGIN IMMEDIATE")
        try:
            for sql, args in statements:
                cursor = db.execute(sql, args)
                last = int(cursor.lastrowid or 0)
            db.execute("COMMIT")
        except BaseException:
            if db.in_transaction:
                db.execute("ROLLBACK")
            raise
        return last

    def _write(self, item: _Item) -> None:
        """Make the file hold ``item`` as memory does (one transaction); raises sqlite3.Error."""
        target = "received" if item.state == "raw" else "outbox"
        statements: list[tuple[str, tuple[object, ...]]] = []
        if item.key in self._unsaved_keys:
            statements.append(("INSERT OR IGNORE INTO seen (key, at) VALUES (?, ?)",
                               (item.key, self._seen.get(item.key, self.memory_now()))))
        if item.table and item.table != target:
            statements.append((f"DELETE FROM {item.table} WHERE seq = ?", (item.row,)))
        inserted = False
        if target == "received":
            if item.table != "received":
                statements.append(("INSERT INTO received (key, message_id, chat, raw, received) VALUES (?, ?, ?, ?, ?)",
                                   (item.key, item.message_id, item.chat, item.raw, item.arrived)))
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
                                item.from_jid, item.arrived, item.raw)))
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
                at: float | None = None) -> tuple[int, bool] | None:
        at = self.clock() if at is None else at
        with self._lock:
            if key and key in self._seen:
                return None
            seen_at = self.memory_now()
            item = _Item(0, "raw", key, message_id, chat, at, raw)
            db = self._handler_db  # its commit is synced before this returns
            try:
                insert = ("INSERT INTO received (key, message_id, chat, raw, received) VALUES (?, ?, ?, ?, ?)",
                          (key, message_id, chat, raw, at))
                if key:
                    db.execute("BEGIN IMMEDIATE")
                    fresh = db.execute("INSERT OR IGNORE INTO seen (key, at) VALUES (?, ?)", (key, seen_at)).rowcount
                    if not fresh:
                        db.execute("ROLLBACK")
                        self._seen[key] = seen_at
                        return None
                    row = int(db.execute(*insert).lastrowid or 0)
                    db.execute("COMMIT")
                else:
                    row = self._transaction(insert, db=db)
                item.table, item.row, item.written = "received", row, True
            except sqlite3.Error as e:
                if db.in_transaction:
                    db.execute("ROLLBACK")
                if key and self._known(key):
                    self._seen[key] = seen_at
                    return None
                self._failed(e)
                if key:
                    self._unsaved_keys.add(key)
            if key:
                self._seen[key] = seen_at
            return self._append(item).seq, item.written

    def _known(self, key: str) -> bool:
        try:
            return self._db.execute("SELECT 1 FROM seen WHERE key = ?", (key,)).fetchone() is not None
        except sqlite3.Error:
            return False

    def unclassified(self) -> list[Arrival]:
        with self._lock:
            return [Arrival(i.seq, i.state, i.raw, i.message_id, i.arrived, i.sender)
                    for i in self._items.values() if i.state != "ready" and i.raw is not None]

    def classified(self, seq: int, kind: str, sender: str, *, text: str = "", from_jid: bytes = b"") -> None:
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
        self._cut_log()

    def drop(self, seq: int) -> None:
        with self._lock:
            item = self._items.pop(seq, None)
            if item is not None:
                self._forget(item)
        self.added.set()  # the message after it may be ready
        self._cut_log()

    def add(self, kind: str, sender: str, *, text: str = "", audio: bytes | None = None, message_id: str = "",
            chat: bytes = b"", from_jid: bytes = b"", at: float | None = None) -> int:
        """Keep a message that is ready as it is (one with no raw event)."""
        at = self.clock() if at is None else at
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
        self._cut_log()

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
                         item.from_jid, item.arrived)

    def remove(self, seq: int) -> None:
        """The webhook answered: the message is gone for this process at once, and from the file as
        soon as it can be written. The last one waiting leaves the file small (`settle`)."""
        with self._lock:
            item = self._items.pop(seq, None)
            if item is not None:
                self._forget(item)
            emptied = not self._items
        if emptied:
            self.settle()
        else:
            self._cut_log()

    def waiting_from(self, sender: str) -> int:
        """How many messages from ``sender`` wait for their webhook (a voice note still downloading too)."""
        with self._lock:
            return sum(1 for item in self._items.values() if item.sender == sender)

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
                                         (key, self._seen.get(key, self.memory_now())))
                                        for key in self._unsaved_keys])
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
        """Copy the log into the file and sync it; when nothing waits, also hand the file's free pages back to
        the file system and cut the log to nothing."""
        with self._lock:
            idle = not self._items
            if idle:
                try:
                    if self._db.execute("PRAGMA freelist_count").fetchone()[0]:
                        self._db.executescript("PRAGMA incremental_vacuum;")
                except sqlite3.Error:
                    pass  # no room to move pages: the file keeps its size until the next time
        if idle or self._log_size() > LOG_LIMIT:
            self._cut_log(always=idle)
        else:
            self._checkpoint("PASSIVE")

    def _log_size(self) -> int:
        try:
            return os.stat(self.path.with_name(self.path.name + "-wal")).st_size
        except OSError:
            return 0

    def _cut_log(self, always: bool = False) -> None:
        """Checkpoint the log, the bulk while commits go on, then the rest with commits held back a moment:
        when ``always``, the log is cut to nothing; once it is past `LOG_LIMIT`, the next commit writes it
        from its start again and cuts it back to `LOG_LIMIT` (a file overwritten is quicker to sync than one
        that grows). A reader in another process (``whatsapp status``) can make it wait for the next time."""
        if always:
            self._checkpoint("PASSIVE", "TRUNCATE")
        elif self._log_size() > LOG_LIMIT:
            self._checkpoint("PASSIVE", "RESTART")

    def _checkpoint(self, *modes: str) -> None:
        """Run a checkpoint in each of ``modes`` from a connection of its own that never waits for a lock;
        any but the first holds this process's commits back while it runs."""
        if not self._settling.acquire(blocking=False):
            return  # another thread is at it
        try:
            if self._settler is None:
                self._settler = self._connect(OTHER_SYNC, timeout=0.0)
            for n, mode in enumerate(modes):
                if n == 0:
                    self._settler.execute(f"PRAGMA wal_checkpoint({mode})").fetchall()
                else:
                    with self._lock:
                        self._settler.execute(f"PRAGMA wal_checkpoint({mode})").fetchall()
        except sqlite3.Error as e:
            with self._lock:
                self._failed(e)
        finally:
            self._settling.release()

    def prune(self) -> None:
        """Forget the keys seen more than `SEEN_DAYS` days ago by the memory's clock (at most once an hour, and
        after a jump of the system clock), and store where that clock stands."""
        mono = self.monotonic()
        jumped = self._clock_jumped()
        if not jumped and self._pruned is not None and mono - self._pruned < PRUNE_EVERY:
            return
        now = self.memory_now()
        cutoff = now - SEEN_DAYS * 86400
        with self._lock:
            self._pruned = mono
            for key in [k for k, at in self._seen.items() if at < cutoff]:
                del self._seen[key]
            try:
                self._transaction(("DELETE FROM seen WHERE at < ?", (cutoff,)),
                                  ("INSERT OR REPLACE INTO seen_clock (id, at, wall) VALUES (1, ?, ?)",
                                   (now, self.clock())))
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
        with self._settling:
            if self._settler is not None:
                self._settler.close()
                self._settler = None
        with self._lock:
            try:
                self._db.execute("INSERT OR REPLACE INTO seen_clock (id, at, wall) VALUES (1, ?, ?)",
                                 (self.memory_now(), self.clock()))
            except sqlite3.Error:
                pass  # the next start goes on from the last one stored
            self._handler_db.close()
            lost = [i for i in self._items.values() if not i.written]
            if lost:
                logger.error(f"{len(lost)} message(s) could not be written to the outbox and are lost with this "
                             f"run: {', '.join(i.message_id or '?' for i in lost)}.")
            try:
                self._db.execute("PRAGMA journal_mode=DELETE")
            except sqlite3.Error:
                pass  # still in write-ahead-log mode: the next start reads it as well
            self._db.close()

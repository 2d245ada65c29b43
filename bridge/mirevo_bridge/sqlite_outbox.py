"""The outbox as a small SQLite file (mode 0600), kept until the webhooks have answered.

Each received text or voice note (voice bytes included) is a row, in arrival order; the
rows outlive a restart of the bridge. Rows whose ``raw`` is set are pending voice notes.
"""

from __future__ import annotations

import sqlite3
import threading
import time
from pathlib import Path

from mirevo_bridge.outbox import Entry
from mirevo_bridge.session import create_private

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
)
"""

class SqliteOutbox:
    """The SQLite outbox at ``path``; its file and the journal files SQLite makes are 0600.

    Rows whose ``raw`` is set are pending: a voice note whose bytes are not there yet.
    """

    def __init__(self, path: Path) -> None:
        self.path = Path(path)
        for name in (self.path, *(self.path.with_name(self.path.name + s) for s in ("-journal", "-wal", "-shm"))):
            if name == self.path or name.exists():
                create_private(name)
        # SQLite gives its journal files the mode of the database file.
        self._db = sqlite3.connect(self.path, check_same_thread=False, isolation_level=None)
        self._lock = threading.Lock()
        with self._lock:
            self._db.execute("PRAGMA journal_mode=DELETE")
            self._db.execute("PRAGMA synchronous=FULL")
            self._db.execute(SCHEMA)
            columns = {row[1] for row in self._db.execute("PRAGMA table_info(outbox)")}
            if "raw" not in columns:  # an outbox from before pending rows
                self._db.execute("ALTER TABLE outbox ADD COLUMN raw BLOB")
        self.added = threading.Event()

    def add(self, kind: str, sender: str, *, text: str = "", audio: bytes | None = None, message_id: str = "",
            chat: bytes = b"", from_jid: bytes = b"", received: float | None = None) -> int:
        with self._lock:
            cursor = self._db.execute(
                "INSERT INTO outbox (kind, sender, text, audio, message_id, chat, from_jid, received) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                (kind, sender, text, audio, message_id, chat, from_jid, time.time() if received is None else received),
            )
            seq = int(cursor.lastrowid or 0)
        self.added.set()
        return seq

    def add_pending(self, sender: str, raw: bytes, *, message_id: str = "", chat: bytes = b"",
                    from_jid: bytes = b"", received: float | None = None) -> int:
        """Keep a voice note whose bytes are still to be downloaded: ``raw`` is its event."""
        with self._lock:
            cursor = self._db.execute(
                "INSERT INTO outbox (kind, sender, message_id, chat, from_jid, received, raw) "
                "VALUES ('audio', ?, ?, ?, ?, ?, ?)",
                (sender, message_id, chat, from_jid, time.time() if received is None else received, raw),
            )
            return int(cursor.lastrowid or 0)

    def pending(self) -> list[tuple[int, str, bytes]]:
        """The pending rows as (seq, sender, raw event), oldest first."""
        with self._lock:
            rows = self._db.execute(
                "SELECT seq, sender, raw FROM outbox WHERE raw IS NOT NULL ORDER BY seq").fetchall()
        return [(int(seq), str(sender), bytes(raw)) for seq, sender, raw in rows]

    def finish(self, seq: int, audio: bytes | None) -> None:
        """A pending voice note's bytes arrived (the row is ready for the courier), or never will (None:
        the row goes)."""
        with self._lock:
            if audio is None:
                self._db.execute("DELETE FROM outbox WHERE seq = ?", (seq,))
            else:
                self._db.execute("UPDATE outbox SET audio = ?, raw = NULL WHERE seq = ?", (audio, seq))
        self.added.set()

    @staticmethod
    def count(path: Path) -> int | None:
        """How many messages the outbox at ``path`` holds, read only; None when there is none."""
        if not Path(path).is_file():
            return None
        try:
            db = sqlite3.connect(Path(path).absolute().as_uri() + "?mode=ro", uri=True)
            try:
                return int(db.execute("SELECT count(*) FROM outbox").fetchone()[0])
            finally:
                db.close()
        except sqlite3.Error:
            return None

    def oldest(self) -> Entry | None:
        """The oldest message, ready to post; None when there is none or the oldest is pending
        (later ones wait for it)."""
        with self._lock:
            row = self._db.execute(
                "SELECT seq, kind, sender, text, audio, message_id, chat, from_jid, received, raw IS NOT NULL "
                "FROM outbox ORDER BY seq LIMIT 1"
            ).fetchone()
        if row is None or row[-1]:
            return None
        seq, kind, sender, text, audio, message_id, chat, from_jid, received, _ = row
        return Entry(seq, kind, sender, text, audio, message_id, chat or b"", from_jid or b"", received)

    def remove(self, seq: int) -> None:
        with self._lock:
            self._db.execute("DELETE FROM outbox WHERE seq = ?", (seq,))

    def __len__(self) -> int:
        with self._lock:
            return int(self._db.execute("SELECT count(*) FROM outbox").fetchone()[0])

    def close(self) -> None:
        with self._lock:
            self._db.close()

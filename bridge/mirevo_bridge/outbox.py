"""Received messages kept on disk until the assistant's webhook has answered them.

`Outbox` is a small SQLite file (mode 0600) holding each received text or voice note
(voice bytes included) in arrival order. `Courier` posts the oldest one to its webhook;
once the webhook answered (HTTP 200 with a JSON "status") the row is deleted and the
answer handed to ``on_answer``. While the assistant's server is down or answers
anything else, the same row is tried again with a growing pause, so later messages
never overtake it, and the rows outlive a restart of the bridge.

A voice note is stored before its download as a pending row holding the raw event
(`Outbox.add_pending`); the phone side finishes it with the downloaded bytes
(`Outbox.finish`), also after a restart, and the courier never posts a pending row.

What can still happen twice:

* a crash (or a kill) after the webhook answered and before the row was deleted posts
  that message once more on the next start;
* a post that gets no answer in time (`TEXT_TIMEOUT`, `AUDIO_TIMEOUT`), or whose
  connection breaks, counts as not answered and is posted again, while the server may
  still finish the first one: the assistant then sees, and may answer, it twice.

A webhook that refuses a message for good (an HTTP 4xx other than 404, 408 and 429) gets
it dropped with one error line, so that it does not hold up the ones behind it.
"""

from __future__ import annotations

import os
import sqlite3
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from loguru import logger

from mirevo_bridge.api import Answer, post_audio, post_text

__all__ = ["Courier", "Entry", "Outbox", "create_private"]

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
# The 4xx answers after which a message is tried again (404: perhaps another program on
# the port); any other 4xx says the assistant will never take it.
RETRIED_4XX = (404, 408, 429)
FIRST_PAUSE = 1.0
LONGEST_PAUSE = 60.0


def create_private(path: Path) -> None:
    """Make ``path`` exist as a file only its owner can read, without ever being wider."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW, 0o600)
    try:
        os.fchmod(fd, 0o600)
    finally:
        os.close(fd)


@dataclass(frozen=True)
class Entry:
    """One received message waiting for its webhook."""

    seq: int
    kind: str  # "text" or "audio"
    sender: str  # the digits of the chat id
    text: str
    audio: bytes | None
    message_id: str = ""
    chat: bytes = b""  # what the phone side needs to mark it read (opaque here)
    from_jid: bytes = b""
    received: float = 0.0


class Outbox:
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


def post_entry(host_url: str, entry: Entry) -> Answer:
    if entry.kind == "audio":
        return post_audio(host_url, entry.sender, entry.audio or b"")
    return post_text(host_url, entry.sender, entry.text)


class Courier:
    """Delivers the outbox to the assistant's webhooks from its own thread, oldest first."""

    def __init__(
        self,
        outbox: Outbox,
        host_url: str,
        on_answer: Callable[[Entry, str], None] | None = None,
        *,
        first_pause: float = FIRST_PAUSE,
        longest_pause: float = LONGEST_PAUSE,
    ) -> None:
        self.outbox = outbox
        self.host_url = host_url
        self.on_answer = on_answer
        self.first_pause = first_pause
        self.longest_pause = longest_pause
        self._stopping = threading.Event()
        self._thread: threading.Thread | None = None

    def start(self) -> Courier:
        self._thread = threading.Thread(target=self._run, name="bridge-courier", daemon=True)
        self._thread.start()
        return self

    def stop(self, timeout: float = 5.0) -> None:
        """Stop; a post still waiting for its answer is left behind (its row stays)."""
        self._stopping.set()
        self.outbox.added.set()
        if self._thread is not None:
            self._thread.join(timeout)
            self._thread = None

    def _wait(self, seconds: float | None) -> None:
        self.outbox.added.wait(seconds)
        self.outbox.added.clear()

    def _run(self) -> None:
        pause = self.first_pause
        while not self._stopping.is_set():
            try:
                self._deliver_all()
                return
            except Exception as e:  # e.g. SQLite could not read or delete a row: try again later
                logger.error(f"The courier failed ({type(e).__name__}: {e}); trying again in {pause:.0f} s.")
                self._stopping.wait(pause)
                pause = min(pause * 2, self.longest_pause)

    def _deliver_all(self) -> None:
        pause = self.first_pause
        failing = False
        while not self._stopping.is_set():
            entry = self.outbox.oldest()
            if entry is None:
                self._wait(None)
                continue
            answer = post_entry(self.host_url, entry)
            if self._stopping.is_set() and not answer.answered:
                return
            if not answer.answered and answer.code is not None and 400 <= answer.code < 500 \
                    and answer.code not in RETRIED_4XX:
                logger.error(f"The assistant refused a {entry.kind} message from {entry.sender} for good "
                             f"({answer.detail}); dropped.")
                self.outbox.remove(entry.seq)
                continue
            if not answer.answered:
                if not failing:
                    logger.warning(f"The assistant did not take a {entry.kind} message from {entry.sender} "
                                   f"({answer.detail}); kept in the outbox, trying again.")
                failing = True
                self._stopping.wait(pause)
                pause = min(pause * 2, self.longest_pause)
                continue
            if failing:
                logger.info("The assistant's server answers again; delivering the outbox.")
            failing, pause = False, self.first_pause
            self.outbox.remove(entry.seq)
            assert answer.status is not None
            logger.info(f"Relayed {entry.kind} message from {entry.sender}: {answer.status}")
            if self.on_answer is not None:
                try:
                    self.on_answer(entry, answer.status)
                except Exception as e:  # a failed read mark must not stop the delivery
                    logger.warning(f"After relaying a message from {entry.sender}: {e}")

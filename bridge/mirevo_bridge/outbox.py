"""Received messages on their way to the assistant's webhooks: what a store of them must do.

A message goes through three states, in arrival order:

* raw: the event as WhatsApp delivered it, stored (and synced to the disk) by the event
  handler before it returns (`receive`), not classified yet;
* pending: a voice note whose bytes are still to be downloaded (the raw event is kept);
* ready: what the webhook gets (`Entry`), until the webhook answered (`remove`).

Each message is taken once per key (its chat and WhatsApp message ID): `receive` says
when a key was seen before, and keys are remembered for `SEEN_DAYS` days, counted on a
clock that a jump of the system clock does not move. A store keeps
every message in memory as well, so that a message is relayed, and an answered one never
posted again, while the file cannot be written; `flush` writes what could not be written.

`Entry` is one ready message, `Arrival` one message before it is ready. `Outbox` is the
interface that the `Intake` (which receives, classifies and downloads) and the `Courier`
(which posts and removes) use; `SqliteOutbox` is the store on disk.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass
from typing import Protocol

__all__ = ["SEEN_DAYS", "Arrival", "Entry", "Outbox", "OutboxUnusable"]

SEEN_DAYS = 7  # message keys are remembered this long (then pruned)


class OutboxUnusable(Exception):
    """The outbox file cannot be used (not a file, not a database, unreadable); one line says why."""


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
    arrived: float = 0.0


@dataclass(frozen=True)
class Arrival:
    """A message not ready yet: ``raw`` is its event; ``sender`` is known once it is pending."""

    seq: int
    state: str  # "raw" or "pending"
    raw: bytes
    message_id: str
    arrived: float
    sender: str = ""


class Outbox(Protocol):
    """A store of messages in arrival order; ``added`` is set whenever one may have become ready."""

    added: threading.Event
    failing: str | None  # why the file cannot be written, while it cannot

    def receive(self, key: str, raw: bytes, *, message_id: str = "", chat: bytes = b"",
                at: float | None = None) -> tuple[int, bool] | None:
        """Keep a message as it arrives: its seq and whether it is in the file (else in memory only);
        None when ``key`` was seen before."""
        ...

    def unclassified(self) -> list[Arrival]:
        """The raw and pending messages, oldest first."""
        ...

    def classified(self, seq: int, kind: str, sender: str, *, text: str = "", from_jid: bytes = b"") -> None:
        """A raw message is a text (ready) or a voice note (pending its download)."""
        ...

    def drop(self, seq: int) -> None:
        """A raw or pending message that goes no further (its key stays seen)."""
        ...

    def add(self, kind: str, sender: str, *, text: str = "", audio: bytes | None = None, message_id: str = "",
            chat: bytes = b"", from_jid: bytes = b"", at: float | None = None) -> int: ...

    def finish(self, seq: int, audio: bytes | None) -> None: ...

    def oldest(self) -> Entry | None: ...

    def remove(self, seq: int) -> None: ...

    def waiting_from(self, sender: str) -> int:
        """How many messages from ``sender`` wait for their webhook (sorted, not answered yet)."""
        ...

    def flush(self) -> bool:
        """Write what could not be written before; True when nothing waits to be written."""
        ...

    @property
    def unwritten(self) -> bool:
        """Something is held in memory only (`flush` writes it)."""
        ...

    def settle(self) -> None:
        """Make what is written safe on the disk, and the files small when nothing waits (called when
        messages stop coming for a moment)."""
        ...

    def prune(self) -> None: ...

    def __len__(self) -> int: ...

    def close(self) -> None: ...

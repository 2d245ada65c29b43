"""Received messages waiting for the assistant's webhooks: what a store of them must do.

`Entry` is one waiting message. `Outbox` is the interface that the phone side (which adds)
and the `Courier` (which posts and removes) use; `SqliteOutbox` is the store on disk.

A voice note is kept before its download as a pending entry holding the raw event
(`add_pending`); the phone side finishes it with the downloaded bytes (`finish`), also
after a restart, and the courier never posts a pending entry.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass
from typing import Protocol

__all__ = ["Entry", "Outbox"]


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


class Outbox(Protocol):
    """A store of waiting messages in arrival order; ``added`` is set whenever one is ready."""

    added: threading.Event

    def add(self, kind: str, sender: str, *, text: str = "", audio: bytes | None = None, message_id: str = "",
            chat: bytes = b"", from_jid: bytes = b"", received: float | None = None) -> int: ...

    def add_pending(self, sender: str, raw: bytes, *, message_id: str = "", chat: bytes = b"",
                    from_jid: bytes = b"", received: float | None = None) -> int: ...

    def pending(self) -> list[tuple[int, str, bytes]]: ...

    def finish(self, seq: int, audio: bytes | None) -> None: ...

    def oldest(self) -> Entry | None: ...

    def remove(self, seq: int) -> None: ...

    def __len__(self) -> int: ...

    def close(self) -> None: ...

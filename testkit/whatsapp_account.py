"""The WhatsApp account of the tests: the owner's numbers, a stranger's, and a session folder as
the Go core leaves it once paired. Needs no neonize."""

from __future__ import annotations

import sqlite3
from pathlib import Path

OWNER = "15550100"
OWNER_TYPED = "+1 555 0100"  # as the owner writes it in the settings
OWNER_LID = "99887766554433"
STRANGER = "447700900123"


def store_device(database: Path | str, user: str = OWNER) -> None:
    """Write into ``database`` the device that the Go core stores once paired with ``user``."""
    db = sqlite3.connect(database)
    try:
        db.execute("CREATE TABLE IF NOT EXISTS whatsmeow_device (jid TEXT PRIMARY KEY)")
        db.execute("INSERT INTO whatsmeow_device VALUES (?)", (f"{user}:7@s.whatsapp.net",))
        db.commit()
    finally:
        db.close()


def paired_session(folder: Path) -> Path:
    """``folder``, made private, holding the session database of a device paired with the owner."""
    folder.mkdir(mode=0o700, parents=True)
    store_device(folder / "session.db")
    return folder

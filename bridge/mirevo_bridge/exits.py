"""Exit statuses of ``mirevo whatsapp`` when WhatsApp ends the session (or never began one).

A service manager must not restart the bridge after these: each needs the user first.
"""

from __future__ import annotations

__all__ = ["EXIT_BANNED", "EXIT_LOGGED_OUT", "EXIT_NOT_PAIRED", "EXIT_OUTDATED", "EXIT_REPLACED", "FATAL_EXITS"]

EXIT_LOGGED_OUT = 3
EXIT_BANNED = 4
EXIT_REPLACED = 5
EXIT_NOT_PAIRED = 6
EXIT_OUTDATED = 7
FATAL_EXITS = (EXIT_LOGGED_OUT, EXIT_BANNED, EXIT_REPLACED, EXIT_NOT_PAIRED, EXIT_OUTDATED)

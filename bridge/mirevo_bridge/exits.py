"""Exit statuses of ``mirevo whatsapp`` that a restart cannot mend: WhatsApp ended the session
(or never began one), the session database cannot be read, or the installation lacks a part.

A service manager must not restart the bridge after these: each needs the user first.
`EXITS` is the one table of them: for each status, the few words the ``serve`` help
lists, the reason the supervisor logs, and the sentence the bridge says when it ends
(with ``{fields}`` that the phone side fills in).
"""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["EXITS", "EXIT_BANNED", "EXIT_DAMAGED", "EXIT_LOGGED_OUT", "EXIT_NOT_INSTALLED", "EXIT_NOT_PAIRED",
           "EXIT_OUTDATED", "EXIT_REPLACED", "FATAL_EXITS", "Exit", "listed", "reason"]


@dataclass(frozen=True)
class Exit:
    """One exit status after which the bridge must not run again before the user acts."""

    code: int
    short: str  # a few words, for a list ("logged out")
    reason: str  # what happened, in one clause
    sentence: str  # what the bridge says when it ends; a template for `str.format`


EXIT_LOGGED_OUT = 3
EXIT_BANNED = 4
EXIT_REPLACED = 5
EXIT_NOT_PAIRED = 6
EXIT_OUTDATED = 7
EXIT_DAMAGED = 8
EXIT_NOT_INSTALLED = 9

EXITS: dict[int, Exit] = {exit.code: exit for exit in (
    Exit(EXIT_LOGGED_OUT, "logged out", "WhatsApp logged this bridge out",
         "WhatsApp logged this bridge out (the linked device was removed on the phone, or the session expired). "
         "Link it again with: {me} whatsapp pair"),
    Exit(EXIT_BANNED, "banned", "WhatsApp banned the account for a while",
         "WhatsApp has temporarily banned this account{until} ({why}). Do not reconnect before it ends; then "
         "run: {me} whatsapp. Further automated use may lead to a permanent ban."),
    Exit(EXIT_REPLACED, "replaced", "another program took over the WhatsApp session",
         "Another program connected with this WhatsApp session, and WhatsApp closed this one (stream replaced). "
         "Stop the other one, then start this bridge again: {me} whatsapp"),
    Exit(EXIT_NOT_PAIRED, "not linked", "the bridge is not linked to a WhatsApp account",
         "This bridge is not linked to a WhatsApp account yet. Link it first with: {me} whatsapp pair"),
    Exit(EXIT_OUTDATED, "outdated", "WhatsApp refuses this client version",
         "WhatsApp refuses this client as outdated (neonize {version}). Update mirevo, whose 'whatsapp' extra "
         "then brings a newer neonize, and start the bridge again."),
    Exit(EXIT_DAMAGED, "damaged session", "the session database cannot be read",
         "The session database {path} cannot be read ({error}); it is kept as it is. To start afresh, delete it "
         "with '{me} whatsapp logout --delete-damaged', remove this bridge on the phone under Linked devices, "
         "and link again: {me} whatsapp pair"),
    Exit(EXIT_NOT_INSTALLED, "not installed", "a part of the installation is missing",
         "{problem}"),
)}
FATAL_EXITS = tuple(EXITS)


def reason(code: int) -> str:
    """Why a bridge that ended with ``code`` must not run again, in one clause."""
    found = EXITS.get(code)
    return found.reason if found is not None else "it cannot go on"


def listed() -> str:
    """The statuses' short words, as a list in a sentence ("logged out, banned, ...")."""
    return ", ".join(exit.short for exit in EXITS.values())

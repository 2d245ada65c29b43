"""The bridge's log: the host's line format, in which nothing a WhatsApp user sends can forge a line.

Message IDs, senders, texts and push names come from other people's phones; the host's
format (`mirevo.logs`) writes every control character in them as an escape, as in the
server's log.
"""

from __future__ import annotations

import sys

from loguru import logger

from mirevo import logs

__all__ = ["use_host_format"]

_DEFAULT_HANDLER = 0  # loguru's own stderr handler, added when loguru is imported


class _Stderr:
    """Whatever ``sys.stderr`` is at the time of each line (it may be replaced after the start)."""

    def write(self, text: str) -> int:
        return sys.stderr.write(text)

    def flush(self) -> None:
        sys.stderr.flush()


def use_host_format() -> None:
    """Write the log to stderr in the host's escaped format in place of loguru's default handler.

    Handlers that someone else added stay; when the default one is gone already (the
    host set up its log, or a test did), nothing changes.
    """
    try:
        logger.remove(_DEFAULT_HANDLER)
    except ValueError:
        return
    logs.add_sink(_Stderr())  # type: ignore[arg-type]  # a text stream as far as loguru is concerned

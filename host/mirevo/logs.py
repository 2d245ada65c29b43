"""How the host writes its log: one short line per message, nothing a sender can forge.

Messages hold text from outside (a sender's number, a transcript, an exception's
text). Written raw, a sender like "\\x1b[31m...\\n2026-01-01 | SUCCESS | ..." would
colour the terminal and print a line of its own that looks like ours. So every
control character (C0, DEL, C1), the Unicode line and paragraph separators and
the surrogates that UTF-8 cannot encode are written as escapes (``\\n``, ``\\x1b``,
``\\ud800``). Only the output is escaped: the records, and so every other sink,
keep the modules' texts exactly.

A line holds the time, the level and the message. The caller is left out: the
compiled modules have no Python frame, so loguru would name whatever Python code
called them.
"""

from __future__ import annotations

import asyncio
import logging
import re
import sys
import traceback
from typing import TYPE_CHECKING, Any, TextIO

from loguru import logger

if TYPE_CHECKING:
    from loguru import Record

__all__ = ["LEVEL", "LINE_FORMAT", "EscapingFormatter", "add_sink", "escape", "setup_logging", "uvicorn_log_config"]

LEVEL = "INFO"
LINE_FORMAT = "<green>{time:YYYY-MM-DD HH:mm:ss}</green> | <level>{level: <8}</level> | {extra[mirevo_line]}\n"

_UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\ud800-\udfff]")
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape_one(match: re.Match[str]) -> str:
    char = match.group()
    code = ord(char)
    return _NAMED.get(char) or (f"\\x{code:02x}" if code <= 0xFF else f"\\u{code:04x}")


def escape(text: str) -> str:
    """``text`` with every control character written as an escape, on one line."""
    return _UNSAFE.sub(_escape_one, text)


def escape_lines(text: str) -> str:
    """``text`` with its line breaks kept and every other control character written as an escape:
    for text shown on a terminal as it is read (a reply), not as a log line."""
    return "\n".join(escape(line) for line in text.split("\n"))


def _traceback_text(record: Record) -> str:
    """The record's traceback, if any: each frame as usual, the exception's own text escaped.

    No local variables are shown (they may hold API keys).
    """
    exception = record["exception"]
    if exception is None or exception.value is None:
        return ""
    text = []
    for chunk in traceback.format_exception(exception.value):
        if chunk.startswith("  File "):
            # A frame: file, line and source are ours; keep its line breaks.
            text.append("\n".join(escape(line) for line in chunk.split("\n")))
        else:
            # "Traceback ...", "ValueError: <text from anywhere>", chaining notes.
            body = chunk.strip("\n")
            start = chunk[: len(chunk) - len(chunk.lstrip("\n"))]
            end = chunk[len(chunk.rstrip("\n")):]
            text.append(start + escape(body) + end)
    return "".join(text)


def _format(record: Record) -> str:
    record["extra"]["mirevo_line"] = escape(record["message"])
    trace = _traceback_text(record)
    if not trace:
        return LINE_FORMAT
    record["extra"]["mirevo_traceback"] = trace
    return LINE_FORMAT + "{extra[mirevo_traceback]}"


def add_sink(stream: TextIO, level: str = LEVEL) -> int:
    """Write the log to ``stream`` in the host's line format; returns the handler id."""
    return logger.add(stream, level=level, format=_format, backtrace=False, diagnose=False)


def setup_logging(stream: TextIO | None = None) -> int:
    """Make the host's line format the only loguru output of this process (to stderr by default)."""
    logger.remove()
    return add_sink(sys.stderr if stream is None else stream)


class EscapingFormatter(logging.Formatter):
    """The same short line for the web server's own messages (start-up, access log)."""

    def __init__(self) -> None:
        super().__init__("%(asctime)s | %(levelname)-8s | %(message)s", "%Y-%m-%d %H:%M:%S")

    def formatMessage(self, record: logging.LogRecord) -> str:
        record.message = escape(record.message)
        return super().formatMessage(record)


class NoCancelledAnswers(logging.Filter):
    """Drops the web server's traceback for a request cancelled while it stops (an answer still
    waiting for the model after the grace period): uvicorn says how many it cancelled in one line."""

    def filter(self, record: logging.LogRecord) -> bool:
        error = record.exc_info[1] if record.exc_info else None
        return not isinstance(error, asyncio.CancelledError)


class NoHealthChecks(logging.Filter):
    """Drops the access line of an answered GET /health: a watchdog asks every few seconds, and
    its lines would bury the others (and fill a journal over months)."""

    def filter(self, record: logging.LogRecord) -> bool:
        args = record.args
        # uvicorn's access record: (client, method, path, HTTP version, status code)
        if isinstance(args, tuple) and len(args) == 5:
            return not (args[1] == "GET" and args[2] == "/health" and args[4] == 200)
        return True


def uvicorn_log_config() -> dict[str, Any]:
    """A ``log_config`` for uvicorn: its loggers write the host's line format to stderr."""
    return {
        "version": 1,
        "disable_existing_loggers": False,
        "formatters": {"short": {"()": EscapingFormatter}},
        "filters": {"no_cancelled": {"()": NoCancelledAnswers}, "no_health_checks": {"()": NoHealthChecks}},
        "handlers": {"stderr": {"class": "logging.StreamHandler", "formatter": "short", "stream": "ext://sys.stderr",
                                "filters": ["no_cancelled"]}},
        "loggers": {
            "uvicorn": {"handlers": ["stderr"], "level": LEVEL, "propagate": False},
            "uvicorn.error": {"level": LEVEL},
            "uvicorn.access": {"handlers": ["stderr"], "level": LEVEL, "propagate": False,
                               "filters": ["no_health_checks"]},
        },
    }

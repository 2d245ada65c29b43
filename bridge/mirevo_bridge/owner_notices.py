"""What the bridge tells the owner about their own messages that the assistant did not answer.

Short, plain texts: messages that reached the bridge too late (one notice for a whole
backlog), a voice note that could not be downloaded or transcribed, a message the
assistant's server failed on, an assistant that has not answered for a while (`stuck`)
and a message the bridge gave up posting (`given_up`). `OwnerNotices` keeps them in turn
until they are sent, to the owner only, through the same send path as the assistant's answers.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable

from loguru import logger

from mirevo_bridge.contract import JID_SUFFIX, Refused

__all__ = ["LATE_QUIET", "LATE_SHOWN", "LATE_WORDS", "SERVER_ERROR", "VOICE_NOT_DOWNLOADED", "VOICE_NOT_TRANSCRIBED",
           "OwnerNotices", "after_answer", "first_words", "given_up", "late", "stuck"]

LATE_QUIET = 5.0  # seconds without another late message before the owner is told about them
LATE_SHOWN = 5  # late messages quoted in the notice
LATE_WORDS = 6  # words quoted of each

VOICE_NOT_TRANSCRIBED = ("I could not make out your voice message (its transcription failed). "
                         "Please send it again, or type it.")
VOICE_NOT_DOWNLOADED = "I could not download your voice message from WhatsApp. Please send it again, or type it."
SERVER_ERROR = "Something went wrong while I handled your {what}. Please send it again, or type it."


def after_answer(kind: str, status: str) -> str | None:
    """The notice for a message of ``kind`` ("text", "audio") that the webhook answered with ``status``:
    "error" for any message, "ignored" for a voice note (its transcription failed); None for none."""
    if status == "error":
        return SERVER_ERROR.format(what="voice message" if kind == "audio" else "message")
    if status == "ignored" and kind == "audio":
        return VOICE_NOT_TRANSCRIBED
    return None


def first_words(text: str) -> str:
    words = text.split()
    quoted = " ".join(words[:LATE_WORDS])
    return f"\u201c{quoted}{'\u2026' if len(words) > LATE_WORDS else ''}\u201d"


def late(late: list[tuple[float, str]], limit_minutes: int, now: float) -> str:
    """The owner's notice about messages that arrived too late: ``late`` holds (sent, text; "" for a voice note)."""
    times = [sent for sent, _ in late if sent]
    span = ""
    if times:
        same_day = time.localtime(min(times))[:3] == time.localtime(now)[:3] == time.localtime(max(times))[:3]
        shown = "%H:%M" if same_day else "%d %b %H:%M"
        first, last = (time.strftime(shown, time.localtime(t)) for t in (min(times), max(times)))
        span = f", sent at {first}" if first == last else f", sent between {first} and {last}"
    count = len(late)
    head = (f"{count} of your messages reached me more than {limit_minutes} minutes late{span}, "
            if count > 1 else f"Your message reached me more than {limit_minutes} minutes late{span}, ")
    quotes = [first_words(text) if text else "(a voice message)" for _, text in late[:LATE_SHOWN]]
    more = f" and {count - LATE_SHOWN} more" if count > LATE_SHOWN else ""
    return (head + f"so I did not answer {'them' if count > 1 else 'it'}: " + ", ".join(quotes) + more
            + ". Please send again what still needs an answer.")


class OwnerNotices:
    """The owner's notices not sent yet, in turn, and the late messages not told yet.

    ``send(to, text)`` sends one (raising `Refused` when it cannot now); ``wake()`` is
    called when a notice comes, so that whoever calls `send_due` does so soon. Safe to
    call from any thread; `send_due` from one at a time.
    """

    def __init__(self, owner: str, send: Callable[[str, str], object], max_age: float,
                 clock: Callable[[], float] = time.time, wake: Callable[[], None] = lambda: None) -> None:
        self.owner = owner
        self.send = send
        self.max_age = max_age
        self.clock = clock
        self.wake = wake
        self._lock = threading.Lock()
        self._queue: list[str] = []
        self._late: list[tuple[float, str]] = []  # the owner's messages that arrived too late: (sent, text)
        self._late_at = 0.0  # monotonic time of the last one
        self._told_waiting = False

    def tell(self, sender: str, text: str) -> None:
        """Queue ``text`` when ``sender`` is the owner (nobody else is ever told anything)."""
        if sender and sender == self.owner:
            with self._lock:
                self._queue.append(text)
            self.wake()

    def after_answer(self, sender: str, kind: str, status: str) -> None:
        """The webhook answered ``status`` to a message of ``kind`` from ``sender``: tell the owner when it failed."""
        notice = after_answer(kind, status)
        if notice is not None:
            self.tell(sender, notice)

    def late(self, sender: str, sent: float, text: str) -> None:
        """A message that arrived too late; the owner's are told about together, once they stop coming."""
        if sender and sender == self.owner:
            with self._lock:
                self._late.append((sent, text))
                self._late_at = time.monotonic()

    @property
    def waiting(self) -> bool:
        """A notice is queued (and could not be sent at the last try)."""
        with self._lock:
            return bool(self._queue)

    def quiet_in(self) -> float | None:
        """Seconds until the late messages are told about; None when there are none."""
        with self._lock:
            if not self._late:
                return None
            return max(0.0, self._late_at + LATE_QUIET - time.monotonic())

    def send_due(self) -> None:
        """Send the queued notices in turn; one that cannot go now (not connected, over the send rate)
        waits for the next call."""
        with self._lock:
            if self._late and time.monotonic() - self._late_at >= LATE_QUIET:
                self._queue.append(late(self._late, int(self.max_age // 60), self.clock()))
                self._late = []
        while True:
            with self._lock:
                if not self._queue:
                    return
                text = self._queue[0]
                if not self.owner:
                    logger.warning(f"No owner number configured: {len(self._queue)} notice(s) not sent.")
                    self._queue.clear()
                    return
            try:
                self.send(self.owner + JID_SUFFIX, text)
            except Refused as e:
                if e.status != 403:
                    if not self._told_waiting:
                        logger.info(f"A notice to the owner waits ({e.reason}); trying again in a while.")
                    self._told_waiting = True
                    return
                logger.warning(f"A notice to the owner was not sent: {e.reason}.")
            with self._lock:
                self._queue.pop(0)
            self._told_waiting = False


def _clock_time(moment: float, now: float) -> str:
    """``moment`` as the owner reads it: "14:05", or "3 Mar 14:05" on another day than ``now``."""
    same_day = time.localtime(moment)[:3] == time.localtime(now)[:3]
    return time.strftime("%H:%M" if same_day else "%d %b %H:%M", time.localtime(moment))


def stuck(since: float, waiting: int, now: float) -> str:
    """The owner's notice that the assistant has taken none of their messages since ``since``;
    ``waiting`` of theirs wait for it."""
    count = "1 of your messages waits" if waiting == 1 else f"{waiting} of your messages wait"
    return (f"The assistant has not been answering since {_clock_time(since, now)}. {count} for it; "
            "I will deliver them when it is back.")


def given_up(kind: str, text: str, why: str) -> str:
    """The owner's notice that their message of ``kind`` (its ``text``; "" for a voice note) was not
    delivered to the assistant and will not be tried again, because ``why``."""
    what = "your voice message" if kind == "audio" else f"your message {first_words(text)}"
    return f"I could not deliver {what} to the assistant ({why}), so I stopped trying. Please send it again."

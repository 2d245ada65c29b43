"""What the bridge tells the owner about their own messages that the assistant did not answer.

Short, plain texts: messages that reached the bridge too late (one notice for a whole
backlog), a voice note that could not be downloaded or transcribed, a message the
assistant's server failed on, an assistant that has not answered for a while (`stuck`)
and a message the bridge gave up posting (`given_up`). The phone side sends them to the
owner only.
"""

from __future__ import annotations

import time

__all__ = ["LATE_SHOWN", "LATE_WORDS", "SERVER_ERROR", "VOICE_NOT_DOWNLOADED", "VOICE_NOT_TRANSCRIBED",
           "after_answer", "first_words", "given_up", "late", "stuck"]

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

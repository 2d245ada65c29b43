"""The form of an answer: a voice note or text, and why.

A pure rule, without settings or I/O of its own: the interpreter hands it the answer, the
VOICE_REPLIES mode, whether the owner's message was a voice note, and VOICE_MAX_CHARS.

A voice note suits what one listens to on the way. What one reads, copies or taps stays
text: an answer that is mostly a link (a link read aloud cannot be opened), a list (three
or more list lines), or code (a code fence or inline code).
"""

from __future__ import annotations

import re
from dataclasses import dataclass

# Links take at least this share of the answer's non-blank characters: it is mostly a link.
LINK_SHARE = 1 / 3
# This many list lines ("- ", "* ", "• ", "1. ", "2) ") make a list.
LIST_LINES = 3

_LINK = re.compile(r"(?:https?://|www\.)\S+", re.IGNORECASE)
_LIST_LINE = re.compile(r"^\s*(?:[-*•]|\d{1,3}[.)])\s+\S", re.MULTILINE)
_CODE = re.compile(r"```|`[^`\n]+`")


@dataclass(frozen=True)
class Form:
    """``voice`` True for a voice note; ``reason`` says why in a few words, for the log."""

    voice: bool
    reason: str


def choose(answer: str, mode: str, spoken: bool, max_chars: int) -> Form:
    """How to send ``answer``: ``mode`` is VOICE_REPLIES ("spoken", "always" or "never"),
    ``spoken`` whether the message it answers was a voice note.

    Never raises; an unknown mode counts as "never".
    """
    if mode == "always":
        pass
    elif mode == "spoken":
        if not spoken:
            return Form(False, "the message was typed")
    else:
        return Form(False, f"VOICE_REPLIES is {mode}")
    if not answer.strip():
        return Form(False, "the answer is blank")
    if len(answer) > max_chars:
        return Form(False, f"the answer is longer than {max_chars} characters")
    if _CODE.search(answer):
        return Form(False, "the answer holds code")
    if len(_LIST_LINE.findall(answer)) >= LIST_LINES:
        return Form(False, "the answer is a list")
    if _mostly_links(answer):
        return Form(False, "the answer is mostly a link")
    return Form(True, "a voice note" if mode == "always" else "the message was a voice note")


def _mostly_links(answer: str) -> bool:
    links = sum(len(m.group()) for m in _LINK.finditer(answer))
    if not links:
        return False
    return links >= LINK_SHARE * sum(1 for c in answer if not c.isspace())

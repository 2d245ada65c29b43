"""The rule that makes an answer a voice note or text, case by case."""

from __future__ import annotations

import pytest

from mirevo.core import reply_form
from mirevo.core.settings import DEFAULTS

SHORT = "Your dentist is at nine tomorrow; I will remind you at eight."
MAX = DEFAULTS["VOICE_MAX_CHARS"]
LONG_LINK = "https://maps.example.com/place/dentist-office/@51.5,-0.12,17z/data=abc"


@pytest.mark.parametrize(
    "mode, spoken, answer, voice, reason",
    [
        # The mode, and how the message came in.
        ("spoken", True, SHORT, True, "the message was a voice note"),
        ("spoken", False, SHORT, False, "the message was typed"),
        ("always", False, SHORT, True, "a voice note"),
        ("always", True, SHORT, True, "a voice note"),
        ("never", True, SHORT, False, "VOICE_REPLIES is never"),
        ("loud", True, SHORT, False, "VOICE_REPLIES is loud"),
        # Length: up to the limit is spoken, one character more is not.
        ("always", False, "a" * MAX, True, "a voice note"),
        ("always", False, "a" * (MAX + 1), False, f"the answer is longer than {MAX} characters"),
        ("always", False, "   \n ", False, "the answer is blank"),
        # Links: mostly a link goes as text; a long answer that mentions one is still spoken.
        ("always", False, f"Here: {LONG_LINK}", False, "the answer is mostly a link"),
        ("always", False, "www.example.com/dentist", False, "the answer is mostly a link"),
        ("always", False, f"{SHORT} {SHORT} {SHORT} See https://x.io", True, "a voice note"),
        # Lists: three list lines or more, in any of the usual marks.
        ("always", False, "Buy:\n- milk\n- eggs\n- bread", False, "the answer is a list"),
        ("always", False, "Steps:\n1. open\n2) wait\n• close", False, "the answer is a list"),
        ("always", False, "Two things:\n- milk\n- eggs", True, "a voice note"),
        ("always", False, "It is 5 - 3 = 2, and -4 is below zero.", True, "a voice note"),
        # Code: a fence, or inline code.
        ("always", False, "```\nprint(1)\n```", False, "the answer holds code"),
        ("always", False, "Run `mirevo serve` again.", False, "the answer holds code"),
        ("always", False, "It's a 'quoted' word, not code.", True, "a voice note"),
    ],
)
def test_the_form_of_an_answer(mode: str, spoken: bool, answer: str, voice: bool, reason: str) -> None:
    assert reply_form.choose(answer, mode, spoken, MAX) == reply_form.Form(voice, reason)

"""Phone numbers as the host and the bridge write them: the digits 0-9 and nothing else.

A number may be typed with spaces, brackets or a leading "+"; what counts is its ASCII
digits. A digit of another script (Arabic-Indic, Devanagari, ...) never matches a
WhatsApp sender, so the settings check and onboarding refuse it instead of dropping it.
"""

from __future__ import annotations

__all__ = ["MIN_OWNER_DIGITS", "digits", "owner_number_problem", "script_digit_problem"]

# The owner check also admits senders that end with the owner's digits: a short number admits strangers.
MIN_OWNER_DIGITS = 8


def digits(text: str) -> str:
    """The ASCII digits of ``text``, in order."""
    return "".join(c for c in text if "0" <= c <= "9")


def script_digit_problem(text: str) -> str | None:
    """Why ``text`` is no number as written here (a digit of another script); None when it is not."""
    if any(c.isdigit() and not "0" <= c <= "9" for c in text):
        return "Write the number with the digits 0-9 (it holds a digit of another script)."
    return None


def owner_number_problem(text: str) -> str | None:
    """Why ``text`` is no whole international number; None when it is one."""
    problem = script_digit_problem(text)
    if problem is not None:
        return problem
    if len(digits(text)) < MIN_OWNER_DIGITS:
        return (f"Give the whole international number, country code first: at least {MIN_OWNER_DIGITS} digits, "
                "e.g. +44 7700 900123.")
    return None

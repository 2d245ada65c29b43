"""Phone numbers as the host and the bridge take them, typed or set: one rule for all.

A number is written with the digits 0-9, which "+", spaces, dots, dashes and brackets may
separate, and what counts is its digits: the whole international number, country code
first, 8 to 15 digits (15 is the international maximum). Fewer than 8 is a local number,
and the owner check, which admits a sender whose number ends with the owner's digits,
would admit strangers.

Anything else is refused, naming the character and where it is: a letter O typed for a
zero would otherwise be dropped and leave a wrong number, and a digit of another script
(Arabic-Indic, Devanagari, ...) never matches a WhatsApp sender. So is the "(0)" of
"+44 (0) 20 ...", dialled only inside the country: with it the digits match no sender.
"""

from __future__ import annotations

import re
import unicodedata

__all__ = ["EXAMPLE", "MAX_DIGITS", "MIN_DIGITS", "digits", "problem"]

MIN_DIGITS = 8
MAX_DIGITS = 15
EXAMPLE = "+44 7700 900123"
_SEPARATORS = frozenset("+.-()")
# "+44 (0) 20 ...": the trunk zero, which the international number leaves out.
_TRUNK_ZERO = re.compile(r"\(\s*0\s*\)")


def digits(text: str) -> str:
    """The ASCII digits of ``text``, in order."""
    return "".join(c for c in text if "0" <= c <= "9")


def _ordinal(n: int) -> str:
    suffix = "th" if n % 100 in (11, 12, 13) else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"{n}{suffix}"


def _allowed(c: str) -> bool:
    # Zs: the space and its no-break and narrow kinds, as a copied number may hold them.
    return "0" <= c <= "9" or c in _SEPARATORS or unicodedata.category(c) == "Zs"


def problem(text: str, place: int = 0) -> str | None:
    """Why ``text`` is no phone number, as the rest of a sentence whose subject is the number
    (``"MASTER_NUMBER " + problem``); None when it is one.

    The sentence names the first wrong character and its place, or the count of digits;
    ``place`` names the number in it when there are several ("the 2nd number").
    """
    which = f"the {_ordinal(place)} number" if place else ""
    for at, c in enumerate(text, 1):
        if not _allowed(c):
            name = unicodedata.name(c, "")
            shown = f"{c!r} ({name.lower()})" if name else repr(c)
            whose = f"{which}'s" if which else "the"
            return (f"must be written with the digits 0-9 (+, spaces, dots, dashes and brackets may separate them); "
                    f"{whose} {_ordinal(at)} character is {shown}")
    trunk = _TRUNK_ZERO.search(text)
    if trunk is not None:
        whose = f"{which}'s (0) at its" if which else "the (0) at the"
        return (f"must be the whole international number, without the (0) dialled only inside the country; "
                f"leave out {whose} {_ordinal(trunk.start() + 1)} character")
    count = len(digits(text))
    if MIN_DIGITS <= count <= MAX_DIGITS:
        return None
    return (f"must be the whole international number, country code first (e.g. {EXAMPLE}): at least {MIN_DIGITS} "
            f"digits and at most {MAX_DIGITS}; {which or 'it'} has {count or 'none'}")

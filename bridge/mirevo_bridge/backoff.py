"""Pauses between tries that double from a first one up to a longest one."""

from __future__ import annotations

__all__ = ["FIRST_PAUSE", "LONGEST_PAUSE", "Backoff"]

FIRST_PAUSE = 1.0  # seconds
LONGEST_PAUSE = 60.0


class Backoff:
    """``next()`` gives the pause to wait now and doubles the one after it, up to ``longest``;
    ``reset()`` starts over from ``first`` (after a success)."""

    def __init__(self, first: float = FIRST_PAUSE, longest: float = LONGEST_PAUSE) -> None:
        self.first = first
        self.longest = longest
        self._pause = first

    def next(self) -> float:
        pause = self._pause
        self._pause = min(pause * 2, self.longest)
        return pause

    def reset(self) -> None:
        self._pause = self.first

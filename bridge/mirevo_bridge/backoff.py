"""Pauses between tries that double from a first one up to a longest one."""

from __future__ import annotations

__all__ = ["Backoff"]


class Backoff:
    """``next()`` gives the pause to wait now and doubles the one after it, up to ``longest``;
    ``reset()`` starts over from ``first`` (after a success)."""

    def __init__(self, first: float, longest: float = 60.0) -> None:
        self.first = first
        self.longest = longest
        self._pause = first

    def next(self) -> float:
        pause = self._pause
        self._pause = min(pause * 2, self.longest)
        return pause

    def reset(self) -> None:
        self._pause = self.first

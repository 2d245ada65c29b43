"""Waiting, bounded, for something that happens in another thread or process."""

from __future__ import annotations

import time
from collections.abc import Callable

WAIT_SECONDS = 30.0  # generous: a loaded machine runs the whole suite on two cores
POLL_SECONDS = 0.02


def wait_for(condition: Callable[[], object], seconds: float = WAIT_SECONDS) -> bool:
    """Whether ``condition()`` became true within ``seconds`` (asked every POLL_SECONDS, and once
    more at the end). Callers assert on it, with a message that shows what was seen instead.

    Whatever ``condition`` raises goes to the caller at once.
    """
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(POLL_SECONDS)
    return bool(condition())

"""Whether the message being answered came in as a voice note.

The webhooks hand the interpreter only the sender and the text, so the web application
marks the voice webhook's requests in a context variable (see ``mirevo.app``). The answer is
made in a background task of that request, which runs in the request's context: on the
event loop, or in a worker thread that gets a copy of it (anyio's ``to_thread``).
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from contextvars import ContextVar

_spoken: ContextVar[bool] = ContextVar("mirevo_message_spoken", default=False)


def spoken() -> bool:
    """True while answering a message that came in as a voice note; False anywhere else."""
    return _spoken.get()


@contextmanager
def voice_message() -> Iterator[None]:
    """Mark what runs inside, and every task or thread started from it, as answering a voice note."""
    token = _spoken.set(True)
    try:
        yield
    finally:
        _spoken.reset(token)

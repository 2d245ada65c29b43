"""Delivering the outbox to the assistant's webhooks, oldest first.

`Courier` posts the oldest waiting message to its webhook; once the webhook answered
(HTTP 200 with a JSON "status") the message is removed from the outbox and the answer
handed to ``on_answer``. While the assistant's server is down or answers anything else,
the same message is tried again with a growing pause, so later messages never overtake it.

What can still happen twice:

* a crash (or a kill) after the webhook answered and before the row was deleted posts
  that message once more on the next start (this process never posts it again, even
  while its row cannot be deleted: the outbox forgets it in memory first);
* a post that gets no answer in time (`TEXT_TIMEOUT`, `AUDIO_TIMEOUT`), or whose
  connection breaks, counts as not answered and is posted again, while the server may
  still finish the first one: the assistant then sees, and may answer, it twice.

A webhook that refuses a message for good (an HTTP 4xx other than 404, 408 and 429) gets
it dropped with one error line, so that it does not hold up the ones behind it.
"""

from __future__ import annotations

import threading
from collections.abc import Callable

from loguru import logger

from mirevo_bridge.backoff import FIRST_PAUSE, LONGEST_PAUSE, Backoff
from mirevo_bridge.outbox import Entry, Outbox
from mirevo_bridge.webhooks import Answer, post_audio, post_text

__all__ = ["Courier", "post_entry"]

# The 4xx answers after which a message is tried again (404: perhaps another program on
# the port); any other 4xx says the assistant will never take it.
RETRIED_4XX = (404, 408, 429)


def post_entry(host_url: str, entry: Entry) -> Answer:
    if entry.kind == "audio":
        return post_audio(host_url, entry.sender, entry.audio or b"")
    return post_text(host_url, entry.sender, entry.text)


class Courier:
    """Delivers the outbox to the assistant's webhooks from its own thread, oldest first."""

    def __init__(
        self,
        outbox: Outbox,
        host_url: str,
        on_answer: Callable[[Entry, str], None] | None = None,
        *,
        first_pause: float = FIRST_PAUSE,
        longest_pause: float = LONGEST_PAUSE,
    ) -> None:
        self.outbox = outbox
        self.host_url = host_url
        self.on_answer = on_answer
        self.first_pause = first_pause
        self.longest_pause = longest_pause
        self._stopping = threading.Event()
        self._thread: threading.Thread | None = None

    def start(self) -> Courier:
        self._thread = threading.Thread(target=self._run, name="bridge-courier", daemon=True)
        self._thread.start()
        return self

    def stop(self, timeout: float = 5.0) -> None:
        """Stop; a post still waiting for its answer is left behind (its row stays)."""
        self._stopping.set()
        self.outbox.added.set()
        if self._thread is not None:
            self._thread.join(timeout)
            self._thread = None

    def _wait(self, seconds: float | None) -> None:
        self.outbox.added.wait(seconds)
        self.outbox.added.clear()

    def _run(self) -> None:
        backoff = Backoff(self.first_pause, self.longest_pause)
        problem = ""
        while not self._stopping.is_set():
            try:
                self._deliver_all()
                return
            except Exception as e:  # e.g. SQLite could not read a voice note: try again later
                pause = backoff.next()
                if f"{type(e).__name__}: {e}" != problem:  # one line while the same problem lasts
                    problem = f"{type(e).__name__}: {e}"
                    logger.error(f"The courier failed ({problem}); trying again with a growing pause.")
                self._stopping.wait(pause)

    def _deliver_all(self) -> None:
        backoff = Backoff(self.first_pause, self.longest_pause)
        failing = False
        while not self._stopping.is_set():
            entry = self.outbox.oldest()
            if entry is None:
                self._wait(None)
                continue
            answer = post_entry(self.host_url, entry)
            if self._stopping.is_set() and not answer.answered:
                return
            if not answer.answered and answer.code is not None and 400 <= answer.code < 500 \
                    and answer.code not in RETRIED_4XX:
                logger.error(f"The assistant refused a {entry.kind} message from {entry.sender} for good "
                             f"({answer.detail}); dropped.")
                self.outbox.remove(entry.seq)
                continue
            if not answer.answered:
                if not failing:
                    logger.warning(f"The assistant did not take a {entry.kind} message from {entry.sender} "
                                   f"({answer.detail}); kept in the outbox, trying again.")
                failing = True
                self._stopping.wait(backoff.next())
                continue
            if failing:
                logger.info("The assistant's server answers again; delivering the outbox.")
            failing = False
            backoff.reset()
            self.outbox.remove(entry.seq)
            assert answer.status is not None
            logger.info(f"Relayed {entry.kind} message from {entry.sender}: {answer.status}")
            if self.on_answer is not None:
                try:
                    self.on_answer(entry, answer.status)
                except Exception as e:  # a failed read mark must not stop the delivery
                    logger.warning(f"After relaying a message from {entry.sender}: {e}")

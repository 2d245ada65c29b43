"""Delivering the outbox to the assistant's webhooks, oldest first.

`Courier` posts the oldest waiting message to its webhook; once the webhook answered
(HTTP 200 with a JSON "status") the message is removed from the outbox and the answer
handed to ``on_answer``. While the assistant's server is down or answers anything else,
the same message is tried again with a growing pause, so later messages never overtake it.

A post that went out whole but got no answer (no answer in time, or the connection broke)
may still be at work in the server: a stopped or hung server takes it from its queue when
it runs again. So the next post of that message waits until the server answers its health
check (`webhooks.alive`), and a message is posted at most `UNSURE_POSTS` times without an
answer: each message reaches the assistant at most twice. After the second such post it
is given up.

A message the server keeps failing on while it is healthy (an HTTP error, or no valid
answer, each followed by a health check that answered: `SET_ASIDE_TRIES` times over at
least `SET_ASIDE_SECONDS`) is given up too, so that it does not hold up the ones behind
it; so is one the webhook refuses for good (an HTTP 4xx other than 404, 408 and 429). A
message given up is removed with one error line, and the owner is told when it was
theirs. While the server is down or unhealthy nothing is given up: the messages wait.

An outage (from the first failed post to the next answered one) is logged in one line as
it starts and one as it ends, each saying what failed, since when and how many messages
wait; the live status names it meanwhile. Once it has lasted ``stuck_after`` seconds with
messages of the owner waiting, the owner is told once (`owner_notices.stuck`).

What can still happen twice: a crash (or a kill) after the webhook answered and before
the row was deleted posts that message once more on the next start (this process never
posts it again, even while its row cannot be deleted: the outbox forgets it in memory
first); and the count of unanswered posts is kept in memory, so a bridge that restarts
while the server hangs may post that message once more.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from dataclasses import dataclass

from loguru import logger

from mirevo.logs import escape
from mirevo_bridge import owner_notices, webhooks
from mirevo_bridge.backoff import FIRST_PAUSE, LONGEST_PAUSE, Backoff
from mirevo_bridge.contract import AUDIO_TIMEOUT, TEXT_TIMEOUT
from mirevo_bridge.live_status import LiveStatus
from mirevo_bridge.outbox import Entry, Outbox
from mirevo_bridge.webhooks import Answer, post_audio, post_text

__all__ = ["SET_ASIDE_SECONDS", "SET_ASIDE_TRIES", "UNSURE_POSTS", "Courier", "post_entry"]

# The 4xx answers after which a message is tried again (404: perhaps another program on
# the port); any other 4xx says the assistant will never take it.
RETRIED_4XX = (404, 408, 429)
UNSURE_POSTS = 2  # posts of one message that went out whole without an answer, at most
SET_ASIDE_TRIES = 5  # failed answers of a healthy server before a message is given up,
SET_ASIDE_SECONDS = 60.0  # and the least time from the first of them


def post_entry(host_url: str, entry: Entry, text_timeout: float = TEXT_TIMEOUT,
               audio_timeout: float = AUDIO_TIMEOUT) -> Answer:
    if entry.kind == "audio":
        return post_audio(host_url, entry.sender, entry.audio or b"", audio_timeout)
    return post_text(host_url, entry.sender, entry.text, text_timeout)


@dataclass
class _Tries:
    """What the posts of the oldest message came to so far."""

    seq: int
    unsure: int = 0  # posts that went out whole and got no answer
    failed: int = 0  # failed answers while the server was healthy
    first_failed: float = 0.0  # monotonic


@dataclass
class _Outage:
    """From the first failed post to the next answered one."""

    failure: str  # what failed last ("refused", "time-out", "HTTP 500", ...)
    detail: str
    since: float  # clock time, for people
    started: float  # monotonic
    told: bool = False  # the owner heard about it


class Courier:
    """Delivers the outbox to the assistant's webhooks from its own thread, oldest first.

    ``live`` (optional) is the live status that names a failing webhook; ``tell_owner``
    (optional) sends the owner a notice through the phone side's send path, ``owner``
    being their number's digits; ``stuck_after`` is how long an outage lasts with their
    messages waiting before they are told (None: never)."""

    def __init__(
        self,
        outbox: Outbox,
        host_url: str,
        on_answer: Callable[[Entry, str], None] | None = None,
        *,
        first_pause: float = FIRST_PAUSE,
        longest_pause: float = LONGEST_PAUSE,
        live: LiveStatus | None = None,
        owner: str = "",
        tell_owner: Callable[[str], None] | None = None,
        stuck_after: float | None = None,
        text_timeout: float = TEXT_TIMEOUT,
        audio_timeout: float = AUDIO_TIMEOUT,
        probe_timeout: float = webhooks.PROBE_TIMEOUT,
        give_up_after: float = SET_ASIDE_SECONDS,
        clock: Callable[[], float] = time.time,
    ) -> None:
        self.outbox = outbox
        self.host_url = host_url
        self.on_answer = on_answer
        self.first_pause = first_pause
        self.longest_pause = longest_pause
        self.live = live
        self.owner = owner
        self.tell_owner = tell_owner
        self.stuck_after = stuck_after
        self.text_timeout = text_timeout
        self.audio_timeout = audio_timeout
        self.probe_timeout = probe_timeout
        self.give_up_after = give_up_after
        self.clock = clock
        self.outage: _Outage | None = None
        self._tries: _Tries | None = None
        self._check_first = False  # a post went unanswered: the server answers its health check before the next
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
        while not self._stopping.is_set():
            entry = self.outbox.oldest()
            if entry is None:
                self._wait(None)
                continue
            if self._tries is None or self._tries.seq != entry.seq:
                self._tries = _Tries(entry.seq)
            tries = self._tries
            if self._check_first:
                if not webhooks.alive(self.host_url, self.probe_timeout):
                    self._pause(backoff)
                    continue
                self._check_first = False
            answer = post_entry(self.host_url, entry, self.text_timeout, self.audio_timeout)
            if self._stopping.is_set() and not answer.answered:
                return
            if answer.answered:
                self._delivered(entry, answer)
                backoff.reset()
                continue
            if answer.code is not None and 400 <= answer.code < 500 and answer.code not in RETRIED_4XX:
                self._give_up(entry, f"the assistant refused it for good ({answer.detail})",
                              "the assistant refused it")
                continue
            self._failed(entry, answer)
            if answer.reached and answer.code is None:  # it may be at work in a hung server
                tries.unsure += 1
                self._check_first = True
                if tries.unsure >= UNSURE_POSTS:
                    self._give_up(entry, f"posted {tries.unsure} times without an answer ({answer.failure})",
                                  "its server did not answer")
                    continue
            elif answer.code is not None and webhooks.alive(self.host_url, self.probe_timeout):
                tries.failed += 1  # a healthy server fails on this message
                if tries.failed == 1:
                    tries.first_failed = time.monotonic()
                failing_for = time.monotonic() - tries.first_failed
                if tries.failed >= SET_ASIDE_TRIES and failing_for >= self.give_up_after:
                    self._give_up(entry, f"the assistant's server failed on it {tries.failed} times while "
                                         f"healthy ({answer.failure})", "its server kept failing on it")
                    continue
            self._pause(backoff)

    def _pause(self, backoff: Backoff) -> None:
        """Wait the next pause, telling the owner about the outage when its time comes meanwhile."""
        until = time.monotonic() + backoff.next()
        while not self._stopping.is_set():
            self._maybe_tell_owner()
            now = time.monotonic()
            if now >= until:
                return
            due = self._notice_due()
            self._stopping.wait(min(until, due) - now if due is not None and due > now else until - now)

    def _waiting(self) -> str:
        count = len(self.outbox)
        return f"{count} message{'' if count == 1 else 's'} waiting"

    def _failed(self, entry: Entry, answer: Answer) -> None:
        if self.outage is None:
            self.outage = _Outage(answer.failure, answer.detail, self.clock(), time.monotonic())
            line = (f"The assistant's server did not take a {entry.kind} message from {entry.sender} "
                    f"({answer.failure}: {escape(answer.detail)}); kept in the outbox with {self._waiting()}, "
                    "trying again.")
            logger.warning(line)
            if self.live is not None:
                self.live.failed(line)
        else:
            self.outage.failure, self.outage.detail = answer.failure, answer.detail
        if self.live is not None:
            self.live.webhook_failing(answer.failure, answer.detail, self.outage.since)

    def _delivered(self, entry: Entry, answer: Answer) -> None:
        outage, self.outage = self.outage, None
        self.outbox.remove(entry.seq)
        if outage is not None:
            seconds = max(0, int(time.monotonic() - outage.started))
            lasted = f"{seconds} s" if seconds < 120 else f"{seconds // 60} min"
            logger.info(f"The assistant's server takes messages again (failing since "
                        f"{time.strftime('%H:%M:%S', time.localtime(outage.since))}, for {lasted}, last: "
                        f"{outage.failure}); delivering the outbox, {self._waiting()}.")
            if self.live is not None:
                self.live.webhook_works()
        assert answer.status is not None
        logger.info(f"Relayed {entry.kind} message from {entry.sender}: {answer.status}")
        if self.on_answer is not None:
            try:
                self.on_answer(entry, answer.status)
            except Exception as e:  # a failed read mark must not stop the delivery
                logger.warning(f"After relaying a message from {entry.sender}: {e}")

    def _give_up(self, entry: Entry, why: str, owner_why: str) -> None:
        logger.error(f"Gave up a {entry.kind} message from {entry.sender} (ID {escape(entry.message_id or '?')}): "
                     f"{escape(why)}; removed from the outbox.")
        self.outbox.remove(entry.seq)
        self._tries = None
        if self.tell_owner is not None and self.owner and entry.sender == self.owner:
            self.tell_owner(owner_notices.given_up(entry.kind, entry.text, owner_why))

    def _notice_due(self) -> float | None:
        """When (monotonic) the owner is to hear about the outage; None when not at all."""
        if self.outage is None or self.outage.told or self.stuck_after is None or self.tell_owner is None \
                or not self.owner:
            return None
        return self.outage.started + self.stuck_after

    def _maybe_tell_owner(self) -> None:
        due = self._notice_due()
        if due is None or time.monotonic() < due:
            return
        assert self.outage is not None and self.tell_owner is not None
        waiting = self.outbox.waiting_from(self.owner)
        if not waiting:
            return
        self.outage.told = True
        logger.info(f"Telling the owner that the assistant has not answered since "
                    f"{time.strftime('%H:%M:%S', time.localtime(self.outage.since))} ({waiting} of their "
                    "messages waiting).")
        self.tell_owner(owner_notices.stuck(self.outage.since, waiting, self.clock()))

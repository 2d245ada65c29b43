"""The supervisor of ``mirevo whatsapp serve``: keeps the assistant's web server and the
WhatsApp bridge running, each as a child process (`mirevo.processes`).

The supervisor never loads the WhatsApp client itself, so a crash of the client's native
library ends only the bridge's process. A child that ends is started again after a pause
that doubles from one second up to a minute (`Backoff`; a child that ran for a while
starts again after the first pause), and the reason is logged. An exit status that
means the bridge must not run again before the user acts (a role's ``fatal`` statuses,
the table in `exits` for the bridge) stops the other child and ends the supervisor with
that status and its reason. SIGINT or SIGTERM stops both children (SIGKILL after
`STOP_SECONDS`) and ends it with status 0; the signal handlers from before are put back
when `run` ends. The children get SIGTERM from the kernel when the supervisor dies in any
way, SIGKILL included.
"""

from __future__ import annotations

import sys
import threading
import time
from collections.abc import Callable, Collection, Mapping
from dataclasses import dataclass, field
from types import FrameType
from typing import IO

from mirevo import processes
from mirevo_bridge.backoff import FIRST_PAUSE, LONGEST_PAUSE, Backoff
from mirevo_bridge import exits
from mirevo_bridge.stopper import take_over

__all__ = ["FIRST_PAUSE", "LONGEST_PAUSE", "STEADY_SECONDS", "STOP_SECONDS", "Role", "Supervisor"]

STEADY_SECONDS = 60.0  # a child that ran this long before it ended starts again after the first pause
STOP_SECONDS = 4.0  # SIGTERM, then SIGKILL: both children are gone within 5 s of the request
READY_WAIT_SECONDS = 30.0  # how long a child waits for the one before it to be ready, at the first start
TICK = 0.1


@dataclass
class Role:
    """One child the supervisor keeps running.

    ``ready`` tells whether the child is ready for the next role to start (the server
    answers /health); ``fatal`` are the exit statuses after which it is not started again.
    """

    name: str
    argv: list[str]
    env: Mapping[str, str] | None = None
    stdin: int | IO[bytes] | None = None
    ready: Callable[[], bool] | None = None
    fatal: Collection[int] = ()


@dataclass
class _Slot:
    role: Role
    backoff: Backoff
    child: processes.Child | None = None
    start_at: float = 0.0
    starts: int = 0
    waiting_since: float | None = field(default=None)


class Supervisor:
    """Runs ``roles`` in order (each after the one before is ready, at the first start) until
    a stop request or a fatal exit; ``say`` shows each line of its own."""

    def __init__(self, roles: list[Role], *, first_pause: float = FIRST_PAUSE, longest_pause: float = LONGEST_PAUSE,
                 steady: float = STEADY_SECONDS, say: Callable[[str], None] | None = None,
                 name: str = "mirevo whatsapp serve") -> None:
        self.slots = [_Slot(role, Backoff(first_pause, longest_pause)) for role in roles]
        self.steady = steady
        self.name = name
        self._say = say
        self.stop_requested = threading.Event()
        self._put_back: Callable[[], None] = lambda: None

    def say(self, line: str) -> None:
        if self._say is not None:
            self._say(line)
        else:
            print(f"{self.name}: {line}", file=sys.stderr, flush=True)

    def install(self) -> None:
        """SIGINT and SIGTERM ask for the stop until `run` ends (call from the main thread)."""
        self._put_back = take_over(self._handle)

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        self.stop_requested.set()

    def children(self) -> list[processes.Child]:
        return [slot.child for slot in self.slots if slot.child is not None]

    def run(self) -> int:
        """Keep the children running; 0 after a stop request, a fatal exit status, or 1 when a
        child cannot be started at all. Call from the main thread: the children are tied to it."""
        try:
            while not self.stop_requested.is_set():
                code = self._tick(time.monotonic())
                if code is not None:
                    return code
                self.stop_requested.wait(TICK)
            self.say("stopping.")
            return 0
        finally:
            processes.stop_all(self.children(), STOP_SECONDS)
            self._put_back()

    def _tick(self, now: float) -> int | None:
        for index, slot in enumerate(self.slots):
            child = slot.child
            if child is not None:
                code = child.returncode()
                if code is None:
                    continue
                if self.stop_requested.is_set():
                    return None
                slot.child = None
                if code in slot.role.fatal:
                    self.say(f"the {slot.role.name} stopped for good ({exits.reason(code)}; exit status {code}); "
                             "not starting it again.")
                    return code
                if now - child.started >= self.steady:
                    slot.backoff.reset()
                pause = slot.backoff.next()
                slot.start_at = now + pause
                self.say(f"the {slot.role.name} {processes.ended(code)}; starting it again in {pause:g} s.")
                continue
            if now < slot.start_at or not self._may_start(index, now):
                continue
            try:
                slot.child = processes.Child(slot.role.argv, env=slot.role.env, stdin=slot.role.stdin,
                                             name=slot.role.name)
            except OSError as e:
                self.say(f"cannot start the {slot.role.name}: {e}")
                return 1
            slot.starts += 1
        return None

    def _may_start(self, index: int, now: float) -> bool:
        """At the first start, a child waits (a while) until the one before it is ready."""
        slot = self.slots[index]
        if slot.starts or index == 0:
            return True
        before = self.slots[index - 1]
        if before.child is None or before.role.ready is None:
            return before.starts > 0
        if slot.waiting_since is None:
            slot.waiting_since = now
        return before.role.ready() or now - slot.waiting_since >= READY_WAIT_SECONDS

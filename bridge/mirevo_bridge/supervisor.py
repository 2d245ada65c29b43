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

The watchdog: a role's ``healthy`` check (an HTTP answer) is asked every `check_seconds`
from a thread of its own. A child that answered once and then does not answer for
`HANG_SECONDS` is hung: it is ended (SIGTERM with SIGCONT, SIGKILL after `STOP_SECONDS`)
and started again after the usual pause, with one line saying why. While every child
answers, the supervisor tells systemd so (`Notifier`: "READY=1" once, then "WATCHDOG=1"),
so that systemd restarts a supervisor that hangs itself, or cannot mend a hung child.
"""

from __future__ import annotations

import os
import signal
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
from mirevo_bridge.systemd_notify import Notifier

__all__ = ["FIRST_PAUSE", "HANG_SECONDS", "LONGEST_PAUSE", "STEADY_SECONDS", "STOP_SECONDS", "WATCHDOG_SECONDS",
           "Role", "Supervisor"]

STEADY_SECONDS = 60.0  # a child that ran this long before it ended starts again after the first pause
STOP_SECONDS = 4.0  # SIGTERM, then SIGKILL: both children are gone within 5 s of the request
READY_WAIT_SECONDS = 30.0  # how long a child waits for the one before it to be ready, at the first start
HANG_SECONDS = 30.0  # a child that does not answer its health check this long is hung: ended and started again
# systemd's watchdog (the unit's WatchdogSec=): time for the supervisor to end a hung child and start it
# again (HANG_SECONDS, STOP_SECONDS, a pause, the start) before systemd restarts the whole service.
WATCHDOG_SECONDS = 120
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
    healthy: Callable[[float], bool] | None = None  # whether it answers within the given seconds
    pass_fds: tuple[int, ...] = ()  # descriptors the child inherits (the session's lock)
    ended: Callable[[], None] | None = None  # called once a child of this role has ended


@dataclass
class _Slot:
    role: Role
    backoff: Backoff
    child: processes.Child | None = None
    start_at: float = 0.0
    starts: int = 0
    waiting_since: float | None = field(default=None)
    answered: tuple[processes.Child, float] | None = None  # the child that last answered its check, and when
    hung_pause: float | None = None  # set while a hung child is being ended: the pause before its next start
    kill_at: float = float("inf")  # when a hung child that ignored SIGTERM gets SIGKILL

    def answered_at(self) -> float | None:
        """When the current child last answered its health check; None before it first did."""
        found = self.answered
        return found[1] if found is not None and found[0] is self.child else None


class Supervisor:
    """Runs ``roles`` in order (each after the one before is ready, at the first start) until
    a stop request or a fatal exit; ``say`` shows each line of its own."""

    def __init__(self, roles: list[Role], *, first_pause: float = FIRST_PAUSE, longest_pause: float = LONGEST_PAUSE,
                 steady: float = STEADY_SECONDS, say: Callable[[str], None] | None = None,
                 name: str = "mirevo whatsapp serve", hang_seconds: float | None = None,
                 notifier: Notifier | None = None) -> None:
        self.slots = [_Slot(role, Backoff(first_pause, longest_pause)) for role in roles]
        self.steady = steady
        self.name = name
        self._say = say
        self.stop_requested = threading.Event()
        self._put_back: Callable[[], None] = lambda: None
        self.hang_seconds = HANG_SECONDS if hang_seconds is None else hang_seconds
        # Each check waits at most this long for its answer, and follows the one before after as long.
        self.check_seconds = min(5.0, self.hang_seconds / 6)
        self.notifier = notifier if notifier is not None else Notifier()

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
        checks = [threading.Thread(target=self._check, args=(slot,), name=f"{slot.role.name}-health", daemon=True)
                  for slot in self.slots if slot.role.healthy is not None]
        for thread in checks:
            thread.start()
        try:
            while not self.stop_requested.is_set():
                now = time.monotonic()
                code = self._tick(now)
                if code is not None:
                    return code
                if self.slots and all(self._answering(slot, now) for slot in self.slots):
                    self.notifier.healthy()
                self.stop_requested.wait(TICK)
            self.say("stopping.")
            return 0
        finally:
            self.stop_requested.set()  # ends the health checks
            self.notifier.stopping()
            processes.stop_all(self.children(), STOP_SECONDS)
            self._put_back()

    def _check(self, slot: _Slot) -> None:
        """Ask ``slot``'s child whether it answers, every `check_seconds`, until the supervisor ends."""
        healthy = slot.role.healthy
        assert healthy is not None
        while not self.stop_requested.wait(self.check_seconds):
            child = slot.child
            if child is None or not child.running():
                continue
            if healthy(self.check_seconds) and slot.child is child:
                slot.answered = (child, time.monotonic())

    def _answering(self, slot: _Slot, now: float) -> bool:
        """Whether ``slot``'s child runs and answered its last checks (always, for a role without one)."""
        if slot.child is None or slot.hung_pause is not None:
            return False
        if slot.role.healthy is None:
            return True
        answered = slot.answered_at()
        return answered is not None and now - answered <= 2.5 * self.check_seconds

    def _tick(self, now: float) -> int | None:
        for index, slot in enumerate(self.slots):
            child = slot.child
            if child is not None:
                code = child.returncode()
                if code is None:
                    self._watch(slot, child, now)
                    continue
                if self.stop_requested.is_set():
                    return None
                slot.child = None
                if slot.role.ended is not None:
                    slot.role.ended()
                if slot.hung_pause is not None:  # ended as hung: its line is said
                    slot.start_at, slot.hung_pause, slot.kill_at = now + slot.hung_pause, None, float("inf")
                    continue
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
                                             name=slot.role.name, pass_fds=slot.role.pass_fds)
            except OSError as e:
                self.say(f"cannot start the {slot.role.name}: {e}")
                return 1
            slot.starts += 1
        return None

    def _watch(self, slot: _Slot, child: processes.Child, now: float) -> None:
        """End ``child`` when it stopped answering its health check for `hang_seconds`."""
        if slot.hung_pause is not None:
            if now >= slot.kill_at:
                child.process.kill()
                slot.kill_at = float("inf")
            return
        answered = slot.answered_at()
        if answered is None or now - answered < self.hang_seconds:
            return
        if now - child.started >= self.steady:
            slot.backoff.reset()
        slot.hung_pause = slot.backoff.next()
        slot.kill_at = now + STOP_SECONDS
        self.say(f"the {slot.role.name} has not answered for {now - answered:.0f} s (hung); ending it, and "
                 f"starting it again in {slot.hung_pause:g} s.")
        for signum in (signal.SIGTERM, signal.SIGCONT):  # a stopped process acts on SIGTERM once continued
            try:
                os.kill(child.pid, signum)
            except ProcessLookupError:
                pass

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

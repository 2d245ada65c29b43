"""Child processes of the ``mirevo`` commands, started, watched and stopped in one place.

`Child` is one process started from a ``mirevo`` command line: the assistant's web server
(`start_server`) for ``mirevo demo`` and ``mirevo whatsapp serve``, the WhatsApp bridge
under ``mirevo whatsapp serve``'s supervisor, and the tests' own. A child never outlives
the process that started it: on Linux the kernel sends it SIGTERM when its parent dies,
even when the parent is SIGKILLed (PR_SET_PDEATHSIG). The kernel's "parent" is the
thread that forked, so children are started only from the thread that lives as long as
the process (the main thread).

`stop_all` stops several children within one deadline; `ended` says in words how a child
ended; a `LineRelay` shows what a child writes and tells when everything written so far
has been shown; `run_to_end` runs a short command (``systemctl``) and gives its output.
"""

from __future__ import annotations

import ctypes
import fcntl
import json
import os
import select
import signal
import struct
import subprocess
import termios
import threading
import time
from collections.abc import Callable, Iterable, Mapping
from typing import IO

from mirevo import ports
from mirevo.command import python_argv

__all__ = ["HEALTH_WAIT_SECONDS", "STOP_WAIT_SECONDS", "Child", "LineRelay", "answers_health", "ended",
           "run_to_end", "server_argv", "start_server", "stop_all", "wait_healthy"]

HEALTH_WAIT_SECONDS = 60
STOP_WAIT_SECONDS = 10
_PR_SET_PDEATHSIG = 1

_prctl = ctypes.CDLL(None, use_errno=True).prctl


def _die_with_parent(parent: int) -> Callable[[], None]:
    # The kernel's "parent" is the thread that forks: children are started from threads
    # that live as long as the process (the main thread).
    def in_child() -> None:
        # Runs between fork and exec: nothing but a prctl and a getppid.
        _prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:  # the parent died before the prctl took effect
            os.kill(os.getpid(), signal.SIGTERM)

    return in_child


class Child:
    """A process started with ``argv``; ``output`` is where its stdout and stderr go:
    None inherits them, ``subprocess.PIPE`` makes ``relay_lines()`` work, or an open file;
    ``stdin`` likewise (None inherits it, ``subprocess.DEVNULL`` gives it nothing);
    ``pass_fds`` are the descriptors it inherits besides those.

    Raises OSError when the program cannot be started.
    """

    def __init__(self, argv: list[str], *, env: Mapping[str, str] | None = None,
                 output: int | IO[bytes] | None = None, stdin: int | IO[bytes] | None = None,
                 name: str = "", pass_fds: tuple[int, ...] = ()) -> None:
        self.argv = argv
        self.name = name or argv[-1]
        self.started = time.monotonic()
        pipe = dict(stdout=output, stderr=subprocess.STDOUT) if output is not None else {}
        self.process = subprocess.Popen(argv, env=None if env is None else dict(env), stdin=stdin,
                                        preexec_fn=_die_with_parent(os.getpid()), pass_fds=pass_fds,
                                        **pipe)  # type: ignore[call-overload]

    @property
    def pid(self) -> int:
        return int(self.process.pid)

    def running(self) -> bool:
        return self.process.poll() is None

    def returncode(self) -> int | None:
        code: int | None = self.process.poll()
        return code

    def relay_lines(self, show: Callable[[str], None]) -> LineRelay:
        """Show each line the child writes (``output=subprocess.PIPE``) from a thread, until it closes."""
        assert self.process.stdout is not None
        return LineRelay(self.process.stdout, show, f"{self.name}-output")

    def wait(self, timeout: float | None = None) -> int | None:
        """The exit status once the child ended within ``timeout`` seconds; None while it runs."""
        try:
            return int(self.process.wait(timeout))
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout: float = STOP_WAIT_SECONDS) -> int:
        """SIGTERM, then SIGKILL after ``timeout`` seconds; the exit status."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return int(self.process.returncode)


class LineRelay:
    """Hands each line read from ``pipe`` to ``show``, from a thread of its own, until the pipe closes.

    `caught_up` waits until every byte written into the pipe so far has been read and its
    lines shown: a caller that learns of something the child did after writing about it
    (an answer it sent) can show its own line after the child's.
    """

    def __init__(self, pipe: IO[bytes], show: Callable[[str], None], name: str = "output") -> None:
        self._fd = pipe.fileno()
        self._pipe = pipe  # kept open as long as the relay reads from it
        self._show = show
        self._lock = threading.Lock()  # held while a chunk is read and its lines shown
        self._partial = b""
        self.closed = threading.Event()
        self.thread = threading.Thread(target=self._relay, name=name, daemon=True)
        self.thread.start()

    def _relay(self) -> None:
        while True:
            select.select([self._fd], [], [])
            with self._lock:
                try:
                    chunk = os.read(self._fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    if self._partial:
                        self._show(self._partial.decode("utf-8", "replace").rstrip("\r"))
                        self._partial = b""
                    self.closed.set()
                    return
                *lines, self._partial = (self._partial + chunk).split(b"\n")
                for raw in lines:
                    self._show(raw.decode("utf-8", "replace").rstrip("\r"))

    def _unread(self) -> int:
        try:
            found = fcntl.ioctl(self._fd, termios.FIONREAD, b"\0\0\0\0")
        except OSError:  # closed
            return 0
        return int(struct.unpack("i", found)[0])

    def caught_up(self, timeout: float = 1.0) -> bool:
        """Whether everything written so far was shown within ``timeout`` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            # A chunk is read and shown under the lock: with the lock free and nothing
            # left in the pipe, every line written before this call has been shown.
            with self._lock:
                if self.closed.is_set() or self._unread() == 0:
                    return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.005)


def ended(code: int) -> str:
    """How a child with exit status ``code`` (Popen's: negative for a signal) ended, in words."""
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = f"signal {-code}"
        return f"was killed by {name}"
    return f"exited with status {code}"


def stop_all(children: Iterable[Child], timeout: float = STOP_WAIT_SECONDS) -> None:
    """SIGTERM to every child at once, SIGKILL to those still running after ``timeout`` seconds;
    returns once all have ended."""
    running = [c for c in children if c.running()]
    for child in running:
        try:
            child.process.terminate()
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + timeout
    for child in running:
        if child.wait(max(0.0, deadline - time.monotonic())) is None:
            child.process.kill()
            child.process.wait()


def run_to_end(argv: list[str], timeout: float) -> subprocess.CompletedProcess[str] | None:
    """Run a short command with its output captured as text; None when it cannot be started or
    does not end within ``timeout`` seconds (it is killed then)."""
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL,
                              preexec_fn=_die_with_parent(os.getpid()))
    except (OSError, subprocess.TimeoutExpired):
        return None


def answers_health(url: str, timeout: float = 0.5) -> bool:
    """Whether the server at ``url`` answers /health with "ok" now (within ``timeout`` seconds)."""
    try:
        with ports.local_opener.open(url + "/health", timeout=timeout) as response:
            return bool(json.load(response).get("status") == "ok")
    except (OSError, ValueError):
        return False


def wait_healthy(url: str, child: Child | subprocess.Popen[bytes], seconds: float = HEALTH_WAIT_SECONDS) -> bool:
    """Whether the server at ``url`` answers /health with "ok" before ``seconds`` pass or ``child`` ends."""
    process = child.process if isinstance(child, Child) else child
    deadline = time.monotonic() + seconds
    while process.poll() is None and time.monotonic() < deadline:
        if answers_health(url, timeout=2):
            return True
        time.sleep(0.2)
    return False


def start_server(port: int, *, env: Mapping[str, str] | None = None,
                 output: int | IO[bytes] | None = None, stdin: int | IO[bytes] | None = None) -> Child:
    """``mirevo serve`` on 127.0.0.1:``port`` as a child; OSError when it cannot be started."""
    return Child(server_argv(port), env=env, output=output, stdin=stdin, name="server")


def server_argv(port: int) -> list[str]:
    """The command line of ``mirevo serve`` on 127.0.0.1:``port``."""
    return python_argv("serve", "--host", "127.0.0.1", "--port", str(port))

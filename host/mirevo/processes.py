"""Child processes of the ``mirevo`` commands, started, watched and stopped in one place.

`Child` is one process started from a ``mirevo`` command line: the assistant's web server
(`start_server`) for ``mirevo demo`` and ``mirevo whatsapp serve``, and the tests' own.
A child never outlives the process that started it: on Linux the kernel sends it SIGTERM
when its parent dies, even when the parent is SIGKILLed (PR_SET_PDEATHSIG).
"""

from __future__ import annotations

import ctypes
import json
import os
import signal
import subprocess
import threading
import time
import urllib.request
from collections.abc import Callable, Mapping
from typing import IO

from mirevo.command import python_argv

__all__ = ["HEALTH_WAIT_SECONDS", "STOP_WAIT_SECONDS", "Child", "start_server", "wait_healthy"]

HEALTH_WAIT_SECONDS = 60
STOP_WAIT_SECONDS = 10
_PR_SET_PDEATHSIG = 1

# No proxy from the environment: the children serve on this machine.
_local_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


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
    None inherits them, ``subprocess.PIPE`` makes ``lines()`` readable, or an open file."""

    def __init__(self, argv: list[str], *, env: Mapping[str, str] | None = None,
                 output: int | IO[bytes] | None = None, name: str = "") -> None:
        self.argv = argv
        self.name = name or argv[-1]
        pipe = dict(stdout=output, stderr=subprocess.STDOUT) if output is not None else {}
        self.process = subprocess.Popen(argv, env=None if env is None else dict(env),
                                        preexec_fn=_die_with_parent(os.getpid()), **pipe)  # type: ignore[call-overload]

    @property
    def pid(self) -> int:
        return int(self.process.pid)

    def running(self) -> bool:
        return self.process.poll() is None

    def returncode(self) -> int | None:
        code: int | None = self.process.poll()
        return code

    def relay_lines(self, show: Callable[[str], None]) -> threading.Thread:
        """Show each line the child writes (``output=subprocess.PIPE``) from a thread, until it closes."""
        def relay() -> None:
            assert self.process.stdout is not None
            for raw in self.process.stdout:
                show(raw.decode("utf-8", "replace").rstrip("\r\n"))

        thread = threading.Thread(target=relay, name=f"{self.name}-output", daemon=True)
        thread.start()
        return thread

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


def wait_healthy(url: str, child: Child | subprocess.Popen[bytes], seconds: float = HEALTH_WAIT_SECONDS) -> bool:
    """Whether the server at ``url`` answers /health with "ok" before ``seconds`` pass or ``child`` ends."""
    process = child.process if isinstance(child, Child) else child
    deadline = time.monotonic() + seconds
    while process.poll() is None and time.monotonic() < deadline:
        try:
            with _local_opener.open(url + "/health", timeout=2) as response:
                if json.load(response).get("status") == "ok":
                    return True
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    return False


def start_server(port: int, *, env: Mapping[str, str] | None = None,
                 output: int | IO[bytes] | None = None) -> Child:
    """``mirevo serve`` on 127.0.0.1:``port`` as a child."""
    return Child(python_argv("serve", "--host", "127.0.0.1", "--port", str(port)), env=env, output=output,
                 name="server")

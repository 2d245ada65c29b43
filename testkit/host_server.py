"""The assistant's web server, the real one, in a child process on 127.0.0.1.

    server = HostServer(home, {"MIREVO_MASTER_NUMBER": "+15550100"})
    assert server.text("+15550100", "hi") == {"status": "received"}
    server.stop()
"""

from __future__ import annotations

import sys
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import requests

from mirevo import processes
from testkit.child_env import child_env
from testkit.ports import free_port

START_SECONDS = 60.0  # Python, FastAPI and the compiled modules imported on a loaded machine
STOP_SECONDS = 20.0


class HostServer:
    """``mirevo serve``, or with ``stack`` (uvicorn's event loop and HTTP parser, e.g. ("asyncio",
    "h11")) the app under plain uvicorn, on 127.0.0.1:``port`` (default: a free one).

    Its environment is `child_env` in ``home`` with TMPDIR at ``temp`` (default: ``home``/tmp,
    made here), then ``env``. Its output goes to ``log``. Returns once it answers /health.

    Raises AssertionError with its output when it exits or does not answer within START_SECONDS
    (it is stopped then), OSError when it cannot be started.
    """

    def __init__(self, home: Path, env: Mapping[str, str] | None = None, stack: tuple[str, str] | None = None, *,
                 port: int | None = None, temp: Path | None = None) -> None:
        self.home = home
        self.port = port or free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.temp = temp or home / "tmp"
        self.temp.mkdir(parents=True, exist_ok=True)
        self.log = home / f"serve-{self.port}.log"
        if stack is None:
            argv = processes.server_argv(self.port)
        else:
            argv = [sys.executable, "-m", "uvicorn", "mirevo.app:app", "--host", "127.0.0.1", "--port", str(self.port),
                    "--loop", stack[0], "--http", stack[1]]
        with open(self.log, "wb") as out:
            self.child = processes.Child(argv, env=child_env(home, TMPDIR=str(self.temp), **(env or {})), output=out)
        self.process = self.child.process
        if not processes.wait_healthy(self.url, self.child, START_SECONDS):
            still_running = self.child.running()
            ended = processes.ended(self.child.stop(timeout=STOP_SECONDS))
            raise AssertionError(f"server {'did not come up' if still_running else ended}:\n{self.output()}")

    def output(self) -> str:
        return self.log.read_text(encoding="utf-8", errors="backslashreplace")

    def text(self, sender: Any, message: Any, **headers: str) -> Any:
        """The reply to a text webhook (which must answer 200)."""
        response = requests.post(self.url + "/whatsapp/incoming/text", json={"sender": sender, "message": message},
                                 headers=headers, timeout=30)
        assert response.status_code == 200
        return response.json()

    def voice(self, sender: str, body: bytes, **headers: str) -> Any:
        """The reply to an audio webhook (which must answer 200)."""
        response = requests.post(self.url + "/whatsapp/incoming/audio", data=body,
                                 headers={"X-Sender": sender, "Content-Type": "audio/ogg", **headers}, timeout=30)
        assert response.status_code == 200
        return response.json()

    def stop(self) -> None:
        """SIGTERM, then SIGKILL after STOP_SECONDS; again is harmless."""
        self.child.stop(timeout=STOP_SECONDS)

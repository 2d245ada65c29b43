"""Helpers shared by the benchmark sections: result rows, child environment, a uvicorn server."""

from __future__ import annotations

import json
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from testkit.child_env import child_env
from testkit.ports import free_port

ROOT = Path(__file__).resolve().parents[1]
MASTER_NUMBER = "+15551234567"  # the owner number every section configures
OWNER_SENDER = "15551234567"  # the bridge's form of the owner: admitted
STRANGER_SENDER = "15550009999"  # same length, not the owner: refused


@dataclass
class Row:
    name: str
    ours: str  # figure of the compiled module
    reference: str  # figure it is compared with
    ratio: float | None  # ours / reference (or the measured multiple)
    target: str  # e.g. ">= 0.9", "" for information only
    ok: bool | None  # None when there is no target


def bench_env(**extra: str) -> dict[str, str]:
    """Environment for child processes (`testkit.child_env`): no settings file, the owner
    MASTER_NUMBER, no real Groq or bridge address; then ``extra``."""
    return child_env(MIREVO_CONFIG=str(Path(tempfile.gettempdir()) / "mirevo-bench-no-such-config.json"),
                     MIREVO_MASTER_NUMBER=MASTER_NUMBER, **extra)


def http_request(port: int, method: str, path: str, body: bytes = b"", headers: dict | None = None,
                 timeout: float = 30.0) -> tuple[int, dict]:
    """One HTTP/1.1 request to 127.0.0.1 with Host: 127.0.0.1:PORT; returns (status, JSON body)."""
    head = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", f"Content-Length: {len(body)}",
            "Connection: close"]
    head += [f"{k}: {v}" for k, v in (headers or {}).items()]
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
    raw = b"".join(chunks)
    header, _, payload = raw.partition(b"\r\n\r\n")
    status = int(header.split(b" ", 2)[1])
    return status, json.loads(payload) if payload else {}


class Server:
    """`uvicorn bench.app:app` in a child process on 127.0.0.1, one worker, no access log.

    ``stack`` is uvicorn's (event loop, HTTP parser), by default its plain asyncio and h11.
    """

    def __init__(self, stack: tuple[str, str] = ("asyncio", "h11"), **env: str) -> None:
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "uvicorn", "bench.app:app", "--host", "127.0.0.1",
             "--port", str(self.port), "--workers", "1", "--log-level", "warning", "--no-access-log",
             "--loop", stack[0], "--http", stack[1]],
            cwd=ROOT, env=bench_env(**env), stdout=self.log, stderr=self.log,
        )
        deadline = time.monotonic() + 60
        while True:
            if self.proc.poll() is not None:
                self.log.seek(0)
                raise RuntimeError("bench server failed to start:\n" + self.log.read().decode())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("bench server did not start within 60 s")
                time.sleep(0.05)

    def vm_hwm_kib(self) -> int:
        """Peak resident set size of the server process so far, in KiB."""
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        raise RuntimeError("no VmHWM in /proc status")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


def median(values: list[float]) -> float:
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2

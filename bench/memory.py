"""Voice webhook with a 25 MiB body: the server's peak resident memory above idle, per body.

Each measurement uses a fresh server (VmHWM only grows): after start-up and one small
warm-up request to the same route, VmHWM of the uvicorn process is the idle peak; then one
25 MiB voice message from the owner; VmHWM again. The figure is (after - idle) / body size.
The bench app's transcribe_audio is a stand-in that returns "ok". The yardstick route and a
floor route that only awaits request.body() run the same way, for comparison.
"""

from __future__ import annotations

from bench.common import OWNER_SENDER, Row, Server, http_request, median

BODY_SIZE = 25 * 1024 * 1024
ROUNDS = 2

CASES = [
    ("C++", "/whatsapp/incoming/audio"),
    ("Python", "/py/whatsapp/incoming/audio"),
    ("floor", "/floor/audio"),
]


def peak_multiple(path: str, body: bytes) -> float:
    headers = {"X-Sender": OWNER_SENDER, "Content-Type": "application/octet-stream"}
    with Server() as server:
        status, reply = http_request(server.port, "POST", path, b"\x4f\x67\x67\x53" * 256, headers)
        if (status, reply) != (200, {"status": "received"}):
            raise RuntimeError(f"{path}: warm-up got {status} {reply}")
        idle = server.vm_hwm_kib()
        status, reply = http_request(server.port, "POST", path, body, headers, timeout=120)
        if (status, reply) != (200, {"status": "received"}):
            raise RuntimeError(f"{path}: got {status} {reply}")
        peak = server.vm_hwm_kib()
    return (peak - idle) * 1024 / len(body)


def run() -> list[Row]:
    print(f"memory: {BODY_SIZE // 2**20} MiB voice message, fresh server per measurement, {ROUNDS} rounds",
          flush=True)
    body = bytes(range(256)) * (BODY_SIZE // 256)
    multiples: dict[str, list[float]] = {name: [] for name, _ in CASES}
    for round_no in range(ROUNDS):
        for name, path in CASES:
            multiples[name].append(peak_multiple(path, body))
        print(f"  round {round_no + 1}: " + ", ".join(f"{n} {v[-1]:.2f}x" for n, v in multiples.items()),
              flush=True)
    ours = median(multiples["C++"])
    return [
        Row("voice webhook 25 MiB: server peak RSS above idle / body", f"{ours:.2f}x",
            f"Python {median(multiples['Python']):.2f}x, floor {median(multiples['floor']):.2f}x",
            ours, "<= 2.5", ours <= 2.5),
    ]

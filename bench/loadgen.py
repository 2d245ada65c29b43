"""Async HTTP/1.1 load client, for machines without wrk; run as its own process:

    python -m bench.loadgen PORT PATH BODY_FILE CONNECTIONS SECONDS MAX_REQUESTS

POSTs the body as JSON over keep-alive connections to 127.0.0.1:PORT until SECONDS have
passed or MAX_REQUESTS answers have come, and prints {"requests", "errors", "seconds"}.
"""

from __future__ import annotations

import asyncio
import json
import sys
import time


async def connection(port: int, request: bytes, stop_at: float, max_requests: int, counts: dict) -> None:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        while time.monotonic() < stop_at and counts["requests"] < max_requests:
            writer.write(request)
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line[:15].lower() == b"content-length:":
                    length = int(line[15:])
            await reader.readexactly(length)
            counts["requests"] += 1
            if head[9:12] != b"200":
                counts["errors"] += 1
    finally:
        writer.close()


async def main(port: int, path: str, body: bytes, connections: int, seconds: float, max_requests: int) -> dict:
    request = (
        f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n\r\n"
    ).encode() + body
    counts = {"requests": 0, "errors": 0}
    start = time.monotonic()
    await asyncio.gather(*(connection(port, request, start + seconds, max_requests, counts)
                           for _ in range(connections)))
    return {**counts, "seconds": time.monotonic() - start}


if __name__ == "__main__":
    port, path, body_file, conns, seconds, max_requests = sys.argv[1:7]
    with open(body_file, "rb") as f:
        body = f.read()
    print(json.dumps(asyncio.run(main(int(port), path, body, int(conns), float(seconds), int(max_requests)))))

"""Ports on 127.0.0.1 for servers that the tests start."""

from __future__ import annotations

import socket


def free_port() -> int:
    """A port that was free a moment ago, for a server started later (another program may take it
    meanwhile; the odds are small on a test machine)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def port_is_free(port: int) -> bool:
    """Whether a server could listen on ``port`` now (a connection in TIME-WAIT does not count)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True

"""Listening sockets for the assistant's servers, the one message for a port that is taken,
and the address by which a process on this machine reaches a server.

Sockets are bound as uvicorn and Python's HTTP servers bind theirs, with SO_REUSEADDR:
connections in TIME-WAIT from a server that has just stopped do not keep a port
taken, while a port that another program listens on is refused.
"""

from __future__ import annotations

import argparse
import errno
import socket
import urllib.request

__all__ = ["BACKLOG", "PortProblem", "argument", "check_all_free", "check_free", "listen", "local_opener", "local_url"]

BACKLOG = 2048  # uvicorn's default

# Requests to servers on this machine never go through a proxy from the environment
# (http_proxy applies to 127.0.0.1 too unless no_proxy names it).
local_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class PortProblem(Exception):
    """A port cannot be listened on; the text is the one line to show."""


def problem(host: str, port: int, setting: str, error: OSError) -> PortProblem:
    """What to say when ``port`` on ``host`` cannot be listened on (``setting`` changes it): the one line."""
    if error.errno == errno.EADDRINUSE:
        return PortProblem(
            f"mirevo: port {port} on {host} is already in use; stop the program that uses it "
            f"or choose another port with {setting}"
        )
    reason = error.strerror or str(error)
    return PortProblem(f"mirevo: cannot listen on {host} port {port}: {reason}; check {setting}")


def listen(host: str, port: int, setting: str) -> list[socket.socket]:
    """Sockets bound to every address of ``host`` at ``port``, not yet listening.

    ``setting`` names what the user changes to pick another port (e.g. "MIREVO_PORT");
    it goes into the PortProblem raised when the port cannot be had.
    """
    try:
        found = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except socket.gaierror as e:
        raise PortProblem(f"mirevo: cannot listen on {host!r}: {e.strerror}") from None
    addresses = {(family, address[:2]): proto for family, _kind, proto, _name, address in found}
    sockets: list[socket.socket] = []
    try:
        for (family, address), proto in addresses.items():
            sock = socket.socket(family, socket.SOCK_STREAM, proto)
            sockets.append(sock)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            sock.bind(address)
            # Listening at once holds the port: a socket that is only bound (with
            # SO_REUSEADDR) would let a second server bind it too until one listens.
            sock.listen(BACKLOG)
    except OSError as e:
        for sock in sockets:
            sock.close()
        raise problem(host, port, setting, e) from None
    return sockets


def check_free(host: str, port: int, setting: str) -> None:
    """Raise PortProblem unless a server could listen on ``host`` at ``port`` now."""
    for sock in listen(host, port, setting):
        sock.close()


def check_all_free(wanted: list[tuple[int, str]], host: str = "127.0.0.1") -> None:
    """Raise PortProblem for the first (port, setting) of ``wanted`` that cannot be had on ``host``."""
    for port, setting in wanted:
        check_free(host, port, setting)


def local_url(host: str, port: int) -> str:
    """How a process on this machine reaches a server bound to ``host``."""
    if host in ("", "0.0.0.0"):
        host = "127.0.0.1"
    elif host == "::":  # bound IPv6-only, as uvicorn binds it
        host = "::1"
    if ":" in host:
        host = f"[{host}]"
    return f"http://{host}:{port}"


def argument(text: str) -> int:
    """A port given on the command line (an argparse type)."""
    if not text.isdecimal() or not 1 <= int(text) <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}")
    return int(text)

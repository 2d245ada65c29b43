"""Listening sockets for the assistant's servers, the one message for a port that is taken
(naming the mirevo command that holds it, when one of this user's does), and the address
by which a process on this machine reaches a server.

Sockets are bound as uvicorn and Python's HTTP servers bind theirs, with SO_REUSEADDR:
connections in TIME-WAIT from a server that has just stopped do not keep a port
taken, while a port that another program listens on is refused.
"""

from __future__ import annotations

import argparse
import errno
import os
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
    """What to say when ``port`` on ``host`` cannot be listened on (``setting`` changes it): the one line,
    which names the mirevo command that holds the port when it is one of this user's."""
    if error.errno == errno.EADDRINUSE:
        ours = mirevo_listening_on(port)
        if ours is not None:
            pid, command_line = ours
            return PortProblem(
                f"mirevo: port {port} on {host} is already in use by mirevo itself (pid {pid}: {command_line}); "
                f"stop that one first, or choose another port with {setting}"
            )
        return PortProblem(
            f"mirevo: port {port} on {host} is already in use; stop the program that uses it "
            f"or choose another port with {setting}"
        )
    reason = error.strerror or str(error)
    return PortProblem(f"mirevo: cannot listen on {host} port {port}: {reason}; check {setting}")


def _listening_inodes(port: int) -> set[str]:
    """The inodes of the TCP sockets listening on ``port`` (any address), from /proc/net."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    # local address "ADDR:PORT" in hex, state 0A is LISTEN, the inode is the tenth field
                    if len(fields) > 9 and fields[3] == "0A" and int(fields[1].rpartition(":")[2], 16) == port:
                        found.add(fields[9])
        except OSError:
            continue
    return found


def _command_line(pid: int) -> str | None:
    """The ``mirevo ...`` command that process ``pid`` runs, in words; None when it runs another program."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = [word.decode(errors="replace") for word in f.read().split(b"\0") if word]
    except OSError:
        return None
    for index, word in enumerate(argv[:3]):
        if word.rpartition("/")[2] == "mirevo":
            return " ".join(["mirevo", *argv[index + 1:]])
        if word == "-m" and argv[index + 1:index + 2] == ["mirevo.cli"]:
            return " ".join(["mirevo", *argv[index + 2:]])
    return None


def _parent(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rpartition(")")[2].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


def mirevo_listening_on(port: int) -> tuple[int, str] | None:
    """The pid and command line of this user's ``mirevo`` process that listens on ``port`` (the one
    that started it, when that is a ``mirevo`` command too: a supervisor, a demo); None when the
    holder is another program, or cannot be seen (another user's)."""
    inodes = {f"socket:[{inode}]" for inode in _listening_inodes(port)}
    if not inodes:
        return None
    for entry in os.scandir("/proc"):
        if not entry.name.isdecimal():
            continue
        try:
            descriptors = os.scandir(f"/proc/{entry.name}/fd")
        except OSError:
            continue
        with descriptors:
            held = False
            for fd in descriptors:
                try:
                    held = os.readlink(fd.path) in inodes
                except OSError:
                    continue
                if held:
                    break
        if not held:
            continue
        pid = int(entry.name)
        command_line = _command_line(pid)
        if command_line is None:
            return None
        parent = _parent(pid)
        above = _command_line(parent) if parent > 1 else None
        return (parent, above) if above is not None else (pid, command_line)
    return None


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

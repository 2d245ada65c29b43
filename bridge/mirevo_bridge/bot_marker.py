"""The Go core's bot marker, which would tag every reply as sent by a business bot: a
``mirevo whatsapp`` command runs again with it off.

The Go core reads only the environment that the process started with, so the variable
cannot be set in place: the command is started again (``execve``) with it.
"""

from __future__ import annotations

import argparse
import os
import sys

from mirevo.command import python_argv
from mirevo_bridge.neonize_loader import bot_marker_is_off

__all__ = ["OFF", "command_line", "off_or_restart"]

OFF = {"NEONIZE_BOT_TAG": "off"}  # in a child's environment: the marker is off from its start


def command_line(args: argparse.Namespace) -> list[str]:
    """The ``mirevo`` arguments that run this whatsapp command again."""
    argv = ["whatsapp"]
    if args.whatsapp_action:
        argv.append(args.whatsapp_action)
    if getattr(args, "phone", None) is not None:
        argv += ["--phone", args.phone]
    return argv


def off_or_restart(argv: list[str]) -> None:
    """Return when the marker is off; else run ``mirevo`` with ``argv`` again in this process, with it off.
    Raises OSError when the new program cannot be started."""
    if bot_marker_is_off():
        return
    env = {**os.environ, **OFF}
    sys.stdout.flush()
    sys.stderr.flush()
    command = python_argv(*argv)
    os.execve(command[0], command, env)

"""The ``mirevo`` command: onboard, serve, bridge, demo."""

from __future__ import annotations

import argparse
import getpass
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from collections.abc import Callable
from types import ModuleType
from typing import Any

# Plays the owner in the demo when no owner number is configured.
DEMO_NUMBER = "+15550100"
HEALTH_WAIT_SECONDS = 60


class _BadAnswer(Exception):
    pass


def _has_digit(text: str) -> bool:
    return any(c.isdigit() for c in text)


def _port_arg(text: str) -> int:
    if not text.isdecimal() or not 1 <= int(text) <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}")
    return int(text)


def _local_url(host: str, port: int) -> str:
    """How a process on this machine reaches a server bound to ``host``."""
    if host in ("", "0.0.0.0", "::"):
        host = "127.0.0.1"
    if ":" in host:
        host = f"[{host}]"
    return f"http://{host}:{port}"


# --- onboard -----------------------------------------------------------------------------


def _ask(
    question: str,
    default: str,
    interactive: bool,
    check: Callable[[str], str | None] | None = None,
    secret: bool = False,
) -> str:
    """One answer; Enter keeps ``default``. A bad piped answer stops, a bad typed one is asked again."""
    prompt = f"{question} [{default}]: " if default and not secret else f"{question}: "
    while True:
        answer = getpass.getpass(prompt) if secret and interactive else input(prompt)
        if not interactive:
            print()  # piped answers are not echoed; keep one question per line
        value = answer.strip() or default
        problem = check(value) if check else None
        if problem is None:
            return value
        if not interactive:
            raise _BadAnswer(problem)
        print(problem)


# The owner check also admits senders that end with the owner's digits: a short number admits strangers.
MIN_OWNER_DIGITS = 8


def _short_number(value: str) -> bool:
    return sum(c.isdigit() for c in value) < MIN_OWNER_DIGITS


def _check_number(value: str) -> str | None:
    if _short_number(value):
        return (f"Give the whole international number, country code first: at least {MIN_OWNER_DIGITS} digits, "
                "e.g. +44 7700 900123.")
    return None


def _check_port(value: str) -> str | None:
    ok = value.isdecimal() and 1 <= int(value) <= 65535
    return None if ok else "The port is a whole number from 1 to 65535."


def _onboard(config: ModuleType, args: argparse.Namespace) -> int:
    path = config.config_path()
    saved: dict[str, Any] = {**config.DEFAULTS, **config.read_file(path)}
    interactive = sys.stdin.isatty()
    print(f"Setting up mirevo; the answers are saved to {path}.")
    print("Press Enter to keep the value in brackets.")
    keys: list[str] = saved["GROQ_API_KEYS"]
    keep_keys = f"Enter keeps the {len(keys)} saved key(s)" if keys else "Enter for none for now"
    keep_tavily = "Enter keeps the saved key" if saved["TAVILY_API_KEY"] else "Enter to skip"
    try:
        number = _ask("Your WhatsApp number in international form (e.g. +44 7700 900123)", saved["MASTER_NUMBER"],
                      interactive, _check_number)
        new_keys = _ask(f"Groq API keys, comma-separated ({keep_keys})", "", interactive, secret=True)
        model = _ask("Chat model", saved["GROQ_MODEL"], interactive)
        whisper = _ask("Speech-to-text model", saved["WHISPER_MODEL"], interactive)
        port = _ask("Port of the WhatsApp bridge", str(saved["BRIDGE_PORT"]), interactive, _check_port)
        tavily = _ask(f"Tavily API key ({keep_tavily})", "", interactive, secret=True)
    except EOFError:
        print()
        print("mirevo onboard: the input ended before every question was answered; nothing was saved.",
              file=sys.stderr)
        return 1
    except _BadAnswer as e:
        print(f"mirevo onboard: {e} Nothing was saved.", file=sys.stderr)
        return 1
    values = {
        **saved,
        "MASTER_NUMBER": number,
        "GROQ_API_KEYS": [k.strip() for k in new_keys.split(",") if k.strip()] or keys,
        "GROQ_MODEL": model,
        "WHISPER_MODEL": whisper,
        "BRIDGE_PORT": int(port),
        "TAVILY_API_KEY": tavily or saved["TAVILY_API_KEY"],
    }
    try:
        written = config.save(values, path)
    except (OSError, ValueError) as e:
        print(f"mirevo onboard: cannot save the settings: {e}", file=sys.stderr)
        return 1
    print(f"Saved to {written} (readable by you only).")
    if not values["GROQ_API_KEYS"]:
        print("No Groq API key yet: the assistant will ask for one until you add it.")
    overridden = [f"MIREVO_{name}" for name in config.DEFAULTS if f"MIREVO_{name}" in os.environ]
    if overridden:
        print(f"Note: {', '.join(overridden)} set in the environment override the file.")
    print("Next: 'mirevo serve' next to your WhatsApp bridge, or 'mirevo demo' to try it right here.")
    return 0


# --- serve / bridge / demo ---------------------------------------------------------------


def _serve(config: ModuleType, args: argparse.Namespace) -> int:
    import uvicorn

    from mirevo import logs, tempdir

    logs.setup_logging()  # short lines, control characters escaped
    tempdir.serve_in_private_tempdir()  # no recording outlives the process, even a killed one
    if not _has_digit(config.MASTER_NUMBER):
        print("No owner number configured: every message will be refused. Run 'mirevo onboard'.",
              file=sys.stderr)
    elif _short_number(config.MASTER_NUMBER):
        print(f"Warning: the owner number has fewer than {MIN_OWNER_DIGITS} digits, so any sender whose number "
              "ends with them is admitted. Configure the whole international number ('mirevo onboard').",
              file=sys.stderr)
    uvicorn.run("mirevo.app:app", host=args.host or config.HOST, port=args.port or config.PORT, workers=1)
    return 0


def _bridge(config: ModuleType, args: argparse.Namespace) -> int:
    from mirevo_bridge.simulator import run

    sender = args.sender or config.MASTER_NUMBER
    if not _has_digit(sender):
        print("No owner number configured: the assistant will refuse these messages. "
              "Pass --sender or run 'mirevo onboard'.", file=sys.stderr)
    host_url = args.host_url or _local_url(config.HOST, config.PORT)
    return run(args.port or config.BRIDGE_PORT, host_url, sender)


def _port_is_free(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _wait_healthy(url: str, server: subprocess.Popen[bytes]) -> bool:
    deadline = time.monotonic() + HEALTH_WAIT_SECONDS
    while server.poll() is None and time.monotonic() < deadline:
        try:
            # No proxy from the environment: the server is on this machine.
            with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(url + "/health",
                                                                                  timeout=2) as response:
                if json.load(response).get("status") == "ok":
                    return True
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    return False


def _end(server: subprocess.Popen[bytes]) -> None:
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def _demo(config: ModuleType, args: argparse.Namespace) -> int:
    from mirevo_bridge.simulator import BridgeSimulator, console, start_or_explain, typed_lines

    owner: str = config.MASTER_NUMBER
    env = dict(os.environ)
    if not _has_digit(owner):
        owner = DEMO_NUMBER
        env["MIREVO_MASTER_NUMBER"] = owner
        print(f"No owner number configured: the demo plays the owner as {owner} on both sides.")
    if not config.GROQ_API_KEYS:
        print("No Groq API key configured: the assistant will answer by asking for one.")
    port: int = config.PORT
    if not _port_is_free(port):
        print(f"mirevo demo: port {port} on 127.0.0.1 is in use; stop that server or set MIREVO_PORT.",
              file=sys.stderr)
        return 1
    sim = BridgeSimulator(config.BRIDGE_PORT)
    if not start_or_explain(sim):
        return 1
    server: subprocess.Popen[bytes] | None = None
    host_url = _local_url("127.0.0.1", port)
    # A plain kill of the demo must still end the server child (through the finally below).
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    try:
        server = subprocess.Popen(
            [sys.executable, "-m", "mirevo.cli", "serve", "--host", "127.0.0.1", "--port", str(port)], env=env
        )
        if not _wait_healthy(host_url, server):
            print("mirevo demo: the assistant's server did not come up; see its messages above.", file=sys.stderr)
            return 1
        sim.show(f"Ready. You are {owner}; the assistant's WhatsApp replies appear here.")
        sim.show("Type a message and press Enter; /help lists the commands; /quit or Ctrl-D ends.")
        console(sim, host_url, owner, typed_lines(sim))
        return 0
    except KeyboardInterrupt:
        return 130
    finally:
        if server is not None:
            _end(server)
        sim.stop()


# --- entry point ---------------------------------------------------------------------------


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="mirevo", description="Personal AI assistant on WhatsApp.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    onboard = commands.add_parser("onboard", help="ask for the owner number and API keys and save them")
    onboard.set_defaults(run=_onboard)

    serve = commands.add_parser("serve", help="run the assistant's web server for the bridge's webhooks")
    serve.add_argument("--host", help="address to listen on (default: HOST setting, 127.0.0.1)")
    serve.add_argument("--port", type=_port_arg, help="port to listen on (default: PORT setting, 8000)")
    serve.set_defaults(run=_serve)

    bridge = commands.add_parser("bridge", help="run the local bridge simulator in this terminal")
    bridge.add_argument("--port", type=_port_arg, help="bridge API port (default: BRIDGE_PORT setting)")
    bridge.add_argument("--host-url", help="the assistant's server (default: from HOST and PORT)")
    bridge.add_argument("--sender", help="the number to write as (default: the owner number)")
    bridge.set_defaults(run=_bridge)

    demo = commands.add_parser("demo", help="run the server and the bridge simulator together")
    demo.set_defaults(run=_demo)

    from mirevo_bridge.commands import add_commands

    add_commands(commands)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        from mirevo.core import config
    except ValueError as e:  # a bad settings file or MIREVO_* variable
        print(f"mirevo: {e}", file=sys.stderr)
        return 2
    try:
        return int(args.run(config, args))
    except KeyboardInterrupt:
        print(file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())

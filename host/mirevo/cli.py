"""The ``mirevo`` command: onboard, serve, bridge, demo.

Only ``onboard`` works without loading the settings (``mirevo.core.settings``), so that
it can repair a broken settings file; the other commands load ``mirevo.core.config``.
"""

from __future__ import annotations

import argparse
import getpass
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request
from importlib import metadata
from collections.abc import Callable
from pathlib import Path
from types import ModuleType
from typing import Any

from mirevo import ports
from mirevo.core import settings

# Plays the owner in the demo when no owner number is configured.
DEMO_NUMBER = "+15550100"
HEALTH_WAIT_SECONDS = 60
DISTRIBUTION = "mirevo-whatsapp-edge"
# The server's stack: uvloop's event loop and httptools' HTTP parser (both installed with us).
LOOP, HTTP = "uvloop", "httptools"


class _BadAnswer(Exception):
    pass


def _has_digit(text: str) -> bool:
    return any(c.isdigit() for c in text)


def _port_arg(text: str) -> int:
    if not text.isdecimal() or not 1 <= int(text) <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}")
    return int(text)


def _me() -> str:
    """The command as the user types it, for hints: "mirevo" when that is on PATH, else its path
    (e.g. ".venv/bin/mirevo"), also in the server that `mirevo demo` starts."""
    typed = os.path.basename(sys.argv[0]) == "mirevo"
    script = sys.argv[0] if typed else os.path.join(os.path.dirname(sys.executable), "mirevo")
    on_path = shutil.which("mirevo")
    try:
        if not os.path.exists(script) or (on_path and os.path.samefile(on_path, script)):
            return "mirevo"
    except OSError:
        return "mirevo"
    if typed:
        return script
    relative = os.path.relpath(script)
    return script if relative.startswith("..") else relative


def _version() -> str:
    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "(not installed)"


def _local_url(host: str, port: int) -> str:
    """How a process on this machine reaches a server bound to ``host``."""
    if host in ("", "0.0.0.0"):
        host = "127.0.0.1"
    elif host == "::":  # bound IPv6-only, as uvicorn binds it
        host = "::1"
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


def _start_over(path: Path, problem: settings.ConfigError, interactive: bool) -> bool:
    """Offer to replace a broken settings file; True when the user accepts."""
    print(f"The settings file cannot be used: {problem}")
    print(f"Start over with new settings? The broken file is kept as {path.name}.broken beside it.")
    try:
        answer = _ask("Start over (yes/no)", "no", interactive)
    except EOFError:
        answer = "no"
    return answer.strip().lower() in ("y", "yes")


def _onboard(config: ModuleType, args: argparse.Namespace) -> int:
    path = config.config_path()
    interactive = sys.stdin.isatty()
    broken = False
    try:
        found = config.read_file(path)
    except config.ConfigError as e:
        if not _start_over(path, e, interactive):
            print(f"mirevo onboard: nothing was changed; fix or remove {path} and run it again.", file=sys.stderr)
            return 1
        found, broken = {}, True
    saved: dict[str, Any] = {**config.DEFAULTS, **found}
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
        if broken and (path.exists() or path.is_symlink()):
            print(f"The broken settings file is now {config.set_aside(path)}.")
        written = config.save(values, path)
    except (OSError, ValueError) as e:
        print(f"mirevo onboard: cannot save the settings: {e}", file=sys.stderr)
        return 1
    print(f"Saved to {written} (readable by you only).")
    if not values["GROQ_API_KEYS"]:
        print("No Groq API key yet: the assistant will ask for one until you add it.")
    overridden = config.from_environment()
    if overridden:
        print(f"Note: {', '.join(overridden)} set in the environment override the file.")
    print(f"Next: '{_me()} serve' next to your WhatsApp bridge, or '{_me()} demo' to try it right here.")
    return 0


# --- serve / bridge / demo ---------------------------------------------------------------


def _describe(config: ModuleType, url: str) -> None:
    """What the server uses, before it starts; never a key itself."""
    path = config.config_path()
    if path.exists():
        source = str(path)
    elif settings.missing_named_file():
        source = f"{path} (MIREVO_CONFIG names this file, which does not exist: defaults used)"
    else:
        source = f"{path} (none yet; '{_me()} onboard' writes it)"
    keys = len(config.GROQ_API_KEYS)
    print(f"mirevo {_version()}: the assistant's server on {url} ({LOOP}, {HTTP}); Ctrl-C stops it.")
    print(f"  settings file:  {source}")
    overridden = settings.from_environment()
    if overridden:
        print(f"  from the environment: {', '.join(overridden)}")
    print(f"  owner number:   {config.MASTER_NUMBER or '(none)'}")
    print(f"  bridge:         http://127.0.0.1:{config.BRIDGE_PORT} (BRIDGE_PORT)")
    print(f"  Groq API keys:  {keys}; chat model {config.GROQ_MODEL}, speech model {config.WHISPER_MODEL}")
    print(f"  Tavily API key: {'set' if config.TAVILY_API_KEY else 'none'}", flush=True)
    if not keys:
        print(f"warning: no Groq API key configured: every message is answered with a request for one. "
              f"Run '{_me()} onboard'.", file=sys.stderr)


def _serve(config: ModuleType, args: argparse.Namespace) -> int:
    host: str = args.host or config.HOST
    port: int = args.port or config.PORT
    try:
        sockets = ports.listen(host, port, "MIREVO_PORT")
    except ports.PortProblem as e:
        print(e, file=sys.stderr)
        return 1
    import uvicorn

    from mirevo import logs, tempdir

    logs.setup_logging()  # short lines, control characters escaped
    tempdir.serve_in_private_tempdir()  # no recording outlives the process, even a killed one
    _describe(config, _local_url(host, port))
    if not _has_digit(config.MASTER_NUMBER):
        print(f"No owner number configured: every message will be refused. Run '{_me()} onboard'.",
              file=sys.stderr)
    elif _short_number(config.MASTER_NUMBER):
        print(f"Warning: the owner number has fewer than {MIN_OWNER_DIGITS} digits, so any sender whose number "
              f"ends with them is admitted. Configure the whole international number ('{_me()} onboard').",
              file=sys.stderr)
    server = uvicorn.Server(uvicorn.Config(
        "mirevo.app:app", host=host, port=port, loop=LOOP, http=HTTP, log_config=logs.uvicorn_log_config()
    ))
    server.run(sockets=sockets)
    return 0 if server.started else 3


def _bridge(config: ModuleType, args: argparse.Namespace) -> int:
    from mirevo_bridge.simulator import run

    sender = args.sender or config.MASTER_NUMBER
    port: int = args.port or config.BRIDGE_PORT
    try:
        ports.check_free("127.0.0.1", port, "MIREVO_BRIDGE_PORT")
    except ports.PortProblem as e:
        print(e, file=sys.stderr)
        return 1
    if not _has_digit(sender):
        print(f"No owner number configured: the assistant will refuse these messages. "
              f"Pass --sender or run '{_me()} onboard'.", file=sys.stderr)
    host_url = args.host_url or _local_url(config.HOST, config.PORT)
    return run(port, host_url, sender)


def _both_ports_free(config: ModuleType) -> bool:
    """Whether the server's and the bridge's ports on 127.0.0.1 can be had; if not, says which on stderr."""
    try:
        ports.check_free("127.0.0.1", config.PORT, "MIREVO_PORT")
        ports.check_free("127.0.0.1", config.BRIDGE_PORT, "MIREVO_BRIDGE_PORT")
    except ports.PortProblem as e:
        print(e, file=sys.stderr)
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


def _relay_lines(server: subprocess.Popen[bytes], show: Callable[[str], None]) -> None:
    """Show each line the server writes until it closes its output."""
    assert server.stdout is not None
    for raw in server.stdout:
        show(raw.decode("utf-8", "replace").rstrip("\r\n"))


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
    port: int = config.PORT
    if not _both_ports_free(config):
        return 1
    sim = BridgeSimulator(config.BRIDGE_PORT)
    if not start_or_explain(sim):
        return 1
    server: subprocess.Popen[bytes] | None = None
    host_url = _local_url("127.0.0.1", port)
    # A plain kill of the demo must still end the server child (through the finally below).
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    try:
        # The server's lines go through the simulator's screen, so that they never land
        # in the middle of the line being typed and the prompt is drawn again after them.
        env["PYTHONUNBUFFERED"] = "1"
        server = subprocess.Popen(
            [sys.executable, "-m", "mirevo.cli", "serve", "--host", "127.0.0.1", "--port", str(port)], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        )
        threading.Thread(target=_relay_lines, args=(server, sim.show), name="demo-server-output", daemon=True).start()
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


SETTINGS_HELP = """\
settings:
  The settings file is {path}
  ('mirevo onboard' writes it; MIREVO_CONFIG names another file, XDG_CONFIG_HOME moves
  the default). These environment variables override it: MIREVO_MASTER_NUMBER,
  MIREVO_GROQ_API_KEYS (comma-separated), MIREVO_GROQ_MODEL, MIREVO_WHISPER_MODEL,
  MIREVO_BRIDGE_PORT, MIREVO_TAVILY_API_KEY, MIREVO_HOST, MIREVO_PORT.
  GROQ_BASE_URL points the Groq client at another server.

'mirevo COMMAND --help' tells more about each command."""


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="mirevo",
        description="Personal AI assistant on WhatsApp: the web server for the WhatsApp bridge,\n"
        "a local bridge simulator to try it, and the setup of both.",
        epilog=SETTINGS_HELP.format(path=settings.config_path()),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"mirevo {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    onboard = commands.add_parser(
        "onboard", help="ask for the owner number and API keys and save them",
        description="Asks for your WhatsApp number, your Groq API keys, the chat and speech-to-text "
        "models, the bridge's port and a Tavily key, and saves them to the settings file (readable "
        "by you only). Enter keeps the value shown in brackets. A settings file that cannot be read "
        "can be started over; the broken one is kept beside it.",
    )
    onboard.set_defaults(run=_onboard, settings_only=True)

    serve = commands.add_parser(
        "serve", help="run the assistant's web server for the bridge's webhooks",
        description="Runs the assistant's web server, which the WhatsApp bridge posts incoming "
        "messages to. It tells at start which settings it uses; Ctrl-C stops it.",
    )
    serve.add_argument("--host", help="address to listen on (default: HOST setting, 127.0.0.1)")
    serve.add_argument("--port", type=_port_arg, help="port to listen on (default: PORT setting, 8000)")
    serve.set_defaults(run=_serve)

    bridge = commands.add_parser(
        "bridge", help="run the local bridge simulator in this terminal",
        description="Plays the WhatsApp bridge and your phone in this terminal, for a server "
        "started with 'mirevo serve': lines you type go to the assistant as your messages, and "
        "its answers are shown.",
    )
    bridge.add_argument("--port", type=_port_arg, help="bridge API port (default: BRIDGE_PORT setting, 3001)")
    bridge.add_argument("--host-url", help="the assistant's server (default: from HOST and PORT)")
    bridge.add_argument("--sender", help="the number to write as (default: the owner number)")
    bridge.set_defaults(run=_bridge)

    demo = commands.add_parser(
        "demo", help="run the server and the bridge simulator together",
        description="Runs the assistant's web server and the bridge simulator together, so you can "
        "chat with the assistant in this terminal: type a message and its answer comes back. "
        "'/audio PATH' sends a voice message, /help lists the commands; /quit or Ctrl-D ends.",
    )
    demo.set_defaults(run=_demo)

    from mirevo_bridge.commands import add_commands

    add_commands(commands)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if getattr(args, "settings_only", False):
        config: ModuleType = settings  # onboard repairs the settings, so it must not need them
    else:
        missing = settings.missing_named_file()
        if missing is not None:
            print(f"mirevo: MIREVO_CONFIG names {missing}, which does not exist; "
                  "using the defaults and MIREVO_* variables", file=sys.stderr)
        try:
            from mirevo.core import config
        except settings.ConfigError as e:  # a bad settings file or MIREVO_* variable
            hint = f"; '{_me()} onboard' can start it over" if e.path is not None else ""
            print(f"mirevo: {e}{hint}", file=sys.stderr)
            return 2
    try:
        return int(args.run(config, args))
    except KeyboardInterrupt:
        print(file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())

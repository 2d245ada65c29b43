"""The ``mirevo`` command: onboard and serve, and the commands that installed parts add
(the bridge's ``bridge``, ``demo`` and ``whatsapp``, through the "mirevo.commands" entry points).

Only ``onboard`` works without loading the settings (``mirevo.core.settings``), so that
it can repair a broken settings file; the other commands load ``mirevo.core.config``.
"""

from __future__ import annotations

import argparse
import getpass
import os
import shutil
import socket
import sys
import textwrap
from collections.abc import Callable
from importlib import metadata
from pathlib import Path
from types import ModuleType
from typing import Any

from mirevo import command, ports
from mirevo.core import numbers, settings

COMMAND_GROUP = "mirevo.commands"
# The server's stack: uvloop's event loop and httptools' HTTP parser (both installed with us).
LOOP, HTTP = "uvloop", "httptools"


YES, NO = ("y", "yes"), ("n", "no")
CLEAR_KEYS = "none"  # the answer to the keys question that clears the saved keys


class _BadAnswer(Exception):
    pass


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


def _check_number(value: str) -> str | None:
    problem = numbers.problem(value)
    return None if problem is None else f"The number {problem}."


def _check_port(value: str) -> str | None:
    ok = value.isdecimal() and 1 <= int(value) <= 65535
    return None if ok else "The port is a whole number from 1 to 65535."


def _check_yes_no(value: str) -> str | None:
    return None if value.strip().lower() in YES + NO else "Answer yes or no."


def _ask_yes_no(question: str, default: str, interactive: bool) -> bool:
    """A yes or no; anything else is asked again (typed) or stops (piped, with _BadAnswer)."""
    return _ask(f"{question} (yes/no)", default, interactive, _check_yes_no).strip().lower() in YES


def _start_over(path: Path, problem: settings.ConfigError, interactive: bool) -> bool:
    """Offer to replace a broken settings file; True when the user accepts."""
    print(f"The settings file cannot be used: {problem}")
    print(f"Start over with new settings? The broken file is kept as {path.name}.broken beside it.")
    try:
        return _ask_yes_no("Start over", "no", interactive)
    except EOFError:
        return False
    except _BadAnswer as e:
        print(f"mirevo onboard: {e}", file=sys.stderr)
        return False


def _checked_keys(given: list[str], interactive: bool) -> list[str]:
    """The new Groq keys the owner keeps: each is tried once (the model list) and its verdict said;
    a key that Groq refuses is kept only if the owner says so. One that could not be checked
    (no network) is kept: nothing says it is wrong."""
    from mirevo import key_check

    kept = []
    for number, (key, verdict) in enumerate(zip(given, key_check.check_all(given), strict=True), 1):
        print(f"  Groq key {number} of {len(given)}: {verdict}")
        if not verdict.refused or _ask_yes_no("  Keep it anyway", "no", interactive):
            kept.append(key)
    return kept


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
    keep_keys = (f"Enter keeps the {len(keys)} saved key(s), '{CLEAR_KEYS}' clears them" if keys
                 else "Enter for none for now")
    keep_tavily = "Enter keeps the saved key" if saved["TAVILY_API_KEY"] else "Enter to skip"
    try:
        number = _ask(f"Your WhatsApp number in international form (e.g. {numbers.EXAMPLE})", saved["MASTER_NUMBER"],
                      interactive, _check_number)
        new_keys = _ask(f"Groq API keys, comma-separated ({keep_keys})", "", interactive, secret=True)
        if new_keys.strip().lower() == CLEAR_KEYS:
            keys, given = [], []
            print("The saved Groq keys will be cleared.")
        else:
            given = [k.strip() for k in new_keys.split(",") if k.strip()]
        if given:
            kept = _checked_keys(given, interactive)
            if not kept and keys:
                print(f"No new key kept: the {len(keys)} saved key(s) stay.")
            keys = kept or keys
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
        "GROQ_API_KEYS": keys,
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
    print(f"Next: '{command.me()} serve' next to your WhatsApp bridge, or '{command.me()} demo' to try it right here.")
    return 0


# --- serve / bridge / demo ---------------------------------------------------------------


def _describe(config: ModuleType, sockets: list[socket.socket]) -> None:
    """What the server uses, before it starts, with the addresses it listens on; never a key itself."""
    from mirevo import web_server

    path = config.config_path()
    if path.exists():
        source = str(path)
    elif settings.missing_named_file():
        source = f"{path} (MIREVO_CONFIG names this file, which does not exist: defaults used)"
    else:
        source = f"{path} (none yet; '{command.me()} onboard' writes it)"
    keys = len(config.GROQ_API_KEYS)
    print(f"mirevo {command.version()}: the assistant's server on {' and '.join(web_server.urls(sockets))} "
          f"({LOOP}, {HTTP}); Ctrl-C stops it.")
    exposed = web_server.beyond_loopback(sockets)
    if exposed:
        print(f"warning: listening on {', '.join(exposed)}, beyond this machine: other machines can reach the "
              "webhooks (which answer only callers on this machine); --host 127.0.0.1 keeps them here.",
              file=sys.stderr)
    print(f"  settings file:  {source}")
    overridden = settings.from_environment()
    if overridden:
        print(f"  from the environment: {', '.join(overridden)}")
    print(f"  owner number:   {numbers.digits(config.MASTER_NUMBER) or '(none)'}")  # as the owner check reads it
    print(f"  bridge:         http://127.0.0.1:{config.BRIDGE_PORT} (BRIDGE_PORT)")
    print(f"  Groq API keys:  {keys}; chat model {config.GROQ_MODEL}, speech model {config.WHISPER_MODEL}")
    print(f"  Tavily API key: {'set' if config.TAVILY_API_KEY else 'none'}", flush=True)
    if not keys:
        print(f"warning: no Groq API key configured: every message is answered with a request for one. "
              f"Run '{command.me()} onboard'.", file=sys.stderr)


def _serve(config: ModuleType, args: argparse.Namespace) -> int:
    host: str = args.host or config.HOST
    port: int = args.port or config.PORT
    try:
        sockets = ports.listen(host, port, "MIREVO_PORT")
    except ports.PortProblem as e:
        print(e, file=sys.stderr)
        return 1
    import uvicorn

    from mirevo import key_check, logs, tempdir, web_server

    logs.setup_logging()  # short lines, control characters escaped
    temp_folder = tempdir.serve_in_private_tempdir()  # no recording outlives the process, even a killed one
    _describe(config, sockets)
    if not numbers.digits(config.MASTER_NUMBER):
        print(f"No owner number configured: every message will be refused. Run '{command.me()} onboard'.",
              file=sys.stderr)
    if config.GROQ_API_KEYS:
        key_check.say_in_background(config.GROQ_API_KEYS)  # never delays the server's readiness
    server = web_server.PromptServer(uvicorn.Config(
        "mirevo.app:app", host=host, port=port, loop=LOOP, http=HTTP, log_config=logs.uvicorn_log_config()
    ), temp_folder)
    server.run(sockets=sockets)
    return 0 if server.started else 3


# --- entry point ---------------------------------------------------------------------------


HELP_COLUMN = 36  # where the settings' help lines start in 'mirevo --help'


def settings_help(path: Path) -> str:
    """The end of 'mirevo --help': the settings file and every variable, one setting a row."""
    width = max(shutil.get_terminal_size().columns - 2, 60)  # as argparse wraps its own help
    rows = []
    for setting in settings.SETTINGS:
        default = settings.in_effect(setting.name, setting.default)
        text = f"{setting.help} (default: {default})" if default not in ("", []) else setting.help
        head = f"  {setting.variable}".ljust(HELP_COLUMN)
        rows.append(textwrap.fill(text, width, initial_indent=head, subsequent_indent=" " * HELP_COLUMN,
                                  break_on_hyphens=False, break_long_words=False))
    return "\n".join([
        "settings:",
        f"  The settings file is {path}",
        "  ('mirevo onboard' writes it; MIREVO_CONFIG names another file, XDG_CONFIG_HOME moves",
        "  the default). These environment variables override it:",
        *rows,
        "  GROQ_BASE_URL points the Groq client at another server.",
        "",
        "'mirevo COMMAND --help' tells more about each command.",
    ])


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="mirevo",
        description="Personal AI assistant on WhatsApp: the web server for the WhatsApp bridge,\n"
        "a local bridge simulator to try it, and the setup of both.",
        epilog=settings_help(settings.config_path()),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"mirevo {command.version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    onboard = commands.add_parser(
        "onboard", help="ask for the owner number and API keys and save them",
        description="Asks for your WhatsApp number, your Groq API keys, the chat and speech-to-text "
        "models, the bridge's port and a Tavily key, and saves them to the settings file (readable "
        "by you only). Enter keeps the value shown in brackets. Each new Groq key is tried once; one "
        "that Groq refuses is kept only if you say so, and 'none' clears the saved keys. A settings "
        "file that cannot be read can be started over; the broken one is kept beside it.",
    )
    onboard.set_defaults(run=_onboard, settings_only=True)

    serve = commands.add_parser(
        "serve", help="run the assistant's web server for the bridge's webhooks",
        description="Runs the assistant's web server, which the WhatsApp bridge posts incoming "
        "messages to. It tells at start where it listens and which settings it uses, and checks the "
        "Groq keys in the background; Ctrl-C stops it within a few seconds (twice: at once).",
    )
    serve.add_argument("--host", help=f"address to listen on (default: HOST setting, {settings.DEFAULTS['HOST']})")
    serve.add_argument("--port", type=ports.argument,
                       help=f"port to listen on (default: PORT setting, {settings.DEFAULTS['PORT']})")
    serve.set_defaults(run=_serve)

    # More commands come from installed parts (the bridge: bridge, demo, whatsapp), each as an
    # entry point of the group "mirevo.commands" naming a function that adds its own.
    for entry in sorted(metadata.entry_points(group=COMMAND_GROUP), key=lambda e: e.name):
        entry.load()(commands)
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
            hint = f"; '{command.me()} onboard' can start it over" if e.path is not None else ""
            print(f"mirevo: {e}{hint}", file=sys.stderr)
            return 2
    try:
        return int(args.run(config, args))
    except KeyboardInterrupt:
        print(file=sys.stderr)
        return 130
    except BrokenPipeError:  # the reader of the output went away (e.g. `| head`): nothing more to say
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())  # the flush at exit goes nowhere
        return 1


if __name__ == "__main__":
    sys.exit(main())

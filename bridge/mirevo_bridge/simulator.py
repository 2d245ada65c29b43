"""The simulator's phone side: a stand-in for the WhatsApp connection, for trying the
assistant without a phone (``mirevo bridge``, ``mirevo demo``).

Towards the assistant it is the bridge: POST /send shows a delivered message, POST
/presence shows the typing indicator, within the same `DeliveryRules` as the real
bridge. Towards you it is the owner's phone: each line typed on stdin goes to the
assistant's text webhook, and "/audio PATH" sends a file to the voice webhook, both
from the digits of the number, as a real bridge posts them. Nothing is stored.
"""

from __future__ import annotations

import sys
import threading
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import TextIO

from mirevo.core.numbers import digits
from mirevo_bridge.contract import DeliveryRules
from mirevo_bridge.http_api import BridgeServer
from mirevo_bridge.webhooks import post_audio, post_text

__all__ = ["BridgeSimulator", "console", "run", "typed_lines"]

PROMPT = "> "
HELP = """\
Type a message and press Enter: it reaches the assistant as a WhatsApp text from the owner.
  /audio PATH   send an audio file as a voice message
  /help         show this help
  /quit         end (Ctrl-D too)"""


class BridgeSimulator:
    """The bridge's HTTP API on 127.0.0.1:``port`` (0 picks a free port), delivering
    within ``rules`` (whom to, how often).

    Accepted requests are appended to ``delivered`` ({"to", "text"}) and ``presence``
    ({"to", "state"}) before the answer goes out, passed to ``on_message(to, text)``
    when given, and shown on ``out``.
    """

    def __init__(
        self,
        port: int,
        rules: DeliveryRules,
        *,
        on_message: Callable[[str, str], None] | None = None,
        out: TextIO | None = None,
    ) -> None:
        self.rules = rules
        self.delivered: list[dict[str, str]] = []
        self.presence: list[dict[str, str]] = []
        self.on_message = on_message
        self.out = out
        self.owner = ""  # the digits the console writes as; its replies show as "assistant:"
        self.prompt = ""  # drawn again after each line shown while someone types
        self._server = BridgeServer(self, port, name="bridge simulator")
        self._print_lock = threading.Lock()

    @property
    def port(self) -> int:
        return self._server.port

    def start(self) -> BridgeSimulator:
        self._server.start()
        return self

    def start_or_explain(self) -> bool:
        """Start; on a busy port say so on stderr and return False."""
        return self._server.start_or_explain()

    def stop(self) -> None:
        self._server.stop()

    def __enter__(self) -> BridgeSimulator:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def show(self, line: str) -> None:
        """Print a line; while a person types at the prompt, draw the prompt and their
        unfinished input again below it."""
        with self._print_lock:
            out = self.out or sys.stdout
            if self.prompt:
                out.write("\r\x1b[K" + line + "\n" + self.prompt + _typed_so_far())
                out.flush()
            else:
                print(line, file=out, flush=True)

    # --- the Phone side of the bridge API ---

    def send_text(self, to: str, text: str) -> dict[str, str]:
        number = self.rules.recipient(to)
        self.rules.take_send()
        self.delivered.append({"to": to, "text": text})
        self.show(f"assistant: {text}" if number == self.owner else f"assistant to +{number}: {text}")
        if self.on_message is not None:
            self.on_message(to, text)
        return {"status": "sent"}

    def set_presence(self, to: str, state: str) -> dict[str, str]:
        self.rules.recipient(to)
        self.rules.take_presence()
        self.presence.append({"to": to, "state": state})
        if state == "composing":
            self.show("(assistant is typing...)")
        return {"status": "ok"}


def _typed_so_far() -> str:
    try:
        import readline
    except ImportError:  # pragma: no cover - every Linux CPython has it
        return ""
    return readline.get_line_buffer()


def console(sim: BridgeSimulator, host_url: str, sender: str, lines: Iterable[str]) -> None:
    """Play the owner's phone: post each line to the assistant's webhooks until /quit or the end.

    Messages go out from the digits of ``sender``, as a real bridge posts the chat id's number.
    """
    number = digits(sender)
    sim.owner = number
    for line in lines:
        line = line.rstrip("\r\n")
        if not line.strip():
            continue
        command, _, argument = line.strip().partition(" ")
        if command == "/quit":
            return
        if command == "/help":
            sim.show(HELP)
            continue
        if command == "/audio":
            if not argument.strip():
                sim.show("usage: /audio PATH")
                continue
            try:
                audio = Path(argument.strip()).expanduser().read_bytes()
            except OSError as e:
                sim.show(f"(not sent: {e})")
                continue
            answer = post_audio(host_url, number, audio)
        else:
            answer = post_text(host_url, number, line)
        if not answer.answered:
            sim.show(f"(not sent: {answer.detail})")
        elif answer.status != "received":
            sim.show(f"(the assistant did not take it: {answer.detail})")


def typed_lines(sim: BridgeSimulator | None = None, prompt: str = PROMPT) -> Iterator[str]:
    """Lines from stdin, with a prompt only when a person is typing."""
    if not sys.stdin.isatty():
        prompt = ""
    while True:
        # Lines shown while input() waits draw the prompt again; others (shown while the
        # line just typed is handled) are followed by the next input()'s own prompt.
        if sim is not None:
            sim.prompt = prompt
        try:
            line = input(prompt)
        except EOFError:
            return
        finally:
            if sim is not None:
                sim.prompt = ""
        yield line


def run(sim: BridgeSimulator, host_url: str, sender: str, lines: Iterable[str] | None = None) -> int:
    """Serve the bridge API and read the owner's messages from stdin; the exit status."""
    if not sim.start_or_explain():
        return 1
    try:
        me = sender or "(no number)"
        sim.show(f"Bridge simulator on http://127.0.0.1:{sim.port}, writing to {host_url} as {me}.")
        sim.show("Type a message and press Enter; /help lists the commands; /quit or Ctrl-D ends.")
        console(sim, host_url, sender, typed_lines(sim) if lines is None else lines)
    except KeyboardInterrupt:
        return 130
    finally:
        sim.stop()
    return 0

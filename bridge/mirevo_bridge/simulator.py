"""The simulator's phone side: a stand-in for the WhatsApp connection, for trying the
assistant without a phone (``mirevo bridge``, ``mirevo demo``).

Towards the assistant it is the bridge: POST /send shows a delivered message, POST
/send-voice shows a voice note in one line (its length and the words spoken) and saves it,
Ogg/Opus as WhatsApp gets it, to a file of its own in `voice_notes_folder` that the line
names, for a person to play; POST /presence shows the typing (or recording) indicator.
All within the same `DeliveryRules` as the real bridge. Towards you it is the owner's
phone: each line typed on stdin goes to the assistant's text webhook, and "/audio PATH"
sends a file to the voice webhook, both from the digits of the number, as a real bridge
posts them. Nothing else is stored.

What it shows stays readable: control characters (a reply is outside text) are shown
as escapes, as in the server's log, line breaks apart; a line longer than `SCREEN_LIMIT`
characters is shortened on screen (the message itself goes out whole), an answer that
refuses a message is said in one sentence, and an unknown "/command" brings the list
of commands.
"""

from __future__ import annotations

import json
import os
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import TYPE_CHECKING, TextIO

from mirevo import paths, private_files
from mirevo.command import me as typed_command
from mirevo.core.numbers import digits
from mirevo.logs import escape_lines
from mirevo_bridge.delivery_rules import DeliveryRules
from mirevo_bridge.http_api import BridgeServer
from mirevo_bridge.contract import Refused
from mirevo_bridge.webhooks import Answer, post_audio, post_text

if TYPE_CHECKING:
    from mirevo_bridge.voice_note import VoiceNote

__all__ = ["SCREEN_LIMIT", "BridgeSimulator", "console", "run", "shortened", "typed_lines", "voice_notes_folder"]

PROMPT = "> "
SCREEN_LIMIT = 2000  # characters of one shown line; the rest is left out on screen only
HELP = """\
Type a message and press Enter: it reaches the assistant as a WhatsApp text from the owner.
  /audio PATH   send an audio file as a voice message
  /help         show this help
  /quit         end (Ctrl-D too)
  //TEXT        send TEXT that starts with a single '/'"""
LOGS_HELP = "  /logs         show the server's last log lines"
# What the voice webhook's "ignored" reasons mean to the person who sent the voice note.
VOICE_REFUSALS = {
    "Transcription failed": "The voice note could not be turned into text (the speech-to-text service failed; "
                            "/logs tells why), so the assistant did not get it.",
    "Empty audio body": "The file is empty, so no voice note was sent.",
}


def voice_notes_folder() -> Path:
    """Where the simulator saves the voice notes it gets: ``$XDG_STATE_HOME/mirevo/voice-notes``
    (~/.local/state by default), beside the demo's server log."""
    return paths.state_home() / "mirevo" / "voice-notes"


def shortened(line: str, limit: int = SCREEN_LIMIT) -> str:
    """``line`` cut to ``limit`` characters, saying how many were left out."""
    if len(line) <= limit:
        return line
    return f"{line[:limit]}\u2026 [{len(line) - limit:,} more characters not shown]"


class BridgeSimulator:
    """The bridge's HTTP API on 127.0.0.1:``port`` (0 picks a free port), delivering
    within ``rules`` (whom to, how often).

    Accepted requests are appended to ``delivered`` ({"to", "text"}), ``voice_notes``
    ({"to", "path", "text"}: the file the note was saved to, in ``notes_folder``, by default
    `voice_notes_folder`) and ``presence`` ({"to", "state"}) before the answer goes out,
    passed to ``on_message(to, text)`` (a text only) when given, and shown on ``out``.
    """

    def __init__(
        self,
        port: int,
        rules: DeliveryRules,
        *,
        on_message: Callable[[str, str], None] | None = None,
        out: TextIO | None = None,
        notes_folder: Path | None = None,
    ) -> None:
        self.rules = rules
        self.delivered: list[dict[str, str]] = []
        self.voice_notes: list[dict[str, str]] = []
        self.presence: list[dict[str, str]] = []
        self.notes_folder = notes_folder
        self.on_message = on_message
        self.out = out
        self.owner = ""  # the digits the console writes as; its replies show as "assistant:"
        self.prompt = ""  # drawn again after each line shown while someone types
        # Called before a reply is shown: waits until the server's own lines about it are shown.
        self.catch_up: Callable[[], object] | None = None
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
        line = "\n".join(shortened(part) for part in escape_lines(line).split("\n"))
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
        if self.catch_up is not None:
            self.catch_up()
        self.show(f"assistant: {text}" if number == self.owner else f"assistant to +{number}: {text}")
        if self.on_message is not None:
            self.on_message(to, text)
        return {"status": "sent"}

    def send_voice(self, to: str, note: VoiceNote, text: str) -> dict[str, str]:
        """Save ``note`` to a new file and show it in one line; `Refused` (502) when it cannot be saved."""
        number = self.rules.recipient(to)
        self.rules.take_send()
        try:
            path = self._save(note)
        except OSError as e:
            self.show(f"(a voice note from the assistant could not be saved: {e})")
            raise Refused(502, f"the voice note could not be saved: {e}") from None
        self.voice_notes.append({"to": to, "path": str(path), "text": text})
        if self.catch_up is not None:
            self.catch_up()
        words = " ".join(text.split())
        said = f"[voice note, {note.duration:.1f} s: {path}]" + (f" {words}" if words else "")
        self.show(f"assistant: {said}" if number == self.owner else f"assistant to +{number}: {said}")
        return {"status": "sent"}

    def _save(self, note: VoiceNote) -> Path:
        """A new file, readable by its owner only (it holds the conversation), holding ``note``."""
        folder = self.notes_folder or voice_notes_folder()
        private_files.make_folder(folder)
        stamp = time.strftime("%Y%m%d-%H%M%S")
        for n in range(1, 1000):
            path = folder / f"voice-note-{stamp}-{n}.ogg"
            try:
                fd = private_files.open_new(path, os.O_WRONLY | os.O_EXCL)
            except FileExistsError:
                continue
            try:
                with os.fdopen(fd, "wb") as file:
                    file.write(note.ogg)
            except OSError:
                path.unlink(missing_ok=True)  # no half-written note is left behind
                raise
            return path
        raise FileExistsError(f"{folder} holds too many voice notes from {stamp}")

    def set_presence(self, to: str, state: str) -> dict[str, str]:
        self.rules.recipient(to)
        self.rules.take_presence()
        self.presence.append({"to": to, "state": state})
        if state != "paused":
            if self.catch_up is not None:
                self.catch_up()
            self.show("(assistant is typing...)" if state == "composing" else "(assistant is recording audio...)")
        return {"status": "ok"}


def _typed_so_far() -> str:
    try:
        import readline
    except ImportError:  # pragma: no cover - every Linux CPython has it
        return ""
    return readline.get_line_buffer()


def _refusal(answer: Answer, voice: bool) -> str:
    """What a webhook answer other than "received" means, in one sentence."""
    try:
        body = json.loads(answer.detail)
    except ValueError:
        body = None
    said = body if isinstance(body, dict) else {}
    why = str(said.get("reason") or said.get("message") or answer.detail)
    if voice and why in VOICE_REFUSALS:
        return VOICE_REFUSALS[why]
    what = "voice note" if voice else "message"
    if answer.status == "unauthorized":
        return f"The assistant refused the {what}: the sender is not the owner number it answers."
    if answer.status == "error":
        return f"The assistant's server failed on the {what}: {why}"
    return f"The assistant did not take the {what}: {why}."


def console(sim: BridgeSimulator, host_url: str, sender: str, lines: Iterable[str],
            logs: Callable[[], list[str]] | None = None, unanswered: str = "") -> None:
    """Play the owner's phone: post each line to the assistant's webhooks until /quit or the end.

    Messages go out from the digits of ``sender``, as a real bridge posts the chat id's number.
    ``logs`` gives the server's last log lines for /logs, where there is a server to show;
    ``unanswered`` is said after a message that got no answer at all (what to run).
    """
    number = digits(sender)
    sim.owner = number
    help_text = HELP + ("\n" + LOGS_HELP if logs is not None else "")
    for line in lines:
        line = line.rstrip("\r\n")
        if not line.strip():
            continue
        command, _, argument = line.strip().partition(" ")
        if command == "/quit":
            return
        if command == "/help":
            sim.show(help_text)
            continue
        if command == "/logs" and logs is not None:
            sim.show("\n".join(logs()) or "(no log lines yet)")
            continue
        if command.startswith("//"):
            line = line.lstrip()[1:]
        elif command.startswith("/") and command != "/audio":
            sim.show(f"Unknown command {command}.\n{help_text}")
            continue
        voice = command == "/audio"
        if voice:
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
            sim.show(f"(not sent: {answer.detail}{unanswered})")
        elif answer.status != "received":
            sim.show(f"({_refusal(answer, voice)})")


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
        console(sim, host_url, sender, typed_lines(sim) if lines is None else lines,
                unanswered=f"; is the assistant's server running? Start it with '{typed_command()} serve'")
    except KeyboardInterrupt:
        return 130
    finally:
        sim.stop()
    return 0

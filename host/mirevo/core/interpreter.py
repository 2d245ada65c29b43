"""Conversation interpreter: turns one admitted WhatsApp message into the assistant's answer.

The webhooks queue ``handle_conversation`` as a background task; FastAPI runs it in a
worker thread after the bridge has had its reply. The conversation so far lives in
memory only and is gone when the process ends. What it holds is bounded: a window of
messages per sender, a number of senders (the least recently heard from is forgotten
first) and the characters of each remembered turn. Only exchanges that succeeded are
remembered, and only text that can be sent on (characters that UTF-8 cannot encode,
such as a lone surrogate from a JSON "\\ud800" escape, are replaced), so one odd
message cannot break the answers that follow it.

An answer goes as a voice note or as text as ``mirevo.core.reply_form`` rules (VOICE_REPLIES,
VOICE_MAX_CHARS, and whether the message came in as a voice note: ``mirevo.core.message_kind``).
A voice answer shows "recording" while it is spoken; when speech or the voice note fails, the
answer goes as text, with one line in the log saying why. The owner gets it once, never as
both, unless VOICE_TEXT_TOO asks for the text as well. The owner may switch the mode for
the conversation with "/voice on" (always), "/voice off" (never) or "/voice auto" (spoken),
a message answered here and never shown to the model; the switch lasts until the process ends.
"""

from __future__ import annotations

import json
import threading
from collections import OrderedDict, deque
from typing import Any

from loguru import logger

from mirevo import command, key_check
from mirevo.core import config, message_kind, reply_form
from mirevo.core.llm import model_gateway
from mirevo.whatsapp import bridge_link

# Messages sent to the model per exchange, the new one included (user and assistant turns together).
HISTORY_LIMIT = 20
# Senders whose conversation is remembered; the owner check admits several spellings of one number.
SENDER_LIMIT = 16
# Characters kept of each remembered turn (the new message itself goes to the model whole).
TURN_CHAR_LIMIT = 8000
CUT_MARK = "\u2026"
# The "thought" of the gateway's two fixed fallback replies.
NO_KEYS_THOUGHT, ALL_FAILED_THOUGHT = "No API keys", "All API keys failed"
FALLBACK_CHECK_SECONDS = 5.0  # how long the keys' check after a fallback waits for Groq

SYSTEM_PROMPT = (
    "You are Mirevo, the personal assistant of your owner, who writes to you on WhatsApp "
    "(typed messages, or voice messages turned into text). Be helpful, direct and brief: "
    "your answer is read on a phone, so prefer a few short sentences and no Markdown.\n"
    "Always answer with exactly one JSON object and nothing before or after it:\n"
    '{"reply": "<the message to send to the owner>", "actions": [], '
    '"thought": "<one short sentence on how you chose the reply; never shown to the owner>"}\n'
    '"actions" lists things to do beyond replying; none are available yet, so keep it empty.'
)

# "/voice WORD": the VOICE_REPLIES mode it sets for the conversation, and the answer to it.
VOICE_COMMAND = "/voice"
VOICE_SWITCHES = {
    "on": ("always", "Voice replies on: I will answer with voice notes."),
    "off": ("never", "Voice replies off: I will answer in text."),
    "auto": ("spoken", "Voice replies on auto: I will answer a voice note with a voice note."),
}
VOICE_USAGE = "Say /voice on, /voice off or /voice auto."

_history: OrderedDict[str, deque[dict[str, str]]] = OrderedDict()
_voice_modes: OrderedDict[str, str] = OrderedDict()  # set by "/voice ..."; VOICE_REPLIES elsewhere
_history_lock = threading.Lock()


def handle_conversation(sender: str, text: str) -> None:
    """Answer one message from ``sender``; never raises into the web framework."""
    try:
        _converse(sender, text)
    except Exception as e:
        logger.error(f"Conversation with {sender} failed: {type(e).__name__}: {e}")


def forget(sender: str | None = None) -> None:
    """Drop the remembered conversation of one sender, or of everyone, with its "/voice" switch."""
    with _history_lock:
        if sender is None:
            _history.clear()
            _voice_modes.clear()
        else:
            _history.pop(sender, None)
            _voice_modes.pop(sender, None)


def sendable(text: str) -> str:
    """``text`` with every character that UTF-8 cannot encode replaced by U+FFFD.

    Only surrogates qualify: a lone one becomes U+FFFD, and a high and low surrogate
    that stand in order are joined into the character they encode.
    """
    if text.isascii():
        return text
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")


def _kept(text: str) -> str:
    if len(text) <= TURN_CHAR_LIMIT:
        return text
    return text[: TURN_CHAR_LIMIT - len(CUT_MARK)] + CUT_MARK


def _converse(sender: str, text: object) -> None:
    if not isinstance(text, str):
        logger.warning(f"Message from {sender} is not text; it is not answered.")
        return
    if _switch_voice(sender, text):
        return
    question = {"role": "user", "content": sendable(text)}
    with _history_lock:
        earlier = list(_history.get(sender, ()))
    messages: list[Any] = [{"role": "system", "content": SYSTEM_PROMPT}, *earlier, question]

    _show_typing(sender, True)
    try:
        answer = model_gateway.get_response_with_system(messages)
    finally:
        _show_typing(sender, False)

    reply, from_model = _reply_of(answer)
    if not reply:
        logger.warning(f"Nothing to send to {sender}: the model's answer held no reply text.")
        return
    reply = sendable(reply)
    if not _deliver(sender, reply):
        logger.warning(f"The reply to {sender} was not delivered.")
        return
    if from_model:
        _remember(sender, question["content"], reply)


def _switch_voice(sender: str, text: str) -> bool:
    """Whether ``text`` is a "/voice ..." command; if so it is done and answered in text."""
    command, _, word = text.strip().partition(" ")
    if command.lower() != VOICE_COMMAND:
        return False
    switch = VOICE_SWITCHES.get(word.strip().lower())
    if switch is not None:
        with _history_lock:
            _voice_modes.pop(sender, None)
            _voice_modes[sender] = switch[0]
            while len(_voice_modes) > max(SENDER_LIMIT, 0):
                _voice_modes.popitem(last=False)
        logger.info(f"Voice replies for {sender}: {switch[0]}.")
    bridge_link.send_message(sender, VOICE_USAGE if switch is None else switch[1])
    return True


def _deliver(sender: str, reply: str) -> bool:
    """Send ``reply`` as a voice note or as text; True once the bridge took it in either form."""
    with _history_lock:
        mode = _voice_modes.get(sender, config.VOICE_REPLIES)
    spoken = message_kind.spoken()
    form = reply_form.choose(reply, mode, spoken, config.VOICE_MAX_CHARS)
    if form.voice:
        if _send_voice(sender, reply):
            if config.VOICE_TEXT_TOO:
                bridge_link.send_message(sender, reply)
            return True
    elif mode == "always" or (mode == "spoken" and spoken):
        logger.info(f"The answer to {sender} goes as text: {form.reason}.")
    return bool(bridge_link.send_message(sender, reply))


def _send_voice(sender: str, reply: str) -> bool:
    """Speak ``reply`` and send it as a voice note; False, with one warning saying why, when
    it did not go (the answer then goes as text)."""
    try:
        _show_recording(sender)
        try:
            audio = model_gateway.text_to_speech(reply)
        finally:
            _show_typing(sender, False)
        if not audio:
            why = "the speech could not be made"
        elif bridge_link.send_voice(sender, audio, reply):
            return True
        else:
            why = "the bridge did not send the voice note"
    except Exception as e:
        why = f"{type(e).__name__}: {e}"
    logger.warning(f"The answer to {sender} goes as text: {why}.")
    return False


def _remember(sender: str, question: str, reply: str) -> None:
    """Add one finished exchange to the sender's window, making the sender the most recent."""
    with _history_lock:
        turns = _history.pop(sender, None)
        if turns is None:
            turns = deque(maxlen=max(HISTORY_LIMIT - 1, 0))
        turns.append({"role": "user", "content": _kept(question)})
        turns.append({"role": "assistant", "content": _kept(reply)})
        _history[sender] = turns
        while len(_history) > max(SENDER_LIMIT, 0):
            _history.popitem(last=False)


def _show_typing(sender: str, typing: bool) -> None:
    # The indicator is cosmetic: a failure here must not cost the reply.
    try:
        bridge_link.set_typing(sender, typing)
    except Exception as e:
        logger.warning(f"Could not set typing indicator for {sender}: {e}")


def _show_recording(sender: str) -> None:
    """Show "recording audio" in the owner's chat while the speech is made; "paused" (the
    typing indicator's off) clears it. Cosmetic, as the typing indicator is: never raises."""
    try:
        bridge_link.set_recording(sender)
    except Exception as e:
        logger.warning(f"Could not set recording indicator for {sender}: {e}")


def _reply_of(answer: object) -> tuple[str, bool]:
    """The text to send, and whether it came from the model (rather than a gateway fallback).

    The model is asked for a JSON object with "reply"; a plain-text answer is sent as it is.
    The gateway's fallbacks are JSON objects too, marked by "status": "error".
    """
    if not isinstance(answer, str):
        return "", False
    text = answer.strip()
    data = _json_object(text)
    if data is None:
        return text, True
    reply = data.get("reply")
    if not isinstance(reply, str):
        return "", False
    if data.get("status") == "error":
        logger.warning(f"Model gateway fell back: {_why(str(data.get('thought', '')))}")
        return reply.strip(), False
    if data.get("actions"):
        logger.info("The model asked for actions; none are supported yet, so they are skipped.")
    return reply.strip(), True


def _why(thought: str) -> str:
    """The gateway's reason for a fallback, with what the owner of the server can do about it.

    When every key failed, each is checked again (the model list): a pool that Groq refuses
    as a whole is said as such, since its fixed reply only asks to try again later. Never
    raises: a pool that cannot be checked leaves the reason as the gateway gave it.
    """
    if thought == NO_KEYS_THOUGHT:
        return f"{thought}; add one with '{command.me()} onboard'"
    if thought != ALL_FAILED_THOUGHT:
        return thought
    try:
        keys = [str(key) for key in model_gateway.API_KEYS]
    except Exception:
        return thought
    verdicts = key_check.check_all(keys, FALLBACK_CHECK_SECONDS)
    if key_check.all_refused(verdicts):
        codes = ", ".join(sorted({str(v.status) for v in verdicts}))
        return f"{thought}: Groq refused every key (HTTP {codes}); change them with '{command.me()} onboard'"
    return f"{thought} (checked again: {key_check.summary(verdicts)})"


def _json_object(text: str) -> dict[str, Any] | None:
    """Parse ``text`` as a JSON object, also when wrapped in a Markdown code fence."""
    if text.startswith("```"):
        inner = text.strip("`").strip()
        text = inner.removeprefix("json").strip()
    if not text.startswith("{"):
        return None
    try:
        data = json.loads(text)
    except json.JSONDecodeError:
        return None
    return data if isinstance(data, dict) else None

"""Plain-Python yardstick of mirevo.core.llm.model_gateway (same calls, lookups and log texts)."""

from __future__ import annotations

import os
from collections.abc import Sequence

from groq import Groq
from loguru import logger
from mirevo.core.config import GROQ_API_KEYS as API_KEYS, GROQ_MODEL as MODEL, WHISPER_MODEL

current_key_index = 0

NO_KEYS_REPLY = (
    '{"status": "error", "reply": "Please configure a Groq API key to start chatting. Run '
    '\\"mirevo onboard\\" to set it up.", "actions": [], "thought": "No API keys"}'
)
ALL_FAILED_REPLY = (
    '{"status": "error", "reply": "I am currently unable to connect to my language engine. '
    'Please try again shortly.", "actions": [], "thought": "All API keys failed"}'
)


def _same_position(index, picked):
    # The index moves on only while it still names the key that failed: another caller may
    # have moved it on meanwhile. Ints are compared as values, anything else by identity.
    return index is picked or (type(index) is int and type(picked) is int and index == picked)


def _wrong_type(param, expected, value):
    return TypeError(
        f"Argument '{param}' has incorrect type (expected {expected}, got {type(value).__name__})"
    )


def get_response_with_system(messages: list) -> str:
    """Sends the full list of messages (including system prompt) to Groq."""
    global current_key_index
    if type(messages) is not list:
        raise _wrong_type("messages", "list", messages)
    if not API_KEYS:
        logger.error("No Groq API keys configured.")
        return NO_KEYS_REPLY
    total_keys = len(API_KEYS)
    attempts = 0
    while attempts < total_keys:
        if isinstance(current_key_index, int) and 0 < len(API_KEYS) <= current_key_index:
            if isinstance(API_KEYS, Sequence):  # a shrunk pool: the index wraps to its start
                current_key_index %= len(API_KEYS)
        picked = current_key_index
        api_key = API_KEYS[current_key_index]
        try:
            client = Groq(api_key=api_key)
            completion = client.chat.completions.create(model=MODEL, messages=messages)
            response_text = completion.choices[0].message.content
            if response_text is not None and type(response_text) is not str:
                raise TypeError(f"Expected str, got {type(response_text).__name__}")
            return response_text
        except Exception as e:
            logger.warning(f"Key index {current_key_index} (Chat) failed: {e}")
            if _same_position(current_key_index, picked):
                current_key_index = (current_key_index + 1) % total_keys
            attempts += 1
    logger.error("All Groq API keys failed for Chat.")
    return ALL_FAILED_REPLY


def _json_scalar_text(value):
    # The client may hand back a JSON scalar for a transcript such as "42".
    if value is True or value is False:
        return "true" if value else "false"
    if isinstance(value, float):
        if value != value:
            return "NaN"
        if value in (float("inf"), float("-inf")):
            return "Infinity" if value > 0 else "-Infinity"
    return repr(value)


def transcribe_audio(audio_file_path: str) -> str:
    """Transcribes an audio file using Groq's Whisper model with key rotation."""
    global current_key_index
    if type(audio_file_path) is not str:
        raise _wrong_type("audio_file_path", "str", audio_file_path)
    if not API_KEYS:
        logger.error("No Groq API keys configured for transcription.")
        return ""
    total_keys = len(API_KEYS)
    attempts = 0
    while attempts < total_keys:
        if isinstance(current_key_index, int) and 0 < len(API_KEYS) <= current_key_index:
            if isinstance(API_KEYS, Sequence):  # a shrunk pool: the index wraps to its start
                current_key_index %= len(API_KEYS)
        picked = current_key_index
        api_key = API_KEYS[current_key_index]
        try:
            client = Groq(api_key=api_key)
            with open(audio_file_path, "rb") as file:
                transcription = client.audio.transcriptions.create(
                    file=(os.path.basename(audio_file_path), file.read()),
                    model=WHISPER_MODEL,
                    response_format="text",
                )
            if isinstance(transcription, (int, float)):
                transcription = _json_scalar_text(transcription)
            result = transcription.strip()
            if result is not None and type(result) is not str:
                raise TypeError(f"Expected str, got {type(result).__name__}")
            return result
        except Exception as e:
            logger.warning(f"Key index {current_key_index} (Whisper) failed: {e}")
            if _same_position(current_key_index, picked):
                current_key_index = (current_key_index + 1) % total_keys
            attempts += 1
    logger.error("All Groq API keys failed for Whisper.")
    return ""

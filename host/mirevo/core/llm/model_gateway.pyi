# Types of the compiled module mirevo.core.llm.model_gateway (core/llm/model_gateway.cpp).
import os as os
from typing import Any

from groq import Groq as Groq
from loguru import logger as logger

API_KEYS: list[str]  # mirevo.core.config.GROQ_API_KEYS, bound at load
MODEL: str  # mirevo.core.config.GROQ_MODEL, bound at load
WHISPER_MODEL: str
TTS_MODEL: str  # mirevo.core.config.TTS_MODEL, bound at load when the settings have it
TTS_VOICE: str  # mirevo.core.config.TTS_VOICE, likewise
current_key_index: int  # the rotation index, shared by the three functions

def get_response_with_system(messages: list[Any]) -> str | None:
    """Sends the full list of messages (including system prompt) to Groq."""

def transcribe_audio(audio_file_path: str) -> str:
    """Transcribes an audio file using Groq's Whisper model with key rotation."""

def text_to_speech(text: str) -> bytes:
    """Speaks a text through Groq's speech model (TTS_MODEL, TTS_VOICE) with key rotation: WAV audio as bytes.

    A text longer than one request takes (200 characters) is spoken in parts, cut at sentence ends where it can be, and the parts' audio is joined into one WAV file.
    Never raises for a failure of the service: b"" when the pool is empty, when every key failed for a part, when the text is blank, or when the parts' audio cannot be joined; each is logged."""

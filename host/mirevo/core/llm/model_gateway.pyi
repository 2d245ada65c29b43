# Types of the compiled module mirevo.core.llm.model_gateway (core/llm/model_gateway.cpp).
import os as os
from typing import Any

from groq import Groq as Groq
from loguru import logger as logger

API_KEYS: list[str]  # mirevo.core.config.GROQ_API_KEYS, bound at load
MODEL: str  # mirevo.core.config.GROQ_MODEL, bound at load
WHISPER_MODEL: str
current_key_index: int  # the rotation index, shared by both functions

def get_response_with_system(messages: list[Any]) -> str | None:
    """Sends the full list of messages (including system prompt) to Groq."""

def transcribe_audio(audio_file_path: str) -> str:
    """Transcribes an audio file using Groq's Whisper model with key rotation."""

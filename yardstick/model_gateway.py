"""Plain-Python yardstick of mirevo.core.llm.model_gateway (same calls, lookups and log texts)."""

from __future__ import annotations

import os
from collections.abc import Sequence

from groq import Groq
from loguru import logger
from mirevo.core.config import GROQ_API_KEYS as API_KEYS, GROQ_MODEL as MODEL, WHISPER_MODEL

try:
    from mirevo.core.config import TTS_MODEL, TTS_VOICE
except ImportError:  # settings without them: speech fails on every key, the rest works
    pass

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


# What the speech service takes in one request: Groq's documented limit for its speech models.
SPEECH_INPUT_LIMIT = 200
_LINE_BREAKS = "\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"  # where str.splitlines splits
_SENTENCE_ENDS = ".!?\u2026\u3002\uff01\uff1f"
_CLOSERS = "\"')]}\u00bb\u201d\u2019"
_CLAUSE_ENDS = ",;:\u2013\u2014"


def _part_length(rest):
    clause = word = 0
    for cut in range(SPEECH_INPUT_LIMIT, 0, -1):
        if not rest[cut].isspace():
            continue
        if rest[cut] in _LINE_BREAKS:
            return cut
        last = cut - 1
        while last > 0 and rest[last] in _CLOSERS:
            last -= 1
        if rest[last] in _SENTENCE_ENDS:
            return cut
        if not clause and rest[cut - 1] in _CLAUSE_ENDS:
            clause = cut
        if not word:
            word = cut
    return clause or word or SPEECH_INPUT_LIMIT


def speech_parts(text):
    """The texts of the speech requests for `text`: as it is when it fits one request, else
    stripped and cut after sentences, else clauses, else words, else at the limit."""
    if not text.strip():
        return []
    if len(text) <= SPEECH_INPUT_LIMIT:
        return [text]
    rest = text.strip()
    parts = []
    while len(rest) > SPEECH_INPUT_LIMIT:
        cut = _part_length(rest)
        parts.append(rest[:cut].rstrip())
        rest = rest[cut:].lstrip()
    parts.append(rest)
    return parts


def _read_wav(file):
    """(format chunk, whole frames of sample data) of a WAV file, or None."""
    if len(file) < 12 or file[:4] != b"RIFF" or file[8:12] != b"WAVE":
        return None
    fmt = data = None
    at = 12
    while at + 8 <= len(file) and (fmt is None or data is None):
        chunk_id, size = file[at:at + 4], int.from_bytes(file[at + 4:at + 8], "little")
        body = at + 8
        if chunk_id == b"fmt ":
            if size < 16 or size > len(file) - body:
                return None
            fmt = file[body:body + size]
        elif chunk_id == b"data":
            data = file[body:body + size]  # a placeholder size past the end runs to the end
        at = body + size + (size & 1)
    if fmt is None or data is None:
        return None
    frame = int.from_bytes(fmt[12:14], "little")
    if frame == 0:
        return None
    return fmt, data[:len(data) - len(data) % frame]


def join_wav(audio):
    """One WAV file of the parts' sample data in order; (None, why) when they cannot be joined."""
    wavs = []
    for i, file in enumerate(audio, 1):
        wav = _read_wav(file)
        if wav is None:
            return None, f"part {i} of {len(audio)} is not WAV audio"
        if wavs and wav[0] != wavs[0][0]:
            return None, f"part {i} of {len(audio)} differs in format from part 1"
        wavs.append(wav)
    fmt = wavs[0][0]
    samples = b"".join(data for _, data in wavs)
    riff_size = 4 + 8 + len(fmt) + (len(fmt) & 1) + 8 + len(samples) + (len(samples) & 1)
    if riff_size > 0xFFFFFFFF:
        return None, "the joined audio is too long for one WAV file"
    size = lambda n: n.to_bytes(4, "little")  # noqa: E731
    return (b"RIFF" + size(riff_size) + b"WAVEfmt " + size(len(fmt)) + fmt + b"\0" * (len(fmt) & 1)
            + b"data" + size(len(samples)) + samples + b"\0" * (len(samples) & 1)), None


def _speak_part(part):
    """One part over the key pool: its WAV audio, or None when no key spoke it."""
    global current_key_index
    if not API_KEYS:
        logger.error("No Groq API keys configured for speech.")
        return None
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
            response = client.audio.speech.create(input=part, model=TTS_MODEL, voice=TTS_VOICE, response_format="wav")
            audio = response.read()
            if type(audio) is not bytes:
                raise TypeError(f"Expected bytes, got {type(audio).__name__}")
            return audio
        except Exception as e:
            logger.warning(f"Key index {current_key_index} (Speech) failed: {e}")
            if _same_position(current_key_index, picked):
                current_key_index = (current_key_index + 1) % total_keys
            attempts += 1
    logger.error("All Groq API keys failed for Speech.")
    return None


def text_to_speech(text: str) -> bytes:
    """Speaks a text through Groq's speech model (TTS_MODEL, TTS_VOICE) with key rotation: WAV audio as bytes.

    A text longer than one request takes (200 characters) is spoken in parts, cut at sentence ends where it can be, and the parts' audio is joined into one WAV file.
    Never raises for a failure of the service: b"" when the pool is empty, when every key failed for a part, when the text is blank, or when the parts' audio cannot be joined; each is logged."""
    if type(text) is not str:
        raise _wrong_type("text", "str", text)
    parts = speech_parts(text)
    if not parts:
        logger.warning("No text to speak.")
        return b""
    audio = []
    for part in parts:
        spoken = _speak_part(part)
        if spoken is None:
            return b""
        audio.append(spoken)
    if len(audio) == 1:
        return audio[0]
    joined, why = join_wav(audio)
    if joined is None:
        logger.error(f"Speech audio could not be joined: {why}")
        return b""
    return joined

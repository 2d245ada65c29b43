"""A WhatsApp voice note made from the assistant's spoken answer.

WhatsApp plays a voice note everywhere when it is Ogg/Opus, mono, and comes with its length
in whole seconds and a waveform of 64 levels. ``VoiceNote.from_audio`` makes one from the
audio that the model gateway's ``text_to_speech`` gives (WAV; any file that libsndfile
reads, such as FLAC, Ogg or MP3, also does): mixed down to mono, resampled to 16 kHz with
soxr, encoded by libsndfile (bundled in the ``soundfile`` wheel; no ffmpeg program), and
measured.
"""

from __future__ import annotations

import io
import math
from dataclasses import dataclass
from typing import ClassVar

import numpy as np
import soundfile
import soxr

SAMPLE_RATE = 16_000  # what every WhatsApp client plays
WAVEFORM_POINTS = 64
MIMETYPE = "audio/ogg; codecs=opus"


class VoiceNoteError(ValueError):
    """Audio that no voice note can be made from; the message is one line, fit for a reply."""

    def __init__(self, message: str) -> None:
        super().__init__(" ".join(message.split()))


@dataclass(frozen=True)
class VoiceNote:
    """An Ogg/Opus voice note (mono, 16 kHz) with what WhatsApp's audio message carries beside it."""

    ogg: bytes
    duration: float  # seconds of sound in `ogg`
    waveform: bytes  # WAVEFORM_POINTS levels from 0 (silence) to 100 (the loudest part)

    mimetype: ClassVar[str] = MIMETYPE

    @property
    def seconds(self) -> int:
        """The length in whole seconds, as WhatsApp shows it before the note is played (at least 1)."""
        return max(1, round(self.duration))

    @classmethod
    def from_audio(cls, audio: bytes) -> VoiceNote:
        """The voice note of a sound file given as bytes.

        Raises VoiceNoteError when ``audio`` is not a sound file that libsndfile reads, holds
        no sound, or cannot be encoded; TypeError when it is not bytes.
        """
        if not isinstance(audio, (bytes, bytearray, memoryview)):
            raise TypeError(f"audio must be bytes, not {type(audio).__name__}")
        samples, rate = _decode(bytes(audio))
        if samples.size == 0:
            raise VoiceNoteError("the audio holds no sound (no samples)")
        mono = samples.mean(axis=1, dtype=np.float32) if samples.shape[1] > 1 else samples[:, 0]
        if rate != SAMPLE_RATE:
            mono = soxr.resample(mono, rate, SAMPLE_RATE, quality="HQ")
        # Float input may hold values past full scale, or none at all (NaN); Opus takes [-1, 1].
        mono = np.clip(np.nan_to_num(mono, nan=0.0, posinf=1.0, neginf=-1.0), -1.0, 1.0)
        return cls(ogg=_encode(mono), duration=len(mono) / SAMPLE_RATE, waveform=_waveform(mono))


def _decode(audio: bytes) -> tuple[np.ndarray, int]:
    """The samples (frames x channels, float32) and sample rate of a sound file."""
    try:
        samples, rate = soundfile.read(io.BytesIO(audio), dtype="float32", always_2d=True)
    except soundfile.LibsndfileError as e:
        raise VoiceNoteError(f"not a sound file that can be read: {e.error_string}") from e
    except (RuntimeError, TypeError, ValueError) as e:  # a file whose header promises what it lacks
        raise VoiceNoteError(f"not a sound file that can be read: {e}") from e
    return samples, int(rate)


def _encode(mono: np.ndarray) -> bytes:
    out = io.BytesIO()
    try:
        soundfile.write(out, mono, SAMPLE_RATE, format="OGG", subtype="OPUS")
    except (soundfile.LibsndfileError, RuntimeError) as e:
        raise VoiceNoteError(f"the voice note could not be encoded: {e}") from e
    return out.getvalue()


def _waveform(mono: np.ndarray) -> bytes:
    """The loudness (RMS) of WAVEFORM_POINTS equal stretches, scaled so that the loudest is 100."""
    edges = np.linspace(0, len(mono), WAVEFORM_POINTS + 1).astype(np.int64)
    levels = [
        math.sqrt(float(np.mean(np.square(mono[a:b], dtype=np.float64)))) if b > a else 0.0
        for a, b in zip(edges[:-1], edges[1:])
    ]
    loudest = max(levels)
    if loudest <= 0.0:
        return bytes(WAVEFORM_POINTS)
    return bytes(round(100 * level / loudest) for level in levels)

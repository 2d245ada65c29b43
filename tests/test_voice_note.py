"""The voice note encoder: what it makes is read back as a player would, and the Ogg stream's
own headers are read by hand, apart from the library that wrote them."""

from __future__ import annotations

import io
import struct

import numpy as np
import pytest
import soundfile
from hypothesis import given, settings, strategies as st

from mirevo_bridge.voice_note import VoiceNote, VoiceNoteError
from testkit.groq_server import tone_wav
from testkit.voice_check import check_voice_note, ogg_packets

pytestmark = pytest.mark.python_only


def sound_file(samples: np.ndarray, rate: int, format: str, subtype: str | None = None) -> bytes:
    out = io.BytesIO()
    soundfile.write(out, samples, rate, format=format, subtype=subtype)
    return out.getvalue()


def tone(seconds: float, rate: int, channels: int = 1) -> np.ndarray:
    t = np.arange(round(seconds * rate)) / rate
    wave = (0.5 * np.sin(2 * np.pi * 330 * t)).astype(np.float32)
    return np.repeat(wave[:, None], channels, axis=1)


def streamed_wav(seconds: float) -> bytes:
    """A WAV file as a streaming writer leaves it: RIFF and data sizes unknown (0xFFFFFFFF)."""
    wav = bytearray(tone_wav(seconds))
    wav[4:8] = wav[40:44] = b"\xff\xff\xff\xff"
    assert wav[36:40] == b"data"
    return bytes(wav)


@pytest.mark.parametrize(
    "audio, seconds",
    [
        pytest.param(tone_wav(3.0), 3.0, id="wav-24k-mono-speech-service"),
        pytest.param(tone_wav(2.2, rate=44_100, channels=2), 2.2, id="wav-44k-stereo"),
        pytest.param(tone_wav(1.5, rate=16_000), 1.5, id="wav-16k-no-resampling"),
        pytest.param(tone_wav(0.3, rate=8_000), 0.3, id="wav-8k-shorter-than-a-second"),
        pytest.param(streamed_wav(2.0), 2.0, id="wav-streamed-unknown-sizes"),
        pytest.param(sound_file(tone(2.5, 22_050, channels=2), 22_050, "FLAC"), 2.5, id="flac-22k-stereo"),
        pytest.param(sound_file(tone(1.2, 48_000), 48_000, "OGG", "OPUS"), 1.2, id="ogg-opus-48k"),
        pytest.param(sound_file(tone(1.0, 24_000), 24_000, "WAV", "FLOAT"), 1.0, id="wav-float"),
        pytest.param(tone_wav(0.002), 0.002, id="fewer-samples-than-waveform-points"),
    ],
)
def test_any_readable_sound_becomes_an_ogg_opus_voice_note(audio: bytes, seconds: float) -> None:
    check_voice_note(VoiceNote.from_audio(audio), seconds)


def test_the_waveform_follows_the_loudness() -> None:
    quiet_then_loud = np.concatenate([np.zeros((24_000, 1), np.float32), tone(1.0, 24_000), tone(1.0, 24_000) / 4])
    note = VoiceNote.from_audio(sound_file(quiet_then_loud, 24_000, "WAV"))
    assert max(note.waveform[:21]) <= 2  # the silent first third, give or take the resampler's edge
    assert min(note.waveform[22:42]) >= 98  # the loudest third is 100
    assert all(20 <= level <= 30 for level in note.waveform[44:])  # a quarter of the amplitude


@pytest.mark.parametrize("samples", [np.zeros((16_000, 1), np.float32), np.full((8_000, 1), np.nan, np.float32)],
                         ids=["silence", "not-a-number"])
def test_soundless_audio_has_a_flat_waveform(samples: np.ndarray) -> None:
    note = VoiceNote.from_audio(sound_file(samples, 16_000, "WAV", "FLOAT"))
    assert note.waveform == bytes(64)
    check_voice_note(note, len(samples) / 16_000)


def test_samples_past_full_scale_are_clipped_not_wrapped() -> None:
    loud = tone(1.0, 16_000) * 6  # float WAV up to +-3.0
    decoded, _ = soundfile.read(io.BytesIO(VoiceNote.from_audio(sound_file(loud, 16_000, "WAV", "FLOAT")).ogg))
    clipped = np.clip(loud[:, 0], -1, 1)
    middle = slice(1_000, 15_000)  # away from the codec's ringing where the tone starts and stops
    assert np.abs(decoded[middle]).max() < 1.1  # a square wave's overshoot at most, never 3.0
    assert np.corrcoef(decoded[middle], clipped[middle])[0, 1] > 0.99


def riff(*chunks: tuple[bytes, bytes]) -> bytes:
    body = b"WAVE" + b"".join(tag + struct.pack("<I", len(data)) + data for tag, data in chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


PCM_16K_MONO = struct.pack("<HHIIHH", 1, 1, 16_000, 32_000, 2, 16)


@pytest.mark.parametrize(
    "audio",
    [
        pytest.param(b"", id="empty"),
        pytest.param(b"not audio at all\nsecond line", id="text"),
        pytest.param(tone_wav(1.0)[:30], id="cut-inside-the-header"),
        pytest.param(riff((b"fmt ", PCM_16K_MONO)), id="no-data-chunk"),
        pytest.param(riff((b"fmt ", PCM_16K_MONO), (b"data", b"")), id="no-samples"),
        pytest.param(riff((b"fmt ", struct.pack("<HHIIHH", 1, 0, 16_000, 0, 0, 16)), (b"data", b"\0" * 64)),
                     id="zero-channels"),
        pytest.param(b"OggS" + bytes(60), id="broken-ogg"),
    ],
)
def test_bad_audio_raises_one_error_with_a_one_line_message(audio: bytes) -> None:
    with pytest.raises(VoiceNoteError) as caught:
        VoiceNote.from_audio(audio)
    message = str(caught.value)
    assert message and "\n" not in message and "\r" not in message
    assert isinstance(caught.value, ValueError)


def test_audio_that_is_not_bytes_is_a_type_error() -> None:
    with pytest.raises(TypeError, match="audio must be bytes, not str"):
        VoiceNote.from_audio("RIFF....WAVE")  # type: ignore[arg-type]


@settings(max_examples=150, deadline=None)
@given(st.binary(max_size=200), st.sampled_from([b"", b"RIFF\x24\x00\x00\x00WAVEfmt ", b"fLaC", b"OggS\x00\x02"]))
def test_any_bytes_give_a_voice_note_or_a_voice_note_error(tail: bytes, head: bytes) -> None:
    try:
        note = VoiceNote.from_audio(head + tail)
    except VoiceNoteError as e:
        assert "\n" not in str(e)
    else:
        assert len(note.waveform) == 64 and note.ogg[:4] == b"OggS"

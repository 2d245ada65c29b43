"""What making a voice note costs the bridge, per second of audio.

    .venv/bin/python -m bench.voice

The input is what the speech service answers with: 16-bit PCM WAV, mono, 24 kHz, here a
speech-like signal (a voice's harmonics, syllable-rate loudness, breath noise) of 5, 20 and
60 seconds. ``VoiceNote.from_audio`` turns it into Ogg/Opus at 16 kHz with its waveform;
each length is timed REPEATS times in CPU time of this process (other load on the machine
moves it far less than wall time) and the median is reported, in milliseconds per second
of audio, with the share of each step (decode, resample, encode, waveform) for the longest.

Then the bridge's whole share of a voice reply: the same WAVs posted to /send-voice of the
real bridge (its HTTP API, the phone side on the real neonize client) whose Go core is
recorded (`testkit.whatsapp_core`), timed from the request's first byte to the message
handed to the core, in wall time and in CPU time of this process (which the load of the
machine moves less; the target is on it). There is no service in that road (the recorded
core answers the upload and the send at once), so nothing is taken off: it is the request
read and parsed, the base64 decoded, the note encoded, the upload call and the message built.
Also a section of ``python -m bench`` ("voice").
"""

from __future__ import annotations

import base64
import io
import json
import statistics
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np
import soundfile
import soxr

from bench.common import Row
from mirevo_bridge import voice_note
from mirevo_bridge.voice_note import VoiceNote

RATE = 24_000  # what the speech service answers with
LENGTHS = (5.0, 20.0, 60.0)
REPEATS = 7
# A tenth of real time: a one-minute note is ready in at most 6 s of one core, while the
# speech service itself takes longer to speak it. Nearly all of it is libopus (complexity 10).
TARGET_MS_PER_SECOND = 100.0
# The bridge's whole road, request to message sent: the encoder's tenth of real time and
# a fixed share (the request, base64, the upload call) that a 5 s note must not feel.
TARGET_BRIDGE_MS_PER_SECOND = 120.0
BRIDGE_REPEATS = 5


def speech_like_wav(seconds: float, rate: int = RATE) -> bytes:
    """A 16-bit PCM WAV whose spectrum and loudness move roughly as speech does."""
    rng = np.random.default_rng(24)
    t = np.arange(round(seconds * rate)) / rate
    pitch = 120 + 30 * np.sin(2 * np.pi * 0.7 * t)  # a voice's pitch, gliding
    phase = 2 * np.pi * np.cumsum(pitch) / rate
    voice = sum(np.sin(k * phase) / k for k in range(1, 12))
    syllables = np.clip(np.sin(2 * np.pi * 4 * t), 0, None) ** 2  # four syllables a second, pauses between
    signal = 0.25 * voice * syllables + 0.01 * rng.standard_normal(len(t))
    out = io.BytesIO()
    soundfile.write(out, signal.astype(np.float32), rate, format="WAV", subtype="PCM_16")
    return out.getvalue()


def median_seconds(action: Callable[[], object], repeats: int = REPEATS) -> float:
    times = []
    for _ in range(repeats):
        started = time.process_time()
        action()
        times.append(time.process_time() - started)
    return statistics.median(times)


def steps(audio: bytes) -> dict[str, float]:
    """The median time of each step of VoiceNote.from_audio, done one by one."""
    samples, rate = soundfile.read(io.BytesIO(audio), dtype="float32", always_2d=True)
    mono = soxr.resample(samples[:, 0], rate, voice_note.SAMPLE_RATE, quality="HQ")
    return {
        "decode": median_seconds(lambda: soundfile.read(io.BytesIO(audio), dtype="float32", always_2d=True)),
        "resample": median_seconds(lambda: soxr.resample(samples[:, 0], rate, voice_note.SAMPLE_RATE, quality="HQ")),
        "encode": median_seconds(lambda: voice_note._encode(mono)),
        "waveform": median_seconds(lambda: voice_note._waveform(mono)),
    }


def encoder() -> list[Row]:
    rows = []
    print("voice note encoder: WAV 24 kHz mono -> Ogg/Opus 16 kHz mono + waveform", flush=True)
    for seconds in LENGTHS:
        audio = speech_like_wav(seconds)
        VoiceNote.from_audio(audio)  # warm
        per_second_ms = median_seconds(lambda: VoiceNote.from_audio(audio)) / seconds * 1000
        note = VoiceNote.from_audio(audio)
        print(f"  {seconds:4.0f} s of audio: {per_second_ms:6.2f} ms per second of audio; "
              f"{len(audio) / 1024:.0f} KiB WAV -> {len(note.ogg) / 1024:.0f} KiB Ogg/Opus "
              f"({len(note.ogg) * 8 / seconds / 1000:.1f} kbit/s)", flush=True)
        rows.append(Row(f"voice note encoder, {seconds:.0f} s of speech (ms per second of audio)",
                        f"{per_second_ms:.2f} ms", "target", per_second_ms / TARGET_MS_PER_SECOND,
                        f"<= {TARGET_MS_PER_SECOND:.0f} ms", per_second_ms <= TARGET_MS_PER_SECOND))
    parts = steps(speech_like_wav(LENGTHS[-1]))
    total = sum(parts.values())
    print("  steps for the longest: " + ", ".join(f"{name} {100 * t / total:.0f}%" for name, t in parts.items()))
    return rows


def bridge_road(lengths: tuple[float, ...] = LENGTHS,
                repeats: int = BRIDGE_REPEATS) -> dict[float, tuple[float, float]]:
    """For a speech-like WAV of each length: the median time, in seconds, from a /send-voice
    request's first byte to the message handed to the recorded Go core, in wall time and in CPU
    time of this process (the bridge's threads and the small client that posts)."""
    from loguru import logger

    from bench.common import http_request
    from testkit.bridge_run import Bridge
    from testkit.host_stand_in import Host
    from testkit.whatsapp_account import OWNER
    from testkit.whatsapp_core import NativeRecorder

    sent_at: list[tuple[float, float]] = []

    class TimedCore(NativeRecorder):
        def SendMessage(self, *args: object) -> bytes:
            sent_at.append((time.perf_counter(), time.process_time()))
            return super().SendMessage(*args)  # type: ignore[arg-type]

    logger.disable("mirevo_bridge")  # a line per note would drown the figures
    host = Host().start()  # the webhooks: nothing arrives in this run
    medians = {}
    try:
        with tempfile.TemporaryDirectory(prefix="mirevo-bench-voice-") as folder:
            bridge = Bridge.start(Path(folder), host.url, core=TimedCore(), WHATSAPP_SENDS_PER_MINUTE=1000)
            try:
                for seconds in lengths:
                    body = json.dumps({"to": f"{OWNER}@s.whatsapp.net", "text": "Spoken words.",
                                       "audio": base64.b64encode(speech_like_wav(seconds)).decode()}).encode()
                    walls, cpus = [], []
                    for _ in range(repeats + 1):  # the first warms the audio libraries
                        wall, cpu = time.perf_counter(), time.process_time()
                        status, answer = http_request(bridge.api.port, "POST", "/send-voice", body,
                                                      {"Content-Type": "application/json"}, timeout=120)
                        assert status == 200, answer
                        walls.append(sent_at[-1][0] - wall)
                        cpus.append(sent_at[-1][1] - cpu)
                    medians[seconds] = (statistics.median(walls[1:]), statistics.median(cpus[1:]))
            finally:
                bridge.stop()
    finally:
        host.stop()
        logger.enable("mirevo_bridge")
    return medians


def run() -> list[Row]:
    rows = encoder()
    print("bridge: /send-voice received -> voice note sent (recorded WhatsApp core, no service time)", flush=True)
    for seconds, (wall, cpu) in bridge_road().items():
        per_second_ms = cpu / seconds * 1000
        print(f"  {seconds:4.0f} s of audio: {cpu * 1000:7.1f} ms CPU ({per_second_ms:6.2f} ms per second of "
              f"audio), {wall * 1000:7.1f} ms wall", flush=True)
        rows.append(Row(f"bridge /send-voice to message sent, {seconds:.0f} s of speech (CPU ms per second of audio)",
                        f"{per_second_ms:.2f} ms", "target", per_second_ms / TARGET_BRIDGE_MS_PER_SECOND,
                        f"<= {TARGET_BRIDGE_MS_PER_SECOND:.0f} ms", per_second_ms <= TARGET_BRIDGE_MS_PER_SECOND))
    return rows


def main() -> None:
    for row in run():
        print(f"{row.name}: {row.ours} (target {row.target}: {'met' if row.ok else 'MISSED'})")


if __name__ == "__main__":
    main()

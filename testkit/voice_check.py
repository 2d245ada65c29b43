"""What a voice note must be, checked apart from the library that wrote it: the Ogg pages are
read by hand, the sound is read back as a player would."""

from __future__ import annotations

import io
import struct

import soundfile

from mirevo_bridge.voice_note import MIMETYPE, VoiceNote

__all__ = ["check_ogg_opus", "check_voice_note", "ogg_packets"]


def ogg_packets(data: bytes) -> list[bytes]:
    """The packets of the first logical stream of an Ogg file, read from its pages by hand."""
    packets, current, at, serial = [], b"", 0, None
    while at < len(data):
        assert data[at:at + 4] == b"OggS", f"no Ogg page at byte {at}"
        (page_serial,) = struct.unpack_from("<I", data, at + 14)
        count = data[at + 26]
        lacing = data[at + 27:at + 27 + count]
        at += 27 + count
        serial = page_serial if serial is None else serial
        for size in lacing:
            if page_serial == serial:
                current += data[at:at + size]
                if size < 255:
                    packets.append(current)
                    current = b""
            at += size
    return packets


def check_ogg_opus(ogg: bytes, seconds: float) -> None:
    """An Ogg/Opus stream, mono, 16 kHz, `seconds` long (within 0.1 s), read back as a player would."""
    head, tags = ogg_packets(ogg)[:2]
    assert head[:8] == b"OpusHead" and tags[:8] == b"OpusTags"
    channels, input_rate = head[9], struct.unpack_from("<I", head, 12)[0]
    assert (channels, input_rate) == (1, 16_000)
    info = soundfile.info(io.BytesIO(ogg))
    assert (info.format, info.subtype, info.channels) == ("OGG", "OPUS", 1)
    decoded, _ = soundfile.read(io.BytesIO(ogg), dtype="float32")
    assert abs(info.duration - seconds) <= 0.1
    assert len(decoded) == info.frames


def check_voice_note(note: VoiceNote, seconds: float) -> None:
    """`check_ogg_opus` of its Ogg, and the length, waveform and mimetype beside it."""
    check_ogg_opus(note.ogg, seconds)
    assert abs(note.duration - seconds) <= 0.1
    assert len(note.waveform) == 64 and max(note.waveform) <= 100
    assert note.seconds == max(1, round(seconds))
    assert note.mimetype == MIMETYPE == "audio/ogg; codecs=opus"

"""text_to_speech over the key pool, against the Groq-compatible test server and the real groq
client, side by side with its plain-Python copy in yardstick/.

The server answers with WAV tones made by the test, so joined audio can be read back. A fake
client stands in only where the server cannot show the case: a reader that gives no bytes.
"""

from __future__ import annotations

import importlib
import inspect
import io
import os
import subprocess
import sys
import wave
from pathlib import Path
from types import ModuleType, SimpleNamespace
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from yardstick import model_gateway as python_gateway_module
from testkit.groq_server import CHAT_PATH, REFUSED, SPEECH_PATH, GroqTestServer, tone_wav

REFUSAL = f"Error code: 401 - {REFUSED[1]!r}"
KEYS = ["key-0", "key-1", "key-2"]
LIMIT = 200

SIDES = ["compiled", "python"]


@pytest.fixture(params=SIDES)
def speaker(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch, groq_server: GroqTestServer) -> ModuleType:
    """The compiled gateway, then its Python copy; with the speech settings of the host's defaults
    and the index at 0. Whatever a test rebinds is restored afterwards."""
    module = (importlib.import_module("mirevo.core.llm.model_gateway") if request.param == "compiled"
              else python_gateway_module)
    for name in ("Groq", "logger", "API_KEYS", "TTS_MODEL", "TTS_VOICE", "current_key_index"):
        monkeypatch.setattr(module, name, getattr(module, name))
    module.current_key_index = 0
    return module


def frames_of(audio: bytes) -> tuple[tuple[int, int, int], bytes]:
    """((channels, sample width, rate), sample data) of a WAV file."""
    with wave.open(io.BytesIO(audio)) as w:
        return (w.getnchannels(), w.getsampwidth(), w.getframerate()), w.readframes(w.getnframes())


def speech_requests(server: GroqTestServer) -> list[Any]:
    return [r for r in server.requests if r.path == SPEECH_PATH]


def sentence(i: int, length: int = 60) -> str:
    return f"Sentence {i:02d} " + "x" * (length - 13) + "."


def sentences(count: int, length: int = 60, start: int = 0) -> str:
    """`count` sentences of `length` characters each, one space apart."""
    return " ".join(sentence(i, length) for i in range(start, start + count))


# --- what is sent and what comes back ---------------------------------------------------------


def test_a_short_text_is_one_request_and_its_audio_comes_back_unchanged(speaker, groq_server, logs) -> None:
    speaker.API_KEYS = ["key-0"]
    audio = tone_wav(0.5)
    groq_server.keys["key-0"] = audio
    text = "  Hello there, it's 7 o'clock!\n"
    assert speaker.text_to_speech(text) == audio
    [request] = groq_server.requests
    assert request.path == SPEECH_PATH and request.key == "key-0"
    assert request.json == {"input": text, "model": "canopylabs/orpheus-v1-english", "voice": "troy",
                            "response_format": "wav"}
    assert logs == []


def test_the_model_and_voice_are_read_at_each_request(speaker, groq_server) -> None:
    speaker.API_KEYS = ["key-0"]
    groq_server.keys["key-0"] = tone_wav(0.1)
    speaker.TTS_MODEL, speaker.TTS_VOICE = "other-model", "autumn"
    speaker.text_to_speech("Hi.")
    assert (groq_server.requests[0].model, groq_server.requests[0].json["voice"]) == ("other-model", "autumn")


def test_a_long_text_is_spoken_in_parts_and_the_audio_joined(speaker, groq_server, logs) -> None:
    speaker.API_KEYS = ["key-0"]
    # Each part's audio lasts as many centiseconds as the part has characters.
    groq_server.keys["key-0"] = lambda text: tone_wav(len(text) / 100)
    text = sentences(7)  # 7 x 60 characters with spaces between: 426
    audio = speaker.text_to_speech(text)
    inputs = [r.json["input"] for r in speech_requests(groq_server)]
    assert inputs == [sentences(3), sentences(3, start=3), sentence(6)]
    assert " ".join(inputs) == text
    params, samples = frames_of(audio)
    assert params == (1, 2, 24_000)
    parts = b"".join(frames_of(tone_wav(len(part) / 100))[1] for part in inputs)
    assert samples == parts
    assert logs == []


@pytest.mark.parametrize(
    "text, parts",
    [
        pytest.param("word " * 100, ["word " * 39 + "word"] * 2 + ["word " * 19 + "word"], id="words"),
        pytest.param("a" * 450, ["a" * 200, "a" * 200, "a" * 50], id="no-space-at-all"),
        pytest.param("x" * 150 + ", " + "y" * 60 + " z", ["x" * 150 + ",", "y" * 60 + " z"], id="clause"),
        pytest.param("x" * 120 + '." ' + "y" * 70 + " z " + "w" * 20, ["x" * 120 + '."', "y" * 70 + " z " + "w" * 20],
                     id="sentence-ending-in-a-quote"),
        pytest.param("x" * 100 + "\n" + "y" * 80 + " z " + "w" * 30, ["x" * 100, "y" * 80 + " z " + "w" * 30],
                     id="line-break"),
        pytest.param("3.14 " * 50, ["3.14 " * 39 + "3.14", "3.14 " * 9 + "3.14"], id="no-sentence-in-decimals"),
        pytest.param("\n  " + "x" * 199 + "  \t", ["x" * 199], id="stripped-when-long"),
        pytest.param("  " + "x" * 190 + "  ", ["  " + "x" * 190 + "  "], id="as-it-is-when-it-fits"),
    ],
)
def test_where_a_long_text_is_cut(speaker, groq_server, text, parts) -> None:
    speaker.API_KEYS = ["key-0"]
    groq_server.keys["key-0"] = tone_wav(0.01)
    speaker.text_to_speech(text)
    assert [r.json["input"] for r in speech_requests(groq_server)] == parts
    assert python_gateway_module.speech_parts(text) == parts


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.text(st.sampled_from("ab .,!?\n\"')…—;:é🎉\u2028\t"), max_size=700))
def test_compiled_parts_are_the_python_parts(gateway, groq_server, text) -> None:
    """Whatever the text, the compiled module asks for the parts that the Python copy cuts."""
    groq_server.requests.clear()
    gateway.API_KEYS, gateway.current_key_index = ["key-0"], 0
    groq_server.keys["key-0"] = tone_wav(0.001)
    gateway.text_to_speech(text)
    parts = [r.json["input"] for r in speech_requests(groq_server)]
    assert parts == python_gateway_module.speech_parts(text)
    assert all(0 < len(p) <= LIMIT for p in parts)
    assert "".join("".join(parts).split()) == "".join(text.split())  # nothing lost but spaces


# --- the key pool -----------------------------------------------------------------------------


def test_a_failed_key_moves_the_shared_index_on_for_the_next_chat(speaker, groq_server, logs) -> None:
    speaker.API_KEYS = list(KEYS)
    audio = tone_wav(0.2)
    groq_server.keys["key-1"] = audio
    groq_server.keys["key-2"] = "from key 2"
    assert speaker.text_to_speech("Hi.") == audio
    assert logs == [("WARNING", f"Key index 0 (Speech) failed: {REFUSAL}")]
    assert speaker.current_key_index == 1
    groq_server.keys["key-1"] = REFUSED
    assert speaker.get_response_with_system([{"role": "user", "content": "hi"}]) == "from key 2"
    assert [(r.path, r.key) for r in groq_server.requests] == [
        (SPEECH_PATH, "key-0"), (SPEECH_PATH, "key-1"), (CHAT_PATH, "key-1"), (CHAT_PATH, "key-2")]


def test_later_parts_start_from_the_key_that_worked(speaker, groq_server, logs) -> None:
    speaker.API_KEYS = list(KEYS)
    groq_server.keys["key-2"] = tone_wav(0.1)
    speaker.current_key_index = 1
    frames_of(speaker.text_to_speech(sentences(5)))
    assert [r.key for r in speech_requests(groq_server)] == ["key-1", "key-2", "key-2"]
    assert logs == [("WARNING", f"Key index 1 (Speech) failed: {REFUSAL}")]


def test_every_key_failing_gives_empty_bytes_and_asks_no_more_parts(speaker, groq_server, logs) -> None:
    speaker.API_KEYS = list(KEYS)
    speaker.current_key_index = 2
    result = speaker.text_to_speech(sentences(5))
    assert (type(result), result) == (bytes, b"")
    assert logs == [("WARNING", f"Key index {i} (Speech) failed: {REFUSAL}") for i in (2, 0, 1)] + [
        ("ERROR", "All Groq API keys failed for Speech.")]
    assert len(groq_server.requests) == 3  # the first part only
    assert speaker.current_key_index == 2


def test_a_part_that_fails_on_every_key_ends_the_call(speaker, groq_server, logs) -> None:
    speaker.API_KEYS = ["key-0"]
    groq_server.keys["key-0"] = lambda text: tone_wav(0.1) if text.startswith("Sentence 00") else REFUSED
    assert speaker.text_to_speech(sentences(3, 150)) == b""
    assert [r.json["input"] for r in speech_requests(groq_server)] == [sentence(0, 150), sentence(1, 150)]
    assert logs == [("WARNING", f"Key index 0 (Speech) failed: {REFUSAL}"),
                    ("ERROR", "All Groq API keys failed for Speech.")]


@pytest.mark.parametrize("keys", [[], None], ids=["empty-list", "None"])
def test_no_keys_gives_empty_bytes_and_one_error(speaker, groq_server, logs, keys) -> None:
    speaker.API_KEYS = keys
    assert speaker.text_to_speech("Hello.") == b""
    assert logs == [("ERROR", "No Groq API keys configured for speech.")]
    assert groq_server.requests == [] and speaker.current_key_index == 0


@pytest.mark.parametrize("text", ["", "   ", "\n\t\u2028"])
def test_a_blank_text_asks_nothing(speaker, groq_server, logs, text) -> None:
    speaker.API_KEYS = ["key-0"]
    assert speaker.text_to_speech(text) == b""
    assert logs == [("WARNING", "No text to speak.")]
    assert groq_server.requests == []


# --- audio that cannot be joined --------------------------------------------------------------


def riff_with_sizes(audio: bytes, riff_size: bytes, data_size: bytes) -> bytes:
    wav = bytearray(audio)
    assert wav[36:40] == b"data"
    wav[4:8], wav[40:44] = riff_size, data_size
    return bytes(wav)


ONE_PART = frames_of(tone_wav(0.1))[1]


@pytest.mark.parametrize(
    "answers, joined, error",
    [
        pytest.param([tone_wav(0.1), riff_with_sizes(tone_wav(0.1), b"\xff" * 4, b"\xff" * 4)], ONE_PART * 2, None,
                     id="streamed-wav-sizes-run-to-the-end"),
        pytest.param([tone_wav(0.1), tone_wav(0.1)[:44]], ONE_PART, None, id="second-part-without-samples"),
        pytest.param([b"ID3 an mp3 perhaps", tone_wav(0.1)], None, "part 1 of 2 is not WAV audio", id="not-wav"),
        pytest.param([tone_wav(0.1), tone_wav(0.1)[:40]], None, "part 2 of 2 is not WAV audio", id="no-data-chunk"),
        pytest.param([tone_wav(0.1), tone_wav(0.1, rate=16_000)], None, "part 2 of 2 differs in format from part 1",
                     id="other-rate"),
        pytest.param([tone_wav(0.1), tone_wav(0.1, channels=2)], None, "part 2 of 2 differs in format from part 1",
                     id="stereo"),
    ],
)
def test_parts_are_joined_only_when_they_are_wav_of_one_format(speaker, groq_server, logs, answers, joined,
                                                                 error) -> None:
    speaker.API_KEYS = ["key-0"]
    queue = list(answers)
    groq_server.keys["key-0"] = lambda text: queue.pop(0)
    result = speaker.text_to_speech(sentences(2, 150))
    if error is not None:
        assert result == b""
        assert logs == [("ERROR", f"Speech audio could not be joined: {error}")]
    else:
        assert frames_of(result) == ((1, 2, 24_000), joined)
        assert logs == []


def test_a_trailing_odd_byte_is_cut_to_whole_frames(speaker, groq_server) -> None:
    speaker.API_KEYS = ["key-0"]
    odd = riff_with_sizes(tone_wav(0.1) + b"\x07", b"\xff" * 4, b"\xff" * 4)
    groq_server.keys["key-0"] = odd
    params, samples = frames_of(speaker.text_to_speech(sentences(2, 150)))
    assert samples == frames_of(tone_wav(0.1))[1] * 2


class _Reader:
    def __init__(self, value: Any) -> None:
        self.value = value

    def read(self) -> Any:
        return self.value


@pytest.mark.parametrize("value, name", [(bytearray(b"RIFF"), "bytearray"), ("RIFF", "str"), (None, "NoneType")])
def test_a_reader_that_gives_no_bytes_is_a_failed_key(speaker, logs, monkeypatch, value, name) -> None:
    def fake_groq(api_key: str) -> Any:
        create = lambda **kwargs: _Reader(value)  # noqa: E731
        return SimpleNamespace(audio=SimpleNamespace(speech=SimpleNamespace(create=create)))

    monkeypatch.setattr(speaker, "Groq", fake_groq)
    speaker.API_KEYS = ["key-0", "key-1"]
    assert speaker.text_to_speech("Hi.") == b""
    assert logs == [("WARNING", f"Key index {i} (Speech) failed: Expected bytes, got {name}") for i in (0, 1)] + [
        ("ERROR", "All Groq API keys failed for Speech.")]


# --- the function and its settings ------------------------------------------------------------


class StrSub(str):
    pass


@pytest.mark.parametrize("text, name", [(b"Hi", "bytes"), (None, "NoneType"), (StrSub("Hi"), "StrSub")])
def test_a_text_that_is_not_exactly_str_is_refused(speaker, groq_server, logs, text, name) -> None:
    with pytest.raises(TypeError) as caught:
        speaker.text_to_speech(text)
    assert str(caught.value) == f"Argument 'text' has incorrect type (expected str, got {name})"
    assert logs == [] and groq_server.requests == []


def test_function_metadata(gateway) -> None:
    function, reference = gateway.text_to_speech, python_gateway_module.text_to_speech
    assert (function.__name__, function.__qualname__) == ("text_to_speech", "text_to_speech")
    assert function.__module__ == "mirevo.core.llm.model_gateway"
    assert function.__doc__ == reference.__doc__ and "b\"\"" in function.__doc__
    assert function.__annotations__ == reference.__annotations__ == {"text": "str", "return": "bytes"}
    assert str(inspect.signature(function)) == "(text: 'str') -> 'bytes'"


SETTINGS_SCRIPT = """
import importlib, json, sys, types
import mirevo.core.llm
config = types.ModuleType("mirevo.core.config")
config.GROQ_API_KEYS, config.GROQ_MODEL, config.WHISPER_MODEL = ["key-0"], "chat-m", "whisper-m"
{extra}
sys.modules["mirevo.core.config"] = config
from loguru import logger
logger.remove()
lines = []
logger.add(lambda m: lines.append(m.record["message"]), level=0)
gateway = importlib.import_module(sys.argv[1])
names = [n for n in vars(gateway) if n.startswith("TTS_")]
result = gateway.text_to_speech("Hi.")
print(json.dumps({{"names": names, "values": [getattr(gateway, n) for n in names], "result": result.hex(),
                  "logs": lines, "index": gateway.current_key_index}}))
"""


@pytest.mark.parametrize(
    "extra, names, failure",
    [
        pytest.param("", [], "name 'TTS_MODEL' is not defined", id="settings-from-before-speech"),
        pytest.param("config.TTS_MODEL = 'm'", ["TTS_MODEL"], "name 'TTS_VOICE' is not defined", id="model-only"),
        pytest.param("config.TTS_VOICE = 'v'", [], "name 'TTS_MODEL' is not defined", id="voice-only"),
        pytest.param("config.TTS_MODEL, config.TTS_VOICE = 'm', 'v'", ["TTS_MODEL", "TTS_VOICE"], REFUSAL,
                     id="both"),
    ],
)
@pytest.mark.parametrize("module", ["mirevo.core.llm.model_gateway", "yardstick.model_gateway"])
def test_settings_without_speech_still_load(tmp_path: Path, groq_server, module, extra, names, failure) -> None:
    """The gateway loads from settings that lack the speech values; speech then fails on every key."""
    import json

    env = {**os.environ, "HOME": str(tmp_path), "PYTHONPATH": str(Path(__file__).resolve().parents[1])}
    done = subprocess.run([sys.executable, "-c", SETTINGS_SCRIPT.format(extra=extra), module],
                          capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["names"] == names
    assert report["result"] == "" and report["index"] == 0
    assert report["values"] == [{"TTS_MODEL": "m", "TTS_VOICE": "v"}[n] for n in names]
    assert report["logs"] == [f"Key index 0 (Speech) failed: {failure}", "All Groq API keys failed for Speech."]
    # A name error comes before any request.
    assert [(r.model, r.json["voice"]) for r in groq_server.requests] == ([("m", "v")] if failure == REFUSAL else [])


def test_the_joined_audio_of_a_long_answer_makes_a_voice_note_of_its_whole_length(gateway, groq_server) -> None:
    """What the gateway gives is what the bridge's encoder takes: the parts' seconds add up."""
    from mirevo_bridge.voice_note import VoiceNote

    gateway.API_KEYS = ["key-0"]
    groq_server.keys["key-0"] = lambda text: tone_wav(len(text) / 100)
    note = VoiceNote.from_audio(gateway.text_to_speech(sentences(7)))
    spoken = sum(len(r.json["input"]) for r in speech_requests(groq_server)) / 100
    assert abs(note.duration - spoken) <= 0.1 and note.seconds == round(spoken)

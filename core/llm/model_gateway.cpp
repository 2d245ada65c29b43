// mirevo.core.llm.model_gateway: chat completion, Whisper transcription and
// speech through the groq client, over one pool of API keys with one shared
// rotation index, `current_key_index`, kept as a module attribute.
//
// The same functions written in Python, step by step: yardstick/model_gateway.py.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "native/native.h"

namespace mirevo {

namespace name {
const Name API_KEYS{"API_KEYS"}, current_key_index{"current_key_index"}, Groq{"Groq"},
    MODEL{"MODEL"}, WHISPER_MODEL{"WHISPER_MODEL"}, os{"os"}, open{"open"};
const Name chat{"chat"}, completions{"completions"}, create{"create"}, choices{"choices"},
    message{"message"}, content{"content"};
const Name audio{"audio"}, transcriptions{"transcriptions"}, path{"path"}, basename{"basename"},
    read{"read"}, strip{"strip"};
const Name speech{"speech"}, TTS_MODEL{"TTS_MODEL"}, TTS_VOICE{"TTS_VOICE"};
}  // namespace name

namespace text {
const Name no_keys_reply{
    "{\"status\": \"error\", \"reply\": \"Please configure a Groq API key to start chatting. Run "
    "\\\"mirevo onboard\\\" to set it up.\", \"actions\": [], \"thought\": \"No API keys\"}"};
const Name all_failed_reply{
    "{\"status\": \"error\", \"reply\": \"I am currently unable to connect to my language "
    "engine. Please try again shortly.\", \"actions\": [], \"thought\": \"All API keys failed\"}"};
const Name key_index{"Key index "}, chat_failed{" (Chat) failed: "},
    whisper_failed{" (Whisper) failed: "};
const Name no_keys{"No Groq API keys configured."},
    no_keys_whisper{"No Groq API keys configured for transcription."},
    all_chat{"All Groq API keys failed for Chat."},
    all_whisper{"All Groq API keys failed for Whisper."};
const Name rb{"rb"}, response_format{"text"};
const Name speech_failed{" (Speech) failed: "},
    no_keys_speech{"No Groq API keys configured for speech."},
    all_speech{"All Groq API keys failed for Speech."}, nothing_to_speak{"No text to speak."},
    not_joined{"Speech audio could not be joined: "}, wav{"wav"};
}  // namespace text

namespace {

const Keywords kw_api_key{"api_key"};
const Keywords kw_chat{"model", "messages"};
const Keywords kw_transcribe{"file", "model", "response_format"};
const Keywords kw_speech{"input", "model", "voice", "response_format"};
const Int zero{0}, one{1};

// The key pick: `API_KEYS[current_key_index]`, with the index it used. An
// int index at or past the end of a pool that is a sequence and has shrunk is
// brought back into range first:
//     if isinstance(index, int) and 0 < len(API_KEYS) <= index:
//         if isinstance(API_KEYS, Sequence):
//             current_key_index %= len(API_KEYS)
// with Python's steps: len() twice, an int subclass's own comparison and
// remainder. For an exact int and a list or a tuple, no Python code runs
// between the read and the store. A negative or non-int index is left to
// the pool's own indexing, its result and its errors.
struct Pick {
    nb::object key, index;
};

const Name collections_abc{"collections.abc"}, Sequence{"Sequence"};

bool is_sequence(nb::handle keys) {
    if (PyList_Check(keys.ptr()) || PyTuple_Check(keys.ptr())) return true;
    nb::object abc = checked(PyImport_Import(collections_abc));
    int is = PyObject_IsInstance(keys.ptr(), getattr(abc, Sequence).ptr());
    if (is < 0) throw nb::python_error();
    return is;
}

Py_ssize_t length(nb::handle keys) {
    Py_ssize_t n =
        PyList_CheckExact(keys.ptr()) ? PyList_GET_SIZE(keys.ptr()) : PyObject_Length(keys.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// 0 < n <= index, for an int index.
bool past_the_end(Py_ssize_t n, nb::handle index) {
    if (n <= 0) return false;
    if (PyLong_CheckExact(index.ptr())) {
        int overflow;
        long long i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (!overflow) return i >= n;
    }
    nb::object size = checked(PyLong_FromSsize_t(n));
    return truth(checked(PyObject_RichCompare(size.ptr(), index.ptr(), Py_LE)));
}

// index % n (in place, as `%=`).
nb::object remainder(nb::handle index, Py_ssize_t n) {
    if (PyLong_CheckExact(index.ptr()) && n > 0) {
        int overflow;
        long long i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (!overflow && i >= 0) return checked(PyLong_FromLongLong(i % n));
    }
    nb::object size = checked(PyLong_FromSsize_t(n));
    return checked(PyNumber_InPlaceRemainder(index.ptr(), size.ptr()));
}

// The index that the pick wraps to, or null when it stands.
nb::object wrapped_index(nb::handle keys, nb::handle index) {
    if (!PyLong_Check(index.ptr())) return nb::object();
    if (!past_the_end(length(keys), index)) return nb::object();
    if (!is_sequence(keys)) return nb::object();
    return remainder(index, length(keys));
}

Pick pick_key(NativeFunction *fn) {
    nb::object keys = load_global(fn, name::API_KEYS);
    nb::object index = load_global(fn, name::current_key_index);
    if (nb::object wrapped = wrapped_index(keys, index)) {
        index = std::move(wrapped);
        store_global(fn, name::current_key_index, index);
    }
    nb::object key = checked(PyObject_GetItem(keys.ptr(), index.ptr()));
    return {std::move(key), std::move(index)};
}

// Whether the index still names the position that an attempt picked. Only
// C code runs here for exact ints; another index object counts as the same
// position only when it is the very object that was picked.
bool same_position(nb::handle index, nb::handle picked) {
    if (index.ptr() == picked.ptr()) return true;
    if (!PyLong_CheckExact(index.ptr()) || !PyLong_CheckExact(picked.ptr())) return false;
    return PyObject_RichCompareBool(index.ptr(), picked.ptr(), Py_EQ) == 1;
}

// The advance after a failed attempt:
//     if current_key_index == picked:
//         current_key_index = (current_key_index + 1) % total_keys
// Another caller that has already moved the index on from the key that
// failed here has also moved it past that key, so it is left where it is;
// a lone caller always advances. For an exact int the read, the comparison
// and the store run with no Python code in between, so no other thread can
// come between them.
void advance_past(NativeFunction *fn, nb::handle picked, Py_ssize_t total_keys) {
    nb::object index = load_global(fn, name::current_key_index);
    if (!same_position(index, picked)) return;
    nb::object next;
    int overflow = 0;
    long long i =
        PyLong_CheckExact(index.ptr()) ? PyLong_AsLongLongAndOverflow(index.ptr(), &overflow) : 0;
    if (PyLong_CheckExact(index.ptr()) && !overflow && i >= 0 && i < (1LL << 62)) {
        next = checked(PyLong_FromLongLong((i + 1) % total_keys));
    } else {
        nb::object total = checked(PyLong_FromSsize_t(total_keys));
        nb::object sum = checked(PyNumber_Add(index.ptr(), one));
        next = checked(PyNumber_Remainder(sum.ptr(), total.ptr()));
    }
    store_global(fn, name::current_key_index, next);
}

// A result declared `str` must be a str or None.
void check_result(nb::handle value) {
    if (value.ptr() == Py_None || PyUnicode_CheckExact(value.ptr())) return;
    nb::object got = checked(PyType_GetName(Py_TYPE(value.ptr())));
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200U", "str", got.ptr());
    throw nb::python_error();
}

// The pool's truth value and length, or -1 when the pool is empty.
Py_ssize_t pool_size(NativeFunction *fn) {
    nb::object keys = load_global(fn, name::API_KEYS);
    if (!truth(keys)) return -1;
    Py_ssize_t total = PyObject_Length(keys.ptr());
    if (total < 0) throw nb::python_error();
    return total;
}

// One chat completion with one key: the content of the first choice.
nb::object chat_attempt(NativeFunction *fn, nb::handle api_key, nb::handle messages, nb::object &) {
    nb::object client = call_kw(load_global(fn, name::Groq), kw_api_key, api_key);
    nb::object create =
        getattr(getattr(getattr(client, name::chat), name::completions), name::create);
    nb::object completion = call_kw(create, kw_chat, load_global(fn, name::MODEL), messages);
    nb::object first = checked(PyObject_GetItem(getattr(completion, name::choices).ptr(), zero));
    nb::object content = getattr(getattr(first, name::message), name::content);
    check_result(content);
    return content;
}

// The client parses a plain-text transcript as JSON where it can, so a
// transcript such as "42" or "true" arrives as a number or a bool: turn it
// back into its JSON text,
//     if value is True or value is False:
//         return "true" if value else "false"
//     if isinstance(value, float):
//         if value != value:
//             return "NaN"
//         if value in (float("inf"), float("-inf")):
//             return "Infinity" if value > 0 else "-Infinity"
//     return repr(value)
// by C alone for an exact int or float, with an int or float subclass's own
// operators and repr otherwise.
nb::object as_transcript_text(nb::object value) {
    PyObject *v = value.ptr();
    if (PyBool_Check(v)) return checked(PyUnicode_FromString(v == Py_True ? "true" : "false"));
    if (PyLong_CheckExact(v)) return checked(PyLong_Type.tp_repr(v));
    if (PyFloat_CheckExact(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        if (std::isnan(d)) return checked(PyUnicode_FromString("NaN"));
        if (std::isinf(d)) return checked(PyUnicode_FromString(d > 0 ? "Infinity" : "-Infinity"));
        return checked(PyFloat_Type.tp_repr(v));
    }
    if (PyFloat_Check(v)) {
        if (truth(checked(PyObject_RichCompare(v, v, Py_NE))))
            return checked(PyUnicode_FromString("NaN"));
        for (double infinity : {HUGE_VAL, -HUGE_VAL}) {
            nb::object item = checked(PyFloat_FromDouble(infinity));
            int eq = PyObject_RichCompareBool(item.ptr(), v, Py_EQ);
            if (eq < 0) throw nb::python_error();
            if (!eq) continue;
            bool positive = truth(checked(PyObject_RichCompare(v, zero, Py_GT)));
            return checked(PyUnicode_FromString(positive ? "Infinity" : "-Infinity"));
        }
    }
    if (PyLong_Check(v) || PyFloat_Check(v)) return checked(PyObject_Repr(v));
    return value;
}

// One transcription with one key: the file is read inside a `with open(path, "rb")`, and the
// text comes back stripped. `transcription` is the function's local, bound inside the block
// (before __exit__ runs): it keeps what an earlier attempt's block gave when a later one's
// __exit__ swallows the block's failure, even if that earlier __exit__ failed.
nb::object transcribe_attempt(NativeFunction *fn, nb::handle api_key, nb::handle path,
                              nb::object &transcription) {
    nb::object client = call_kw(load_global(fn, name::Groq), kw_api_key, api_key);
    nb::object manager = call(load_global(fn, name::open), path, text::rb);
    with(manager, [&](nb::handle file) {
        nb::object create =
            getattr(getattr(getattr(client, name::audio), name::transcriptions), name::create);
        nb::object file_name =
            call_method(getattr(load_global(fn, name::os), name::path), name::basename, path);
        nb::object data = call_method(file, name::read);
        nb::object pair = checked(PyTuple_Pack(2, file_name.ptr(), data.ptr()));
        transcription = call_kw(create, kw_transcribe, pair, load_global(fn, name::WHISPER_MODEL),
                                text::response_format);
        return transcription;
    });
    nb::object result =
        call_method(as_transcript_text(bound(transcription, "transcription")), name::strip);
    check_result(result);
    return result;
}

// A result declared `bytes` must be exactly bytes.
void check_audio(nb::handle value) {
    if (PyBytes_CheckExact(value.ptr())) return;
    nb::object got = checked(PyType_GetName(Py_TYPE(value.ptr())));
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200U", "bytes", got.ptr());
    throw nb::python_error();
}

// One speech request with one key: the WAV audio of one part of the text, as bytes.
nb::object speech_attempt(NativeFunction *fn, nb::handle api_key, nb::handle part, nb::object &) {
    nb::object client = call_kw(load_global(fn, name::Groq), kw_api_key, api_key);
    nb::object create = getattr(getattr(getattr(client, name::audio), name::speech), name::create);
    nb::object model = load_global(fn, name::TTS_MODEL);  // read in this order, as Python reads
    nb::object voice = load_global(fn, name::TTS_VOICE);  // the arguments of a call
    nb::object response = call_kw(create, kw_speech, part, model, voice, text::wav);
    nb::object audio = call_method(response, name::read);
    check_audio(audio);
    return audio;
}

// Splitting a text into the parts that the speech service takes in one request each.
//
// The service takes at most kSpeechInputLimit characters per request (Groq's documented
// limit for its speech models). A text within it goes as it is; a longer one is stripped and
// cut into parts of at most that many characters, each as long as it can be, cut after a
// sentence (at a line break, or after . ! ? and any closing quotes or brackets, before a
// space), else after a clause (, ; : and dashes), else between words, else at the limit. Each
// part is stripped. A text of whitespace only gives no part.
//
// The same, written in Python: speech_parts in yardstick/model_gateway.py.
constexpr Py_ssize_t kSpeechInputLimit = 200;

bool is_line_break(Py_UCS4 ch) {  // where str.splitlines splits
    return ch == '\n' || ch == '\r' || ch == 0x0b || ch == 0x0c || ch == 0x1c || ch == 0x1d ||
           ch == 0x1e || ch == 0x85 || ch == 0x2028 || ch == 0x2029;
}
bool is_sentence_end(Py_UCS4 ch) {
    return ch == '.' || ch == '!' || ch == '?' || ch == 0x2026 || ch == 0x3002 || ch == 0xff01 ||
           ch == 0xff1f;  // … 。 ！ ？
}
bool is_closer(Py_UCS4 ch) {
    return ch == '"' || ch == '\'' || ch == ')' || ch == ']' || ch == '}' || ch == 0xbb ||
           ch == 0x201d || ch == 0x2019;  // » ” ’
}
bool is_clause_end(Py_UCS4 ch) {
    return ch == ',' || ch == ';' || ch == ':' || ch == 0x2013 || ch == 0x2014;  // – —
}

class TextView {
public:
    explicit TextView(PyObject *text) : kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)) {}
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
    bool space(Py_ssize_t i) const { return Py_UNICODE_ISSPACE((*this)[i]); }

private:
    int kind_;
    const void *data_;
};

// The length of the next part of the text from `start` on, where more than the limit is
// left and text[start] is not a space.
Py_ssize_t part_length(const TextView &t, Py_ssize_t start) {
    Py_ssize_t clause = 0, word = 0;
    for (Py_ssize_t cut = kSpeechInputLimit; cut >= 1; cut--) {
        if (!t.space(start + cut)) continue;
        if (is_line_break(t[start + cut])) return cut;
        Py_ssize_t last = start + cut - 1;
        while (last > start && is_closer(t[last])) last--;
        if (is_sentence_end(t[last])) return cut;
        if (!clause && is_clause_end(t[start + cut - 1])) clause = cut;
        if (!word) word = cut;
    }
    return clause ? clause : word ? word : kSpeechInputLimit;
}

std::vector<nb::object> speech_parts(nb::handle text) {
    PyObject *s = text.ptr();
    TextView t(s);
    Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(s);
    while (start < end && t.space(start)) start++;
    while (end > start && t.space(end - 1)) end--;
    std::vector<nb::object> parts;
    if (start == end) return parts;
    if (PyUnicode_GET_LENGTH(s) <= kSpeechInputLimit) {
        parts.push_back(nb::borrow(text));
        return parts;
    }
    while (end - start > kSpeechInputLimit) {
        Py_ssize_t cut = start + part_length(t, start), stop = cut;
        while (t.space(stop - 1)) stop--;
        parts.push_back(checked(PyUnicode_Substring(s, start, stop)));
        for (start = cut; t.space(start);) start++;
    }
    parts.push_back(checked(PyUnicode_Substring(s, start, end)));
    return parts;
}

// Joining the WAV files of several parts into one: the first part's format chunk, then the
// sample data of every part in order, each cut to whole frames. A data chunk whose stated size
// runs past the end of its file (a streamed WAV's placeholder) runs to the end.
//
// The same, written in Python: join_wav in yardstick/model_gateway.py.
struct Wav {
    std::string_view format, samples;
};

std::uint32_t little_endian(const char *at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; i--) value = value << 8 | static_cast<unsigned char>(at[i]);
    return value;
}

bool read_wav(std::string_view file, Wav &wav) {
    if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WAVE")
        return false;
    bool has_format = false, has_samples = false;
    for (std::size_t at = 12; at + 8 <= file.size() && !(has_format && has_samples);) {
        std::string_view id = file.substr(at, 4);
        std::size_t size = little_endian(file.data() + at + 4, 4), body = at + 8;
        std::size_t left = file.size() - body;
        if (id == "fmt ") {
            if (size < 16 || size > left) return false;
            wav.format = file.substr(body, size);
            has_format = true;
        } else if (id == "data") {
            wav.samples = file.substr(body, std::min(size, left));
            has_samples = true;
        }
        at = body + size + (size & 1);
    }
    if (!has_format || !has_samples) return false;
    std::size_t frame = little_endian(wav.format.data() + 12, 2);  // block align
    if (frame == 0) return false;
    wav.samples.remove_suffix(wav.samples.size() % frame);
    return true;
}

// The joined WAV file; null with `why` set when the parts cannot be joined.
nb::object join_wav(const std::vector<nb::object> &audio, nb::object &why) {
    std::vector<Wav> wavs(audio.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < audio.size(); i++) {
        std::string_view file(PyBytes_AS_STRING(audio[i].ptr()),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(audio[i].ptr())));
        if (!read_wav(file, wavs[i])) {
            why = checked(
                PyUnicode_FromFormat("part %zu of %zu is not WAV audio", i + 1, audio.size()));
            return nb::object();
        }
        if (wavs[i].format != wavs[0].format) {
            why = checked(PyUnicode_FromFormat("part %zu of %zu differs in format from part 1",
                                               i + 1, audio.size()));
            return nb::object();
        }
        total += wavs[i].samples.size();
    }
    std::size_t format_size = wavs[0].format.size(), format_pad = format_size & 1;
    std::size_t riff_size = 4 + 8 + format_size + format_pad + 8 + total + (total & 1);
    if (riff_size > UINT32_MAX) {
        why = checked(PyUnicode_FromString("the joined audio is too long for one WAV file"));
        return nb::object();
    }
    nb::object out =
        checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(8 + riff_size)));
    char *at = PyBytes_AS_STRING(out.ptr());
    auto put = [&](const void *bytes, std::size_t n) {
        std::memcpy(at, bytes, n);
        at += n;
    };
    auto put_size = [&](std::size_t n) {
        const char le[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
        put(le, 4);
    };
    put("RIFF", 4);
    put_size(riff_size);
    put("WAVEfmt ", 8);
    put_size(format_size);
    put(wavs[0].format.data(), format_size);
    if (format_pad) put("", 1);
    put("data", 4);
    put_size(total);
    for (const Wav &wav : wavs) put(wav.samples.data(), wav.samples.size());
    if (total & 1) put("", 1);
    return out;
}

// What tells the operations apart on their walk over the keys.
struct Operation {
    // `local` lives as long as the walk, as a local of the Python function does.
    nb::object (*attempt)(NativeFunction *fn, nb::handle api_key, nb::handle arg,
                          nb::object &local);
    const Name &no_keys_log, &no_keys_result, &failed_middle, &all_failed_log, &all_failed_result;
};

// At most one attempt per key of the pool, from the rotation index on; a failed attempt is
// logged (while its error is the one being handled) and moves the index past its key.
nb::object walk_keys(NativeFunction *fn, const Operation &op, nb::handle arg) {
    Py_ssize_t total_keys = pool_size(fn);
    if (total_keys < 0) {
        log(fn, level::error, op.no_keys_log);
        return nb::borrow(op.no_keys_result.ptr());
    }
    nb::object local;
    for (Py_ssize_t attempts = 0; attempts < total_keys;) {
        Pick pick = pick_key(fn);
        nb::object result = try_except(
            [&] { return op.attempt(fn, pick.key, arg, local); },
            [&](nb::handle e) {
                log(fn, level::warning, [&] {
                    return join_text(text::key_index, load_global(fn, name::current_key_index),
                                     op.failed_middle, e);
                });
                advance_past(fn, pick.index, total_keys);
                return nb::object();
            });
        if (result.is_valid()) return result;
        attempts++;
    }
    log(fn, level::error, op.all_failed_log);
    return nb::borrow(op.all_failed_result.ptr());
}

const Operation chat_operation = {chat_attempt,      text::no_keys,  text::no_keys_reply,
                                  text::chat_failed, text::all_chat, text::all_failed_reply};
const Operation whisper_operation = {transcribe_attempt,   text::no_keys_whisper, name::empty,
                                     text::whisper_failed, text::all_whisper,     name::empty};
// Speech gives bytes; the str results of its failures tell text_to_speech that no key worked.
const Operation speech_operation = {speech_attempt,      text::no_keys_speech, name::empty,
                                    text::speech_failed, text::all_speech,     name::empty};

nb::object get_response_with_system(NativeFunction *fn, PyObject *const *args) {
    return walk_keys(fn, chat_operation, args[0]);
}

nb::object transcribe_audio(NativeFunction *fn, PyObject *const *args) {
    return walk_keys(fn, whisper_operation, args[0]);
}

// Each part over the key pool in turn, from the rotation index on; the first part that no
// key could speak ends the call with b"".
nb::object text_to_speech(NativeFunction *fn, PyObject *const *args) {
    nb::object nothing = checked(PyBytes_FromStringAndSize(nullptr, 0));
    std::vector<nb::object> parts = speech_parts(args[0]);
    if (parts.empty()) {
        log(fn, level::warning, text::nothing_to_speak);
        return nothing;
    }
    std::vector<nb::object> audio;
    for (const nb::object &part : parts) {
        nb::object spoken = walk_keys(fn, speech_operation, part);
        if (!PyBytes_CheckExact(spoken.ptr())) return nothing;
        audio.push_back(std::move(spoken));
    }
    if (audio.size() == 1) return audio[0];
    nb::object why;
    nb::object joined = join_wav(audio, why);
    if (joined.is_valid()) return joined;
    log(fn, level::error, [&] { return join_text(text::not_joined, why); });
    return nothing;
}

const FunctionSpec chat_spec = {
    .name = "get_response_with_system",
    .doc = "Sends the full list of messages (including system prompt) to Groq.",
    .params = {{"messages", "list"}},
    .returns = "str",
    .body = {get_response_with_system},
};

const FunctionSpec transcribe_spec = {
    .name = "transcribe_audio",
    .doc = "Transcribes an audio file using Groq's Whisper model with key rotation.",
    .params = {{"audio_file_path", "str"}},
    .returns = "str",
    .body = {transcribe_audio},
};

const FunctionSpec speech_spec = {
    .name = "text_to_speech",
    .doc =
        "Speaks a text through Groq's speech model (TTS_MODEL, TTS_VOICE) with key rotation: "
        "WAV audio as bytes.\n\n"
        "A text longer than one request takes (200 characters) is spoken in parts, cut at "
        "sentence ends where it can be, and the parts' audio is joined into one WAV file.\n"
        "Never raises for a failure of the service: b\"\" when the pool is empty, when every "
        "key failed for a part, when the text is blank, or when the parts' audio cannot be "
        "joined; each is logged.",
    .params = {{"text", "str"}},
    .returns = "bytes",
    .body = {text_to_speech},
};

void exec_module(PyObject *module) {
    PyObject *globals = PyModule_GetDict(module);
    import_module_as(globals, "os", "os");
    import_from(globals, "groq", {"Groq"});
    import_from(globals, "loguru", {"logger"});
    // from mirevo.core.config import GROQ_API_KEYS as API_KEYS, GROQ_MODEL as MODEL, WHISPER_MODEL
    nb::object scratch = checked(PyDict_New());
    import_from(scratch.ptr(), "mirevo.core.config",
                {"GROQ_API_KEYS", "GROQ_MODEL", "WHISPER_MODEL"});
    const char *as_names[][2] = {
        {"GROQ_API_KEYS", "API_KEYS"}, {"GROQ_MODEL", "MODEL"}, {"WHISPER_MODEL", "WHISPER_MODEL"}};
    for (auto &pair : as_names) {
        PyObject *value = PyDict_GetItemString(scratch.ptr(), pair[0]);  // borrowed
        if (PyDict_SetItemString(globals, pair[1], value) < 0) throw nb::python_error();
    }
    // try:
    //     from mirevo.core.config import TTS_MODEL, TTS_VOICE
    // except ImportError:
    //     pass
    // Settings without them still load: speech then fails on every key, chat and
    // transcription are untouched.
    try {
        import_from(globals, "mirevo.core.config", {"TTS_MODEL", "TTS_VOICE"});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    if (PyDict_SetItem(globals, name::current_key_index, zero) < 0) throw nb::python_error();
    add_function(module, chat_spec);
    add_function(module, transcribe_spec);
    add_function(module, speech_spec);
}

}  // namespace
}  // namespace mirevo

MIREVO_MODULE(model_gateway, mirevo::exec_module)

// mirevo.core.llm.model_gateway: chat completion and Whisper transcription
// through the groq client, over one pool of API keys with one shared
// rotation index, `current_key_index`, kept as a module attribute.
#include <cmath>

#include "native/pyfunc.h"

namespace mirevo {
namespace {

constexpr const char *kNoKeysReply =
    "{\"status\": \"error\", \"reply\": \"Please configure a Groq API key to start chatting. Run "
    "\\\"mirevo onboard\\\" to set it up.\", \"actions\": [], \"thought\": \"No API keys\"}";
constexpr const char *kAllFailedReply =
    "{\"status\": \"error\", \"reply\": \"I am currently unable to connect to my language "
    "engine. Please try again shortly.\", \"actions\": [], \"thought\": \"All API keys failed\"}";

struct Strings {
    PyObject *API_KEYS, *current_key_index, *Groq, *MODEL, *WHISPER_MODEL, *os, *open;
    PyObject *chat, *completions, *create, *choices, *message, *content;
    PyObject *audio, *transcriptions, *path, *basename, *read, *strip, *enter, *exit;
    PyObject *rb, *text, *no_keys_reply, *all_failed_reply;
    PyObject *key_index, *chat_failed, *whisper_failed;
    PyObject *msg_no_keys, *msg_no_keys_whisper, *msg_all_chat, *msg_all_whisper;
    PyObject *kw_api_key, *kw_chat, *kw_transcribe;
    PyObject *zero, *one;
};
Strings s;

void init_strings() {
    s.API_KEYS = interned("API_KEYS");
    s.current_key_index = interned("current_key_index");
    s.Groq = interned("Groq");
    s.MODEL = interned("MODEL");
    s.WHISPER_MODEL = interned("WHISPER_MODEL");
    s.os = interned("os");
    s.open = interned("open");
    s.chat = interned("chat");
    s.completions = interned("completions");
    s.create = interned("create");
    s.choices = interned("choices");
    s.message = interned("message");
    s.content = interned("content");
    s.audio = interned("audio");
    s.transcriptions = interned("transcriptions");
    s.path = interned("path");
    s.basename = interned("basename");
    s.read = interned("read");
    s.strip = interned("strip");
    s.enter = interned("__enter__");
    s.exit = interned("__exit__");
    s.rb = interned("rb");
    s.text = interned("text");
    s.no_keys_reply = interned(kNoKeysReply);
    s.all_failed_reply = interned(kAllFailedReply);
    s.key_index = interned("Key index ");
    s.chat_failed = interned(" (Chat) failed: ");
    s.whisper_failed = interned(" (Whisper) failed: ");
    s.msg_no_keys = interned("No Groq API keys configured.");
    s.msg_no_keys_whisper = interned("No Groq API keys configured for transcription.");
    s.msg_all_chat = interned("All Groq API keys failed for Chat.");
    s.msg_all_whisper = interned("All Groq API keys failed for Whisper.");
    s.kw_api_key = keyword_names({"api_key"});
    s.kw_chat = keyword_names({"model", "messages"});
    s.kw_transcribe = keyword_names({"file", "model", "response_format"});
    s.zero = checked(PyLong_FromLong(0)).release().ptr();
    s.one = checked(PyLong_FromLong(1)).release().ptr();
}

// The key pick: `API_KEYS[current_key_index]`, with the index it used. An
// index that a shrunken pool has left behind is brought back into range
// first, in one read-modify-store without Python code in between.
struct Pick {
    nb::object key, index;
};

Pick pick_key(NativeFunction *fn) {
    nb::object keys = load_global(fn, s.API_KEYS);
    nb::object index = load_global(fn, s.current_key_index);
    if (PyList_CheckExact(keys.ptr()) && PyLong_CheckExact(index.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (n > 0 && !overflow && i >= n) {
            index = checked(PyLong_FromLongLong(i % n));
            store_global(fn, s.current_key_index, index);
        }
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
    nb::object index = load_global(fn, s.current_key_index);
    if (!same_position(index, picked)) return;
    nb::object next;
    int overflow = 0;
    long long i =
        PyLong_CheckExact(index.ptr()) ? PyLong_AsLongLongAndOverflow(index.ptr(), &overflow) : 0;
    if (PyLong_CheckExact(index.ptr()) && !overflow && i >= 0 && i < (1LL << 62)) {
        next = checked(PyLong_FromLongLong((i + 1) % total_keys));
    } else {
        nb::object total = checked(PyLong_FromSsize_t(total_keys));
        nb::object sum = checked(PyNumber_Add(index.ptr(), s.one));
        next = checked(PyNumber_Remainder(sum.ptr(), total.ptr()));
    }
    store_global(fn, s.current_key_index, next);
}

// A result declared `str` must be a str or None.
void check_result(nb::handle value) {
    if (value.ptr() == Py_None || PyUnicode_CheckExact(value.ptr())) return;
    nb::object got = checked(PyType_GetName(Py_TYPE(value.ptr())));
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200U", "str", got.ptr());
    throw nb::python_error();
}

void warn_failed(NativeFunction *fn, PyObject *middle, const nb::python_error &e) {
    nb::object index = load_global(fn, s.current_key_index);
    log(fn, names.warning, join_text({s.key_index, index, middle, e.value()}));
}

// The pool's truth value and length, or -1 when the pool is empty.
Py_ssize_t pool_size(NativeFunction *fn) {
    nb::object keys = load_global(fn, s.API_KEYS);
    if (!truth(keys)) return -1;
    Py_ssize_t total = PyObject_Length(keys.ptr());
    if (total < 0) throw nb::python_error();
    return total;
}

nb::object chat_attempt(NativeFunction *fn, nb::handle api_key, nb::handle messages) {
    nb::object client = call(load_global(fn, s.Groq), {api_key}, s.kw_api_key);
    nb::object create = getattr(getattr(getattr(client, s.chat), s.completions), s.create);
    nb::object completion = call(create, {load_global(fn, s.MODEL), messages}, s.kw_chat);
    nb::object first = checked(PyObject_GetItem(getattr(completion, s.choices).ptr(), s.zero));
    nb::object content = getattr(getattr(first, s.message), s.content);
    check_result(content);
    return content;
}

// What tells the two operations apart on their walk over the keys.
struct Operation {
    nb::object (*attempt)(NativeFunction *fn, nb::handle api_key, nb::handle arg);
    PyObject *&no_keys_log, *&no_keys_result, *&failed_middle, *&all_failed_log,
        *&all_failed_result;
};

// if not API_KEYS: logger.error(no_keys_log); return no_keys_result
// total_keys = len(API_KEYS); attempts = 0
// while attempts < total_keys:
//     api_key = API_KEYS[current_key_index]
//     try:
//         return attempt(api_key, arg)
//     except Exception as e:
//         logger.warning(f"Key index {current_key_index}{failed_middle}{e}")
//         advance past the key that failed (advance_past)
//         attempts += 1
// logger.error(all_failed_log); return all_failed_result
nb::object walk_keys(NativeFunction *fn, const Operation &op, nb::handle arg) {
    Py_ssize_t total_keys = pool_size(fn);
    if (total_keys < 0) {
        log(fn, names.error, op.no_keys_log);
        return nb::borrow(op.no_keys_result);
    }
    for (Py_ssize_t attempts = 0; attempts < total_keys;) {
        Pick pick = pick_key(fn);
        nb::object result = try_except([&] { return op.attempt(fn, pick.key, arg); },
                                       [&](const nb::python_error &e) {
                                           warn_failed(fn, op.failed_middle, e);
                                           advance_past(fn, pick.index, total_keys);
                                           return nb::object();
                                       });
        if (result.is_valid()) return result;
        attempts++;
    }
    log(fn, names.error, op.all_failed_log);
    return nb::borrow(op.all_failed_result);
}

const Operation chat_operation = {chat_attempt,  s.msg_no_keys,  s.no_keys_reply,
                                  s.chat_failed, s.msg_all_chat, s.all_failed_reply};

nb::object get_response_with_system(NativeFunction *fn, PyObject *const *args) {
    check_exact(args[0], &PyList_Type, "messages");
    return walk_keys(fn, chat_operation, args[0]);
}

// The client parses a plain-text transcript as JSON where it can, so a
// transcript such as "42" or "true" arrives as a number or a bool: turn it
// back into its JSON text.
nb::object as_transcript_text(nb::object value) {
    PyObject *v = value.ptr();
    if (PyBool_Check(v)) return checked(PyUnicode_FromString(v == Py_True ? "true" : "false"));
    if (PyLong_Check(v)) return checked(PyLong_Type.tp_repr(v));
    if (PyFloat_Check(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        if (std::isnan(d)) return checked(PyUnicode_FromString("NaN"));
        if (std::isinf(d)) return checked(PyUnicode_FromString(d > 0 ? "Infinity" : "-Infinity"));
        return checked(PyFloat_Type.tp_repr(v));
    }
    return value;
}

nb::object transcribe_attempt(NativeFunction *fn, nb::handle api_key, nb::handle path) {
    nb::object client = call(load_global(fn, s.Groq), {api_key}, s.kw_api_key);
    // with open(audio_file_path, "rb") as file:
    nb::object manager = call(load_global(fn, s.open), {path, nb::handle(s.rb)});
    nb::object exit = getattr(manager, s.exit);
    nb::object file = call_method(manager, s.enter);
    nb::object transcription;
    try {
        nb::object create = getattr(getattr(getattr(client, s.audio), s.transcriptions), s.create);
        nb::object name = call_method(getattr(load_global(fn, s.os), s.path), s.basename, {path});
        nb::object data = call_method(file, s.read);
        nb::object pair = checked(PyTuple_Pack(2, name.ptr(), data.ptr()));
        transcription = call(create, {pair, load_global(fn, s.WHISPER_MODEL), nb::handle(s.text)},
                             s.kw_transcribe);
    } catch (nb::python_error &e) {
        if (!exit_with_error(exit, e)) throw;
    }
    if (transcription.is_valid()) {
        call(exit, {nb::none(), nb::none(), nb::none()});
    } else {
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'transcription' where it is not "
                        "associated with a value");
        throw nb::python_error();
    }
    nb::object result = call_method(as_transcript_text(std::move(transcription)), s.strip);
    check_result(result);
    return result;
}

const Operation whisper_operation = {transcribe_attempt, s.msg_no_keys_whisper, names.empty,
                                     s.whisper_failed,   s.msg_all_whisper,     names.empty};

nb::object transcribe_audio(NativeFunction *fn, PyObject *const *args) {
    check_exact(args[0], &PyUnicode_Type, "audio_file_path");
    return walk_keys(fn, whisper_operation, args[0]);
}

const FunctionSpec chat_spec = {
    "get_response_with_system",
    "Sends the full list of messages (including system prompt) to Groq.",
    {"messages"},
    {"list"},
    "str",
    1,
    get_response_with_system,
    nullptr,
};

const FunctionSpec transcribe_spec = {
    "transcribe_audio",
    "Transcribes an audio file using Groq's Whisper model with key rotation.",
    {"audio_file_path"},
    {"str"},
    "str",
    1,
    transcribe_audio,
    nullptr,
};

void exec_module(PyObject *module) {
    init_function_type();
    init_strings();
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
    if (PyDict_SetItem(globals, s.current_key_index, s.zero) < 0) throw nb::python_error();
    add_function(module, chat_spec);
    add_function(module, transcribe_spec);
}

}  // namespace
}  // namespace mirevo

MIREVO_MODULE(model_gateway, mirevo::exec_module)

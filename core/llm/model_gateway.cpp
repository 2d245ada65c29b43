// mirevo.core.llm.model_gateway: chat completion and Whisper transcription
// through the groq client, over one pool of API keys with one shared
// rotation index, `current_key_index`, kept as a module attribute.
//
// The same functions written in Python, step by step: yardstick/model_gateway.py.
#include <cmath>

#include "native/native.h"

namespace mirevo {

namespace name {
const Name API_KEYS{"API_KEYS"}, current_key_index{"current_key_index"}, Groq{"Groq"},
    MODEL{"MODEL"}, WHISPER_MODEL{"WHISPER_MODEL"}, os{"os"}, open{"open"};
const Name chat{"chat"}, completions{"completions"}, create{"create"}, choices{"choices"},
    message{"message"}, content{"content"};
const Name audio{"audio"}, transcriptions{"transcriptions"}, path{"path"}, basename{"basename"},
    read{"read"}, strip{"strip"};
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
}  // namespace text

namespace {

const Keywords kw_api_key{"api_key"};
const Keywords kw_chat{"model", "messages"};
const Keywords kw_transcribe{"file", "model", "response_format"};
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
// text comes back stripped. `transcription` is the function's local: it keeps what an earlier
// attempt's `with` block gave when a later one's __exit__ swallows the block's failure.
nb::object transcribe_attempt(NativeFunction *fn, nb::handle api_key, nb::handle path,
                              nb::object &transcription) {
    nb::object client = call_kw(load_global(fn, name::Groq), kw_api_key, api_key);
    nb::object manager = call(load_global(fn, name::open), path, text::rb);
    nb::object given = with(manager, [&](nb::handle file) {
        nb::object create =
            getattr(getattr(getattr(client, name::audio), name::transcriptions), name::create);
        nb::object file_name =
            call_method(getattr(load_global(fn, name::os), name::path), name::basename, path);
        nb::object data = call_method(file, name::read);
        nb::object pair = checked(PyTuple_Pack(2, file_name.ptr(), data.ptr()));
        return call_kw(create, kw_transcribe, pair, load_global(fn, name::WHISPER_MODEL),
                       text::response_format);
    });
    if (given) transcription = std::move(given);
    nb::object result =
        call_method(as_transcript_text(bound(transcription, "transcription")), name::strip);
    check_result(result);
    return result;
}

// What tells the two operations apart on their walk over the keys.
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

nb::object get_response_with_system(NativeFunction *fn, PyObject *const *args) {
    return walk_keys(fn, chat_operation, args[0]);
}

nb::object transcribe_audio(NativeFunction *fn, PyObject *const *args) {
    return walk_keys(fn, whisper_operation, args[0]);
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
    if (PyDict_SetItem(globals, name::current_key_index, zero) < 0) throw nb::python_error();
    add_function(module, chat_spec);
    add_function(module, transcribe_spec);
}

}  // namespace
}  // namespace mirevo

MIREVO_MODULE(model_gateway, mirevo::exec_module)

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
// int index (a subclass or a big one too) at or past the end of a pool that
// is a sequence and has shrunk is brought back into range first, in one
// read-modify-store without Python code in between for a list or a tuple:
//     if isinstance(index, int) and 0 < len(API_KEYS) <= index and isinstance(API_KEYS, Sequence):
//         current_key_index = int(index) % len(API_KEYS)
// compared and reduced as the int it is (a subclass's own operators are not
// asked here), and stored as an exact int. A negative or non-int index is left
// to the pool's own indexing, its result and its errors.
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

// The index that the pick wraps to, or null when it stands.
nb::object wrapped_index(nb::handle keys, nb::handle index) {
    if (!PyLong_Check(index.ptr())) return nb::object();
    Py_ssize_t n =
        PyList_CheckExact(keys.ptr()) ? PyList_GET_SIZE(keys.ptr()) : PyObject_Length(keys.ptr());
    if (n < 0) throw nb::python_error();
    if (n == 0) return nb::object();
    nb::object wrapped;
    int overflow = 1;  // an int subclass takes the general way
    long long i = 0;
    if (PyLong_CheckExact(index.ptr())) i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (!overflow) {
        if (i < n) return nb::object();
        wrapped = checked(PyLong_FromLongLong(i % n));
    } else {
        nb::object value = checked(PyLong_Type.tp_as_number->nb_int(index.ptr()));  // exact
        nb::object size = checked(PyLong_FromSsize_t(n));
        int past = PyObject_RichCompareBool(value.ptr(), size.ptr(), Py_GE);
        if (past < 0) throw nb::python_error();
        if (!past) return nb::object();
        wrapped = checked(PyNumber_Remainder(value.ptr(), size.ptr()));
    }
    return is_sequence(keys) ? wrapped : nb::object();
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
nb::object chat_attempt(NativeFunction *fn, nb::handle api_key, nb::handle messages) {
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

// One transcription with one key: the file is read inside a `with open(path, "rb")`, and the
// text comes back stripped.
nb::object transcribe_attempt(NativeFunction *fn, nb::handle api_key, nb::handle path) {
    nb::object client = call_kw(load_global(fn, name::Groq), kw_api_key, api_key);
    nb::object manager = call(load_global(fn, name::open), path, text::rb);
    nb::object transcription = with(manager, [&](nb::handle file) {
        nb::object create =
            getattr(getattr(getattr(client, name::audio), name::transcriptions), name::create);
        nb::object file_name =
            call_method(getattr(load_global(fn, name::os), name::path), name::basename, path);
        nb::object data = call_method(file, name::read);
        nb::object pair = checked(PyTuple_Pack(2, file_name.ptr(), data.ptr()));
        return call_kw(create, kw_transcribe, pair, load_global(fn, name::WHISPER_MODEL),
                       text::response_format);
    });
    nb::object result =
        call_method(as_transcript_text(bound(transcription, "transcription")), name::strip);
    check_result(result);
    return result;
}

// What tells the two operations apart on their walk over the keys.
struct Operation {
    nb::object (*attempt)(NativeFunction *fn, nb::handle api_key, nb::handle arg);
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
    for (Py_ssize_t attempts = 0; attempts < total_keys;) {
        Pick pick = pick_key(fn);
        nb::object result = try_except(
            [&] { return op.attempt(fn, pick.key, arg); },
            [&](nb::handle e) {
                nb::object index = load_global(fn, name::current_key_index);
                log(fn, level::warning, join_text(text::key_index, index, op.failed_middle, e));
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

// mirevo.whatsapp.bridge_link: asks the local WhatsApp bridge, over its
// loopback HTTP API, to deliver a message or a voice note, or to show the
// typing or recording indicator.
// `requests`, `logger` and `config` are looked up at every call, and the
// bridge's port is read from the configuration module at every call.
//
// send_message and send_voice written in Python, step by step: yardstick/bridge_link.py.
#include "native/native.h"

namespace mirevo {

namespace name {
const Name requests{"requests"}, config{"config"}, BRIDGE_PORT{"BRIDGE_PORT"}, post{"post"},
    status_code{"status_code"}, text{"text"}, to{"to"}, state{"state"}, audio{"audio"};
}  // namespace name

namespace text {
const Name url_head{"http://127.0.0.1:"}, send_path{"/send"}, presence_path{"/presence"},
    voice_path{"/send-voice"}, voice_delivered{"Voice note delivered to "},
    jid_suffix{"@s.whatsapp.net"}, composing{"composing"}, paused{"paused"}, recording{"recording"};
const Name status{"Go bridge returned status "}, colon{": "}, delivered{"Message delivered to "},
    via{" via Go bridge"}, error{"Error calling Go bridge: "},
    presence_error{"Error calling Go bridge presence: "};
}  // namespace text

namespace {

const Keywords kw_post{"json", "timeout"};
// A voice note waits for the bridge to encode it and upload it to WhatsApp.
const Int timeout_send{10}, timeout_presence{5}, timeout_voice{30}, ok_status{200};

// The WhatsApp JID of a number: its digits and the JID suffix.
nb::object chat_id_for(NativeFunction *fn, nb::handle number) {
    nb::object clean_number = digits_of(fn, number);
    return checked(PyUnicode_Concat(clean_number.ptr(), text::jid_suffix));
}

// A POST of {"to": chat_id, key: value[, key2: value2]} to the bridge's `path` on the configured
// port.
nb::object post_to_bridge(NativeFunction *fn, PyObject *path, nb::handle chat_id, PyObject *key,
                          nb::handle value, PyObject *timeout, PyObject *key2 = nullptr,
                          nb::handle value2 = {}) {
    nb::object port = getattr(load_global(fn, name::config), name::BRIDGE_PORT);
    nb::object url = join_text(text::url_head, port, path);
    nb::object body = checked(PyDict_New());
    if (PyDict_SetItem(body.ptr(), name::to, chat_id.ptr()) < 0 ||
        PyDict_SetItem(body.ptr(), key, value.ptr()) < 0 ||
        (key2 && PyDict_SetItem(body.ptr(), key2, value2.ptr()) < 0))
        throw nb::python_error();
    nb::object post = getattr(load_global(fn, name::requests), name::post);
    return call_kw(post, kw_post, url, body, timeout);
}

// POST `path` with {"to": chat_id, field: make_value()[, field2: value2]}: True once the bridge
// answered 200 (logged with `delivered`); any other status, or an Exception on the way, is logged
// and gives False. The status is read again for its log line, as the f-string reads it, after the
// logger's method is fetched.
template <class MakeValue>
nb::object deliver(NativeFunction *fn, nb::handle number, PyObject *path, PyObject *field,
                   MakeValue &&make_value, PyObject *timeout, const Name &delivered,
                   PyObject *field2 = nullptr, nb::handle value2 = {}) {
    return try_except(
        [&] {
            nb::object chat_id = chat_id_for(fn, number);
            auto value = make_value();  // a handle stays a handle: no reference taken
            nb::object response =
                post_to_bridge(fn, path, chat_id, field, value, timeout, field2, value2);
            nb::object status = getattr(response, name::status_code);
            int differs = PyObject_RichCompareBool(status.ptr(), ok_status, Py_NE);
            if (differs < 0) throw nb::python_error();
            if (differs) {
                log(fn, level::error, [&] {
                    return join_text(
                        text::status, later([&] { return getattr(response, name::status_code); }),
                        text::colon, later([&] { return getattr(response, name::text); }));
                });
                return nb::borrow(Py_False);
            }
            log(fn, level::success, [&] { return join_text(delivered, chat_id, text::via); });
            return nb::borrow(Py_True);
        },
        [&](nb::handle e) {
            log(fn, level::error, [&] { return join_text(text::error, e); });
            return nb::borrow(Py_False);
        });
}

nb::object send_message(NativeFunction *fn, PyObject *const *args) {
    nb::handle message = args[1];
    return deliver(
        fn, args[0], text::send_path, name::text, [&] { return message; }, timeout_send,
        text::delivered);
}

// The bridge's API takes JSON only: the audio goes as standard base64 text (RFC 4648, with
// padding), as base64.b64encode(audio).decode("ascii") gives it.
nb::object base64_text(nb::handle audio) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char *in =
        reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(audio.ptr()));
    Py_ssize_t n = PyBytes_GET_SIZE(audio.ptr());
    if (n > PY_SSIZE_T_MAX / 4 * 3 - 2) {
        PyErr_NoMemory();
        throw nb::python_error();
    }
    nb::object out = checked(PyUnicode_New((n + 2) / 3 * 4, 127));
    Py_UCS1 *at = PyUnicode_1BYTE_DATA(out.ptr());
    Py_ssize_t i = 0;
    for (; i + 2 < n; i += 3) {
        unsigned v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        *at++ = alphabet[v >> 18];
        *at++ = alphabet[v >> 12 & 63];
        *at++ = alphabet[v >> 6 & 63];
        *at++ = alphabet[v & 63];
    }
    if (i < n) {
        unsigned v = in[i] << 16 | (i + 1 < n ? in[i + 1] << 8 : 0);
        *at++ = alphabet[v >> 18];
        *at++ = alphabet[v >> 12 & 63];
        *at++ = i + 1 < n ? alphabet[v >> 6 & 63] : '=';
        *at++ = '=';
    }
    return out;
}

// True once the bridge answered 200 to the voice note; as send_message otherwise. The words
// spoken go beside the audio, for the simulator's screen.
nb::object send_voice(NativeFunction *fn, PyObject *const *args) {
    nb::handle number = args[0], audio = args[1], words = args[2];
    return deliver(
        fn, number, text::voice_path, name::audio, [&] { return base64_text(audio); },
        timeout_voice, text::voice_delivered, name::text, words);
}

// The presence `state` for the chat: what `status_code == 200` gives, or False after a logged
// Exception.
nb::object post_presence(NativeFunction *fn, nb::handle number, PyObject *state) {
    return try_except(
        [&] {
            nb::object chat_id = chat_id_for(fn, number);
            nb::object response = post_to_bridge(fn, text::presence_path, chat_id, name::state,
                                                 state, timeout_presence);
            nb::object status = getattr(response, name::status_code);
            return checked(PyObject_RichCompare(status.ptr(), ok_status, Py_EQ));
        },
        [&](nb::handle e) {
            log(fn, level::error, [&] { return join_text(text::presence_error, e); });
            return nb::borrow(Py_False);
        });
}

nb::object set_typing(NativeFunction *fn, PyObject *const *args) {
    bool is_typing = args[1] == Py_True;  // bound as its truth value
    return post_presence(fn, args[0], is_typing ? text::composing : text::paused);
}

nb::object set_recording(NativeFunction *fn, PyObject *const *args) {
    return post_presence(fn, args[0], text::recording);
}

nb::object mark_as_read(NativeFunction *, PyObject *const *) { return nb::none(); }

const FunctionSpec send_spec = {
    .name = "send_message",
    .doc = "Sends a message via the local Go bridge",
    .params = {{"number", "str"}, {"text", "str"}},
    .returns = "bool",
    .body = {send_message},
};

const FunctionSpec voice_spec = {
    .name = "send_voice",
    .doc =
        "Sends a voice note via the local Go bridge: the audio as the model gateway gives it "
        "(WAV), which the bridge makes into a WhatsApp voice note, and the text it speaks (the "
        "simulator shows it; WhatsApp gets only the note).\n\n"
        "True once the bridge answered 200. Never raises for a failure of the bridge (not "
        "running, refused audio, WhatsApp refused the note): False, and one error line.",
    .params = {{"number", "str"}, {"audio", "bytes"}, {"text", "str"}},
    .returns = "bool",
    .body = {send_voice},
};

const FunctionSpec typing_spec = {
    .name = "set_typing",
    .doc = "Explicitly starts or stops the WhatsApp typing indicator via the local Go bridge",
    .params = {{"number", "str"}, {"is_typing", "bool"}},
    .returns = "bool",
    .body = {set_typing},
};

const FunctionSpec recording_spec = {
    .name = "set_recording",
    .doc =
        "Shows \"recording audio\" in the chat via the local Go bridge while a voice note is "
        "made; set_typing(number, False) clears it.\n\n"
        "True once the bridge answered 200. Never raises for a failure of the bridge: False, and "
        "one error line.",
    .params = {{"number", "str"}},
    .returns = "bool",
    .body = {set_recording},
};

const FunctionSpec read_spec = {
    .name = "mark_as_read",
    .doc =
        "Marks the chat as read. The Go bridge handles this automatically for incoming "
        "messages, so this is a no-op.",
    .params = {{"number", "str"}},
    .body = {mark_as_read},
};

void exec_module(PyObject *module) {
    PyObject *globals = PyModule_GetDict(module);
    import_module_as(globals, "requests", "requests");
    import_from(globals, "loguru", {"logger"});
    import_module_as(globals, "mirevo.core.config", "config");
    add_function(module, send_spec);
    add_function(module, typing_spec);
    add_function(module, read_spec);
    add_function(module, voice_spec);
    add_function(module, recording_spec);
}

}  // namespace
}  // namespace mirevo

MIREVO_MODULE(bridge_link, mirevo::exec_module)

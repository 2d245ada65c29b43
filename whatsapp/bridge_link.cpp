// mirevo.whatsapp.bridge_link: asks the local WhatsApp bridge, over its
// loopback HTTP API, to deliver a message or to show the typing indicator.
// `requests`, `logger` and `config` are looked up at every call, and the
// bridge's port is read from the configuration module at every call.
#include "native/pyfunc.h"

namespace mirevo {
namespace {

struct Strings {
    PyObject *requests, *config, *BRIDGE_PORT, *post, *status_code, *text;
    PyObject *url_head, *send_path, *presence_path, *jid_suffix;
    PyObject *to, *state, *composing, *paused;
    PyObject *kw_post, *timeout_send, *timeout_presence, *ok_status;
    PyObject *msg_status, *msg_colon, *msg_delivered, *msg_via, *msg_error, *msg_presence_error;
};
Strings s;

void init_strings() {
    s.requests = interned("requests");
    s.config = interned("config");
    s.BRIDGE_PORT = interned("BRIDGE_PORT");
    s.post = interned("post");
    s.status_code = interned("status_code");
    s.text = interned("text");
    s.url_head = interned("http://127.0.0.1:");
    s.send_path = interned("/send");
    s.presence_path = interned("/presence");
    s.jid_suffix = interned("@s.whatsapp.net");
    s.to = interned("to");
    s.state = interned("state");
    s.composing = interned("composing");
    s.paused = interned("paused");
    s.kw_post = keyword_names({"json", "timeout"});
    s.timeout_send = checked(PyLong_FromLong(10)).release().ptr();
    s.timeout_presence = checked(PyLong_FromLong(5)).release().ptr();
    s.ok_status = checked(PyLong_FromLong(200)).release().ptr();
    s.msg_status = interned("Go bridge returned status ");
    s.msg_colon = interned(": ");
    s.msg_delivered = interned("Message delivered to ");
    s.msg_via = interned(" via Go bridge");
    s.msg_error = interned("Error calling Go bridge: ");
    s.msg_presence_error = interned("Error calling Go bridge presence: ");
}

// clean_number + JID suffix
nb::object chat_id_for(NativeFunction *fn, nb::handle number) {
    nb::object clean_number = digits_of(fn, number);
    return checked(PyUnicode_Concat(clean_number.ptr(), s.jid_suffix));
}

// http://127.0.0.1:{config.BRIDGE_PORT}{path}
nb::object bridge_url(NativeFunction *fn, PyObject *path) {
    nb::object port = getattr(load_global(fn, s.config), s.BRIDGE_PORT);
    return join_text({s.url_head, port, path});
}

// requests.post(url, json=body, timeout=timeout)
nb::object post(NativeFunction *fn, nb::handle url, nb::handle body, PyObject *timeout) {
    nb::object post = getattr(load_global(fn, s.requests), s.post);
    return call(post, {url, body, nb::handle(timeout)}, s.kw_post);
}

nb::object two_member_dict(PyObject *k1, nb::handle v1, PyObject *k2, nb::handle v2) {
    nb::object d = checked(PyDict_New());
    if (PyDict_SetItem(d.ptr(), k1, v1.ptr()) < 0 || PyDict_SetItem(d.ptr(), k2, v2.ptr()) < 0)
        throw nb::python_error();
    return d;
}

nb::object send_message(NativeFunction *fn, PyObject *const *args) {
    PyObject *number = args[0], *text = args[1];
    check_exact(number, &PyUnicode_Type, "number");
    check_exact(text, &PyUnicode_Type, "text");
    return try_except(
        [&] {
            nb::object chat_id = chat_id_for(fn, number);
            nb::object url = bridge_url(fn, s.send_path);
            nb::object payload = two_member_dict(s.to, chat_id, s.text, text);
            nb::object response = post(fn, url, payload, s.timeout_send);
            nb::object status = getattr(response, s.status_code);
            int differs = PyObject_RichCompareBool(status.ptr(), s.ok_status, Py_NE);
            if (differs < 0) throw nb::python_error();
            if (differs) {
                nb::object again = getattr(response, s.status_code);
                nb::object body = getattr(response, s.text);
                log(fn, names.error, join_text({s.msg_status, again, s.msg_colon, body}));
                return nb::borrow(Py_False);
            }
            log(fn, names.success, join_text({s.msg_delivered, chat_id, s.msg_via}));
            return nb::borrow(Py_True);
        },
        [&](const nb::python_error &e) {
            log(fn, names.error, join_text({s.msg_error, e.value()}));
            return nb::borrow(Py_False);
        });
}

nb::object set_typing(NativeFunction *fn, PyObject *const *args) {
    PyObject *number = args[0];
    int is_typing = PyObject_IsTrue(args[1]);
    if (is_typing < 0) throw nb::python_error();
    check_exact(number, &PyUnicode_Type, "number");
    return try_except(
        [&] {
            nb::object chat_id = chat_id_for(fn, number);
            nb::object url = bridge_url(fn, s.presence_path);
            nb::object body =
                two_member_dict(s.to, chat_id, s.state, is_typing ? s.composing : s.paused);
            nb::object response = post(fn, url, body, s.timeout_presence);
            nb::object status = getattr(response, s.status_code);
            return checked(PyObject_RichCompare(status.ptr(), s.ok_status, Py_EQ));
        },
        [&](const nb::python_error &e) {
            log(fn, names.error, join_text({s.msg_presence_error, e.value()}));
            return nb::borrow(Py_False);
        });
}

nb::object mark_as_read(NativeFunction *, PyObject *const *args) {
    check_exact(args[0], &PyUnicode_Type, "number");
    return nb::none();
}

const FunctionSpec send_spec = {
    "send_message",
    "Sends a message via the local Go bridge",
    {"number", "text"},
    {"str", "str"},
    "bool",
    2,
    send_message,
    nullptr,
};

const FunctionSpec typing_spec = {
    "set_typing",
    "Explicitly starts or stops the WhatsApp typing indicator via the local Go bridge",
    {"number", "is_typing"},
    {"str", "bool"},
    "bool",
    2,
    set_typing,
    nullptr,
};

const FunctionSpec read_spec = {
    "mark_as_read",
    "Marks the chat as read. The Go bridge handles this automatically for incoming messages, "
    "so this is a no-op.",
    {"number"},
    {"str"},
    nullptr,
    1,
    mark_as_read,
    nullptr,
};

void exec_module(PyObject *module) {
    init_function_type();
    init_strings();
    PyObject *globals = PyModule_GetDict(module);
    import_module_as(globals, "requests", "requests");
    import_from(globals, "loguru", {"logger"});
    import_module_as(globals, "mirevo.core.config", "config");
    add_function(module, send_spec);
    add_function(module, typing_spec);
    add_function(module, read_spec);
}

}  // namespace
}  // namespace mirevo

MIREVO_MODULE(bridge_link, mirevo::exec_module)

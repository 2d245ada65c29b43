// mirevo.routes.inbound_hooks: the web router that the local WhatsApp
// bridge calls. Two webhooks admit only the owner's messages (text, and
// voice through a temporary .ogg file and Whisper) and queue them for the
// conversation interpreter; one loopback-only route hands out the config.
//
// Every route first makes sure that its caller is a local program and not
// a web page: the peer is a loopback host, the request carries no Origin
// header and no Sec-Fetch-Site header other than "none" (a browser sends
// "none" only for what its user opened directly), and its Host header names
// an IP address or localhost.
#include <arpa/inet.h>

#include <string>

#include "native/pycoro.h"

namespace mirevo {
namespace {

struct Strings {
    PyObject *MASTER_NUMBER, *cfg, *tempfile, *os, *transcribe_audio, *handle_conversation;
    PyObject *HTTPException, *GROQ_API_KEYS, *TAVILY_API_KEY;
    PyObject *json, *body, *headers, *client, *host, *add_task, *endswith, *path, *exists, *remove,
        *NamedTemporaryFile, *write, *name, *enter, *exit;
    PyObject *status, *reason, *message, *received, *ignored, *unauthorized, *error;
    PyObject *sender, *x_sender, *origin, *sec_fetch_site, *fetch_none, *host_header;
    PyObject *loopback4, *loopback_name, *loopback6, *ogg;
    PyObject *kw_tempfile, *kw_http_exception, *forbidden_status, *forbidden_detail;
    PyObject *first30, *first40;
    PyObject *missing_sender_or_message, *missing_x_sender, *empty_audio, *transcription_failed;
    PyObject *unauthorized_sender, *does_not_match, *processing, *colon_quote, *dots_quote,
        *verified_text, *text_error, *transcribing, *using_whisper, *whisper_empty, *transcribed,
        *verified_voice, *audio_error, *delete_failed, *colon;
};
Strings s;

void init_strings() {
    s.MASTER_NUMBER = interned("MASTER_NUMBER");
    s.cfg = interned("cfg");
    s.tempfile = interned("tempfile");
    s.os = interned("os");
    s.transcribe_audio = interned("transcribe_audio");
    s.handle_conversation = interned("handle_conversation");
    s.HTTPException = interned("HTTPException");
    s.GROQ_API_KEYS = interned("GROQ_API_KEYS");
    s.TAVILY_API_KEY = interned("TAVILY_API_KEY");
    s.json = interned("json");
    s.body = interned("body");
    s.headers = interned("headers");
    s.client = interned("client");
    s.host = interned("host");
    s.add_task = interned("add_task");
    s.endswith = interned("endswith");
    s.path = interned("path");
    s.exists = interned("exists");
    s.remove = interned("remove");
    s.NamedTemporaryFile = interned("NamedTemporaryFile");
    s.write = interned("write");
    s.name = interned("name");
    s.enter = interned("__enter__");
    s.exit = interned("__exit__");
    s.status = interned("status");
    s.reason = interned("reason");
    s.message = interned("message");
    s.received = interned("received");
    s.ignored = interned("ignored");
    s.unauthorized = interned("unauthorized");
    s.error = interned("error");
    s.sender = interned("sender");
    s.x_sender = interned("X-Sender");
    s.origin = interned("origin");
    s.sec_fetch_site = interned("sec-fetch-site");
    s.fetch_none = interned("none");
    s.host_header = interned("host");
    s.loopback4 = interned("127.0.0.1");
    s.loopback_name = interned("localhost");
    s.loopback6 = interned("::1");
    s.ogg = interned(".ogg");
    s.kw_tempfile = keyword_names({"suffix", "delete"});
    s.kw_http_exception = keyword_names({"status_code", "detail"});
    s.forbidden_status = checked(PyLong_FromLong(403)).release().ptr();
    s.forbidden_detail = interned("Forbidden");
    s.first30 =
        checked(PySlice_New(nullptr, checked(PyLong_FromLong(30)).ptr(), nullptr)).release().ptr();
    s.first40 =
        checked(PySlice_New(nullptr, checked(PyLong_FromLong(40)).ptr(), nullptr)).release().ptr();
    s.missing_sender_or_message = interned("Missing sender or message");
    s.missing_x_sender = interned("Missing X-Sender header");
    s.empty_audio = interned("Empty audio body");
    s.transcription_failed = interned("Transcription failed");
    s.unauthorized_sender = interned("Unauthorized! Sender ");
    s.does_not_match = interned(" does not match Master ");
    s.processing = interned("Processing text message from ");
    s.colon_quote = interned(": '");
    s.dots_quote = interned("...'");
    s.verified_text = interned("Verified Boss message. Handing off to AI...");
    s.text_error = interned("Error processing Go bridge webhook: ");
    s.transcribing = interned("Transcribing audio from ");
    s.using_whisper = interned(" using Groq Whisper...");
    s.whisper_empty = interned("Whisper transcription returned empty string or failed.");
    s.transcribed = interned("Successfully transcribed: '");
    s.verified_voice = interned("Verified Boss voice message. Handing off to AI...");
    s.audio_error = interned("Error processing Go bridge audio webhook: ");
    s.delete_failed = interned("Failed to delete temp file ");
    s.colon = interned(": ");
}

// {"status": status} or {"status": status, key: value}
nb::object reply(PyObject *status, PyObject *key = nullptr, nb::handle value = nb::handle()) {
    nb::object d = checked(PyDict_New());
    if (PyDict_SetItem(d.ptr(), s.status, status) < 0) throw nb::python_error();
    if (key && PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) throw nb::python_error();
    return d;
}

// The error reply for a caught exception, after its log line.
nb::object error_reply(NativeFunction *fn, PyObject *prefix, const nb::python_error &e) {
    log(fn, names.error, join_text({prefix, e.value()}));
    return reply(s.error, s.message, checked(PyObject_Str(e.value().ptr())));
}

// ------------------------------------------------------ local callers

bool is_loopback_host(nb::handle host) {
    for (PyObject *accepted : {s.loopback4, s.loopback_name, s.loopback6}) {
        int eq = PyObject_RichCompareBool(host.ptr(), accepted, Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return true;
    }
    return false;
}

// A Host header whose name (without the port) is an IP address literal or
// "localhost": a page that rebinds its own domain to 127.0.0.1 sends that
// domain instead.
bool is_local_host_header(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    Py_ssize_t size;
    const char *text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!text) throw nb::python_error();
    std::string host(text, static_cast<size_t>(size));
    if (host.find('\0') != std::string::npos) return false;
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos) return false;
        std::string rest = host.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        host = host.substr(1, close - 1);
        unsigned char buf[16];
        return inet_pton(AF_INET6, host.c_str(), buf) == 1;
    }
    size_t colon = host.find(':');
    if (colon != std::string::npos) host.resize(colon);
    if (host.size() == 9) {
        std::string lower = host;
        for (char &c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (lower == "localhost") return true;
    }
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// Why the request does not come from a local program, or null when it does.
nb::object foreign_caller(nb::handle request) {
    nb::object client = getattr(request, s.client);
    if (client.is_none())
        return checked(PyUnicode_FromString("the server reports no peer address"));
    nb::object host = getattr(client, s.host);
    if (!is_loopback_host(host))
        return checked(PyUnicode_FromFormat("peer %S is not a loopback address", host.ptr()));
    nb::object headers = getattr(request, s.headers);
    nb::object origin = call_method(headers, names.get, {nb::handle(s.origin)});
    if (!origin.is_none())
        return checked(PyUnicode_FromFormat("request carries an Origin header (%S)", origin.ptr()));
    nb::object site = call_method(headers, names.get, {nb::handle(s.sec_fetch_site)});
    if (!site.is_none() &&
        !(PyUnicode_CheckExact(site.ptr()) && PyUnicode_Compare(site.ptr(), s.fetch_none) == 0))
        return checked(
            PyUnicode_FromFormat("request comes from a web page (Sec-Fetch-Site: %S)", site.ptr()));
    nb::object host_header = call_method(headers, names.get, {nb::handle(s.host_header)});
    if (!is_local_host_header(host_header))
        return checked(PyUnicode_FromFormat(
            "Host header %R names neither an IP address nor localhost", host_header.ptr()));
    return nb::object();
}

bool refused(NativeFunction *fn, nb::handle request) {
    nb::object why = foreign_caller(request);
    if (!why.is_valid()) return false;
    nb::object text = checked(PyUnicode_FromFormat("Unauthorized! Request refused: %U", why.ptr()));
    log(fn, names.warning, text);
    return true;
}

// ------------------------------------------------- master-number match

// Whether `sender` is the owner; `clean_master` receives the owner's digits.
bool is_boss(NativeFunction *fn, nb::handle sender, nb::object *clean_master) {
    nb::object raw = load_global(fn, s.MASTER_NUMBER);
    *clean_master = digits_of(fn, raw);
    if (!truth(*clean_master)) return false;
    int eq = PyObject_RichCompareBool(sender.ptr(), clean_master->ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    if (eq) return true;
    if (truth(call_method(sender, s.endswith, {*clean_master}))) return true;
    return truth(call_method(*clean_master, s.endswith, {sender}));
}

void hand_off(NativeFunction *fn, nb::handle background_tasks, nb::handle sender, nb::handle text) {
    nb::object handler = load_global(fn, s.handle_conversation);
    call_method(background_tasks, s.add_task, {handler, sender, text});
}

// ------------------------------------------------------- text webhook

nb::object text_start(NativeCoroutine *co, nb::object *awaitable) {
    NativeFunction *fn = co->fn;
    nb::handle request = co->args[0];
    return try_except(
        [&] {
            if (refused(fn, request)) return reply(s.unauthorized);
            *awaitable = call_method(request, s.json);
            return nb::object();
        },
        [&](const nb::python_error &e) { return error_reply(fn, s.text_error, e); });
}

nb::object text_resume(NativeCoroutine *co, nb::handle data, nb::python_error *awaited_error) {
    NativeFunction *fn = co->fn;
    return try_except(
        [&] {
            if (awaited_error) throw std::move(*awaited_error);
            nb::object sender_number =
                call_method(data, names.get, {nb::handle(s.sender), nb::handle(names.empty)});
            nb::object message_text =
                call_method(data, names.get, {nb::handle(s.message), nb::handle(names.empty)});
            if (!truth(sender_number) || !truth(message_text))
                return reply(s.ignored, s.reason, s.missing_sender_or_message);
            nb::object clean_master;
            if (!is_boss(fn, sender_number, &clean_master)) {
                log(fn, names.warning,
                    join_text(
                        {s.unauthorized_sender, sender_number, s.does_not_match, clean_master}));
                return reply(s.unauthorized);
            }
            nb::object excerpt = checked(PyObject_GetItem(message_text.ptr(), s.first30));
            log(fn, names.info,
                join_text({s.processing, sender_number, s.colon_quote, excerpt, s.dots_quote}));
            log(fn, names.success, s.verified_text);
            hand_off(fn, co->args[1], sender_number, message_text);
            return reply(s.received);
        },
        [&](const nb::python_error &e) { return error_reply(fn, s.text_error, e); });
}

const CoroBody text_body = {text_start, text_resume};

// ------------------------------------------------------ voice webhook

// try:
//     if os.path.exists(path): os.remove(path)
// except Exception as ex:
//     logger.error(f"Failed to delete temp file {path}: {ex}")
void remove_temp_file(NativeFunction *fn, nb::handle path) {
    try_except(
        [&] {
            nb::object os = load_global(fn, s.os);
            if (truth(call_method(getattr(os, s.path), s.exists, {path})))
                call_method(os, s.remove, {path});
        },
        [&](const nb::python_error &ex) {
            log(fn, names.error, join_text({s.delete_failed, path, s.colon, ex.value()}));
        });
}

// with tempfile.NamedTemporaryFile(suffix=".ogg", delete=False) as tmp_file:
//     tmp_file.write(audio_bytes); tmp_file_path = tmp_file.name
// A file that was created but could not be written is removed again.
nb::object write_temp_file(NativeFunction *fn, nb::handle audio_bytes) {
    nb::object factory = getattr(load_global(fn, s.tempfile), s.NamedTemporaryFile);
    nb::object manager = call(factory, {nb::handle(s.ogg), nb::handle(Py_False)}, s.kw_tempfile);
    nb::object exit = getattr(manager, s.exit);
    nb::object tmp_file = call_method(manager, s.enter);
    nb::object tmp_file_path;
    bool written = false;
    return try_finally(
        [&] {
            try {
                call_method(tmp_file, s.write, {audio_bytes});
                tmp_file_path = getattr(tmp_file, s.name);
            } catch (nb::python_error &e) {
                if (!exit_with_error(exit, e)) throw;
            }
            if (!tmp_file_path.is_valid()) {
                PyErr_SetString(PyExc_UnboundLocalError,
                                "cannot access local variable 'tmp_file_path' where it is not "
                                "associated with a value");
                throw nb::python_error();
            }
            call(exit, {nb::none(), nb::none(), nb::none()});
            written = true;
            return tmp_file_path;
        },
        [&] {
            if (written) return;
            nb::object path = tmp_file_path;
            if (!path.is_valid()) {
                PyObject *name = nullptr;
                if (PyObject_GetOptionalAttr(tmp_file.ptr(), s.name, &name) < 0) PyErr_Clear();
                path = nb::steal(name);
            }
            if (path.is_valid()) remove_temp_file(fn, path);
        });
}

nb::object audio_start(NativeCoroutine *co, nb::object *awaitable) {
    NativeFunction *fn = co->fn;
    nb::handle request = co->args[0];
    return try_except(
        [&] {
            if (refused(fn, request)) return reply(s.unauthorized);
            nb::object sender_number =
                call_method(getattr(request, s.headers), names.get,
                            {nb::handle(s.x_sender), nb::handle(names.empty)});
            if (!truth(sender_number)) return reply(s.ignored, s.reason, s.missing_x_sender);
            nb::object clean_master;
            if (!is_boss(fn, sender_number, &clean_master)) {
                log(fn, names.warning,
                    join_text(
                        {s.unauthorized_sender, sender_number, s.does_not_match, clean_master}));
                return reply(s.unauthorized);
            }
            save(co, 0, sender_number);
            *awaitable = call_method(request, s.body);
            return nb::object();
        },
        [&](const nb::python_error &e) { return error_reply(fn, s.audio_error, e); });
}

nb::object transcribe_and_hand_off(NativeCoroutine *co, nb::handle sender_number,
                                   nb::handle tmp_file_path) {
    NativeFunction *fn = co->fn;
    log(fn, names.info, join_text({s.transcribing, sender_number, s.using_whisper}));
    nb::object transcribed_text = call(load_global(fn, s.transcribe_audio), {tmp_file_path});
    if (!truth(transcribed_text)) {
        log(fn, names.warning, s.whisper_empty);
        return reply(s.ignored, s.reason, s.transcription_failed);
    }
    nb::object excerpt = checked(PyObject_GetItem(transcribed_text.ptr(), s.first40));
    log(fn, names.info, join_text({s.transcribed, excerpt, s.dots_quote}));
    log(fn, names.success, s.verified_voice);
    hand_off(fn, co->args[1], sender_number, transcribed_text);
    return reply(s.received);
}

nb::object audio_resume(NativeCoroutine *co, nb::handle audio_bytes,
                        nb::python_error *awaited_error) {
    NativeFunction *fn = co->fn;
    return try_except(
        [&] {
            if (awaited_error) throw std::move(*awaited_error);
            nb::handle sender_number = co->saved[0];
            if (!truth(audio_bytes)) return reply(s.ignored, s.reason, s.empty_audio);
            nb::object tmp_file_path = write_temp_file(fn, audio_bytes);
            return try_finally(
                [&] { return transcribe_and_hand_off(co, sender_number, tmp_file_path); },
                [&] { remove_temp_file(fn, tmp_file_path); });
        },
        [&](const nb::python_error &e) { return error_reply(fn, s.audio_error, e); });
}

const CoroBody audio_body = {audio_start, audio_resume};

// ---------------------------------------------------- internal config

[[noreturn]] void forbid(NativeFunction *fn) {
    nb::object exc =
        call(load_global(fn, s.HTTPException),
             {nb::handle(s.forbidden_status), nb::handle(s.forbidden_detail)}, s.kw_http_exception);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

nb::object config_start(NativeCoroutine *co, nb::object *) {
    NativeFunction *fn = co->fn;
    nb::handle request = co->args[0];
    nb::object client_host = getattr(getattr(request, s.client), s.host);
    if (!is_loopback_host(client_host)) forbid(fn);
    if (foreign_caller(request).is_valid()) forbid(fn);
    nb::object cfg = load_global(fn, s.cfg);
    nb::object d = checked(PyDict_New());
    for (PyObject *key : {s.MASTER_NUMBER, s.GROQ_API_KEYS, s.TAVILY_API_KEY}) {
        nb::object value = getattr(cfg, key);
        if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) throw nb::python_error();
    }
    return d;
}

nb::object config_resume(NativeCoroutine *, nb::handle, nb::python_error *) {
    return nb::none();  // never suspends
}

const CoroBody config_body = {config_start, config_resume};

const FunctionSpec config_spec = {
    "get_internal_config", nullptr, {"request"}, {"Request"}, nullptr, 1, nullptr, &config_body,
};

const FunctionSpec text_spec = {
    "handle_incoming_text_message",
    "Handles incoming text webhooks from the local Go bridge",
    {"request", "background_tasks"},
    {"Request", "BackgroundTasks"},
    nullptr,
    2,
    nullptr,
    &text_body,
};

const FunctionSpec audio_spec = {
    "handle_incoming_audio_message",
    "Handles incoming audio webhooks (raw bytes) from the Go bridge",
    {"request", "background_tasks"},
    {"Request", "BackgroundTasks"},
    nullptr,
    2,
    nullptr,
    &audio_body,
};

// @router.<method>(path) applied to the route function, bound by name.
void register_route(PyObject *module, nb::handle router, const char *method, const char *path,
                    const FunctionSpec &spec) {
    nb::object decorator = call_method(router, interned(method), {nb::handle(interned(path))});
    nb::object fn = make_function(module, spec);
    nb::object registered = call(decorator, {fn});
    if (PyObject_SetAttrString(module, spec.name, registered.ptr()) < 0) throw nb::python_error();
}

void exec_module(PyObject *module) {
    init_function_type();
    init_strings();
    PyObject *globals = PyModule_GetDict(module);
    import_from(globals, "fastapi", {"APIRouter", "BackgroundTasks", "Request", "HTTPException"});
    import_from(globals, "loguru", {"logger"});
    import_from(globals, "mirevo.core.interpreter", {"handle_conversation"});
    import_from(globals, "mirevo.whatsapp", {"bridge_link"});
    import_from(globals, "mirevo.core.config", {"MASTER_NUMBER"});
    import_module_as(globals, "mirevo.core.config", "cfg");
    import_module_as(globals, "tempfile", "tempfile");
    import_module_as(globals, "os", "os");
    import_from(globals, "mirevo.core.llm.model_gateway", {"transcribe_audio"});
    nb::object router = call(checked(PyObject_GetAttrString(module, "APIRouter")), {});
    if (PyDict_SetItemString(globals, "router", router.ptr()) < 0) throw nb::python_error();
    register_route(module, router, "get", "/internal/config", config_spec);
    register_route(module, router, "post", "/whatsapp/incoming/text", text_spec);
    register_route(module, router, "post", "/whatsapp/incoming/audio", audio_spec);
}

}  // namespace
}  // namespace mirevo

MIREVO_MODULE(inbound_hooks, mirevo::exec_module)

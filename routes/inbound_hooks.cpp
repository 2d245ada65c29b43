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
//
// The same routes written in Python, step by step: yardstick/inbound_hooks.py.
#include <arpa/inet.h>

#include <cstring>

#include "native/native.h"

namespace mirevo {

namespace name {
const Name MASTER_NUMBER{"MASTER_NUMBER"}, cfg{"cfg"}, tempfile{"tempfile"}, os{"os"},
    transcribe_audio{"transcribe_audio"}, handle_conversation{"handle_conversation"},
    HTTPException{"HTTPException"}, GROQ_API_KEYS{"GROQ_API_KEYS"},
    TAVILY_API_KEY{"TAVILY_API_KEY"};
const Name json{"json"}, body{"body"}, headers{"headers"}, client{"client"}, host{"host"},
    add_task{"add_task"}, endswith{"endswith"}, path{"path"}, exists{"exists"}, remove{"remove"},
    NamedTemporaryFile{"NamedTemporaryFile"}, write{"write"}, name{"name"};
// Request members and headers.
const Name sender{"sender"}, message{"message"}, x_sender{"X-Sender"}, origin{"origin"},
    sec_fetch_site{"sec-fetch-site"};
// Reply members.
const Name status{"status"}, reason{"reason"};
}  // namespace name

// The statuses of a webhook reply.
namespace status {
const Name received{"received"}, ignored{"ignored"}, unauthorized{"unauthorized"}, error{"error"};
}  // namespace status

namespace text {
const Name loopback4{"127.0.0.1"}, loopback_name{"localhost"}, loopback6{"::1"}, fetch_none{"none"},
    ogg{".ogg"}, forbidden{"Forbidden"};
const Name missing_sender_or_message{"Missing sender or message"},
    missing_x_sender{"Missing X-Sender header"}, empty_audio{"Empty audio body"},
    transcription_failed{"Transcription failed"};
const Name unauthorized_sender{"Unauthorized! Sender "}, does_not_match{" does not match Master "},
    processing{"Processing text message from "}, colon_quote{": '"}, dots_quote{"...'"},
    verified_text{"Verified Boss message. Handing off to AI..."},
    text_error{"Error processing Go bridge webhook: "}, transcribing{"Transcribing audio from "},
    using_whisper{" using Groq Whisper..."},
    whisper_empty{"Whisper transcription returned empty string or failed."},
    transcribed{"Successfully transcribed: '"},
    verified_voice{"Verified Boss voice message. Handing off to AI..."},
    audio_error{"Error processing Go bridge audio webhook: "},
    delete_failed{"Failed to delete temp file "}, colon{": "};
const Name refused{"Unauthorized! Request refused: "}, peer{"peer "},
    not_loopback{" is not a loopback address"}, origin_header{"request carries an Origin header ("},
    web_page{"request comes from a web page (Sec-Fetch-Site: "}, close_paren{")"};
}  // namespace text

namespace {

const Keywords kw_tempfile{"suffix", "delete"};
const Keywords kw_http_exception{"status_code", "detail"};
const Int forbidden_status{403};
const FirstItems first30{30}, first40{40};

// {"status": status} or {"status": status, key: value}
nb::object reply(PyObject *status, PyObject *key = nullptr, PyObject *value = nullptr) {
    nb::object d = checked(PyDict_New());
    if (PyDict_SetItem(d.ptr(), name::status, status) < 0) throw nb::python_error();
    if (key && PyDict_SetItem(d.ptr(), key, value) < 0) throw nb::python_error();
    return d;
}

// A webhook's answer to an Exception: one error line, then the error reply.
nb::object error_reply(NativeFunction *fn, PyObject *prefix, nb::handle e) {
    log(fn, level::error, [&] { return join_text(prefix, e); });
    return reply(status::error, name::message, checked(PyObject_Str(e.ptr())).ptr());
}

// ------------------------------------------------------ local callers

// host in ("127.0.0.1", "localhost", "::1"): each item compared with the host, in that order.
bool is_loopback_host(nb::handle host) {
    for (PyObject *accepted :
         {text::loopback4.ptr(), text::loopback_name.ptr(), text::loopback6.ptr()}) {
        int eq = PyObject_RichCompareBool(accepted, host.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return true;
    }
    return false;
}

// value.find(ch, start, end), for a character below 256; a text of one byte per character, the
// usual one, is searched in place.
Py_ssize_t find_char(PyObject *value, char ch, Py_ssize_t start, Py_ssize_t end) {
    if (PyUnicode_KIND(value) == PyUnicode_1BYTE_KIND) {
        const Py_UCS1 *data = PyUnicode_1BYTE_DATA(value);
        const void *at = std::memchr(data + start, static_cast<unsigned char>(ch), end - start);
        return at ? static_cast<const Py_UCS1 *>(at) - data : -1;
    }
    Py_ssize_t at = PyUnicode_FindChar(value, static_cast<unsigned char>(ch), start, end, 1);
    if (at == -2) throw nb::python_error();
    return at;
}

// socket.inet_pton(family, value[start:end]) succeeds. A text with a NUL character is no
// address; any other goes as UTF-8 (an error for a lone surrogate, as socket's own conversion
// raises it). A short ASCII text, the usual one, is its own UTF-8 and is copied out as it is.
bool is_address(int family, PyObject *value, Py_ssize_t start, Py_ssize_t end) {
    unsigned char address[16];
    char ascii[64];
    if (PyUnicode_IS_ASCII(value) && end - start < static_cast<Py_ssize_t>(sizeof(ascii))) {
        const char *data = static_cast<const char *>(PyUnicode_DATA(value)) + start;
        if (std::memchr(data, 0, end - start)) return false;
        std::memcpy(ascii, data, end - start);
        ascii[end - start] = '\0';
        return inet_pton(family, ascii, address) == 1;
    }
    nb::object text = checked(PyUnicode_Substring(value, start, end));
    Py_ssize_t nul = PyUnicode_FindChar(text.ptr(), 0, 0, end - start, 1);
    if (nul == -2) throw nb::python_error();
    if (nul >= 0) return false;
    const char *utf8 = PyUnicode_AsUTF8(text.ptr());
    if (!utf8) throw nb::python_error();
    return inet_pton(family, utf8, address) == 1;
}

// A Host header whose name (without the port) is an IP address literal or "localhost": a
// page that rebinds its own domain to 127.0.0.1 sends that domain instead. Only an exact str
// is one, and only the part before the port is read:
//     if value[:1] == "[":  the IPv6 address up to "]", then nothing or ":port"
//     else:                 up to the first ":", "localhost" in any case, or an IPv4 address
bool is_local_host_header(nb::handle value) {
    PyObject *s = value.ptr();
    if (!PyUnicode_CheckExact(s)) return false;
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n > 0 && PyUnicode_READ(kind, data, 0) == '[') {
        Py_ssize_t close = find_char(s, ']', 0, n);
        if (close < 0) return false;
        if (close + 1 < n && PyUnicode_READ(kind, data, close + 1) != ':') return false;
        return is_address(AF_INET6, s, 1, close);
    }
    Py_ssize_t end = find_char(s, ':', 0, n);
    if (end < 0) end = n;
    if (end == 9) {
        static const char localhost[] = "localhost";
        bool same = true;
        for (Py_ssize_t i = 0; same && i < 9; i++) {
            Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            same = (ch >= 'A' && ch <= 'Z' ? ch + 32 : ch) == static_cast<Py_UCS4>(localhost[i]);
        }
        if (same) return true;
    }
    return is_address(AF_INET, s, 0, end);
}

// Why the request does not come from a local program, or null when it does.
nb::object foreign_caller(nb::handle request) {
    nb::object client = getattr(request, name::client);
    if (client.is_none())
        return checked(PyUnicode_FromString("the server reports no peer address"));
    nb::object host = getattr(client, name::host);
    if (!is_loopback_host(host)) return join_text(text::peer, host, text::not_loopback);
    nb::object headers = getattr(request, name::headers);
    nb::object origin = call_method(headers, name::get, name::origin);
    if (!origin.is_none()) return join_text(text::origin_header, origin, text::close_paren);
    nb::object site = call_method(headers, name::get, name::sec_fetch_site);
    if (!site.is_none()) {
        int differs = PyObject_RichCompareBool(site.ptr(), text::fetch_none, Py_NE);
        if (differs < 0) throw nb::python_error();
        if (differs) return join_text(text::web_page, site, text::close_paren);
    }
    nb::object host_header = call_method(headers, name::get, name::host);
    if (!is_local_host_header(host_header))
        return checked(PyUnicode_FromFormat(
            "Host header %R names neither an IP address nor localhost", host_header.ptr()));
    return nb::object();
}

// A webhook's refusal of a caller that is not local, after one warning.
bool refused(NativeFunction *fn, nb::handle request) {
    nb::object why = foreign_caller(request);
    if (!why.is_valid()) return false;
    log(fn, level::warning, [&] { return join_text(text::refused, why); });
    return true;
}

// ------------------------------------------------- master-number match

// Whether `sender` is the owner: the digits of MASTER_NUMBER (at the moment of use) are not
// empty, and equal to the sender, or a tail of it, or end with it (each asked through the
// object's own `endswith`). `clean_master` receives those digits.
bool is_boss(NativeFunction *fn, nb::handle sender, nb::object *clean_master) {
    nb::object raw = load_global(fn, name::MASTER_NUMBER);
    *clean_master = digits_of(fn, raw);
    if (!truth(*clean_master)) return false;
    int eq = PyObject_RichCompareBool(sender.ptr(), clean_master->ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    if (eq) return true;
    if (truth(call_method(sender, name::endswith, *clean_master))) return true;
    return truth(call_method(*clean_master, name::endswith, sender));
}

// The refusal of a sender who is not the owner, after its warning; null for the owner.
nb::object refuse_stranger(NativeFunction *fn, nb::handle sender_number) {
    nb::object clean_master;
    if (is_boss(fn, sender_number, &clean_master)) return nb::object();
    log(fn, level::warning, [&] {
        return join_text(text::unauthorized_sender, sender_number, text::does_not_match,
                         clean_master);
    });
    return reply(status::unauthorized);
}

// The hand-off to the conversation interpreter, queued for after the reply.
// The method is fetched before the handler is read, as the call's expression runs.
void hand_off(NativeFunction *fn, nb::handle background_tasks, nb::handle sender, nb::handle text) {
    Method add_task(background_tasks, name::add_task);
    add_task(load_global(fn, name::handle_conversation), sender, text);
}

// ------------------------------------------------------- text webhook

struct TextRoute : RouteBody {
    nb::object request, background_tasks;
    auto objects() { return std::tie(request, background_tasks); }

    // Up to the await of the body, as JSON.
    Step start() {
        return try_except(
            [&] {
                if (refused(fn, request)) return finished(reply(status::unauthorized));
                return awaiting(call_method(request, name::json));
            },
            [&](nb::handle e) { return finished(failed(e)); });
    }

    // The checks of sender and message, then the hand-off.
    nb::object resume(Awaited &awaited) {
        return try_except(
            [&] {
                nb::object data = awaited();
                nb::object sender_number = call_method(data, name::get, name::sender, name::empty);
                nb::object message_text = call_method(data, name::get, name::message, name::empty);
                if (!truth(sender_number) || !truth(message_text))
                    return reply(status::ignored, name::reason, text::missing_sender_or_message);
                if (nb::object refusal = refuse_stranger(fn, sender_number)) return refusal;
                log(fn, level::info, [&] {
                    return join_text(
                        text::processing, sender_number, text::colon_quote, later([&] {
                            return checked(PyObject_GetItem(message_text.ptr(), first30));
                        }),
                        text::dots_quote);
                });
                log(fn, level::success, text::verified_text);
                hand_off(fn, background_tasks, sender_number, message_text);
                return reply(status::received);
            },
            [&](nb::handle e) { return failed(e); });
    }

    nb::object failed(nb::handle e) { return error_reply(fn, text::text_error, e); }
};

// ------------------------------------------------------ voice webhook

// Removes the temporary file if it is there; a failure is logged and passed over. `path` is
// null while tmp_file_path is unbound: each read of it then fails where Python's would, after
// the lookups that come before it (`os.path.exists`; `logger.error`, which log() fetches first).
void remove_temp_file(NativeFunction *fn, const nb::object &path) {
    try_except(
        [&] {
            nb::object os = load_global(fn, name::os);
            nb::object os_path = getattr(os, name::path);
            if (!path) getattr(os_path, name::exists);
            if (truth(call_method(os_path, name::exists, bound(path, "tmp_file_path"))))
                call_method(os, name::remove, path);
        },
        [&](nb::handle ex) {
            log(fn, level::error, [&] {
                return join_text(text::delete_failed, bound(path, "tmp_file_path"), text::colon,
                                 ex);
            });
        });
}

// with tempfile.NamedTemporaryFile(suffix=".ogg", delete=False) as tmp_file:
//     tmp_file.write(audio_bytes)
//     tmp_file_path = tmp_file.name
// The path, or null when __exit__ suppressed a failure of the block: the
// route then goes on with tmp_file_path unbound, as Python's would. A file
// that was created but whose `with` did not end with its name (the block or
// __exit__ failed, or __exit__ suppressed the block's failure) is removed
// again at the end of the `with`, whether its failure goes on or not (when
// its name cannot be read, it stays).
nb::object write_temp_file(NativeFunction *fn, nb::handle audio_bytes) {
    nb::object factory = getattr(load_global(fn, name::tempfile), name::NamedTemporaryFile);
    nb::object manager = call_kw(factory, kw_tempfile, text::ogg, Py_False);
    nb::object tmp_file;  // once entered
    bool written = false;
    return try_finally(
        [&] {
            nb::object tmp_file_path = with(manager, [&](nb::handle entered) {
                tmp_file = nb::borrow(entered);
                call_method(entered, name::write, audio_bytes);
                return getattr(entered, name::name);
            });
            written = tmp_file_path.is_valid();
            return tmp_file_path;
        },
        [&] {
            if (written || !tmp_file.is_valid()) return;
            nb::object path = try_except([&] { return getattr(tmp_file, name::name); },
                                         [](nb::handle) { return nb::object(); });
            if (path) remove_temp_file(fn, path);
        });
}

struct AudioRoute : RouteBody {
    nb::object request, background_tasks, sender_number;
    auto objects() { return std::tie(request, background_tasks, sender_number); }

    // The checks of caller and sender, up to the await of the body.
    Step start() {
        return try_except(
            [&] {
                if (refused(fn, request)) return finished(reply(status::unauthorized));
                sender_number = call_method(getattr(request, name::headers), name::get,
                                            name::x_sender, name::empty);
                if (!truth(sender_number))
                    return finished(reply(status::ignored, name::reason, text::missing_x_sender));
                if (nb::object refusal = refuse_stranger(fn, sender_number))
                    return finished(std::move(refusal));
                return awaiting(call_method(request, name::body));
            },
            [&](nb::handle e) { return finished(failed(e)); });
    }

    // The body goes to a temporary file, which is removed again whatever the transcription does.
    nb::object resume(Awaited &awaited) {
        return try_except(
            [&] {
                nb::object audio_bytes = awaited();
                if (!truth(audio_bytes))
                    return reply(status::ignored, name::reason, text::empty_audio);
                nb::object tmp_file_path = write_temp_file(fn, audio_bytes);
                return try_finally([&] { return transcribe_and_hand_off(tmp_file_path); },
                                   [&] { remove_temp_file(fn, tmp_file_path); });
            },
            [&](nb::handle e) { return failed(e); });
    }

    // The transcript of the file, handed off; an empty one is ignored.
    nb::object transcribe_and_hand_off(const nb::object &tmp_file_path) {
        log(fn, level::info,
            [&] { return join_text(text::transcribing, sender_number, text::using_whisper); });
        nb::object transcribe_audio = load_global(fn, name::transcribe_audio);
        nb::object transcribed_text = call(transcribe_audio, bound(tmp_file_path, "tmp_file_path"));
        if (!truth(transcribed_text)) {
            log(fn, level::warning, text::whisper_empty);
            return reply(status::ignored, name::reason, text::transcription_failed);
        }
        log(fn, level::info, [&] {
            return join_text(text::transcribed,
                             checked(PyObject_GetItem(transcribed_text.ptr(), first40)),
                             text::dots_quote);
        });
        log(fn, level::success, text::verified_voice);
        hand_off(fn, background_tasks, sender_number, transcribed_text);
        return reply(status::received);
    }

    nb::object failed(nb::handle e) { return error_reply(fn, text::audio_error, e); }
};

// ---------------------------------------------------- internal config

// raise HTTPException(status_code=403, detail="Forbidden")
[[noreturn]] void forbid(NativeFunction *fn) {
    raise_exception(call_kw(load_global(fn, name::HTTPException), kw_http_exception,
                            forbidden_status, text::forbidden));
}

struct ConfigRoute : RouteBody {
    nb::object request;
    auto objects() { return std::tie(request); }

    // 403 for a peer that is not a loopback host, and for any other caller that is not a local
    // program; else three settings, read from the configuration module at each request.
    Step start() {
        nb::object client_host = getattr(getattr(request, name::client), name::host);
        if (!is_loopback_host(client_host)) forbid(fn);
        if (foreign_caller(request).is_valid()) forbid(fn);
        nb::object cfg = load_global(fn, name::cfg);
        nb::object d = checked(PyDict_New());
        for (PyObject *key :
             {name::MASTER_NUMBER.ptr(), name::GROQ_API_KEYS.ptr(), name::TAVILY_API_KEY.ptr()}) {
            nb::object value = getattr(cfg, key);
            if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) throw nb::python_error();
        }
        return finished(std::move(d));
    }
};

const FunctionSpec config_spec = {
    .name = "get_internal_config",
    .params = {{"request", "Request"}},
    .body = route_body<ConfigRoute>,
};

const FunctionSpec text_spec = {
    .name = "handle_incoming_text_message",
    .doc = "Handles incoming text webhooks from the local Go bridge",
    .params = {{"request", "Request"}, {"background_tasks", "BackgroundTasks"}},
    .body = route_body<TextRoute>,
};

const FunctionSpec audio_spec = {
    .name = "handle_incoming_audio_message",
    .doc = "Handles incoming audio webhooks (raw bytes) from the Go bridge",
    .params = {{"request", "Request"}, {"background_tasks", "BackgroundTasks"}},
    .body = route_body<AudioRoute>,
};

// @router.<method>(path) applied to the route function, bound by name.
void register_route(PyObject *module, nb::handle router, const char *method, const char *path,
                    const FunctionSpec &spec) {
    nb::object method_name = checked(PyUnicode_InternFromString(method));
    nb::object path_text = checked(PyUnicode_FromString(path));
    nb::object decorator = call_method(router, method_name.ptr(), path_text);
    nb::object registered = call(decorator, make_function(module, spec));
    if (PyObject_SetAttrString(module, spec.name, registered.ptr()) < 0) throw nb::python_error();
}

void exec_module(PyObject *module) {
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
    nb::object router = call(checked(PyObject_GetAttrString(module, "APIRouter")));
    if (PyDict_SetItemString(globals, "router", router.ptr()) < 0) throw nb::python_error();
    register_route(module, router, "get", "/internal/config", config_spec);
    register_route(module, router, "post", "/whatsapp/incoming/text", text_spec);
    register_route(module, router, "post", "/whatsapp/incoming/audio", audio_spec);
}

}  // namespace
}  // namespace mirevo

MIREVO_MODULE(inbound_hooks, mirevo::exec_module)

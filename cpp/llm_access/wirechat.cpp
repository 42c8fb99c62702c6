// OpenAIClient, the language-model client for any OpenAI-compatible
// chat-completions endpoint: what it keeps of its configuration, the
// addresses and headers derived from it, and the wording of its failures.
#include "wirechat.hpp"

#include "llm_deadline.hpp"
#include "llm_endpoint.hpp"
#include "llm_transport.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/from_import.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/pyclass.hpp"

namespace wirechat {

namespace {

PyObject* g_module = nullptr;

// The key as a str of its own, or None. A number (as a configuration file
// gives a key of digits) stands for its decimal digits, in the header and
// in the masking alike; any other kind is refused.
py::object key_text(py::handle key) {
    if (key.is_none()) return py::none();
    if (PyUnicode_Check(key.ptr())) return llm::exact_text(key, "api_key");
    if (PyLong_Check(key.ptr()) && !PyBool_Check(key.ptr())) return qv::steal(PyNumber_ToBase(key.ptr(), 10));
    throw py::type_error(std::string("api_key must be str, int or None, not ") + Py_TYPE(key.ptr())->tp_name);
}

constexpr Py_ssize_t kDetailChars = 200;

void init(py::object self, qv::Hint<"LLMConfig"> config) {
    py::object model = config.attr("model");
    py::object base_url = config.attr("base_url");
    py::object api_key = key_text(config.attr("api_key"));
    // The address's text as the str type reads it: a str subclass's own
    // methods may answer anything.
    py::str address = llm::exact_text(base_url, "base_url");
    if (llm::userinfo_unencoded(address))
        llm::raise_new(own("LLMUnavailableError"), llm::userinfo_unencoded_message(address));
    // Keys read from files often end in a line feed, which no header value
    // may hold: the white space around a key is not part of it.
    if (!api_key.is_none()) api_key = api_key.attr("strip")();
    self.attr("model") = model;
    self.attr("base_url") = address.attr("rstrip")("/");
    self.attr("api_key") = api_key;
}

bool ends_with(py::handle text, const char* suffix) {
    const Py_ssize_t found = PyUnicode_Tailmatch(text.ptr(), py::str(suffix).ptr(), 0, PY_SSIZE_T_MAX, +1);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

qv::Hint<"LLMUnavailableError"> unavailable(py::object self, qv::Hint<"BaseException"> exc) {
    py::module_ httpx = qv::import("httpx");
    py::str host = host_of(self);
    py::str message;
    if (py::isinstance(exc, httpx.attr("ConnectError"))) {
        message = py::str("could not reach the LLM endpoint at {}\n"
                          "   Check the server is running and this machine can reach it, or set\n"
                          "   QUENVAR_LLM_URL to the right address.")
                      .format(host);
    } else if (py::isinstance(exc, httpx.attr("TimeoutException"))) {
        // Connecting counts too: a host that never completes the handshake is
        // as slow as one that never answers.
        message = py::str("the LLM endpoint at {} did not answer in time").format(host);
    } else if (py::isinstance(exc, httpx.attr("HTTPStatusError"))) {
        // The HTTP client never raises a status failure without its reply; if
        // one came without, it would show no status and no detail.
        py::object response = py::getattr(exc, "response", py::none());
        py::object status = py::none();
        py::str detail("");
        if (!response.is_none()) {
            status = response.attr("status_code");
            detail = llm::first_chars(shown_text(self, response.attr("text")), kDetailChars);
        }
        const bool refused = status.equal(py::int_(401)) || status.equal(py::int_(403));
        if (refused && py::bool_(self.attr("api_key")))
            message = py::str("the LLM endpoint at {} refused the API key (HTTP {}): {}").format(host, status, detail);
        else if (refused)
            message = py::str("the LLM endpoint at {} wants a credential (HTTP {}): {}\n"
                              "   Set QUENVAR_LLM_API_KEY to the key this endpoint expects.")
                          .format(host, status, detail);
        else
            message = py::str("the LLM endpoint at {} answered HTTP {}: {}").format(host, status, detail);
    } else {
        message = py::str("LLM request failed at {}: {}").format(host, shown_text(self, exc));
    }
    return own("LLMUnavailableError")(message);
}

}  // namespace

py::object own(const char* name) {
    PyObject* value = PyObject_GetAttrString(g_module, name);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::str host_of(py::handle self) { return llm::display_host(self.attr("base_url")); }

std::shared_ptr<const llm::Secrets> secrets_of(py::handle self) {
    py::object key = key_text(self.attr("api_key"));
    py::object base_url = self.attr("base_url");
    return llm::client_secrets(base_url, {key}, llm::proxy_addresses(llm::proxies_for(base_url)));
}

py::str shown_text(py::handle self, py::handle text) {
    return secrets_of(self)->mask(py::str(text));
}

py::dict headers_of(py::handle self) {
    py::dict headers;
    py::object key = key_text(self.attr("api_key"));
    // An empty key sends no header at all: an empty credential is not the
    // same request as none, and a server that takes none may refuse it.
    if (py::bool_(key)) headers["Authorization"] = py::str("Bearer {}").format(key);
    return headers;
}

py::str versioned_url(py::handle self, const char* path) {
    py::str base_url = llm::exact_text(self.attr("base_url"), "base_url");
    py::str tail(ends_with(base_url, "/v1") ? std::string(path) : std::string("/v1") + path);
    PyObject* joined = PyUnicode_Concat(base_url.ptr(), tail.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

namespace {

// The HTTP client's TLS settings as it would make them for a one-shot
// request, which costs more than a whole request to a server on this
// machine. They are made once and kept while the environment variables they
// read (the trusted certificates, the key log) stay as they were, and made
// anew when one of them changes, as they would be for every request.
py::object tls_context() {
    static PyObject* settings = nullptr;  // both kept for the life of the process
    static PyObject* context = nullptr;
    py::object environ = qv::import("os").attr("environ");
    py::tuple now = py::make_tuple(environ.attr("get")("SSL_CERT_FILE"), environ.attr("get")("SSL_CERT_DIR"),
                                   environ.attr("get")("SSLKEYLOGFILE"));
    if (context && now.equal(py::handle(settings))) return py::reinterpret_borrow<py::object>(context);
    // Making them may let another thread in, which may store its own first.
    py::object made = qv::import("httpx").attr("create_ssl_context")();
    Py_XSETREF(settings, now.release().ptr());
    Py_XSETREF(context, Py_NewRef(made.ptr()));
    return made;
}

bool has_at_sign(py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error(std::string("the request address must be str, not ") + Py_TYPE(text.ptr())->tp_name);
    const Py_ssize_t at = PyUnicode_FindChar(text.ptr(), '@', 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw py::error_already_set();
    return at >= 0;
}

// The HTTP client of one exchange with `url`, with the TLS settings `verify`,
// through `proxies` (as llm::proxies_for(url) read them).
py::object exchange_client(py::handle url, py::handle verify, const py::dict& proxies) {
    // As the HTTP client's one-shot functions make it, but with connections
    // that end the whole request when its time-out has passed, and direct to
    // a loopback endpoint.
    py::dict options;
    options["verify"] = verify;
    return llm::http_client(url, options, proxies);
}

void init_checked(py::object self, qv::Hint<"LLMConfig"> config) {
    init(self, config);
    // Made once now, to send nothing, so that a client whose requests could
    // not be bounded by their time-out is not made at all. Without checks of
    // certificates, as it never connects: each request reads the trusted
    // certificates when its own client is made.
    py::object url = versioned_url(self, "/models");
    exchange_client(url, py::bool_(false), llm::proxies_for(url)).attr("close")();
}

}  // namespace

py::object exchange(py::handle self, const char* method, py::handle url, py::handle timeout, py::handle body) {
    const llm::CallerErrors callers;
    py::object key = key_text(self.attr("api_key"));
    llm::require_legal_key(own("LLMUnavailableError"), key, self.attr("base_url"), "LLM request failed",
                           "QUENVAR_LLM_API_KEY");
    // The request, its log records and its failure are all masked with the
    // same secrets: the key and the address's user-info, and, once the
    // request's proxies are read, their passwords.
    std::shared_ptr<const llm::Secrets> secrets = llm::client_secrets(self.attr("base_url"), {key}, {});
    try {
        py::module_ httpx = qv::import("httpx");
        py::object address = py::reinterpret_borrow<py::object>(url);
        py::object auth = py::none();
        // User-info left in the address would be sent as Basic credentials in
        // place of the key, and written into the HTTP client's log line of
        // every request. The request goes to the address without it; only
        // when no key is set do its credentials still go, as Basic auth.
        if (has_at_sign(url)) {
            py::object parsed = httpx.attr("URL")(url);
            py::object user = parsed.attr("username"), password = parsed.attr("password");
            if (!qv::truthy(key) && (qv::truthy(user) || qv::truthy(password)))
                auth = py::make_tuple(user, password);
            address = parsed.attr("copy_with")(py::arg("userinfo") = py::bytes(""));
        }
        const py::dict proxies = llm::proxies_for(address);
        secrets = llm::client_secrets(self.attr("base_url"), {key}, llm::proxy_addresses(proxies));
        llm::MaskedLogs masked_logs(secrets, callers);
        py::dict options;
        if (!body.is_none()) options["json"] = body;
        options["headers"] = headers_of(self);
        options["auth"] = auth;
        options["timeout"] = timeout;
        options["follow_redirects"] = false;
        py::object client = exchange_client(address, tls_context(), proxies);
        py::object response;
        {
            llm::Deadline deadline(timeout);
            try {
                response = client.attr("request")(method, address, **options);
            } catch (py::error_already_set&) {
                client.attr("close")();
                throw;
            }
            client.attr("close")();
        }
        response.attr("raise_for_status")();
        return response.attr("json")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The cause keeps its type and the server's words, less the secrets.
        py::object cause = e.value();
        llm::mask_error(cause, *secrets, callers);
        py::object error = self.attr("_unavailable")(cause);
        llm::mask_error(error, *secrets, callers);
        llm::raise_from(error, cause);
    }
}

}  // namespace wirechat

PYBIND11_MODULE(wirechat, m) {
    qv::install_exit_barrier();
    namespace py = pybind11;
    m.doc() = "The language-model client for any OpenAI-compatible chat-completions endpoint.";
    wirechat::g_module = Py_NewRef(m.ptr());
    llm::register_deadline(m);
    llm::register_transport(m);

    // Bound when the module loads: the codec, the HTTP client, the
    // configuration, and the records and error both clients share.
    py::module_::import("json");
    py::module_::import("httpx");
    m.attr("LLMConfig") = qv::from_import("quenvar_platform.llm.config", "LLMConfig");
    for (const char* name : {"LLMResponse", "ToolCall", "LLMUnavailableError"})
        m.attr(name) = qv::from_import("quenvar_platform.llm.hearthchat", name);

    py::list exported;
    exported.append("OpenAIClient");
    m.attr("__all__") = exported;
    m.attr("_REQUEST_TIMEOUT_S") = 600.0;

    py::dict ns;
    ns["__doc__"] =
        "The language-model client for an OpenAI-compatible chat-completions endpoint: a local server that "
        "takes no credential, or a hosted one that wants a bearer key.";
    py::object cls = qv::make_class(m, "OpenAIClient", py::tuple(), ns);
    qv::def_init(cls, &wirechat::init_checked, py::arg("config"));
    qv::def_property(cls, "host", [](py::object self) { return wirechat::host_of(self); });
    qv::def_method(cls, "_headers", [](py::object self) { return wirechat::headers_of(self); });
    qv::def_method(cls, "_endpoint", [](py::object self) -> qv::Hint<"str"> {
        return wirechat::versioned_url(self, "/chat/completions");
    });
    qv::def_method(cls, "_unavailable", &wirechat::unavailable, py::arg("exc"));
    wirechat::register_requests(cls);
}

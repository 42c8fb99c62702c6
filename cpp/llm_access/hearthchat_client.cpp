// OllamaClient: chat, generation and model listing through the `ollama`
// package's client, with the package's and the transport's failures turned
// into LLMUnavailableError.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "hearthchat.hpp"
#include "llm_deadline.hpp"
#include "llm_endpoint.hpp"
#include "llm_transport.hpp"
#include "qv/args.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/pyclass.hpp"

namespace hearthchat {

namespace {

// The package's client bounds every phase of every request by this many
// seconds, and its transport the whole request.
constexpr int kRequestTimeoutS = 600;

// The package's client for `base_url`, sending `key`, its connections bound
// by the deadline of the call in progress. It follows redirects, but none
// that leaves the host or goes from https to plain http. Which host it talks
// to is the package's to read from the address: it is made to connect
// directly, and made again with the environment's proxies when that host is
// not this machine; their addresses go to `proxies`.
py::object package_client(py::handle base_url, py::handle key, std::vector<py::object>& proxies) {
    py::object make = qv::import("ollama").attr("Client");
    py::dict hooks;
    py::list on_response;
    on_response.append(llm::same_host_redirects());
    hooks["response"] = on_response;
    py::dict options;
    options["host"] = base_url;
    options["timeout"] = kRequestTimeoutS;
    options["event_hooks"] = hooks;
    options["transport"] = llm::direct_transport(py::bool_(true));
    py::object client = make_package_client(make, py::args(), options, key);
    py::object http = llm::inside(client, "_client", "ollama");
    if (!llm::is_loopback_url(http.attr("base_url"))) {
        const py::dict read = llm::environment_proxies();
        options["mounts"] = llm::proxy_mounts(read, py::bool_(true));
        client = make_package_client(make, py::args(), options, key);
        http = llm::inside(client, "_client", "ollama");
        proxies = llm::proxy_addresses(read);
    }
    llm::bound_by_deadline(http);
    return client;
}

void init(py::object self, qv::Hint<"LLMConfig"> config) {
    const llm::CallerErrors callers;
    py::object model = config.attr("model");
    py::object base_url = llm::exact_text(config.attr("base_url"), "base_url");
    if (llm::userinfo_unencoded(base_url))
        llm::raise_new(own("LLMUnavailableError"), llm::userinfo_unencoded_message(base_url));
    self.attr("model") = model;
    self.attr("base_url") = base_url;
    // Read once, as the package reads it; a key that no header can carry is
    // refused by every call, before it sends anything.
    py::object key = package_key();
    self.attr("_api_key") = key;
    // The proxies that the package's client is made with are the ones its
    // requests go through for its life: their passwords are the client's
    // secrets, read once with them.
    std::vector<py::object> proxies;
    try {
        self.attr("_client") = package_client(base_url, key, proxies);
    } catch (py::error_already_set& e) {
        // What the package refuses, it refuses quoting the address: the URL
        // splitter quotes the whole authority, user-info and all, or what
        // it took for the authority of an address typed amiss.
        if (e.matches(PyExc_Exception)) llm::mask_error(e.value(), *secrets_of(self), callers);
        throw;
    }
    py::tuple kept(proxies.size());
    for (std::size_t i = 0; i < proxies.size(); ++i) kept[i] = proxies[i];
    self.attr("_proxies") = kept;
    self.attr("_keep_alive") = qv::import("os").attr("environ").attr("get")("QUENVAR_OLLAMA_KEEP_ALIVE", "0");
}

// The failures of a request that mean the server cannot serve it now; any
// other error (a malformed reply, a programming error) is not ours to reword.
py::tuple request_failures() {
    py::module_ httpx = qv::import("httpx");
    py::module_ ollama = qv::import("ollama");
    return py::make_tuple(httpx.attr("TransportError"), py::handle(PyExc_ConnectionError), ollama.attr("RequestError"),
                          ollama.attr("ResponseError"));
}

// The package client's time-out, the longest of its phases', as the bound
// of a whole request; None when a phase is unbounded.
py::object whole_request_timeout(py::handle client) {
    py::object phases = client.attr("_client").attr("timeout");
    py::object longest = py::none();
    for (const char* phase : {"connect", "read", "write", "pool"}) {
        py::object seconds = phases.attr(phase);
        if (seconds.is_none()) return py::none();
        if (longest.is_none() || seconds > longest) longest = seconds;
    }
    return longest;
}

}  // namespace

std::shared_ptr<const llm::Secrets> secrets_of(py::handle self, const std::vector<py::object>& more_proxies) {
    py::object sent = py::none();
    py::object http = py::getattr(py::getattr(self, "_client", py::none()), "_client", py::none());
    py::object headers = py::getattr(http, "headers", py::none());
    if (!headers.is_none()) sent = headers.attr("get")("authorization");
    py::object key = py::none();
    if (PyUnicode_Check(sent.ptr())) key = llm::exact_text(sent, "authorization").attr("partition")(" ")[py::int_(2)];
    py::object environment = qv::import("os").attr("environ").attr("get")("OLLAMA_API_KEY");
    py::object stripped = PyUnicode_Check(environment.ptr()) ? llm::exact_text(environment, "OLLAMA_API_KEY").attr("strip")()
                                                             : py::none();
    std::vector<py::object> proxies;
    py::object kept = py::getattr(self, "_proxies", py::none());
    if (PyTuple_Check(kept.ptr()))
        for (py::handle proxy : kept) proxies.push_back(py::reinterpret_borrow<py::object>(proxy));
    proxies.insert(proxies.end(), more_proxies.begin(), more_proxies.end());
    return llm::client_secrets(self.attr("base_url"), {key, environment, stripped}, proxies);
}

void require_legal_key(py::handle self) {
    llm::require_legal_key(own("LLMUnavailableError"), py::getattr(self, "_api_key", py::none()),
                           self.attr("base_url"), "Ollama request failed", "OLLAMA_API_KEY");
}

namespace {

// One complete (not streamed) request through the package's client, for the
// client's model and keep-alive, its failures translated; no text of it
// shows a secret.
py::object request(py::handle self, const char* operation, const py::dict& fields) {
    require_legal_key(self);
    py::dict kwargs;
    kwargs["model"] = self.attr("model");
    if (PyDict_Update(kwargs.ptr(), fields.ptr()) != 0) throw py::error_already_set();
    kwargs["stream"] = false;
    kwargs["keep_alive"] = self.attr("_keep_alive");
    const llm::CallerErrors callers;
    std::shared_ptr<const llm::Secrets> secrets = secrets_of(self);
    try {
        llm::MaskedLogs masked_logs(secrets, callers);
        py::object client = self.attr("_client");
        llm::Deadline deadline(whole_request_timeout(client));
        return client.attr(operation)(**kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Translated or not, the error keeps its type and loses the secrets.
        py::object cause = e.value();
        llm::mask_error(cause, *secrets, callers);
        if (!e.matches(request_failures())) throw;
        py::object error = own("_unavailable_from")(cause, host_of(self));
        llm::mask_error(error, *secrets, callers);
        llm::raise_from(error, cause);
    }
}

// A new plain dictionary of the record's own: the package's mapping is
// never kept.
py::dict plain_dict(py::handle mapping) {
    py::dict copy;
    if (PyDict_Merge(copy.ptr(), mapping.ptr(), 1) != 0) throw py::error_already_set();
    return copy;
}

qv::Hint<"LLMResponse"> chat(py::object self, qv::Hint<"list[dict[str, Any]]"> messages,
                             qv::Hint<"list[dict[str, Any]] | None"> tools) {
    qv::require(messages, qv::Kind::List, "messages");
    qv::require_or_none(tools, qv::Kind::List, "tools");
    py::dict fields;
    fields["messages"] = messages;
    fields["tools"] = !tools.is_none() && py::len(tools) > 0 ? tools : py::object(py::none());
    py::object reply = request(self, "chat", fields);

    py::object message = reply.attr("message");
    py::object tool_call = own("ToolCall");
    py::list calls;
    py::object entries = message.attr("tool_calls");
    if (py::bool_(entries)) {
        for (py::handle entry : entries) {
            py::object function = entry.attr("function");
            calls.append(tool_call(function.attr("name"), plain_dict(function.attr("arguments"))));
        }
    }
    py::object content = message.attr("content");
    return own("LLMResponse")(py::bool_(content) ? content : py::str(""), calls);
}

qv::Hint<"dict[str, Any]"> generate(py::object self, qv::Hint<"str"> prompt,
                                    qv::Hint<"dict[str, Any] | None"> options) {
    qv::require(prompt, qv::Kind::Str, "prompt");
    qv::require_or_none(options, qv::Kind::Dict, "options");
    py::dict fields;
    fields["prompt"] = prompt;
    fields["options"] = !options.is_none() && py::len(options) > 0 ? options : py::object(py::dict());
    return request(self, "generate", fields).attr("model_dump")();
}

// Failures reach the caller as the package or its transport raised them,
// less the secrets.
py::list list_models(py::object self) {
    require_legal_key(self);
    const llm::CallerErrors callers;
    std::shared_ptr<const llm::Secrets> secrets = secrets_of(self);
    py::object reply;
    try {
        llm::MaskedLogs masked_logs(secrets, callers);
        py::object client = self.attr("_client");
        llm::Deadline deadline(whole_request_timeout(client));
        reply = client.attr("list")();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) llm::mask_error(e.value(), *secrets, callers);
        throw;
    }
    py::list names;
    for (py::handle entry : reply.attr("models")) {
        py::object name = entry.attr("model");
        if (py::bool_(name)) names.append(name);
    }
    return names;
}

}  // namespace

py::str host_of(py::handle self) { return llm::display_host(self.attr("base_url")); }

void register_client(py::module_& m) {
    py::dict ns;
    ns["__doc__"] =
        "The language-model client for an Ollama server, on this machine or another one: chat, generate, "
        "list_models and health_check through the `ollama` package.";
    py::object cls = qv::make_class(m, "OllamaClient", py::tuple(), ns);

    qv::def_init(cls, &init, py::arg("config"));
    qv::def_property(cls, "host", [](py::object self) { return host_of(self); });
    qv::def_method(cls, "chat", &chat, py::arg("messages"), py::arg("tools") = py::none(),
                   "One chat request; the reply as an LLMResponse.");
    qv::def_method(cls, "generate", &generate, py::arg("prompt"), py::arg("options") = py::none(),
                   "One generate request; the server's whole reply as a plain dictionary.");
    qv::def_method(cls, "list_models", &list_models, "The names of the models the server serves, in its order.");
    register_health(cls);
}

}  // namespace hearthchat

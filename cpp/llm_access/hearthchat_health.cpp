// OllamaClient.health_check: is the server reachable, does it serve the
// configured model, and does that model generate.
#include <pybind11/pybind11.h>

#include <string>

#include "hearthchat.hpp"
#include "llm_deadline.hpp"
#include "llm_endpoint.hpp"
#include "llm_transport.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/pyclass.hpp"

namespace hearthchat {

namespace {

// The address that the probe asks for, by plain concatenation, always with
// plain http.
py::str probe_url(py::handle host) {
    return py::str("http://") + py::reinterpret_borrow<py::str>(host) + py::str("/api/tags");
}

// The reachability probe: a GET of its own, bounded as a whole by `timeout`
// seconds, so that a server that trickles its headers cannot hold it longer.
// The answer's status decides nothing beyond "something answered", and its
// body is never read.
bool ping_ollama(qv::Hint<"str"> host, qv::Hint<"int"> timeout) {
    py::module_ httpx = qv::import("httpx");
    py::object url = probe_url(host);
    try {
        py::list on_response;
        on_response.append(llm::same_host_redirects());
        py::dict hooks;
        hooks["response"] = on_response;
        py::dict options;
        options["timeout"] = timeout;
        options["follow_redirects"] = true;
        options["event_hooks"] = hooks;
        py::object client = llm::http_client(url, options, llm::proxies_for(url));
        try {
            llm::Deadline deadline(timeout);
            py::object response =
                client.attr("send")(client.attr("build_request")("GET", url), py::arg("stream") = true);
            response.attr("close")();
            response.attr("raise_for_status")();
        } catch (py::error_already_set&) {
            client.attr("close")();
            throw;
        }
        client.attr("close")();
        return true;
    } catch (py::error_already_set& e) {
        // No connection, a time-out, an answer that breaks off or is no HTTP
        // (a redirect whose body is shorter than announced, read to follow
        // it), an error status, a redirect to another host, an address that
        // cannot be read; an operating-system error from below the HTTP
        // client is no answer either.
        if (e.matches(httpx.attr("HTTPError")) || e.matches(httpx.attr("InvalidURL")) || e.matches(PyExc_OSError))
            return false;
        throw;
    }
}

bool contains(py::handle text, const char* part) {
    const int found = PySequence_Contains(text.ptr(), py::str(part).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Whether a served name starts with the configured model's name before its
// first ":", so that any tag of that model counts.
bool serves(py::handle available, py::handle model) {
    py::object base = py::str(model).attr("partition")(":")[py::int_(0)];
    for (py::handle name : available)
        if (py::bool_(py::str(name).attr("startswith")(base))) return true;
    return false;
}

void health_check(py::object self) {
    require_legal_key(self);
    const llm::CallerErrors callers;
    // Where the probe goes, and whether the server counts as remote, follow
    // the address as requests read it; messages name the endpoint as `host`
    // shows it, without whatever could be user-info.
    py::str probed = llm::probe_host(self.attr("base_url"));
    py::str host = host_of(self);
    const bool remote = !contains(probed, "localhost") && !contains(probed, "127.0.0.1");
    // The probe's client reads the environment's proxies when it is made, as
    // any request's does.
    const std::shared_ptr<const llm::Secrets> secrets =
        secrets_of(self, llm::proxy_addresses(llm::proxies_for(probe_url(probed))));
    py::object unavailable = own("LLMUnavailableError");

    bool reachable = false;
    {
        // The probe carries no credential, but the answer a server gives it
        // may name one (in its status line, a header, a redirect), and the
        // HTTP libraries log all of that: its records are masked as those of
        // the client's other requests are.
        llm::MaskedLogs masked_logs(secrets, callers);
        reachable = py::bool_(self.attr("_ping_ollama")(probed));
    }
    if (!reachable) {
        py::str hint = remote ? py::str("   Check the remote machine is running Ollama\n"
                                        "   and is accessible from this network.")
                              : py::str("   Make sure Ollama is running: {}").format(kDownloadPage);
        llm::raise_new(unavailable, py::str("Ollama not reachable at {}\n{}").format(host, hint));
    }

    py::object available;
    try {
        available = self.attr("list_models")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The error's text is the server's or the transport's; one that no
        // masking reached (a reply the package could not read) is masked here.
        py::object cause = e.value();
        py::object said = secrets->mask(py::str(cause));
        llm::raise_from(unavailable(py::str("Could not list models on {}: {}").format(host, said)), cause);
    }

    py::object model = self.attr("model");
    if (!serves(available, model)) {
        // The names are the server's: one may echo a secret it was sent.
        py::object names = py::len(available) > 0 ? secrets->mask(py::str(", ").attr("join")(available))
                                                  : py::object(py::str("none"));
        llm::raise_new(unavailable, py::str("Model '{}' not found on {}\n   Available: {}\n   Pull it with: ollama pull {}")
                                        .format(model, host, names, model));
    }

    // One token is enough to show the model generates; a model still loading
    // gets a few more chances.
    const int attempts = remote ? 4 : 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        try {
            py::dict options;
            options["num_predict"] = 1;
            py::object reply = self.attr("generate")("hi", options);
            if (py::bool_(reply.attr("get")("done"))) return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (attempt < attempts - 1) qv::module_attr("time", "sleep")(remote ? 3 : 1 << attempt);
    }
    llm::raise_new(unavailable, py::str("Ollama at {} is reachable but not generating\n"
                                        "   Model may still be loading. Wait a moment and retry.")
                                    .format(host));
}

}  // namespace

void register_health(py::handle client_class) {
    qv::def_method(client_class, "health_check", &health_check,
                   "None when the server answers, serves the model and generates; LLMUnavailableError otherwise.");
    qv::def_staticmethod(client_class, "_ping_ollama", &ping_ollama, py::arg("host"), py::arg("timeout") = 5,
                         "Whether GET http://<host>/api/tags completes within `timeout` seconds.");
}

}  // namespace hearthchat

// Data-egress consent: whether a language-model feature may send what it
// reasons over to the configured endpoint. The host of the resolved endpoint
// decides, never the backend: a loopback host is allowed silently, any other
// host needs an explicit yes from QUENVAR_LLM_EGRESS or from the person at the
// terminal, and with neither the send is refused.
#include <pybind11/pybind11.h>

#include "llm_endpoint.hpp"
#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"

namespace py = pybind11;
using qv::Kind;
using qv::truthy;

namespace {

constexpr const char* kModule = "quenvar_platform.llm.egress";
constexpr const char* kEgressEnv = "QUENVAR_LLM_EGRESS";
constexpr const char* kTerminalDevice = "/dev/tty";

// The module's own functions are reached through its attributes, as its
// Python callers expect (patching one of them is obeyed).
py::object own(const char* name) { return qv::module_attr(kModule, name); }

py::str stripped(const py::handle& text) { return py::reinterpret_borrow<py::object>(text).attr("strip")(); }

// The host of `text` (an address with a scheme) by the generic syntax, where
// the standard splitter refuses it for a character beyond ASCII that NFKC
// normalization would turn into a delimiter (a full-width colon, as an input
// method types it): to the grammar that character is none. The splitter is
// given the text with a neutral ASCII character ("!": no delimiter, no part
// of a scheme or of an IP address) in place of each one beyond ASCII, which
// it splits the same way and no longer refuses, and the host is read from
// the same stretch of the text itself. An empty object when the splitter
// still refuses it (the brackets): that refusal is its own.
py::object host_without_normalizing(const py::str& text) {
    py::module_ parse = qv::import("urllib.parse");
    // What the splitter does before it splits: C0 controls and spaces before
    // the address go, and so do tabs and line breaks anywhere.
    std::string leading;
    for (char c = 0; c <= 0x20; ++c) leading += c;
    py::str cleaned = text.attr("lstrip")(py::str(leading));
    for (const char* removed : {"\t", "\r", "\n"}) cleaned = cleaned.attr("replace")(removed, "");
    const Py_ssize_t length = PyUnicode_GET_LENGTH(cleaned.ptr());
    std::string neutral(static_cast<std::size_t>(length), '!');
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(cleaned.ptr(), i);
        if (c < 0x80) neutral[static_cast<std::size_t>(i)] = static_cast<char>(c);
    }
    py::object parts;
    try {
        parts = parse.attr("urlsplit")(py::str(neutral));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return py::object();
        throw;
    }
    const Py_ssize_t scheme = py::len(parts.attr("scheme"));
    const Py_ssize_t start = (scheme > 0 ? scheme + 1 : 0) + 2;
    const Py_ssize_t end = start + static_cast<Py_ssize_t>(py::len(parts.attr("netloc")));
    py::object netloc = qv::steal(PyUnicode_Substring(cleaned.ptr(), start, end));
    return parse.attr("SplitResult")("", netloc, "", "", "").attr("hostname");
}

py::str host_of(qv::Hint<"str"> base_url) {
    qv::require(base_url, Kind::Str, "base_url");
    py::str text = stripped(base_url);
    if (py::len(text) == 0) return py::str("");
    // Without a scheme, "localhost:8000" would read as scheme "localhost".
    if (!text.contains("://")) text = py::str("http://") + text;
    // The standard splitter drops user information, lower-cases the name
    // (not an IPv6 zone), strips tabs and line breaks, and refuses unbalanced
    // or invalid brackets with a ValueError that we let through, less the
    // user-info that it may quote. Its refusal of an authority that NFKC
    // normalization would change is no rule of the generic syntax: that
    // host is read as the syntax reads it.
    py::object hostname;
    try {
        hostname = qv::import("urllib.parse").attr("urlsplit")(text).attr("hostname");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::object read = PyUnicode_IS_ASCII(text.ptr()) ? py::object() : host_without_normalizing(text);
        if (!read) {
            const llm::CallerErrors callers;
            llm::Secrets secrets;
            secrets.add_userinfo(text);
            llm::mask_error(e.value(), secrets, callers);
            throw;
        }
        hostname = read;
    }
    return hostname.is_none() ? py::str("") : py::str(hostname);
}

bool is_local_host(qv::Hint<"str"> host) {
    qv::require(host, Kind::Str, "host");
    py::str name = host.attr("lower")();
    if (py::len(name) == 0) return false;
    if (name.equal(py::str("localhost")) || name.equal(py::str("localhost.")) ||
        truthy(name.attr("endswith")(".localhost")))
        return true;
    // Only literal addresses count: strict dotted-decimal IPv4 (so 127.1 or a
    // trailing dot is a name, not loopback) and IPv6 text without brackets.
    py::object address;
    try {
        address = qv::import("ipaddress").attr("ip_address")(name);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
    return truthy(address.attr("is_loopback"));
}

bool is_local_endpoint(qv::Hint<"str"> base_url) {
    return truthy(own("is_local_host")(own("host_of")(base_url)));
}

py::str what_is_sent(qv::Hint<"str"> feature) {
    qv::require(feature, Kind::Str, "feature");
    if (feature.equal(py::str("ask")) || feature.equal(py::str("brief")))
        return py::str("your product's design data and run history");
    if (feature.equal(py::str("assess"))) return py::str("the regulation document and the release's facts");
    return py::str("your data");
}

// Nobody to answer (end of input, an interrupt key, a broken terminal) is an
// empty answer, which the caller reads as "no"; the interrupt ends here.
py::str prompt(qv::Hint<"str"> question) {
    qv::require(question, Kind::Str, "prompt");
    py::object line;
    try {
        line = qv::import("builtins").attr("input")(question);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_EOFError) || e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_OSError))
            return py::str("");
        throw;
    }
    return stripped(line).attr("lower")();
}

// The controlling terminal can be opened (and is closed again at once).
bool tty_available() {
    py::object os = qv::import("os");
    py::object fd;
    try {
        fd = os.attr("open")(kTerminalDevice, os.attr("O_RDONLY"));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return false;
        throw;
    }
    os.attr("close")(fd);
    return true;
}

bool stdin_is_terminal() {
    py::object stdin_stream = qv::import("sys").attr("stdin");
    return !stdin_stream.is_none() && truthy(stdin_stream.attr("isatty")());
}

py::tuple decision(bool ok, const py::str& message) { return py::make_tuple(py::bool_(ok), message); }

py::tuple confirm_egress(qv::Hint<"str"> base_url, qv::Hint<"str"> feature, qv::Hint<"bool | None"> interactive) {
    qv::require(base_url, Kind::Str, "base_url");
    qv::require(feature, Kind::Str, "feature");
    qv::require_or_none(interactive, Kind::Bool, "interactive");

    if (truthy(own("is_local_endpoint")(base_url))) return decision(true, py::str(""));

    py::str host = own("host_of")(base_url);
    // With no host to name, the address itself is named, but never with the
    // credentials it may carry.
    if (py::len(host) == 0) host = llm::shown_address(base_url);

    py::object setting = qv::import("os").attr("environ").attr("get")(kEgressEnv, "");
    py::str env = stripped(setting).attr("lower")();
    if (own("_ALLOW").contains(env)) return decision(true, py::str(""));
    if (py::len(env) > 0) {
        py::str refused =
            py::str("LLM egress is set to {}={!r}; refusing to send to {}.").format(kEgressEnv, env, host);
        return decision(false, refused);
    }

    py::str what = own("_what_is_sent")(feature);
    py::str refusal = py::str("This sends {} to {} (a remote LLM endpoint).\n"
                              "  To allow it: set {}=allow, or run interactively and confirm.")
                          .format(what, host, kEgressEnv);

    bool asking = interactive.is_none() ? stdin_is_terminal() && truthy(own("_tty_available")())
                                        : truthy(interactive);
    if (!asking) return decision(false, refusal);

    py::object print = qv::import("builtins").attr("print");
    print();
    print(py::str("\u26a0 {} would send {} to {} (a remote LLM endpoint).").format(feature, what, host));
    py::str answer = own("_prompt")(py::str("Send it to {}? [y/N] ").format(host));
    if (answer.equal(py::str("y")) || answer.equal(py::str("yes"))) return decision(true, py::str(""));
    return decision(false, py::str("not sent (you did not confirm)"));
}

}  // namespace

PYBIND11_MODULE(egress, m) {
    qv::install_exit_barrier();
    m.doc() = "Data-egress consent: may a language-model call send data to this endpoint?";

    m.attr("EGRESS_ENV") = kEgressEnv;
    m.attr("_ALLOW") = qv::import("builtins").attr("frozenset")(py::make_tuple("allow", "yes", "1", "true"));

    m.def("host_of", &host_of, py::arg("base_url"),
          "The lower-cased host name that `base_url` points at, or '' when none can be read.", qv::exit_guard);
    m.def("is_local_host", &is_local_host, py::arg("host"),
          "True when `host` is this machine: localhost (or a name under it), or a loopback address literal.",
          qv::exit_guard);
    m.def("is_local_endpoint", &is_local_endpoint, py::arg("base_url"),
          "True when the endpoint at `base_url` is on this machine.", qv::exit_guard);
    // The language-model clients' own rule for showing an address, for the
    // configuration's repr: this module loads without the clients' packages.
    m.def(
        "_shown_address", [](qv::Hint<"str"> base_url) { return llm::shown_address(base_url); }, py::arg("base_url"),
        "`base_url` as it may be shown: never with the user-info it holds, even one that is not percent-encoded.",
        qv::exit_guard);
    m.def("_what_is_sent", &what_is_sent, py::arg("feature"), qv::exit_guard);
    m.def("_prompt", &prompt, py::arg("prompt"), qv::exit_guard);
    m.def("_tty_available", &tty_available, qv::exit_guard);
    m.def("confirm_egress", &confirm_egress, py::arg("base_url"), py::arg("feature"), py::kw_only(),
          py::arg("interactive") = py::none(),
          "(ok, message): whether a feature may send its data to `base_url`; the message says why not.",
          qv::exit_guard);
}

#include "llm_transport.hpp"

#include <string>
#include <vector>

#include "llm_deadline.hpp"
#include "llm_endpoint.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/pyclass.hpp"

namespace llm {

namespace {

bool host_is_loopback(py::handle url) {
    py::object host;
    try {
        host = qv::module_attr("httpx", "URL")(url).attr("host");
    } catch (py::error_already_set& e) {
        if (e.matches(qv::module_attr("httpx", "InvalidURL")) || e.matches(PyExc_TypeError)) return false;
        throw;
    }
    // The rule that decides whether a call may go ahead without consent, so
    // that what counts as staying on this machine is decided in one place.
    return qv::truthy(qv::module_attr("quenvar_platform.llm.egress", "is_local_host")(host));
}

}  // namespace

bool is_loopback_url(py::handle url) {
    // Reading the address costs more than the rest of a request's set-up, and
    // a client asks about the same one or two addresses on every request.
    Py_ssize_t size = 0;
    const char* text = PyUnicode_CheckExact(url.ptr()) ? PyUnicode_AsUTF8AndSize(url.ptr(), &size) : nullptr;
    if (!text) {
        PyErr_Clear();  // no UTF-8 (a lone surrogate): no address either, which the HTTP client tells
        return host_is_loopback(url);
    }
    static RecentlyMade<bool> decided;
    return decided.get({std::string(text, static_cast<std::size_t>(size))}, [&] { return host_is_loopback(url); });
}

namespace {

PyObject* g_unusable_proxy_class = nullptr;  // kept for the life of the process, as classes are

// The environment variable that names the proxy for `scheme` ("http",
// "https" or "all"), found as the standard library looks for it: the name
// in lower case first, then in any other case.
py::object proxy_variable(py::handle scheme) {
    // Compared as the interpreter's own text: a variable's name need not be
    // UTF-8 (os.environ holds its bytes as surrogate escapes).
    const py::str wanted = py::str("{}_proxy").format(scheme);
    py::object environ = qv::module_attr("os", "environ");
    py::object found = py::none();
    for (py::handle name : qv::elements(environ)) {
        if (!PyUnicode_Check(name.ptr()) || !qv::truthy(environ.attr("get")(name))) continue;
        if (name.equal(wanted)) return py::reinterpret_borrow<py::object>(name);
        if (found.is_none() && name.attr("lower")().equal(wanted)) found = py::reinterpret_borrow<py::object>(name);
    }
    // Not from a variable (the system's own proxy settings): named as its variable would be.
    return found.is_none() ? py::object(wanted.attr("upper")()) : found;
}

// Why the proxy address `value` cannot be used, or None when it reads as
// one: a scheme that a proxy has, a host, and no port or one in 0-65535.
// The reason never quotes the value, which may hold the proxy's password.
py::object unreadable_proxy(py::handle value) {
    const char* no_address = "it is no address of the form scheme://host:port";
    py::object parts;
    try {
        parts = qv::module_attr("urllib.parse", "urlsplit")(value);
        py::object port = parts.attr("port");  // a port that is no number, or out of range, raises
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::str(no_address);
    }
    py::object scheme = parts.attr("scheme");
    bool known = false;
    for (const char* kind : {"http", "https", "socks5", "socks5h"}) known = known || scheme.equal(py::str(kind));
    if (!known && qv::truthy(scheme))
        return py::str("its scheme {!r} is none of http, https, socks5 and socks5h").format(scheme);
    if (!known || !qv::truthy(parts.attr("hostname"))) return py::str(no_address);
    return py::none();
}

// The mount for the proxy `value` that the environment names for `scheme`:
// the HTTP client's own proxy transport, as it makes it for that value, or
// one that fails every request with the reason why it cannot be.
py::object proxy_mount(py::handle scheme, py::handle value, py::handle verify) {
    py::object reason = unreadable_proxy(value);
    if (reason.is_none()) {
        try {
            return qv::module_attr("httpx", "HTTPTransport")(py::arg("verify") = verify, py::arg("proxy") = value);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_ImportError))
                reason = py::str("SOCKS proxies need the socksio package, which is not installed "
                                 "(pip install 'httpx[socks]')");
            else if (e.matches(PyExc_ValueError) || e.matches(qv::module_attr("httpx", "InvalidURL")))
                reason = py::str("httpx {} cannot use it").format(qv::module_attr("httpx", "__version__"));
            else
                throw;
        }
    }
    py::object variable = proxy_variable(scheme);
    return py::handle(g_unusable_proxy_class)(
        py::str("the proxy that {} names cannot be used: {}\n"
                "   Set {} to the proxy's address, as http://host:port or socks5h://host:port, or unset it.")
            .format(variable, reason, variable));
}

void keep_message(py::object self, py::object message) { self.attr("_message") = message; }

void refuse_request(py::object self, py::object /*request*/) {
    raise_new(qv::module_attr("quenvar_platform.llm.hearthchat", "LLMUnavailableError"), self.attr("_message"));
}

}  // namespace

void register_transport(py::module_& m) {
    if (g_unusable_proxy_class) return;
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "_UnusableProxy";
    ns["__doc__"] = "The mount of a proxy that the environment names and that cannot be used.";
    py::object cls = qv::import("builtins").attr("type")("_UnusableProxy",
                                                         py::make_tuple(qv::module_attr("httpx", "BaseTransport")), ns);
    qv::def_init(cls, &keep_message, py::arg("message"));
    cls.attr("handle_request") =
        py::cpp_function(&refuse_request, py::name("handle_request"), py::is_method(cls), qv::exit_guard,
                         py::arg("request"));
    g_unusable_proxy_class = cls.release().ptr();
}

bool is_unusable_proxy(py::handle transport) {
    return g_unusable_proxy_class && Py_IS_TYPE(transport.ptr(), reinterpret_cast<PyTypeObject*>(g_unusable_proxy_class));
}

py::object direct_transport(py::handle verify) {
    return qv::module_attr("httpx", "HTTPTransport")(py::arg("verify") = verify);
}

py::dict environment_proxies() {
    // The HTTP client's own reading of the environment: the same patterns,
    // NO_PROXY's exemptions (None: the client's own transport) included.
    return inside(qv::import("httpx._utils"), "get_environment_proxies", "httpx")();
}

py::dict proxies_for(py::handle url) {
    if (is_loopback_url(url)) return py::dict();
    return environment_proxies();
}

std::vector<py::object> proxy_addresses(const py::dict& proxies) {
    std::vector<py::object> addresses;
    for (const auto& [pattern, value] : qv::items(proxies))
        if (PyUnicode_Check(value.ptr())) addresses.push_back(value);
    return addresses;
}

py::dict proxy_mounts(const py::dict& proxies, py::handle verify) {
    py::dict mounts;
    for (const auto& [pattern, value] : qv::items(proxies)) {
        if (value.is_none()) {
            mounts[pattern] = py::none();
            continue;
        }
        py::object scheme = pattern.attr("partition")("://")[py::int_(0)];
        mounts[pattern] = proxy_mount(scheme, value, verify);
    }
    return mounts;
}

py::dict environment_mounts(py::handle verify) { return proxy_mounts(environment_proxies(), verify); }

py::object http_client(py::handle url, const py::dict& options, const py::dict& proxies) {
    // A copy: `py::dict made(options)` would be the caller's own.
    py::dict made = qv::steal(PyDict_Copy(options.ptr()));
    py::object verify = made.contains("verify") ? py::object(made["verify"]) : py::object(py::bool_(true));
    // A client given its transport reads no proxy from the environment: the
    // proxies are mounted apart, as the caller read them for `url`.
    made["transport"] = direct_transport(verify);
    if (py::len(proxies) > 0) made["mounts"] = proxy_mounts(proxies, verify);
    py::object client = qv::module_attr("httpx", "Client")(**made);
    bound_by_deadline(client);
    return client;
}

namespace {

void stop_where_a_redirect_leaves_the_host(py::object response) {
    if (!qv::truthy(response.attr("has_redirect_location"))) return;
    py::object url = response.attr("request").attr("url");
    py::object target;
    try {
        target = qv::module_attr("httpx", "URL")(response.attr("headers")[py::str("Location")]);
    } catch (py::error_already_set& e) {
        if (e.matches(qv::module_attr("httpx", "InvalidURL"))) return;  // the client refuses to follow it
        throw;
    }
    // Where the client would go, read as it reads a location: one with a
    // scheme but no host goes to the request's host with that scheme, a
    // relative one is joined to the request's address.
    if (qv::truthy(target.attr("scheme")) && !qv::truthy(target.attr("host")))
        target = target.attr("copy_with")(py::arg("host") = url.attr("host"));
    if (qv::truthy(target.attr("is_relative_url"))) target = url.attr("join")(target);
    // Nor from https to plain http, even on the same host: the request's
    // body would cross the network in clear text.
    const py::object from = url.attr("scheme"), to = target.attr("scheme");
    const bool downgrade = from.equal(py::str("https")) && to.equal(py::str("http"));
    if (target.attr("host").equal(url.attr("host")) && !downgrade) return;
    // As a redirect that is not followed fails: its body read, then the
    // status check.
    response.attr("read")();
    response.attr("raise_for_status")();
}

}  // namespace

py::object same_host_redirects() {
    return py::cpp_function(&stop_where_a_redirect_leaves_the_host, py::arg("response"), qv::exit_guard);
}

}  // namespace llm

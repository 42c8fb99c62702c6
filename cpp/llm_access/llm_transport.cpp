#include "llm_transport.hpp"

#include "llm_deadline.hpp"
#include "llm_endpoint.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"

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

bool uses_proxies(py::handle client) {
    for (py::handle mounted : qv::elements(inside(client, "_mounts", "httpx").attr("values")()))
        if (!mounted.is_none()) return true;
    return false;
}

py::object direct_transport(py::handle verify) {
    return qv::module_attr("httpx", "HTTPTransport")(py::arg("verify") = verify);
}

py::object http_client(py::handle url, const py::dict& options) {
    // A copy: `py::dict made(options)` would be the caller's own.
    py::dict made = qv::steal(PyDict_Copy(options.ptr()));
    // A client given its transport reads no proxy from the environment.
    if (is_loopback_url(url)) {
        py::object verify = made.contains("verify") ? py::object(made["verify"]) : py::object(py::bool_(true));
        made["transport"] = direct_transport(verify);
    }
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
    // scheme but no host stays on the host, a relative one is joined to the
    // request's address.
    if (qv::truthy(target.attr("scheme")) && !qv::truthy(target.attr("host"))) return;
    if (qv::truthy(target.attr("is_relative_url"))) target = url.attr("join")(target);
    if (target.attr("host").equal(url.attr("host"))) return;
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

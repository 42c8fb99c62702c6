#include "llm_deadline.hpp"

#include <chrono>
#include <utility>

#include "llm_endpoint.hpp"
#include "llm_transport.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/pyclass.hpp"

namespace llm {

namespace {

// All three kept for the life of the process, as classes are.
PyObject* g_deadline = nullptr;  // contextvars.ContextVar: the monotonic second the call must end by, or None
PyObject* g_backend_class = nullptr;
PyObject* g_stream_class = nullptr;

double monotonic_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The monotonic second that the call in progress on this thread must end
// by, or None.
py::object current_deadline() {
    PyObject* value = nullptr;
    if (PyContextVar_Get(g_deadline, Py_None, &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// `timeout` (seconds or None) shortened to the time left to the call in
// progress; once none is left, the step fails as the transport fails a step
// that ran out of time.
py::object bounded(py::handle timeout, const char* timeout_error) {
    py::object deadline = current_deadline();
    if (deadline.is_none()) return py::reinterpret_borrow<py::object>(timeout);
    const double left = deadline.cast<double>() - monotonic_s();
    if (left <= 0) {
        py::object error = qv::module_attr("httpcore", timeout_error)("timed out");
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    if (!timeout.is_none() && timeout.cast<double>() <= left) return py::reinterpret_borrow<py::object>(timeout);
    return py::float_(left);
}

// The HTTP library's own stream over a connected socket (its backend makes
// one of each connection it makes).
py::object sync_stream() { return inside(qv::import("httpcore._backends.sync"), "SyncStream", "httpcore"); }

py::object wrapped(py::object stream) { return py::handle(g_stream_class)(stream); }

void keep_inner(py::object self, py::object inner) { self.attr("_inner") = inner; }

// A method that replaces the base class's abstract one of the same name (so
// no overload of it, as qv::def_method would make).
template <class F, class... Extra>
void def_override(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), qv::exit_guard, extra...);
}

// One connection to one address that the resolver gave (family, type,
// protocol, the whole socket address), as the HTTP library's own backend
// makes it: its time-out `timeout`, from `local_address` when one is given,
// the socket options applied and Nagle's delay off, and its failures as the
// library's connect errors. The socket address is used as it came, so that
// a link-local IPv6 address keeps its scope (the interface it is reached
// through), which its host text alone does not carry.
py::object connect_address(py::handle entry, py::handle timeout, py::handle local_address,
                           py::handle socket_options) {
    py::module_ socket = qv::import("socket");
    py::module_ httpcore = qv::import("httpcore");
    py::tuple resolved = py::reinterpret_borrow<py::object>(entry);
    py::object sock = socket.attr("socket")(resolved[0], resolved[1], resolved[2]);
    try {
        sock.attr("settimeout")(timeout);
        if (!local_address.is_none()) sock.attr("bind")(py::make_tuple(local_address, 0));
        sock.attr("connect")(resolved[4]);
        if (!socket_options.is_none())
            for (py::handle option : qv::elements(socket_options))
                sock.attr("setsockopt")(*py::reinterpret_borrow<py::object>(option));
        sock.attr("setsockopt")(socket.attr("IPPROTO_TCP"), socket.attr("TCP_NODELAY"), 1);
    } catch (py::error_already_set& e) {
        sock.attr("close")();
        if (!e.matches(PyExc_OSError)) throw;
        py::object cause = e.value();
        py::object kind = httpcore.attr(e.matches(socket.attr("timeout")) ? "ConnectTimeout" : "ConnectError");
        llm::raise_from(kind(cause), cause);
    }
    return sync_stream()(sock);
}

// Connecting to a name tries the addresses that it resolves to in turn, as
// the socket library does; but there each attempt gets the whole time-out,
// so a name with two addresses that never answer (a dual-stack host behind
// a firewall that drops packets) would take twice the time of the call.
// Here each attempt gets only the time left to the call.
py::object connect_tcp(py::object self, py::object host, py::object port, py::object timeout,
                       py::object local_address, py::object socket_options) {
    py::object inner = self.attr("_inner");
    if (current_deadline().is_none())
        return wrapped(inner.attr("connect_tcp")(host, port, timeout, local_address, socket_options));
    py::module_ socket = qv::import("socket");
    py::module_ httpcore = qv::import("httpcore");
    py::object addresses;
    try {
        addresses = socket.attr("getaddrinfo")(host, port, 0, socket.attr("SOCK_STREAM"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        // As the backend itself reports a name that it cannot resolve.
        py::object cause = e.value();
        llm::raise_from(httpcore.attr("ConnectError")(cause), cause);
    }
    py::tuple failures = py::make_tuple(httpcore.attr("ConnectError"), httpcore.attr("ConnectTimeout"));
    py::object last_failure;
    for (py::handle entry : qv::elements(addresses)) {
        py::object left = bounded(timeout, "ConnectTimeout");  // none left: the call has timed out
        try {
            return wrapped(connect_address(entry, left, local_address, socket_options));
        } catch (py::error_already_set& e) {
            if (!e.matches(failures)) throw;
            last_failure = e.value();
        }
    }
    // As the socket library ends when every address failed: with the last failure.
    if (!last_failure) last_failure = httpcore.attr("ConnectError")("getaddrinfo returns an empty list");
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(last_failure.ptr())), last_failure.ptr());
    throw py::error_already_set();
}

py::object make_class(py::module_& m, const char* name, py::handle base) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    return qv::import("builtins").attr("type")(name, py::make_tuple(base), ns);
}

}  // namespace

void register_deadline(py::module_& m) {
    if (g_deadline) return;
    py::module_ httpcore = qv::import("httpcore");
    g_deadline = qv::import("contextvars").attr("ContextVar")("request_deadline", py::arg("default") = py::none())
                     .release()
                     .ptr();

    py::object stream = make_class(m, "_DeadlineStream", httpcore.attr("NetworkStream"));
    qv::def_init(stream, &keep_inner, py::arg("inner"));
    def_override(
        stream, "read",
        [](py::object self, py::object max_bytes, py::object timeout) {
            return self.attr("_inner").attr("read")(max_bytes, bounded(timeout, "ReadTimeout"));
        },
        py::arg("max_bytes"), py::arg("timeout") = py::none());
    def_override(
        stream, "write",
        [](py::object self, py::object buffer, py::object timeout) {
            return self.attr("_inner").attr("write")(buffer, bounded(timeout, "WriteTimeout"));
        },
        py::arg("buffer"), py::arg("timeout") = py::none());
    def_override(stream, "close", [](py::object self) { return self.attr("_inner").attr("close")(); });
    def_override(
        stream, "start_tls",
        [](py::object self, py::object ssl_context, py::object server_hostname, py::object timeout) {
            return wrapped(self.attr("_inner").attr("start_tls")(ssl_context, server_hostname,
                                                                  bounded(timeout, "ConnectTimeout")));
        },
        py::arg("ssl_context"), py::arg("server_hostname") = py::none(), py::arg("timeout") = py::none());
    def_override(
        stream, "get_extra_info",
        [](py::object self, py::object info) { return self.attr("_inner").attr("get_extra_info")(info); },
        py::arg("info"));

    py::object backend = make_class(m, "_DeadlineBackend", httpcore.attr("NetworkBackend"));
    qv::def_init(backend, &keep_inner, py::arg("inner"));
    def_override(
        backend, "connect_tcp", &connect_tcp, py::arg("host"), py::arg("port"), py::arg("timeout") = py::none(),
        py::arg("local_address") = py::none(), py::arg("socket_options") = py::none());
    def_override(
        backend, "connect_unix_socket",
        [](py::object self, py::object path, py::object timeout, py::object socket_options) {
            return wrapped(self.attr("_inner").attr("connect_unix_socket")(path, bounded(timeout, "ConnectTimeout"),
                                                                            socket_options));
        },
        py::arg("path"), py::arg("timeout") = py::none(), py::arg("socket_options") = py::none());
    def_override(
        backend, "sleep", [](py::object self, py::object seconds) { return self.attr("_inner").attr("sleep")(seconds); },
        py::arg("seconds"));

    g_stream_class = stream.release().ptr();
    g_backend_class = backend.release().ptr();
}

py::object inside(py::handle owner, const char* attribute, const char* package) {
    PyObject* value = PyObject_GetAttrString(owner.ptr(), attribute);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::str installed = py::str("{}, version unknown").format(package);
    try {
        installed = py::str("{} {}").format(package, qv::module_attr("importlib.metadata", "version")(package));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object kind = py::type::handle_of(owner).attr("__name__");
    llm::raise_new(qv::module_attr("quenvar_platform.llm.hearthchat", "LLMUnavailableError"),
                   py::str("the language-model client cannot bound its requests by their time-out: {}'s {} has no "
                           "attribute {!r} ({})\n"
                           "   Install {} in a version that quenvar's requirements name (reinstalling quenvar does).")
                       .format(package, kind, attribute, installed, package));
}

namespace {

// The transport offers no way to give its connection pool a network
// backend: the pool's own is wrapped in ours.
void bound_transport(py::handle transport) {
    py::object pool = inside(transport, "_pool", "httpx");
    pool.attr("_network_backend") = py::handle(g_backend_class)(inside(pool, "_network_backend", "httpcore"));
}

}  // namespace

void bound_by_deadline(py::handle client) {
    // The client's own transport, and those it mounted for the proxies that
    // the environment names, so a request through a proxy is bounded too (a
    // mount of None stands for the client's own; a proxy that cannot be used
    // sends nothing).
    sync_stream();
    py::object transport = inside(client, "_transport", "httpx");
    py::object mounts = inside(client, "_mounts", "httpx");
    bound_transport(transport);
    for (py::handle mounted : qv::elements(mounts.attr("values")()))
        if (!mounted.is_none() && !is_unusable_proxy(mounted)) bound_transport(mounted);
}

Deadline::Deadline(py::handle seconds) {
    py::object deadline = seconds.is_none() ? py::object(py::none()) : py::float_(monotonic_s() + seconds.cast<double>());
    token_ = PyContextVar_Set(g_deadline, deadline.ptr());
    if (!token_) throw py::error_already_set();
}

Deadline::~Deadline() {
    // Only fails for a token of another context, which cannot be: the
    // deadline is set and reset on the same thread, around one call.
    if (PyContextVar_Reset(g_deadline, token_) < 0) PyErr_Clear();
    Py_DECREF(token_);
}

}  // namespace llm

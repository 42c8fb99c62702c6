// How the `ollama` package is loaded and its clients are made: the package
// never reads OLLAMA_API_KEY itself, and a proxy that cannot be used fails
// only the requests that would go through it.
#include <pybind11/pybind11.h>

#include "hearthchat.hpp"
#include "llm_deadline.hpp"
#include "llm_endpoint.hpp"
#include "llm_transport.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/interp.hpp"

namespace hearthchat {

py::object package_key() {
    py::object value = qv::import("os").attr("environ").attr("get")("OLLAMA_API_KEY");
    if (!PyUnicode_Check(value.ptr())) return py::none();
    // A pasted key often comes with a line end or spaces around it, which
    // are no part of it.
    py::object key = llm::exact_text(value, "OLLAMA_API_KEY").attr("strip")();
    return PyUnicode_GET_LENGTH(key.ptr()) > 0 ? key : py::object(py::none());
}

py::object make_package_client(py::handle make, const py::args& args, const py::dict& options, py::handle key) {
    if (options.contains("headers")) return make(*args, **options);
    // Given no authorization header, the package sends OLLAMA_API_KEY as it
    // finds it, and one that no header can carry fails the making of the
    // client, with an error that quotes it. It is given a stand-in, which
    // then makes way for the key's own header, last, where the package puts
    // it.
    py::dict made_with = qv::steal(PyDict_Copy(options.ptr()));
    py::dict stand_in;
    stand_in["authorization"] = "Bearer -";
    made_with["headers"] = stand_in;
    py::object client = make(*args, **made_with);
    py::object headers = llm::inside(client, "_client", "ollama").attr("headers");
    headers.attr("pop")("authorization");
    if (!key.is_none() && llm::legal_header_value(key))
        headers.attr("__setitem__")("authorization", py::str("Bearer {}").format(key));
    return client;
}

py::module_ import_package() {
    try {
        return qv::import("ollama");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The package makes a client of its own as it loads, which fails when
        // the environment names a proxy that cannot be used or holds an
        // OLLAMA_API_KEY that no header can carry. Its modules were made
        // before that client failed: it is loaded again with its client class
        // made to take the proxies mounted as environment_mounts makes them
        // (so that only a request through that proxy fails) and the key as
        // an OllamaClient sends it.
        py::object clients = qv::module_attr("sys", "modules").attr("get")("ollama._client");
        if (clients.is_none()) throw;
        py::object made = clients.attr("Client");
        clients.attr("Client") = py::cpp_function(
            [made](py::args args, py::kwargs kwargs) {
                py::dict options = kwargs;
                if (!options.contains("transport") && !options.contains("mounts") && !options.contains("proxy")) {
                    options["transport"] = llm::direct_transport(py::bool_(true));
                    options["mounts"] = llm::environment_mounts(py::bool_(true));
                }
                return make_package_client(made, args, options, package_key());
            },
            py::name("Client"), qv::exit_guard);
        py::module_ package;
        try {
            package = qv::import("ollama");
        } catch (py::error_already_set&) {
            clients.attr("Client") = made;
            throw;
        }
        clients.attr("Client") = made;
        package.attr("Client") = made;
        return package;
    }
}

}  // namespace hearthchat

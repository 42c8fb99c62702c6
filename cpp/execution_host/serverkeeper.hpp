// Internals shared by the two halves of the MCP server keeper: discovery,
// ownership and log rotation (serverkeeper.cpp), and the life cycle of start,
// ensure and stop (serverkeeper_lifecycle.cpp).
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace serverkeeper {
namespace py = pybind11;

constexpr const char* kModule = "quenvar_platform.core.serverkeeper";

// The module's own attribute, read at call time as a Python module reads its
// globals, so that a patched function or constant is what runs.
py::object own(const char* name);

// GET http://127.0.0.1:<port><path> with a 3 s time-out. Proxy settings of the
// environment are ignored: a proxy's answer must never pass for our server.
// Raises whatever the HTTP client raises.
py::object loopback_get(py::handle port, const char* path);

// The parsed JSON body of a response, with an empty or false value read as an
// empty object; None when it is not a JSON object. Raises when it is not JSON.
py::object json_object(py::handle response);

// platform.system() == "Windows", asked at call time.
bool is_windows();

// This process's numeric user id; None where there is none (Windows).
py::object my_uid();

// Canonical interpreter paths compare equal (one may be a link to the other).
bool same_interpreter(py::handle theirs, py::handle mine);

// True when `error` is an ordinary failure (an Exception, not an interrupt).
bool is_ordinary(const py::error_already_set& error);

void register_lifecycle(py::module_& m);

}  // namespace serverkeeper

// Host hardware probe, resource gate and case override filter: what the
// translation units of the module share.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

namespace hostprobe {
namespace py = pybind11;

inline constexpr const char* kModule = "quenvar_platform.core.hostprobe";

// The module's own functions, classes and constants are reached through the
// module at call time, as a Python module reaches its globals, so that a
// patched attribute is what runs.
py::object module_attr(const char* name);

// Runs `step`; an ordinary error (an Exception, in Python's terms) gives
// `fallback`, while KeyboardInterrupt and SystemExit pass through.
py::object or_else(const std::function<py::object()>& step, py::object fallback);

// A dict, or any other collections.abc.Mapping.
bool is_mapping(py::handle value);

// `workspace` must be None, a str or an os.PathLike.
void require_workspace(py::handle workspace);

// Python's int(text) of a run of ASCII digits.
py::int_ int_from_digits(const std::string& digits);

// Python's a // b.
py::object floor_div(py::handle a, py::handle b);

// Registration of each concern's functions on the module.
void register_hardware(py::module_& m);
void register_gate(py::module_& m);
void register_overrides(py::module_& m);

}  // namespace hostprobe

// Host hardware probe, resource gate and case override filter: what the
// translation units of the module share.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace hostprobe {
namespace py = pybind11;

// A name used as an attribute or key on hot paths: interned once, so that
// each use is a pointer compare rather than a new string and its hash.
class Name {
public:
    explicit constexpr Name(const char* text) : text_(text) {}
    py::handle get() const;

private:
    const char* text_;
    mutable PyObject* interned_ = nullptr;
};

// The module's own functions, classes and constants are reached through the
// module at call time, as a Python module reaches its globals, so that a
// patched attribute is what runs.
py::object module_attr(const char* name);
py::object module_attr(const Name& name);

// getattr(obj, name)
py::object attr(py::handle obj, const Name& name);

// mapping.get(key), straight from the table when it is a plain dict.
py::object get(py::handle mapping, const Name& key);

// callable(*args, **kwargs), the keyword arguments given as (name, value).
py::object call(py::handle callable, std::initializer_list<py::handle> args,
                std::initializer_list<std::pair<const Name*, py::handle>> kwargs = {});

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

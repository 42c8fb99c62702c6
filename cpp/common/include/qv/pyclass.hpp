// Python-level classes made at module initialisation. Where an interface
// describes a plain Python class (a mixin joined by an outside class, a record
// with value equality), a bound C++ type will not do: these helpers build a
// real class with `type(...)` or `dataclasses.make_dataclass(...)` and give it
// C++ callables as methods.
#pragma once
#include <pybind11/pybind11.h>

#include <utility>

namespace qv {
namespace py = pybind11;

// type(name, bases, namespace) with __module__/__qualname__ set; added to `m`.
py::object make_class(py::module_& m, const char* name, py::tuple bases = py::tuple(), py::dict ns = py::dict());

// dataclasses.make_dataclass(name, fields, namespace=ns, frozen=frozen),
// belonging to `m` and added to it. `fields` is a list of names or of
// (name, type) / (name, type, dataclasses.field(...)) tuples.
py::object make_record(py::module_& m, const char* name, py::list fields, py::dict ns = py::dict(), bool frozen = false);

// A method: `f` takes self (py::object) first.
template <class F, class... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls),
                                      py::sibling(py::getattr(cls, name, py::none())), extra...);
}

// A classmethod: `f` takes cls (py::object) first.
template <class F, class... Extra>
void def_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
    cls.attr(name) = py::module_::import("builtins").attr("classmethod")(fn);
}

// A read-only property: `f` takes self (py::object).
template <class F>
void def_property(py::handle cls, const char* name, F&& f) {
    py::cpp_function getter(std::forward<F>(f), py::name(name), py::is_method(cls));
    cls.attr(name) = py::module_::import("builtins").attr("property")(getter);
}

}  // namespace qv

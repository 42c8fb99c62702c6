// Python-level classes made at module initialisation. Where an interface
// describes a plain Python class (a mixin joined by an outside class, a record
// with value equality), a bound C++ type will not do: these helpers build a
// real class with `type(...)` or `dataclasses.make_dataclass(...)` and give it
// C++ callables as methods, each under the exit barrier's guard.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "qv/exit_barrier.hpp"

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
                                      py::sibling(py::getattr(cls, name, py::none())), exit_guard, extra...);
}

// Makes `impl` (a method taking self first) the class's __init__.
void set_init(py::handle cls, py::object impl);

// An __init__ method: `f` takes self (py::object) first. pybind11 takes any
// function it makes under the bare name "__init__" for the constructor of one
// of its own classes, so the callable is made under the qualified name
// ("<class>.__init__", which its argument errors then show) and reached
// through a plain C-level __init__.
template <class F, class... Extra>
void def_init(py::handle cls, F&& f, const Extra&... extra) {
    const std::string name = py::str(cls.attr("__qualname__")).cast<std::string>() + ".__init__";
    set_init(cls,
             py::cpp_function(std::forward<F>(f), py::name(name.c_str()), py::is_method(cls), exit_guard, extra...));
}

// A classmethod: `f` takes cls (py::object) first.
template <class F, class... Extra>
void def_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), exit_guard, extra...);
    cls.attr(name) = py::module_::import("builtins").attr("classmethod")(fn);
}

// A staticmethod: `f` takes neither class nor instance.
template <class F, class... Extra>
void def_staticmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), exit_guard, extra...);
    cls.attr(name) = py::module_::import("builtins").attr("staticmethod")(fn);
}

// A read-only property: `f` takes self (py::object).
template <class F>
void def_property(py::handle cls, const char* name, F&& f) {
    py::cpp_function getter(std::forward<F>(f), py::name(name), py::is_method(cls), exit_guard);
    cls.attr(name) = py::module_::import("builtins").attr("property")(getter);
}

}  // namespace qv

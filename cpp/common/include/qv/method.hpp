// A method called the way the interpreter's own bytecode calls one: the name
// interned once, no bound-method object, no argument tuple. For loops that
// call another extension's methods thousands of times (OpenUSD's attribute
// reads and writes), where `obj.attr("Name")(...)` costs more than the call.
#pragma once
#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

class Method {
public:
    // The name stays interned for the life of the process: a Method is meant
    // to be a static, and nothing is released when the interpreter ends.
    explicit Method(const char* name) : name_(PyUnicode_InternFromString(name)) {
        if (!name_) throw py::error_already_set();
    }

    // self.<name>(args...); the arguments are Python objects the caller holds.
    template <class... Args>
    py::object operator()(py::handle self, const Args&... args) const {
        PyObject* vector[] = {self.ptr(), py::handle(args).ptr()...};
        PyObject* result = PyObject_VectorcallMethod(name_, vector, sizeof...(Args) + 1, nullptr);
        if (!result) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    }

private:
    PyObject* name_;
};

}  // namespace qv

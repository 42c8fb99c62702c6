// bool(value) as the interpreter decides it; an error of __bool__ or
// __len__ is raised, never taken for False.
#pragma once
#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

inline bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

}  // namespace qv

#include "qv/from_import.hpp"

namespace qv {

py::object from_import(const char* module, const char* name) {
    py::module_ source = py::module_::import(module);
    PyObject* found = PyObject_GetAttrString(source.ptr(), name);
    if (found) return py::reinterpret_steal<py::object>(found);
    // Only a missing name is an ImportError; whatever else the lookup raised
    // (a module __getattr__ that fails) reaches the caller as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();

    py::object file = py::getattr(source, "__file__", py::none());
    py::str wanted(name), module_name(module);
    PyObject* text = file.is_none()
                         ? PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", wanted.ptr(),
                                                module_name.ptr())
                         : PyUnicode_FromFormat("cannot import name %R from %R (%S)", wanted.ptr(),
                                                module_name.ptr(), file.ptr());
    py::object message = py::reinterpret_steal<py::object>(text);
    if (!message) throw py::error_already_set();
    PyErr_SetImportError(message.ptr(), module_name.ptr(), file.ptr());
    throw py::error_already_set();
}

}  // namespace qv

#include "qv/interp.hpp"

#include <cerrno>

namespace qv {

py::module_ import(const char* name) { return py::module_::import(name); }

py::object module_attr(const char* module, const char* attr) {
    return import(module).attr(attr);
}

py::object steal(PyObject* made) {
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

bool truthy(py::handle value) {
    const int answer = PyObject_IsTrue(value.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

std::string str(py::handle value) { return py::str(value).cast<std::string>(); }

std::string repr(py::handle value) { return py::repr(value).cast<std::string>(); }

std::string format(py::handle value, const char* spec) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), py::str(spec).ptr()));
    if (!text) throw py::error_already_set();
    return text.cast<std::string>();
}

py::object read_file(py::handle path, const char* mode, const char* encoding, Py_ssize_t size) {
    py::object open = import("builtins").attr("open");
    py::object file = encoding ? open(path, mode, py::arg("encoding") = encoding) : open(path, mode);
    py::object contents;
    try {
        contents = file.attr("read")(size);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return contents;
}

void raise_os_error(int error, const std::string& filename) {
    py::str name(filename);
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

py::object logger(const char* name) { return import("logging").attr("getLogger")(name); }

}  // namespace qv

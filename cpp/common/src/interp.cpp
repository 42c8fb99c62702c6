#include "qv/interp.hpp"

#include <cerrno>
#include <cstdio>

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

namespace {

std::string bytes_of(PyObject* bytes) {
    if (!bytes) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

// `text` (a new reference to a str, or null with an error set) as message UTF-8.
std::string message_text(PyObject* text) {
    py::object held = py::reinterpret_steal<py::object>(text);
    if (!held) throw py::error_already_set();
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(held.ptr(), &size)) return std::string(data, static_cast<std::size_t>(size));
    PyErr_Clear();
    return bytes_of(PyUnicode_AsEncodedString(held.ptr(), "utf-8", "backslashreplace"));
}

}  // namespace

std::string str(py::handle value) { return message_text(PyObject_Str(value.ptr())); }

std::string repr(py::handle value) { return message_text(PyObject_Repr(value.ptr())); }

std::string format(py::handle value, const char* spec) {
    return message_text(PyObject_Format(value.ptr(), py::str(spec).ptr()));
}

namespace {

// The str.translate table of escape_controls; made once, kept for the life
// of the process.
PyObject* control_escapes() {
    static PyObject* table = [] {
        py::dict escapes;
        auto escape = [&](unsigned code, const char* text) { escapes[py::int_(code)] = py::str(text); };
        char text[8];
        for (unsigned code = 0; code < 0xa0; ++code) {
            if (code == '\n' || (code >= 0x20 && code < 0x7f)) continue;
            std::snprintf(text, sizeof text, "\\x%02x", code);
            escape(code, code == '\t' ? "\\t" : code == '\r' ? "\\r" : text);
        }
        escape(0x2028, "\\u2028");
        escape(0x2029, "\\u2029");
        return escapes.release().ptr();
    }();
    return table;
}

}  // namespace

py::str escape_controls(py::handle text) {
    return steal(PyObject_CallMethod(text.ptr(), "translate", "O", control_escapes()));
}

std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

std::string fs_encode(py::handle path) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw py::error_already_set();
    return bytes_of(bytes);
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
    py::object name = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(filename.data(), static_cast<Py_ssize_t>(filename.size())));
    if (!name) throw py::error_already_set();
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

py::object logger(const char* name) { return import("logging").attr("getLogger")(name); }

}  // namespace qv

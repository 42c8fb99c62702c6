/*
 * Thin helpers over the Python C API that turn a failed call (a null result or -1) into
 * py::error_already_set, carrying the interpreter's own error. Text comes back as UTF-8
 * std::string, and paths go through the file system encoding in both directions. Control
 * characters are escaped for display. A file is read and always closed, and an errno is raised as
 * the matching OSError with its file name.
 */
#include "qv/interp.hpp"

#include <cerrno>
#include <cstdio>

#include "qv/args.hpp"

namespace qv {

py::module_ import(const char* name) { return py::module_::import(name); }

py::object module_attr(const char* module, const char* attr) {
    return import(module).attr(attr);
}

// Owns the new reference a C API call returned; null means that call raised, and its error is
// thrown as it is.
py::object steal(PyObject* made) {
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

bool truthy(py::handle value) {
    const int answer = PyObject_IsTrue(value.ptr());
    // PyObject_IsTrue gives -1 when __bool__ or __len__ raises.
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

namespace {

// Consumes the reference to `bytes`, so callers pass a new one and never release it themselves.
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

bool is_escaped(Py_UCS4 c) {
    // C0 controls except newline, DEL and the C1 block, plus the line and paragraph separators;
    // tab (0x09) is escaped, '\n' is not.
    return (c < 0x20 && c != '\n') || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029;
}

// The str.translate table of escape_controls; made once, kept for the life
// of the process.
PyObject* control_escapes() {
    // Built once by the static initializer; release() keeps its only reference for the life of the
    // process.
    static PyObject* table = [] {
        py::dict escapes;
        char text[8];
        for (Py_UCS4 code : {Py_UCS4(0x2028), Py_UCS4(0x2029)}) {
            std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(code));
            escapes[py::int_(code)] = py::str(text);
        }
        for (Py_UCS4 code = 0; code < 0xa0; ++code) {
            if (!is_escaped(code)) continue;
            // 0x1b becomes the four characters \x1b; tab and carriage return get their short forms
            // instead.
            std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(code));
            escapes[py::int_(code)] = py::str(code == '\t' ? "\\t" : code == '\r' ? "\\r" : text);
        }
        return escapes.release().ptr();
    }();
    return table;
}

}  // namespace

py::str escape_controls(py::handle text) {
    PyObject* source = text.ptr();
    if (!PyUnicode_Check(source)) throw py::type_error("text must be str, not " + type_name(text));
    // Most text has nothing to escape and comes back as it is, after one scan.
    const int kind = PyUnicode_KIND(source);
    const void* data = PyUnicode_DATA(source);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(source);
    Py_ssize_t at = 0;
    while (at < length && !is_escaped(PyUnicode_READ(kind, data, at))) ++at;
    // The same object, as a new reference.
    if (at == length) return py::reinterpret_borrow<py::str>(text);
    // str.translate itself: a str subclass's own translate() may hand back
    // the very characters this is meant to escape.
    return steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "translate", "OO", source,
                                     control_escapes()));
}

std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

std::string fs_encode(py::handle path) {
    PyObject* bytes = nullptr;
    // Accepts str, bytes or an os.PathLike, giving a new bytes reference on success.
    if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw py::error_already_set();
    return bytes_of(bytes);
}

py::object read_file(py::handle path, const char* mode, const char* encoding, Py_ssize_t size) {
    py::object open = import("builtins").attr("open");
    py::object file = encoding ? open(path, mode, py::arg("encoding") = encoding) : open(path, mode);
    py::object contents;
    // A failed read still closes the file before its error goes on.
    try {
        contents = file.attr("read")(size);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return contents;
}

py::str fs_decode(const std::string& path) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

void raise_os_error(int error, const std::string& filename) {
    const py::str name = fs_decode(filename);
    // PyErr_SetFromErrnoWithFilenameObject reads errno, so ENOENT, say, becomes FileNotFoundError.
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

py::object logger(const char* name) { return import("logging").attr("getLogger")(name); }

}  // namespace qv

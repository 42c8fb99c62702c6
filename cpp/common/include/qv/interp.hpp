// Reaching the interpreter at call time: imports that honour sys.modules (a
// stand-in swapped in by a test is what we get), module attributes read when
// used (so they can be patched), and Python's own text forms and formats.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace qv {
namespace py = pybind11;

// `import <name>` now, through sys.modules.
py::module_ import(const char* name);

// `getattr(import(module), attr)` now. Also the way a module calls its own
// functions where a Python module would go through its globals, so that a
// test patching the module attribute is obeyed.
py::object module_attr(const char* module, const char* attr);

// A new reference that a C API call returned, or its pending error raised.
py::object steal(PyObject* made);

// bool(value), an error of its __bool__ raised.
bool truthy(py::handle value);

// Text for messages: str(value), repr(value) and format(value, spec) as
// UTF-8, with what UTF-8 cannot hold (lone surrogates) as backslash escapes,
// the way Python shows text that it cannot encode. Never for a value that is
// stored or passed on: that takes utf8() or fs_encode().
std::string str(py::handle value);
std::string repr(py::handle value);
std::string format(py::handle value, const char* spec);

// Text from elsewhere (a server, a model) made safe to show on a line of
// ours: every control character but the line feed (C0, DEL, C1) and the
// Unicode line and paragraph separators written as Python's repr writes them
// (\t, \r, \x1b, \u2028), so that it can neither move, recolour or clear a
// terminal nor start a line that looks like one of ours.
py::str escape_controls(py::handle text);

// The UTF-8 of a str that must be stored or compared as it is; text that
// has none (lone surrogates) raises UnicodeEncodeError, as the interpreter's
// own encoding does.
std::string utf8(py::handle text);

// os.fsencode(path): a path or an argument as the operating system takes it
// (surrogate escapes give back the bytes they stand for).
std::string fs_encode(py::handle path);

// os.fsdecode(path): the str that stands for a path the operating system
// gave (bytes that are no text in its encoding as surrogate escapes).
py::str fs_decode(const std::string& path);

// What `with open(path, mode, encoding=encoding) as f: f.read(size)` gives
// (text or bytes by the mode); the file is closed whatever happens, and
// OSError or a decoding error reaches the caller.
py::object read_file(py::handle path, const char* mode = "rb", const char* encoding = nullptr, Py_ssize_t size = -1);

// Raises the OSError subclass that `error` (an errno value) stands for,
// naming `filename` (bytes as the file system gave them), as the
// interpreter's own file functions do.
[[noreturn]] void raise_os_error(int error, const std::string& filename);

// logging.getLogger(name)
py::object logger(const char* name);

}  // namespace qv

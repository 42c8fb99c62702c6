// A version as the user typed it, turned into the file-safe text that names
// the release file and is stored in it. Writer and reader share this one
// rule, so a version finds the file it was frozen under.
#include <pybind11/pybind11.h>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "releases.hpp"

namespace releases {

namespace {

bool is_kept(Py_UCS4 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Surrounding white space goes (as str.strip() sees it, Unicode included);
// every run of other characters becomes one "_", so no path separator, no
// letter outside ASCII and no control character survives.
py::str sanitise_version(qv::Hint<"str"> version) {
    qv::require(version, qv::Kind::Str, "version");
    py::str trimmed = version.attr("strip")();
    PyObject* text = trimmed.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    std::string safe;
    safe.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (is_kept(c)) safe.push_back(static_cast<char>(c));
        else if (i == 0 || is_kept(PyUnicode_READ(kind, data, i - 1))) safe.push_back('_');
    }
    return py::str(safe);
}

}  // namespace

void register_version(py::module_& m) {
    m.def("_sanitise_version", &sanitise_version, py::arg("version"),
          "The file-safe form of a version: trimmed, each run of characters other than A-Z, a-z, 0-9, '.', '_' "
          "and '-' replaced by one '_'.", qv::exit_guard);
}

}  // namespace releases

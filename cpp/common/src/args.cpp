#include "qv/args.hpp"

#include <pybind11/pybind11.h>

namespace qv {

namespace {

PyTypeObject* type_of(Kind kind) {
    switch (kind) {
        case Kind::Str: return &PyUnicode_Type;
        case Kind::Dict: return &PyDict_Type;
        case Kind::List: return &PyList_Type;
        case Kind::Tuple: return &PyTuple_Type;
        case Kind::Int: return &PyLong_Type;
        case Kind::Float: return &PyFloat_Type;
        case Kind::Bool: return &PyBool_Type;
        case Kind::Bytes: return &PyBytes_Type;
    }
    return nullptr;
}

[[noreturn]] void refuse(py::handle value, Kind kind, const char* name, bool none_allowed) {
    std::string expected = type_of(kind)->tp_name;
    if (none_allowed) expected += " or None";
    throw py::type_error(std::string(name) + " must be " + expected + ", not " + type_name(value));
}

}  // namespace

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

bool is_exact(py::handle value, Kind kind) {
    return Py_TYPE(value.ptr()) == type_of(kind);
}

void require(py::handle value, Kind kind, const char* name) {
    if (!is_exact(value, kind)) refuse(value, kind, name, false);
}

void require_or_none(py::handle value, Kind kind, const char* name) {
    if (!value.is_none() && !is_exact(value, kind)) refuse(value, kind, name, true);
}

void require_real(py::handle value, const char* name) {
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be a real number, not " + type_name(value));
}

}  // namespace qv

/*
 * Checks caller arguments by exact Python type and raises TypeError or ValueError with a message
 * naming the argument, the type expected and the type received. type_of maps each Kind to a
 * built-in type object; require and require_or_none compare types exactly, while require_real
 * takes anything float() would take as a number. require_finite converts through float and then
 * refuses nan and the infinities.
 */
#include "qv/args.hpp"

#include <pybind11/pybind11.h>

#include <cmath>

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

// For a Str argument that allows None but got an int, the message reads "name must be str or None,
// not int".
[[noreturn]] void refuse(py::handle value, Kind kind, const char* name, bool none_allowed) {
    std::string expected = type_of(kind)->tp_name;
    if (none_allowed) expected += " or None";
    throw py::type_error(std::string(name) + " must be " + expected + ", not " + type_name(value));
}

}  // namespace

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The comparison is exact, so subclasses are refused: True fails a Kind::Int check because its
// type is bool.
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
    PyObject* object = value.ptr();
    if (PyFloat_Check(object) || PyLong_Check(object)) return;
    // What float() takes as a number (Fraction, Decimal, ...) through its
    // __float__ or __index__; text is refused even when it spells a number.
    const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    if (number && (number->nb_float || number->nb_index)) return;
    throw py::type_error(std::string(name) + " must be a real number, not " + type_name(value));
}

double require_finite(py::handle value, const char* name) {
    const double number = PyFloat_AsDouble(value.ptr());
    // -1.0 is also an ordinary result, so only a pending error marks a failed conversion.
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return require_finite(number, name);
}

double require_finite(double number, const std::string& name) {
    if (std::isfinite(number)) return number;
    // The repr shows the offending value as Python writes it, giving for example "speed must be a
    // finite number, not inf".
    PyObject* shown = PyObject_Repr(py::float_(number).ptr());
    if (shown == nullptr) throw py::error_already_set();
    const std::string text = py::reinterpret_steal<py::str>(shown);
    throw py::value_error(name + " must be a finite number, not " + text);
}

}  // namespace qv

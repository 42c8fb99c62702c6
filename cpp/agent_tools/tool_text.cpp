/*
 * Helpers that read Python values and build text with Python's own operators and builtins, so
 * answers match what the equivalent Python expressions give.
 */
#include "tool_text.hpp"

#include "qv/interp.hpp"

namespace agent_tools {

py::str text(py::handle value) { return py::str(value); }

// PyObject_Format is format(value, spec): format(1.23456, ".3f") gives "1.235".
py::str fmt(py::handle value, py::handle spec) { return qv::steal(PyObject_Format(value.ptr(), spec.ptr())); }

py::str join(const char* separator, const py::list& pieces) {
    // Every piece must be str; any other piece makes the join raise TypeError.
    return qv::steal(PyUnicode_Join(py::str(separator).ptr(), pieces.ptr()));
}

py::str Lines::joined() const { return join("\n", lines_); }

py::str Lines::joined_with_final_newline() const { return concat(joined(), "\n"); }

bool contains(py::handle container, const char* key) {
    const int found = PySequence_Contains(container.ptr(), py::str(key).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object or_zero(py::handle value) {
    // None, 0.0 and "" all become 0, while 0.25 is kept.
    return qv::truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::int_(0);
}

bool equals(py::handle value, const char* word) {
    // A str subclass or any other type goes through ==, so None never matches.
    if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_CompareWithASCIIString(value.ptr(), word) == 0;
    return py::reinterpret_borrow<py::object>(value).equal(py::str(word));
}

py::object get(py::handle mapping, py::handle key, py::handle fallback) {
    // A plain dict answers without a method call; anything else is asked
    // through its own get(), whatever that does.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = nullptr;
        // A found key gives a new reference. An absent key gives null with 0, which selects the
        // fallback. A key that cannot be hashed raises.
        if (PyDict_GetItemRef(mapping.ptr(), key.ptr(), &found) < 0) throw py::error_already_set();
        return found ? py::reinterpret_steal<py::object>(found) : py::reinterpret_borrow<py::object>(fallback);
    }
    return mapping.attr("get")(key, fallback);
}

py::object item(py::handle mapping, py::handle key) { return qv::steal(PyObject_GetItem(mapping.ptr(), key.ptr())); }

py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* found = nullptr;
    // Only an AttributeError is suppressed, leaving found null; any other error raises.
    if (PyObject_GetOptionalAttrString(obj.ptr(), name, &found) < 0) throw py::error_already_set();
    return found ? py::reinterpret_steal<py::object>(found) : py::reinterpret_borrow<py::object>(fallback);
}

}  // namespace agent_tools

#include "tool_text.hpp"

namespace agent_tools {

py::str text(py::handle value) { return py::str(value); }

py::str fmt(py::handle value, py::handle spec) {
    auto formatted = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), spec.ptr()));
    if (!formatted) throw py::error_already_set();
    return formatted;
}

py::str join(const char* separator, const py::list& pieces) {
    auto joined = py::reinterpret_steal<py::object>(PyUnicode_Join(py::str(separator).ptr(), pieces.ptr()));
    if (!joined) throw py::error_already_set();
    return joined;
}

py::str Lines::joined() const { return join("\n", lines_); }

py::str Lines::joined_with_final_newline() const { return concat(joined(), "\n"); }

bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::list list_copy(py::handle value) {
    auto copy = py::reinterpret_steal<py::list>(PySequence_List(value.ptr()));
    if (!copy) throw py::error_already_set();
    return copy;
}

bool contains(py::handle container, const char* key) {
    const int found = PySequence_Contains(container.ptr(), py::str(key).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object or_zero(py::handle value) {
    return truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::int_(0);
}

bool equals(py::handle value, const char* word) {
    if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_CompareWithASCIIString(value.ptr(), word) == 0;
    return py::reinterpret_borrow<py::object>(value).equal(py::str(word));
}

py::object get(py::handle mapping, py::handle key, py::handle fallback) {
    // A plain dict answers without a method call; anything else is asked
    // through its own get(), whatever that does.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(mapping.ptr(), key.ptr(), &found) < 0) throw py::error_already_set();
        return found ? py::reinterpret_steal<py::object>(found) : py::reinterpret_borrow<py::object>(fallback);
    }
    return mapping.attr("get")(key, fallback);
}

py::object item(py::handle mapping, py::handle key) {
    auto found = py::reinterpret_steal<py::object>(PyObject_GetItem(mapping.ptr(), key.ptr()));
    if (!found) throw py::error_already_set();
    return found;
}

py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(obj.ptr(), name, &found) < 0) throw py::error_already_set();
    return found ? py::reinterpret_steal<py::object>(found) : py::reinterpret_borrow<py::object>(fallback);
}

}  // namespace agent_tools

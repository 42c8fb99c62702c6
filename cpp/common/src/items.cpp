#include "qv/items.hpp"

#include <string>

namespace qv {

namespace {

PyObject* next_or_null(PyObject* iterator) {
    PyObject* item = PyIter_Next(iterator);
    if (!item && PyErr_Occurred()) throw py::error_already_set();
    return item;
}

// Raised as the interpreter's own error, so that a caller who catches Python
// errors (py::error_already_set) catches these too.
[[noreturn]] void raise_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

}  // namespace

Item unpack_pair(py::handle pair) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1))};
    PyObject* iterator = PyObject_GetIter(pair.ptr());
    if (!iterator) {
        PyTypeObject* type = Py_TYPE(pair.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter && !PySequence_Check(pair.ptr())) {
            PyErr_Clear();
            raise_error(PyExc_TypeError, std::string("cannot unpack non-iterable ") + type->tp_name + " object");
        }
        throw py::error_already_set();
    }
    const py::object items = py::reinterpret_steal<py::object>(iterator);
    py::object both[2];
    for (int i = 0; i < 2; ++i) {
        both[i] = py::reinterpret_steal<py::object>(next_or_null(iterator));
        if (!both[i])
            raise_error(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
    }
    if (py::reinterpret_steal<py::object>(next_or_null(iterator)))
        raise_error(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {std::move(both[0]), std::move(both[1])};
}

std::vector<Item> item_snapshot(py::handle mapping) {
    std::vector<Item> items;
    if (PyDict_CheckExact(mapping.ptr())) {
        items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(mapping.ptr())));
        Py_ssize_t position = 0;
        PyObject *key = nullptr, *value = nullptr;
        // Nothing runs Python code while the entries are taken.
        while (PyDict_Next(mapping.ptr(), &position, &key, &value))
            items.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
        return items;
    }
    // items() may hand out a list that its mapping keeps and changes later:
    // the pairs are taken from a copy of it, each held by a reference of ours.
    py::list pairs = elements(mapping.attr("items")());
    items.reserve(pairs.size());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i)
        items.push_back(unpack_pair(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pairs.ptr(), i))));
    return items;
}

Items::Items(py::handle mapping)
    : mapping_(py::reinterpret_borrow<py::object>(mapping)),
      dict_size_(PyDict_Check(mapping.ptr()) ? PyDict_GET_SIZE(mapping.ptr()) : -1),
      items_(item_snapshot(mapping)) {}

void Items::check_size() const {
    if (dict_size_ < 0 || PyDict_GET_SIZE(mapping_.ptr()) == dict_size_) return;
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    throw py::error_already_set();
}

py::list elements(py::handle iterable) {
    // Always a new list, even of a list: py::list(x) would share x itself.
    PyObject* list = PySequence_List(iterable.ptr());
    if (!list) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

}  // namespace qv

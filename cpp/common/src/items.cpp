#include "qv/items.hpp"

namespace qv {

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
    py::list pairs = elements(mapping.attr("items")());
    items.reserve(pairs.size());
    for (py::handle pair : pairs) {
        // `for key, value in ...`: each item unpacks into exactly two.
        py::tuple both = py::reinterpret_steal<py::tuple>(PySequence_Tuple(pair.ptr()));
        if (!both) throw py::error_already_set();
        if (both.size() != 2) {
            if (both.size() < 2)
                throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(both.size()) +
                                      ")");
            throw py::value_error("too many values to unpack (expected 2)");
        }
        items.emplace_back(both[0], both[1]);
    }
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
    PyObject* list = PySequence_List(iterable.ptr());
    if (!list) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

}  // namespace qv

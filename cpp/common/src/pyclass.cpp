#include "qv/pyclass.hpp"

#include "qv/interp.hpp"

namespace qv {

namespace {

// `self` is the implementation; the bound instance arrives first in `args`.
PyObject* forward_init(PyObject* impl, PyObject* args, PyObject* kwargs) { return PyObject_Call(impl, args, kwargs); }

PyMethodDef init_method = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forward_init)),
                           METH_VARARGS | METH_KEYWORDS, "Initialize self."};

py::object steal_or_throw(PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

}  // namespace

void set_init(py::handle cls, py::object impl) {
    py::object function = steal_or_throw(PyCFunction_NewEx(&init_method, impl.ptr(), nullptr));
    cls.attr("__init__") = steal_or_throw(PyInstanceMethod_New(function.ptr()));
}

py::object make_class(py::module_& m, const char* name, py::tuple bases, py::dict ns) {
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    py::object cls = import("builtins").attr("type")(name, bases, ns);
    m.attr(name) = cls;
    return cls;
}

py::object make_record(py::module_& m, const char* name, py::list fields, py::dict ns, bool frozen) {
    py::object cls = import("dataclasses").attr("make_dataclass")(
        name, fields, py::arg("namespace") = ns, py::arg("frozen") = frozen);
    cls.attr("__module__") = m.attr("__name__");
    m.attr(name) = cls;
    return cls;
}

}  // namespace qv

#include "qv/pyclass.hpp"

#include <string>

#include "qv/interp.hpp"

namespace qv {

namespace {

// `self` is the implementation; the bound instance arrives first in `args`.
PyObject* forward_init(PyObject* impl, PyObject* args, PyObject* kwargs) { return PyObject_Call(impl, args, kwargs); }

PyCFunction forwarder = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forward_init));

py::object steal_or_throw(PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

}  // namespace

void set_init(py::handle cls, py::object impl) {
    // help() shows the implementation's signature line and text. A method
    // definition must outlive every function made from it: one per class,
    // kept for the life of the process, as the class itself is.
    std::string doc = py::str(impl.attr("__doc__")).cast<std::string>();
    auto* definition = new PyMethodDef{"__init__", forwarder, METH_VARARGS | METH_KEYWORDS, nullptr};
    definition->ml_doc = (new std::string(std::move(doc)))->c_str();
    py::object function = steal_or_throw(PyCFunction_NewEx(definition, impl.ptr(), nullptr));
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

#include "qv/pyclass.hpp"

#include "qv/interp.hpp"

namespace qv {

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

#include "qv/from_import.hpp"

#include <string>

namespace qv {

py::object from_import(const char* module, const char* name) {
    py::module_ source = py::module_::import(module);
    if (py::hasattr(source, name)) return source.attr(name);

    py::object file = py::getattr(source, "__file__", py::none());
    std::string message = std::string("cannot import name '") + name + "' from '" + module + "'";
    message += file.is_none() ? std::string(" (unknown location)") : " (" + py::str(file).cast<std::string>() + ")";
    py::str text(message), module_name(module);
    PyErr_SetImportError(text.ptr(), module_name.ptr(), file.ptr());
    throw py::error_already_set();
}

}  // namespace qv

// `from <module> import <name>` at call time: the module through sys.modules
// (so a stand-in a test installed is what we get), and a missing name raised
// as the ImportError that statement raises, not as an AttributeError.
#pragma once
#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

py::object from_import(const char* module, const char* name);

}  // namespace qv

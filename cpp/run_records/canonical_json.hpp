// Canonical JSON: one deterministic ASCII text per logical value (sorted keys,
// no whitespace, floats to six decimals with trailing zeros removed).
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace canonical {
namespace py = pybind11;

py::object canonicalise(py::handle obj);  // the normalised value
py::str emit(py::handle obj);             // the text of any value
py::str canonical_json(py::handle obj);   // emit(canonicalise(obj)), in one pass

}  // namespace canonical

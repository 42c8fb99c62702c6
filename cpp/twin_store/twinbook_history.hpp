// What the history operations and the peer imports share: reading a product's
// string-array history lists and turning the caller's path into text.
#pragma once
#include <pybind11/pybind11.h>

#include <string_view>

namespace twinbook {
namespace py = pybind11;

// The entries of the string-array attribute `name` on `prim_spec`, each as
// text: an empty list when the attribute is missing, has no value, or holds
// something other than a list (a history is only ever a list of texts).
py::list string_list_default(py::handle prim_spec, const char* name);

// The root file's path as text (a path object or text; bytes decoded as the
// file system does).
py::str path_text(py::handle usda_path);

// True when `text` reads as a number by the rule of history values: optional
// blanks around an optional sign and decimal digits (single underscores
// between digits), an optional point and exponent, or inf, infinity, nan in
// any case. The value goes to `out`. Anything else, the empty text included,
// is no number.
bool number_from_text(py::handle text, double& out);

}  // namespace twinbook

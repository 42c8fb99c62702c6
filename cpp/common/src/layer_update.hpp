// A layer brought up to date with another, spec by spec and field by field:
// only what differs is written into it. A binary layer so edited adds only
// those changes to its file when saved, and every value it did not change
// stays where it lies in the file, for whoever reads the file.
#pragma once
#include <pybind11/pybind11.h>

namespace qv::detail {
namespace py = pybind11;

// Makes `copy` hold what `layer` holds: every spec, every field, and the
// order of every spec's children. `copy` is edited through OpenUSD's own
// spec copy, which compares each value with the one there and sets it only
// where it differs; specs whose order or kind changed are made again.
void bring_up_to_date(py::handle copy, py::handle layer);

}  // namespace qv::detail

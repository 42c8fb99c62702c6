// A layer brought up to date with another, prim by prim and field by field:
// only what differs is written into it. A binary layer so edited adds only
// those changes to its file when saved, and every value it did not change
// stays where it lies in the file, for whoever reads the file.
#pragma once
#include <pybind11/pybind11.h>

namespace qv::detail {
namespace py = pybind11;

// Makes `copy` hold what `layer` holds: every prim, property and variant,
// every field, and the order of their children. `copy` is edited through
// OpenUSD's own Sdf.CopySpec, which compares each value with the one there
// and sets it only where it differs; children whose order or kind changed
// are made again.
void bring_up_to_date(py::handle copy, py::handle layer);

}  // namespace qv::detail

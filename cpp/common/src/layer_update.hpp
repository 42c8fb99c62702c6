// A binary layer read from a copy of a layer's file, brought up to date with
// the layer: only what differs is written into it. Saved, it adds only those
// changes to its file, and every value it did not change stays where it lies
// in the file, for whoever reads the file. What the copy holds is compared,
// never trusted: a file that another process left damaged, or consistent
// only in part, is found out, and nothing is built on it.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

namespace qv::detail {
namespace py = pybind11;

// Makes `copy` hold what `layer` holds: every prim, property, variant set and
// variant, every field, and the order of their children. Children are
// reconciled by name: those the layer lacks go, those the copy lacks are
// copied whole, and prims and properties out of order are put in order by
// one list set per parent (their values stay where they lie in the file).
// Variant sets and variants have no move: from the first out of order on,
// they are made again, one by one where few, else with the set or the prim
// that holds them. A target or connection list in another order is taken
// out of the copy and made again; the property's values stay. The fields of
// every spec are then copied by OpenUSD's own Sdf.CopySpec, which compares
// each value exactly and sets only what differs; a value the same bit for
// bit (NaN included) is left alone. False where the copy cannot be trusted:
// its file holds a spec it does not list, it lists a child without a spec,
// or of the wrong kind, or a name twice, or reading or editing it fails. The
// copy is then left part-way, to be thrown away.
//
// The copy's edits are made in one change block (in_one_change_block).
bool bring_up_to_date(py::handle copy, py::handle layer);

// Whether two layers hold the same content: the same specs, prims and
// variants in the same order (properties in any: a text layer keeps theirs by
// name), the same fields with the same values (the same bits for
// floating-point values).
bool same_content(py::handle a, py::handle b);

// Whether the file of `layer`, read afresh, holds what the layer holds
// (same_content), and no spec beyond what it lists; false for a layer with
// no file, or a file that no longer reads.
bool file_holds(py::handle layer);

// Runs `step` in one OpenUSD change block: listeners hear of its edits once,
// when all are made, and what they raise then goes on. The block closes
// however the step ends; an interrupt met while it closes after a failed
// step takes that failure's place.
void in_one_change_block(const std::function<void()>& step);

}  // namespace qv::detail

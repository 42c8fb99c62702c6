// Saving a layer so that neither a save that fails (a full disk) nor a
// process killed in the middle of one costs its file what it held.
#pragma once
#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// layer.Save(), with the layer's file safe for the length of the save: when
// it fails, by a false result or an error, the file on disk is as it was
// before, and the error or the result goes on.
//
// A text layer is saved by OpenUSD itself, with its file kept beside it
// (KeptFile) and put back after a failure. A binary (crate) layer, which
// OpenUSD would write into its file in place, is written whole to a hidden
// file beside it in its own format, moved over the file, and read back from
// there; a failure leaves the file, and the layer's content and dirty flag,
// untouched. Where OpenUSD's save in place would refuse (the user may not
// write into the file), or where the file may not be replaced (a shared
// sticky folder, a mount point) or nothing may be made beside it (a locked
// folder), the layer is saved in place as OpenUSD saves it, its bytes kept.
//
// `file_kept`, when given, tells whether the file is now exactly as before
// (always true after a save that went through).
bool save_layer_keeping_file(py::handle layer, bool* file_kept = nullptr);

}  // namespace qv

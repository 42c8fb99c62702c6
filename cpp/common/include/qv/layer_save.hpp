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
// OpenUSD would write into its file in place, is exported whole, in its own
// format, to a hidden file beside it, moved over the file, and read back from
// there; a failure leaves the file, and the layer's content and dirty flag,
// untouched. Where the file may not be replaced (a shared sticky folder, a
// mount point) or nothing may be made beside it (a folder the user may not
// write to), the save is added to a copy of what the file holds now, as
// OpenUSD adds a save to a binary file (every value stays where it is, for
// whoever reads the file), and written into the file under a lock that keeps
// out every other such save; a failure puts the old bytes back into the file
// and leaves the open layer untouched. The copy lies in the temporary folder
// and is brought up to date with the layer prim by prim, so that no setting
// of OpenUSD's that the process shares (its detached-layer rules) is touched.
// Where the user may not write into the file, OpenUSD's own save refuses, and
// the file is left alone. On Windows, which replaces no file that is open, a
// crate layer is saved by OpenUSD into its file, its bytes kept and written
// back into it after a failure.
//
// An interrupt that comes during the save reaches the caller once the file
// holds its old content or the new.
//
// `file_kept`, when given, tells whether the file is now exactly as before
// (always true after a save that went through).
bool save_layer_keeping_file(py::handle layer, bool* file_kept = nullptr);

// For a layer that was clean when a call began, once the call has failed
// and put the layer's content back as it was: reads the layer again from its
// file where the file holds that same content, which leaves it clean, as it
// was. Where another process has changed the file since the layer was read,
// the layer keeps its own content and stays dirty: what the other process
// wrote never takes its place. A layer that is clean already is left alone,
// so that a step cut short by an interrupt once the layer was read again
// may be run again for nothing.
void restore_clean(py::handle layer);

namespace detail {

// Watches, on this thread and for its own life, for the moment the file of
// `layer` (that very object, as handed to save_layer_keeping_file) holds
// what a save wrote into it. From that moment the save has gone through,
// however it ends: an interrupt that comes while the layer is read back
// still goes on to the caller, but nothing may take the save back. The save
// says so itself, so that no comparison of the layer with its file is
// needed afterwards, which another interrupt could cut short.
class FileTakesSave {
public:
    explicit FileTakesSave(py::handle layer) noexcept;
    ~FileTakesSave();
    FileTakesSave(const FileTakesSave&) = delete;
    FileTakesSave& operator=(const FileTakesSave&) = delete;

    bool taken() const noexcept { return taken_; }

    // Said by a save once the file of `layer` holds it, before anything
    // that could raise.
    static void taken_by_file(py::handle layer) noexcept;

private:
    PyObject* layer_;
    FileTakesSave* outer_;
    bool taken_ = false;
};

}  // namespace detail

}  // namespace qv

// Taking a call's edit back out of a layer that may be open elsewhere in the
// process: whoever saves that layer next would write what the call reported
// as not done. A call that raises leaves the layer exactly as it found it,
// its dirty flag included, wherever the exception came from: the edit, the
// change notice sent as the edit's change block closes, a notice during the
// save, or the putting back itself. A notice listener that raises does so
// once the edit it is told of is made, so an edit made in one change block
// is whole when the exception comes, and so is a putting back.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

#include "qv/cleanup.hpp"

namespace qv {
namespace py = pybind11;

class LayerUndo {
public:
    // Notes the layer's dirty flag, and what puts its content back:
    // `put_back_content`, which takes out what the call's edit changes
    // (from wherever the edit stopped, and again after an interrupt), or,
    // without it, a copy of the layer's whole content made now.
    explicit LayerUndo(py::handle layer, std::function<void()> put_back_content = {});

    // Makes `edit` in one change block. Whatever raises before the block
    // has closed and its notice has gone out puts the layer back, and then
    // goes on.
    void edit(const std::function<void()>& edit);

    // Saves the layer (save_layer_keeping_file). A save that raises puts
    // the layer back before the exception goes on, unless it raised once
    // its file held the save (an interrupt as a binary layer was read back
    // from its new file): that save went through and stands, and the layer
    // is made to hold its file, clean. Whether the file held the save is
    // what the save itself said (detail::FileTakesSave), or else what a
    // comparison of the layer with its file finds. One that reports failure
    // puts the layer back and gives false.
    bool save();

    // Whether the last save() went through, whether or not it raised: the
    // file and the layer hold the edit, and a caller with more to take back
    // must leave what goes with it.
    bool saved() const noexcept { return saved_; }

    // Puts the layer back: its content, in one change block, then, for a
    // layer that was clean and whose file holds again what it held, its
    // dirty flag (restore_clean). For a handler with the failure on its way
    // out: only an interrupt, held by `cleanup`, may replace it. A step
    // that an interrupt cut short is run again; one that an interrupt met
    // once its work was done (at the notice that closes it) is not.
    void put_back(Cleanup& cleanup, bool file_kept = true) noexcept;

private:
    py::object layer_;
    bool was_dirty_;
    bool saved_ = false;
    std::function<void()> put_back_content_;
    py::object copy_;  // the whole content, where no put_back_content was given
};

}  // namespace qv

#include "qv/layer_undo.hpp"

#include <utility>

#include "qv/interp.hpp"
#include "qv/layer_save.hpp"
#include "layer_update.hpp"

namespace qv {

namespace {

// Listeners hear of the step's edits once, when all of them are made. The
// block closes however the step ends.
void in_one_change_block(const std::function<void()>& step) {
    py::object block = import("pxr.Sdf").attr("ChangeBlock")();
    block.attr("__enter__")();
    try {
        step();
    } catch (...) {
        Cleanup cleanup;
        cleanup.run("closing a change block after a failed edit",
                    [&] { block.attr("__exit__")(py::none(), py::none(), py::none()); });
        cleanup.rethrow();
    }
    block.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace

LayerUndo::LayerUndo(py::handle layer, std::function<void()> put_back_content)
    : layer_(py::reinterpret_borrow<py::object>(layer)),
      was_dirty_(truthy(layer.attr("dirty"))),
      put_back_content_(std::move(put_back_content)) {
    if (put_back_content_) return;
    copy_ = import("pxr.Sdf").attr("Layer").attr("CreateAnonymous")();
    copy_.attr("TransferContent")(layer_);
}

void LayerUndo::edit(const std::function<void()>& edit) {
    try {
        in_one_change_block(edit);
    } catch (...) {
        Cleanup cleanup;
        put_back(cleanup);
        cleanup.rethrow();
    }
}

bool LayerUndo::save() {
    bool file_kept = true;
    bool saved = false;
    try {
        saved = save_layer_keeping_file(layer_, &file_kept);
    } catch (...) {
        Cleanup cleanup;
        bool went_through = false;
        cleanup.run("comparing a layer whose save failed with its file", [&] { went_through = holds_its_file(); });
        if (!went_through) put_back(cleanup, file_kept);
        cleanup.rethrow();
    }
    if (saved) return true;
    Cleanup cleanup;
    put_back(cleanup, file_kept);
    cleanup.finish();
    return false;
}

bool LayerUndo::holds_its_file() const {
    if (truthy(layer_.attr("dirty"))) return false;
    py::object where = layer_.attr("realPath");
    if (!truthy(where)) return false;
    try {
        py::object on_disk = import("pxr.Sdf").attr("Layer").attr("OpenAsAnonymous")(where);
        return !on_disk.is_none() && detail::same_content(layer_, on_disk);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // a file that does not open holds no layer
    }
}

void LayerUndo::put_back(Cleanup& cleanup, bool file_kept) noexcept {
    cleanup.run_to_end("putting back a layer that a failed call edited", [this] {
        if (put_back_content_) {
            in_one_change_block(put_back_content_);
        } else {
            layer_.attr("TransferContent")(copy_);
        }
    });
    if (was_dirty_ || !file_kept) return;
    cleanup.run_to_end("making a layer that a failed call edited clean again", [this] {
        // An anonymous layer has no file to be read from: a reload would empty it.
        if (truthy(layer_.attr("realPath"))) restore_clean(layer_);
    });
}

}  // namespace qv

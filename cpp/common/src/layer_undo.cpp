#include "qv/layer_undo.hpp"

#include <utility>

#include "qv/interp.hpp"
#include "qv/layer_save.hpp"
#include "qv/nested_writes.hpp"
#include "layer_update.hpp"

namespace qv {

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
        detail::in_one_change_block(edit);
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

bool LayerUndo::holds_its_file() const { return !truthy(layer_.attr("dirty")) && detail::file_holds(layer_); }

void LayerUndo::put_back(Cleanup& cleanup, bool file_kept) noexcept {
    // Listeners hear of the putting back, and may write as they hear of it.
    NestedWrite::failing();
    cleanup.run_to_end("putting back a layer that a failed call edited", [this] {
        if (put_back_content_) {
            detail::in_one_change_block(put_back_content_);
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

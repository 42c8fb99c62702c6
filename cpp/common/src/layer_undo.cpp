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
    saved_ = false;
    bool file_kept = true;
    bool saved = false;
    const detail::FileTakesSave watch(layer_);
    try {
        saved = save_layer_keeping_file(layer_, &file_kept);
    } catch (...) {
        Cleanup cleanup;
        saved_ = watch.taken();
        // Where the save did not say, the file is asked: it may hold the
        // layer's content all the same (a text layer whose file could not be
        // put back). The layer need not be clean for that: one that an
        // interrupt met before it was read back holds what it saved.
        if (!saved_)
            cleanup.run_to_end("comparing a layer whose save failed with its file",
                               [this] { saved_ = saved_ || detail::file_holds(layer_); });
        if (!saved_) {
            put_back(cleanup, file_kept);
        } else if (!watch.taken()) {
            cleanup.run_to_end("reading back a layer whose file holds its save", [this] {
                if (truthy(layer_.attr("dirty"))) layer_.attr("Reload")(true);
            });
        }
        cleanup.rethrow();
    }
    saved_ = saved;
    if (saved) return true;
    Cleanup cleanup;
    put_back(cleanup, file_kept);
    cleanup.finish();
    return false;
}

void LayerUndo::put_back(Cleanup& cleanup, bool file_kept) noexcept {
    // Listeners hear of the putting back, and may write as they hear of it.
    NestedWrite::failing();
    // The notice that closes the change block comes once the content is
    // back: an interrupt raised there leaves nothing to do again.
    bool back = false;
    cleanup.run_to_end("putting back a layer that a failed call edited", [this, &back] {
        if (back) return;
        detail::in_one_change_block([this, &back] {
            if (put_back_content_) {
                put_back_content_();
            } else {
                layer_.attr("TransferContent")(copy_);
            }
            back = true;
        });
    });
    if (was_dirty_ || !file_kept) return;
    cleanup.run_to_end("making a layer that a failed call edited clean again", [this] {
        // An anonymous layer has no file to be read from: a reload would empty it.
        if (truthy(layer_.attr("realPath"))) restore_clean(layer_);
    });
}

}  // namespace qv

// The product twin store: the one reader and writer of a product's layered
// USD files. The module is split by concern; this header holds what the
// files share: the ways to open a product, find a layer, edit one prim spec
// and save, so that every writer does those the same way.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "qv/interp.hpp"

namespace twinbook {
namespace py = pybind11;

inline constexpr const char* kModule = "quenvar_platform.core.twinbook";

// Registration of each concern's members, in the module's member order.
void register_loader(py::module_& m);   // twinbook_loader.cpp
void register_order(py::module_& m);    // twinbook_order.cpp
void register_history(py::module_& m);  // twinbook_history.cpp
void register_results(py::module_& m);  // twinbook_results.cpp
void register_store(py::module_& m);    // twinbook_store.cpp
void register_peers(py::module_& m);    // twinbook_peers.cpp
void register_diff(py::module_& m);     // twinbook_diff.cpp

// OpenUSD as the module bound it at load (module attributes `Usd`, `Sdf`).
py::object usd();
py::object sdf();

using qv::truthy;

// A module member as it is now (a test may have patched it).
py::object member(const char* name);

// Usd.Stage.Open on the root file's path as text.
py::object open_stage(py::handle usda_path);

// The stem of a listed layer path: its last component up to the first ".".
std::string layer_stem(const std::string& path);

// The layer named `name` among the root's sublayers (through the module's
// `_find_layer_by_name`), or None.
py::object find_layer(py::handle stage, const char* name);

// True for a sublayer entry under an `imported/` folder: a peer's layer.
bool is_imported_layer(const std::string& path);

// The layer to write `name`'s data into: the named sublayer when the lookup
// gives a true value, else the stage's root layer (the flat-product rule).
py::object layer_or_root(py::handle stage, const char* name);

// The prim spec at the stage's default prim path in `layer`, or None.
py::object product_prim_spec(py::handle layer, py::handle stage);

// True for a name OpenUSD accepts as a (namespaced) attribute name.
bool is_valid_attribute_name(const std::string& name);

// Gives the attribute `name` on `prim_spec` the default `value`. An existing
// attribute keeps its declared type; a new one is an ordinary (not custom)
// attribute of `value_type` (an Sdf.ValueTypeNames member).
void set_attribute(py::handle prim_spec, const std::string& name, py::handle value_type, py::handle value);

// Makes `edit` in `layer`, in one change block, and saves the layer. The
// layer may be open elsewhere in the process, and the next save of it, by
// anyone, would write what this call reported as not done: so a call that
// raises anywhere on the way (the edit, the notice sent as its block closes,
// the save, a notice during the save) leaves the file on disk and the open
// layer as they were, dirty flag included (qv::LayerUndo). `undo` takes the
// edit back out, from wherever it stopped; without it, a copy of the layer's
// content made before the edit is put back. A save that reports failure
// raises RuntimeError naming the layer's file. Once the layer's file holds
// the edit, the edit stands, even where an interrupt still reaches the
// caller; `saved`, when given, tells whether it does, however the call
// ends, so that a caller takes back nothing that goes with it.
void edit_and_save(py::handle layer, const std::function<void()>& edit, std::function<void()> undo = {},
                   bool* saved = nullptr);

// edit_and_save of a layer as it stands, with no edit of this call's.
void save_layer(py::handle layer);

// Gives `root` the sublayer list `paths` and saves it (edit_and_save: a
// call that fails puts the list it had back).
void save_sublayers(py::handle root, const py::list& paths, bool* saved = nullptr);

}  // namespace twinbook

// Where a product's data lives: the layer lookup by stem, the product name,
// and the shared open/edit/save steps of every writer.
#include <pybind11/pybind11.h>

#include <utility>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/layer_undo.hpp"
#include "qv/nested_writes.hpp"
#include "twinbook.hpp"

namespace twinbook {

py::object usd() { return member("Usd"); }
py::object sdf() { return member("Sdf"); }
// Each call looks the name up on the module afresh, so usd() and sdf() return whatever is bound
// there at that moment.
py::object member(const char* name) { return qv::module_attr(kModule, name); }

py::object open_stage(py::handle usda_path) {
    return usd().attr("Stage").attr("Open")(py::str(usda_path));
}

py::object find_layer(py::handle stage, const char* name) {
    return member("_find_layer_by_name")(stage, name);
}

// A falsy lookup result, such as None, means the root layer takes the edits instead.
py::object layer_or_root(py::handle stage, const char* name) {
    py::object layer = find_layer(stage, name);
    if (py::bool_(layer)) return layer;
    return stage.attr("GetRootLayer")();
}

py::object product_prim_spec(py::handle layer, py::handle stage) {
    py::object path = stage.attr("GetDefaultPrim")().attr("GetPath")();
    return layer.attr("GetPrimAtPath")(path);
}

bool is_valid_attribute_name(const std::string& name) {
    return sdf().attr("Path").attr("IsValidNamespacedIdentifier")(name).cast<bool>();
}

// An existing attribute spec is reused as it is; value_type applies only when the spec has to be
// created.
void set_attribute(py::handle prim_spec, const std::string& name, py::handle value_type, py::handle value) {
    py::object attribute = prim_spec.attr("attributes").attr("get")(name);
    if (attribute.is_none()) attribute = sdf().attr("AttributeSpec")(prim_spec, name, value_type);
    attribute.attr("default") = value;
}

// If the save throws, *saved is filled from the undo helper's own record before the error is
// rethrown. If the save returns false, the caller still learns that before the error names the
// layer.
void edit_and_save(py::handle layer, const std::function<void()>& edit, std::function<void()> undo, bool* saved) {
    qv::LayerUndo taking_back(layer, std::move(undo));
    if (edit) taking_back.edit(edit);
    bool went_through = false;
    try {
        went_through = taking_back.save();
    } catch (...) {
        if (saved) *saved = taking_back.saved();
        throw;
    }
    if (saved) *saved = went_through;
    if (went_through) return;
    py::object where = layer.attr("realPath");
    // An empty realPath, as for a layer with no file on disk, falls back to the layer's identifier
    // in the message.
    if (!py::bool_(where)) where = layer.attr("identifier");
    throw std::runtime_error("could not save layer " + qv::str(where));
}

void save_layer(py::handle layer) { edit_and_save(layer, {}); }

// The earlier sublayer list is copied first so the undo can put it back. The lambdas capture by
// reference, which holds because edit_and_save finishes with them before it returns.
void save_sublayers(py::handle root, const py::list& paths, bool* saved) {
    const py::list before(root.attr("subLayerPaths"));
    edit_and_save(
        root, [&] { root.attr("subLayerPaths") = paths; }, [&] { root.attr("subLayerPaths") = before; }, saved);
}

// The directory must be a whole path segment in either separator style. "a/imported/x.usda"
// matches, but "imported/x.usda" does not, having no leading separator.
bool is_imported_layer(const std::string& path) {
    return path.find("/imported/") != std::string::npos || path.find("\\imported\\") != std::string::npos;
}

// Keeps the last path part up to its first dot. For example, "dir\results.v2.usda" gives
// "results", and ".hidden" gives "".
std::string layer_stem(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last.substr(0, last.find('.'));
}

namespace {

bool is_canonical_name(const py::object& name) {
    return member("_CANONICAL_SUBLAYER_ORDER").contains(name);
}

// A peer's imported layer is never taken for one of the product's own
// layers, whatever its file is called: results must not be written into it.
qv::Hint<"Sdf.Layer | None"> find_layer_by_name(qv::Hint<"Usd.Stage"> stage, qv::Hint<"str"> name) {
    qv::require(name, qv::Kind::Str, "name");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!data) {  // lone surrogates: no layer file is named so
        PyErr_Clear();
        return py::none();
    }
    const std::string wanted(data, static_cast<size_t>(size));
    // Only names listed in _CANONICAL_SUBLAYER_ORDER skip imported entries; other names may match
    // a layer under imported.
    const bool own_layer = is_canonical_name(name);
    py::object root = stage.attr("GetRootLayer")();
    py::object os_path = qv::import("os.path");
    py::object directory = os_path.attr("dirname")(root.attr("realPath"));
    // Entries are tried in subLayerPaths order and the first matching stem wins. Each entry is
    // joined to the root file's directory, so relative entries resolve beside the root.
    for (py::handle entry : root.attr("subLayerPaths")) {
        const std::string listed = entry.cast<std::string>();
        if (layer_stem(listed) != wanted || (own_layer && is_imported_layer(listed))) continue;
        return sdf().attr("Layer").attr("FindOrOpen")(os_path.attr("join")(directory, entry));
    }
    return py::none();
}

py::str product_name_from_path(qv::Hint<"str | os.PathLike[str]"> usda_path) {
    py::object os_path = qv::import("os.path");
    py::object path = qv::import("os").attr("fspath")(usda_path);
    // A bytes path would come back as the text "b'...'", not as a name.
    if (!PyUnicode_Check(path.ptr()))
        throw py::type_error("usda_path must be str or os.PathLike, not " + qv::type_name(usda_path));
    // The folder holding the file names the product. For example, "/data/widget/root.usda" gives
    // "widget", while a bare "root.usda" gives "".
    return os_path.attr("basename")(os_path.attr("dirname")(path));
}

}  // namespace

// Every writer's save, for a layer the caller holds: the benchmarks and the
// tests reach the save routes through it with layers of their own making.
void save_given_layer(qv::Hint<"Sdf.Layer"> layer) { save_layer(layer); }

// Only _save_layer runs under writer_guard; the two lookups use exit_guard.
void register_store(py::module_& m) {
    m.def("_find_layer_by_name", &find_layer_by_name, py::arg("stage"), py::arg("name"),
          "The layer of the first sublayer of the stage's root whose file stem is `name`, or None.", qv::exit_guard);
    m.def("_save_layer", &save_given_layer, py::arg("layer"),
          "Saves `layer` as every writer of the store saves its layer; raises where the save fails, with the "
          "layer's file as it was.",
          qv::writer_guard);
    m.def("product_name_from_path", &product_name_from_path, py::arg("usda_path"),
          "The product's name: the name of the folder that holds its root file.", qv::exit_guard);
}

}  // namespace twinbook

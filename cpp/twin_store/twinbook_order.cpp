// The canonical precedence of a product's sublayers: real state first, the
// aim last among the product's own layers, and everything foreign after it.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/nested_writes.hpp"
#include "twinbook.hpp"

namespace twinbook {
namespace {

constexpr const char* kDesignIntent = "design_intent";

bool ensure_canonical_layer_order(qv::Hint<"str | os.PathLike[str]"> usda_path) {
    py::object path = qv::import("pathlib").attr("Path")(usda_path);
    if (!py::bool_(path.attr("is_file")())) return false;
    py::object root = sdf().attr("Layer").attr("FindOrOpen")(py::str(path));
    if (root.is_none()) return false;
    py::list listed(root.attr("subLayerPaths"));
    if (listed.empty()) return false;

    std::vector<std::string> canonical;
    for (py::handle name : member("_CANONICAL_SUBLAYER_ORDER")) canonical.push_back(name.cast<std::string>());

    // The first entry of a canonical stem takes that layer's place; a second
    // one is kept with the other layers, so the reorder never drops an entry.
    // A peer's layer under layers/imported/ never takes a canonical place,
    // whatever its name: it must not become the layer results are saved into.
    std::vector<std::optional<py::object>> slots(canonical.size());
    py::list session_layers, other_layers;
    for (py::handle entry : listed) {
        const std::string text = entry.cast<std::string>();
        const std::string stem = layer_stem(text);
        const bool imported = is_imported_layer(text);
        bool placed = imported;
        if (imported) other_layers.append(entry);
        for (size_t i = 0; i < canonical.size() && !placed; ++i) {
            if (stem != canonical[i]) continue;
            placed = true;
            if (!slots[i]) {
                slots[i] = py::reinterpret_borrow<py::object>(entry);
            } else {
                other_layers.append(entry);
            }
        }
        if (placed) continue;
        if (text.find("/session/") != std::string::npos) {
            session_layers.append(entry);
        } else {
            other_layers.append(entry);
        }
    }

    py::list reordered;
    std::optional<py::object> design_intent;
    for (size_t i = 0; i < canonical.size(); ++i) {
        if (!slots[i]) continue;
        if (canonical[i] == kDesignIntent) {
            design_intent = slots[i];
        } else {
            reordered.append(*slots[i]);
        }
    }
    for (py::handle entry : session_layers) reordered.append(entry);
    if (design_intent) reordered.append(*design_intent);
    for (py::handle entry : other_layers) reordered.append(entry);

    if (reordered.equal(listed)) return false;
    save_sublayers(root, reordered);
    member("logger").attr("info")("Reordered sublayers of %s: %s", path.attr("name"), reordered);
    return true;
}

}  // namespace

void register_order(py::module_& m) {
    m.attr("_CANONICAL_SUBLAYER_ORDER") = py::make_tuple("twin", "manufacturing", "prototype", "benchmark", kDesignIntent);
    m.def("ensure_canonical_layer_order", &ensure_canonical_layer_order, py::arg("usda_path"),
          "Put the root's sublayers into the canonical precedence; True when the list changed and the root was saved.",
          qv::writer_guard);
}

}  // namespace twinbook

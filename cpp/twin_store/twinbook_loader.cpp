// Reading a product: every valued attribute of the composed product prim as
// one flat vehicle dict of short names, plus the design-intent keys that the
// design-intent file declares.
#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "twinbook.hpp"

namespace twinbook {
namespace {

using namespace pybind11::literals;
using Entry = std::pair<py::object, py::object>;

std::string_view utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<size_t>(size)};
}

py::str text_of(std::string_view text) {
    PyObject* made = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(made);
}

// `obj.<name>()` the way the interpreter's own method call does it, without
// making a bound method first: the scan makes three such calls per attribute.
py::object call_method(py::handle obj, py::handle name) {
    PyObject* result = PyObject_CallMethodNoArgs(obj.ptr(), name.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// isinstance(value, (int, float)): truth values count as integers.
bool is_number(PyObject* value) { return value != nullptr && (PyLong_Check(value) || PyFloat_Check(value)); }

double as_double(PyObject* value) {
    const double result = PyFloat_AsDouble(value);
    if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

// dict.setdefault without the lookup of a method: the key is set only where absent.
void set_if_absent(py::dict& result, py::handle key, py::handle value) {
    if (PyDict_SetDefault(result.ptr(), key.ptr(), value.ptr()) == nullptr) throw py::error_already_set();
}

// The namespaces that give a short name, by priority: a current value wins
// over a hand-set target, and that over a design parameter.
enum Rank { kCurrent, kTarget, kProduct, kRanks };

int rank_of(std::string_view name_space) {
    if (name_space == "current") return kCurrent;
    if (name_space == "target") return kTarget;
    if (name_space == "product") return kProduct;
    return -1;
}

// Adds target_<kpi>_min/_nominal/_max for every tolerance key whose target
// is a number too; hand-set or stored bounds are never replaced.
void add_tolerance_ranges(py::dict& result) {
    py::dict synth;
    PyObject* key = nullptr;
    PyObject* tolerance = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(result.ptr(), &position, &key, &tolerance)) {
        const std::string_view name = utf8(key);
        if (!name.ends_with("_tol") && !name.ends_with("_tolerance")) continue;
        std::string_view kpi = name.starts_with("target_") ? name.substr(7) : name.substr(0, name.rfind('_'));
        if (kpi.ends_with("_tol")) {
            kpi.remove_suffix(4);
        } else if (kpi.ends_with("_tolerance")) {
            kpi.remove_suffix(10);
        }
        if (kpi.empty()) continue;
        const std::string prefix = "target_" + std::string(kpi);
        PyObject* target = PyDict_GetItemWithError(result.ptr(), text_of(prefix).ptr());
        if (target == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (!is_number(target) || !is_number(tolerance)) continue;
        const double nominal = as_double(target);
        const double spread = as_double(tolerance);
        synth[text_of(prefix + "_min")] = py::float_(nominal - spread);
        synth[text_of(prefix + "_nominal")] = py::float_(nominal);
        synth[text_of(prefix + "_max")] = py::float_(nominal + spread);
    }
    for (auto [derived, value] : synth) set_if_absent(result, derived, value);
}

py::dict scan_prim_attributes(qv::Hint<"Usd.Prim"> prim) {
    py::dict result;
    std::array<std::vector<Entry>, kRanks> ranked;
    std::vector<Entry> bare;
    const py::str has_value("HasValue"), get_name("GetName"), get("Get");

    // One pass reads each valued attribute once; bare names are kept aside
    // because they only fill keys that no namespaced attribute gave.
    py::object attributes = call_method(prim, py::str("GetAttributes"));
    for (py::handle attribute : attributes) {
        if (!truthy(call_method(attribute, has_value))) continue;
        py::object name = call_method(attribute, get_name);
        py::object value = call_method(attribute, get);
        const std::string_view full = utf8(name);
        const size_t first = full.find(':');
        if (first == std::string_view::npos) {
            bare.emplace_back(std::move(name), std::move(value));
            continue;
        }
        const size_t second = full.find(':', first + 1);
        const std::string_view name_space =
            full.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
        const int rank = rank_of(name_space);
        if (rank < 0) {
            std::string key(full);
            for (char& c : key) {
                if (c == ':') c = '_';
            }
            result[text_of(key)] = value;
            continue;
        }
        const std::string_view short_name = full.substr(full.rfind(':') + 1);
        ranked[rank].emplace_back(text_of(short_name), value);
        if (rank == kTarget) ranked[rank].emplace_back(text_of("target_" + std::string(short_name)), value);
    }
    for (const auto& entries : ranked) {
        for (const auto& [key, value] : entries) set_if_absent(result, key, value);
    }
    for (const auto& [key, value] : bare) set_if_absent(result, key, value);
    add_tolerance_ranges(result);
    return result;
}

// Whether the file is a binary (crate) layer: those begin with this tag,
// whatever the file is called.
bool is_binary_layer(const py::object& path) {
    return qv::read_file(path, "rb", nullptr, 8).equal(py::bytes("PXR-USDC"));
}

// The file's text: a binary layer in the text form that USD writes for it,
// so that it declares the same keys as the same layer saved as text; None
// when the file cannot be read.
py::object layer_text(const py::object& path) {
    try {
        if (!is_binary_layer(path)) return path.attr("read_text")("encoding"_a = "utf-8");
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_OSError)) return py::none();
        throw;
    }
    py::object layer = sdf().attr("Layer").attr("OpenAsAnonymous")(py::str(path));
    if (!truthy(layer)) return py::none();
    return layer.attr("ExportToString")();
}

// What the design-intent file declares as plain scalar values: design
// parameters and bare attributes, read from the file's text so that names
// the composed prim hides are found too.
py::set design_intent_keys(qv::Hint<"str | os.PathLike[str]"> usda_path) {
    py::object path = qv::import("pathlib").attr("Path")(usda_path);
    py::object candidate = path.attr("parent").attr("joinpath")("layers", "design_intent.usda");
    py::object chosen = truthy(candidate.attr("is_file")()) ? candidate : path;
    py::set keys;
    if (!truthy(chosen.attr("is_file")())) return keys;
    py::object text = layer_text(chosen);
    if (text.is_none()) return keys;
    py::object re = qv::import("re");
    py::object names = re.attr("findall")(R"(^\s*(?:double|int|float|string|bool)\s+([A-Za-z0-9_:]+)\s*=)", text,
                                          re.attr("MULTILINE"));
    constexpr std::string_view kDesignPrefix = "quenvar:product:";
    for (py::handle name : names) {
        const std::string_view declared = utf8(name);
        if (declared.starts_with(kDesignPrefix)) {
            keys.add(text_of(declared.substr(declared.rfind(':') + 1)));
        } else if (declared.find(':') == std::string_view::npos) {
            keys.add(name);
        }
    }
    return keys;
}

qv::Hint<"dict[str, Any]"> load_product(qv::Hint<"str | os.PathLike[str]"> usda_path) {
    py::object path = qv::import("pathlib").attr("Path")(usda_path);
    py::object stage = open_stage(path);
    py::object prim = stage.attr("GetDefaultPrim")();
    if (!truthy(prim)) return py::dict();
    py::object vehicle = member("_scan_prim_attributes")(prim);
    vehicle["usd_file"] = py::str(path);
    vehicle["_design_keys"] = member("_design_intent_keys")(path);
    return vehicle;
}

}  // namespace

void register_loader(py::module_& m) {
    m.def("_scan_prim_attributes", &scan_prim_attributes, py::arg("prim"),
          "The prim's valued attributes keyed by short name, with derived tolerance ranges.", qv::exit_guard);
    m.def("load_product", &load_product, py::arg("usda_path"),
          "The product's vehicle dict: its prim's attributes by short name, `usd_file` and `_design_keys`;\n"
          "an empty dict when the stage has no default prim.", qv::exit_guard);
    m.def("_design_intent_keys", &design_intent_keys, py::arg("usda_path"),
          "The short names of the design parameters and bare values the design-intent file declares.", qv::exit_guard);
}

}  // namespace twinbook

// What changed between two releases of one product, in the composed values
// and in what each captured input layer authored: a change that lost the
// composed merge still shows, under the layer that stopped asking for it.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "releases.hpp"

namespace releases {

namespace {

// sorted(names), with Python's own list sort.
std::vector<py::object> sorted_by_python(const std::vector<py::object>& names) {
    // Copies the names into a new Python list so that PyList_Sort can sort it in place; a
    // comparison that raises during the sort surfaces here as error_already_set.
    py::list list(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) list[i] = names[i];
    if (PyList_Sort(list.ptr()) != 0) throw py::error_already_set();
    std::vector<py::object> sorted;
    sorted.reserve(names.size());
    // reinterpret_borrow takes a new reference to each element, so the returned vector owns its
    // names after the temporary list is released.
    for (py::handle name : list) sorted.push_back(py::reinterpret_borrow<py::object>(name));
    return sorted;
}

// Names in code-point order, as sorted() orders str. Attribute names are
// plain text, whose UTF-8 bytes sort the same way and much faster. Anything
// else (a subclass with an order of its own, a lone surrogate, a key of
// another type) is left to sorted() itself: a `<` that is no consistent order
// is harmless there, while std::sort would read past the ends of the range.
std::vector<py::object> sorted_names(std::vector<py::object> names) {
    // Each pair holds a view into a str's cached UTF-8 buffer plus the name's index. The views
    // stay valid because `names` keeps every str alive until the moves at the end, and ties
    // between equal texts fall back to index order.
    std::vector<std::pair<std::string_view, std::size_t>> texts;
    texts.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* name = names[i].ptr();
        Py_ssize_t size = 0;
        // PyUnicode_CheckExact turns away str subclasses and other key types, so data stays null
        // for them; PyUnicode_AsUTF8AndSize returns null with an error set for a string it cannot
        // encode.
        const char* data = PyUnicode_CheckExact(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
        if (!data) {
            PyErr_Clear();  // a lone surrogate has no UTF-8 form
            // The first name that cannot be handled sends the whole list to Python's sort; nothing
            // has been moved out of `names` yet, so it is still complete.
            return sorted_by_python(names);
        }
        texts.emplace_back(std::string_view(data, static_cast<std::size_t>(size)), i);
    }
    std::sort(texts.begin(), texts.end());
    std::vector<py::object> sorted;
    sorted.reserve(names.size());
    // For example, names ["b", "a"] give texts [("a", 1), ("b", 0)], so names[1] is moved out
    // first and names[0] second.
    for (const auto& text : texts) sorted.push_back(std::move(names[text.second]));
    return sorted;
}

std::vector<py::object> keys_of(const py::dict& table) {
    std::vector<py::object> keys;
    keys.reserve(py::len(table));
    for (auto item : table) keys.push_back(py::reinterpret_borrow<py::object>(item.first));
    return keys;
}

bool contains(const py::dict& table, const py::object& key) {
    // PyDict_Contains returns -1 when hashing or comparing the key raised, and that error is
    // rethrown rather than read as absent.
    const int found = PyDict_Contains(table.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// a != b as Python's operator says it: a NaN differs even from itself.
bool differ(const py::object& a, const py::object& b) {
    // PyObject_RichCompare returns a new reference, hence the steal; null means the comparison
    // raised. Its result need not be a bool, so truthy decides.
    py::object result = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE));
    if (!result) throw py::error_already_set();
    return truthy(result);
}

// PyLong_Check also accepts bool, since bool subclasses int, so True against 3 still gets a
// numeric delta.
bool is_number(const py::object& value) { return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()); }

// The delta is b - a as a float, and only when both sides are int or float: a = 3 and b = 5 give
// 2.0. A None side, as for a key that appeared or vanished, leaves the delta None.
py::dict entry(const py::object& key, const py::object& a, const py::object& b, const py::list& layers) {
    py::object delta = py::none();
    if (is_number(a) && is_number(b)) {
        py::object difference = py::reinterpret_steal<py::object>(PyNumber_Subtract(b.ptr(), a.ptr()));
        if (!difference) throw py::error_already_set();
        delta = py::float_(difference);
    }
    py::dict out;
    out["key"] = key;
    out["a"] = a;
    out["b"] = b;
    out["delta"] = delta;
    out["layers"] = layers;
    return out;
}

py::list only(const py::object& name) {
    py::list layers;
    layers.append(name);
    return layers;
}

py::dict table_of(const py::dict& release, const char* key) {
    // Indexing the dict raises KeyError when the release has no such key; a value that is not a
    // dict raises TypeError.
    py::object table = release[key];
    if (!PyDict_Check(table.ptr())) throw py::type_error(std::string(key) + " of a release must be a dict");
    return py::reinterpret_borrow<py::dict>(table);
}

py::dict layer_tables(const py::dict& release) {
    // A release without layer_attributes counts as having captured no layers.
    return release.contains("layer_attributes") ? table_of(release, "layer_attributes") : py::dict();
}

py::dict layer_of(const py::dict& tables, const py::object& name) {
    // A layer missing from one release reads as an empty table, so each of its keys counts as
    // appeared or vanished.
    if (!contains(tables, name)) return py::dict();
    py::object table = tables[name];
    if (!PyDict_Check(table.ptr())) throw py::type_error("a layer's attributes must be a dict");
    return py::reinterpret_borrow<py::dict>(table);
}

// The captured layers that authored `key` in either release, A's layers first.
py::list layers_for(const py::object& key, const py::dict& layers_a, const py::dict& layers_b) {
    py::list taken;
    py::set seen;
    // Layers come in A's dict order, then those found only in B; `seen` keeps a layer listed in
    // both releases to a single entry.
    for (const py::dict* tables : {&layers_a, &layers_b}) {
        for (const py::object& name : keys_of(*tables)) {
            if (seen.contains(name)) continue;
            // A layer counts when either release has it authoring the key, so a layer that dropped
            // the key in B is still named.
            if (contains(layer_of(layers_a, name), key) || contains(layer_of(layers_b, name), key)) {
                seen.add(name);
                taken.append(name);
            }
        }
    }
    return taken;
}

py::list layer_changes(const py::object& layer, const py::dict& side_a, const py::dict& side_b) {
    py::list changed, appeared, vanished;
    for (const py::object& key : sorted_names(keys_of(side_b))) {
        if (!contains(side_a, key)) {
            appeared.append(entry(key, py::none(), side_b[key], only(layer)));
            continue;
        }
        py::object a = side_a[key], b = side_b[key];
        if (differ(a, b)) changed.append(entry(key, a, b, only(layer)));
    }
    for (const py::object& key : sorted_names(keys_of(side_a)))
        if (!contains(side_b, key)) vanished.append(entry(key, side_a[key], py::none(), only(layer)));
    // The result holds changed keys, then appeared ones, then vanished ones, each group in
    // code-point order.
    for (py::handle later : appeared) changed.append(later);
    for (py::handle later : vanished) changed.append(later);
    return changed;
}

py::list absent_from(const py::dict& table, const py::dict& other) {
    py::list names;
    for (const py::object& key : sorted_names(keys_of(table)))
        if (!contains(other, key)) names.append(key);
    return names;
}

qv::Hint<"dict[str, Any]"> diff_releases(qv::Hint<"str | os.PathLike[str]"> usda_path, qv::Hint<"str"> version_a,
                                         qv::Hint<"str"> version_b) {
    qv::require(version_a, qv::Kind::Str, "version_a");
    qv::require(version_b, qv::Kind::Str, "version_b");
    // The product name is the file name without its last suffix; it appears only in the report and
    // in the error message.
    py::str product = qv::import("pathlib").attr("PurePath")(usda_path).attr("stem");

    py::object read_release = member("read_release");
    py::object release_a = read_release(usda_path, version_a);
    py::object release_b = read_release(usda_path, version_b);
    for (const auto& [release, version] : {std::pair{&release_a, &version_a}, std::pair{&release_b, &version_b}}) {
        // read_release answers {} for a missing release, and an empty dict is falsy; A is checked
        // before B, so the error names A when both are missing.
        if (truthy(*release)) continue;
        py::dict out;
        out["status"] = "error";
        out["error"] = py::str("no release ") + py::repr(*version) + py::str(" for ") + product;
        return out;
    }
    const py::dict a = py::reinterpret_borrow<py::dict>(release_a), b = py::reinterpret_borrow<py::dict>(release_b);
    const py::dict composed_a = table_of(a, "attributes"), composed_b = table_of(b, "attributes");
    const py::dict layers_a = layer_tables(a), layers_b = layer_tables(b);

    py::list composed;
    // Only keys present in both releases are compared here; keys held by one side alone are
    // reported through only_in_a and only_in_b.
    for (const py::object& key : sorted_names(keys_of(composed_a))) {
        if (!contains(composed_b, key)) continue;
        py::object value_a = composed_a[key], value_b = composed_b[key];
        if (differ(value_a, value_b)) composed.append(entry(key, value_a, value_b, layers_for(key, layers_a, layers_b)));
    }

    // Layer names are gathered as A's followed by B's extra ones, then sorted, so every layer seen
    // in either release is diffed once.
    std::vector<py::object> layer_names = keys_of(layers_a);
    for (const py::object& name : keys_of(layers_b))
        if (!contains(layers_a, name)) layer_names.push_back(name);
    py::dict layers;
    for (const py::object& name : sorted_names(std::move(layer_names))) {
        py::list changes = layer_changes(name, layer_of(layers_a, name), layer_of(layers_b, name));
        // A layer with no changes gets no key in the report at all.
        if (py::len(changes) > 0) layers[name] = changes;
    }

    py::dict report;
    report["product"] = product;
    py::object copy = qv::import("builtins").attr("dict");
    // dict() builds a new shallow dict from the metadata, so the report does not hand out the
    // release's own metadata object.
    report["a"] = copy(a["metadata"]);
    report["b"] = copy(b["metadata"]);
    report["composed"] = composed;
    report["layers"] = layers;
    report["only_in_a"] = absent_from(composed_a, composed_b);
    report["only_in_b"] = absent_from(composed_b, composed_a);
    return report;
}

}  // namespace

void register_diff(py::module_& m) {
    // The keyword names given here are the parameter names Python callers use for this function.
    m.def("diff_releases", &diff_releases, py::arg("usda_path"), py::arg("version_a"), py::arg("version_b"),
          "What changed from release `version_a` to `version_b`: composed values, per-layer changes, names only "
          "on one side. A missing release answers {'status': 'error', 'error': ...}.", qv::exit_guard);
}

}  // namespace releases

// Read-only comparisons: two products by vehicle-dict key, and a product
// against one of the competitors benchmarked below its prim.
#include <pybind11/pybind11.h>

#include <string>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "twinbook.hpp"

namespace twinbook {
namespace {

constexpr std::string_view kProvenancePrefix = "quenvar:provenance:";

// isinstance(value, (int, float)): truth values count as integers.
bool is_number(py::handle value) { return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()); }

// (a, b, a - b) with Python's own arithmetic when both are numbers, else (a, b, None).
py::tuple compared(py::handle a, py::handle b) {
    if (!is_number(a) || !is_number(b)) return py::make_tuple(a, b, py::none());
    PyObject* difference = PyNumber_Subtract(a.ptr(), b.ptr());
    if (difference == nullptr) throw py::error_already_set();
    return py::make_tuple(a, b, py::reinterpret_steal<py::object>(difference));
}

py::object value_or_none(py::handle mapping, py::handle key) {
    return mapping.attr("get")(key);
}

py::dict diff_products(qv::Hint<"str | os.PathLike[str]"> path_a, qv::Hint<"str | os.PathLike[str]"> path_b,
                       qv::Hint<"list[str] | None"> attrs) {
    qv::require_or_none(attrs, qv::Kind::List, "attrs");
    py::object load = member("load_product");
    py::object a = load(path_a);
    py::object b = load(path_b);

    py::list names;
    if (attrs.is_none() || py::len(attrs) == 0) {
        for (py::handle key : a) {
            if (!b.contains(key)) continue;
            if (is_number(a[key]) && is_number(b[key])) names.append(key);
        }
        names.attr("sort")();
    } else {
        names = qv::elements(attrs);  // the caller's list may change while it is read
    }

    py::dict result;
    for (py::handle name : names) {
        if (result.contains(name)) continue;
        result[name] = compared(value_or_none(a, name), value_or_none(b, name));
    }
    return result;
}

// Attribute names of a prim, provenance left out: it describes how a value
// came about, not the product.
py::set compared_names(py::handle prim) {
    py::set names;
    for (py::handle attribute : prim.attr("GetAttributes")()) {
        py::object name = attribute.attr("GetName")();
        if (name.cast<std::string>().starts_with(kProvenancePrefix)) continue;
        names.add(name);
    }
    return names;
}

py::object attribute_value(py::handle prim, py::handle name) {
    py::object attribute = prim.attr("GetAttribute")(name);
    if (!py::bool_(attribute.attr("IsValid")())) return py::none();
    return attribute.attr("Get")();
}

bool is_utf8_text(const py::str& text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) return true;
    PyErr_Clear();
    return false;
}

[[noreturn]] void competitor_not_found(py::handle stage, py::handle product, const py::str& competitor_name) {
    py::list available;
    if (py::bool_(product.attr("IsValid")())) {
        py::object path = product.attr("GetPath")().attr("AppendChild")("Competitors");
        py::object competitors = stage.attr("GetPrimAtPath")(path);
        if (py::bool_(competitors.attr("IsValid")())) {
            for (py::handle child : competitors.attr("GetChildren")()) available.append(child.attr("GetName")());
        }
    }
    throw py::value_error("Competitor '" + qv::str(competitor_name) + "' not found. Available: " +
                          qv::repr(available));
}

py::dict diff_against_benchmark(qv::Hint<"str | os.PathLike[str]"> usda_path, qv::Hint<"str"> competitor_name) {
    qv::require(competitor_name, qv::Kind::Str, "competitor_name");
    py::object stage = open_stage(usda_path);
    py::object product = stage.attr("GetDefaultPrim")();
    const py::str name = py::reinterpret_borrow<py::str>(competitor_name);

    // Only a plain prim name may be appended: OpenUSD turns an invalid one
    // into an empty path, and ".." into the product prim itself, which would
    // compare the product with itself. Text without UTF-8 names no prim.
    if (!py::bool_(product.attr("IsValid")()) || !is_utf8_text(name) ||
        !py::bool_(sdf().attr("Path").attr("IsValidIdentifier")(name))) {
        competitor_not_found(stage, product, name);
    }
    py::object path = product.attr("GetPath")().attr("AppendChild")("Competitors").attr("AppendChild")(name);
    py::object competitor = stage.attr("GetPrimAtPath")(path);
    if (!py::bool_(competitor.attr("IsValid")())) competitor_not_found(stage, product, name);

    const py::set theirs = compared_names(competitor);
    py::list shared;
    for (py::handle attribute : compared_names(product)) {
        if (theirs.contains(attribute)) shared.append(attribute);
    }
    shared.attr("sort")();
    py::dict result;
    for (py::handle attribute : shared) {
        result[attribute] = compared(attribute_value(product, attribute), attribute_value(competitor, attribute));
    }
    return result;
}

}  // namespace

void register_diff(py::module_& m) {
    m.def("diff_products", &diff_products, py::arg("path_a"), py::arg("path_b"), py::arg("attrs") = py::none(),
          "Compare two products' vehicle dicts: {key: (a, b, a - b or None)}.", qv::exit_guard);
    m.def("diff_against_benchmark", &diff_against_benchmark, py::arg("usda_path"), py::arg("competitor_name"),
          "Compare the product prim with the competitor prim Competitors/<competitor_name>, by full attribute name.",
          qv::exit_guard);
}

}  // namespace twinbook

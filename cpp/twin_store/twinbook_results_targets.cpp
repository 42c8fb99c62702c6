// Derived-target origins: which solver images derived a target, and whether
// a person set a KPI's target by hand.
#include <pybind11/pybind11.h>

#include <string_view>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "twinbook_results.hpp"

namespace twinbook::results {

namespace {

// Returns the text after the last '|' of an origins record. For example, "solverA|solverB" gives
// "solverB", a record with no bar comes back as itself, and None gives the empty string.
py::str target_src_current(qv::Hint<"str | None"> record) {
    qv::require_or_none(record, qv::Kind::Str, "record");
    if (record.is_none()) return py::str("");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(record.ptr(), &size);
    // When the text has no UTF-8 form, str.split does the same cut in Python, so the result still
    // matches the fast path.
    if (data == nullptr) {  // lone surrogates: let Python split it
        PyErr_Clear();
        return record.attr("split")("|")[py::int_(-1)];
    }
    const std::string_view text(data, static_cast<size_t>(size));
    // Searching the UTF-8 bytes for '|' cuts where a search over characters would, because that
    // byte never occurs inside a multibyte sequence. A trailing bar, as in "a|", leaves an empty
    // string.
    const size_t bar = text.rfind('|');
    if (bar == std::string_view::npos) return py::reinterpret_borrow<py::str>(record);
    return py::str(data + bar + 1, text.size() - bar - 1);
}

// Gives None when the spec has no quenvar:target_src:<kpi> attribute and "" when it has one with
// no default. Otherwise it gives the value's last segment, got through the module's own
// target_src_current attribute.
qv::Hint<"str | None"> layer_derived_target_image(qv::Hint<"Sdf.PrimSpec"> prim_spec, qv::Hint<"str"> kpi_key) {
    qv::require(kpi_key, qv::Kind::Str, "kpi_key");
    py::object spec = prim_spec.attr("attributes").attr("get")("quenvar:target_src:" + qv::utf8(kpi_key));
    if (spec.is_none()) return py::none();
    py::object value = spec.attr("default");
    if (value.is_none()) return py::str("");
    return member("target_src_current")(value);
}

// The suffixes of a hand-set range; only these make a hand-set target, so
// that quenvar:target:drag_coefficient is never taken for KPI drag's.
constexpr const char* kHandSetSuffixes[] = {"", "_min", "_nominal", "_max", "_tol", "_tolerance"};

// Only presence counts, not the value. For KPI "drag" it looks up quenvar:target:drag, then the
// _min, _nominal, _max, _tol and _tolerance forms in order, and stops at the first one found.
bool layer_hand_set_target(qv::Hint<"Sdf.PrimSpec"> prim_spec, qv::Hint<"str"> kpi_key) {
    qv::require(kpi_key, qv::Kind::Str, "kpi_key");
    py::object attributes = prim_spec.attr("attributes");
    const std::string base = "quenvar:target:" + qv::utf8(kpi_key);
    for (const char* suffix : kHandSetSuffixes)
        if (!attributes.attr("get")(base + suffix).is_none()) return true;
    return false;
}

}  // namespace

void register_targets(py::module_& m) {
    m.def("_layer_hand_set_target", &layer_hand_set_target, py::arg("prim_spec"), py::arg("kpi_key"),
          "True when the prim spec carries a hand-set target (quenvar:target:<kpi>[_min|_nominal|_max|_tol|"
          "_tolerance]) for the KPI.", qv::exit_guard);
    m.def("target_src_current", &target_src_current, py::arg("record"),
          "The current image of a derived target's origins record: its last '|'-separated segment.", qv::exit_guard);
    m.def("_layer_derived_target_image", &layer_derived_target_image, py::arg("prim_spec"), py::arg("kpi_key"),
          "The current image of the KPI's origins record on the prim spec, or None when it has none.", qv::exit_guard);
}

}  // namespace twinbook::results

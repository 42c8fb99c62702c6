// The resultsHistory entry: one line per run, fields joined by "|".
//
// Readers take the first two fields by position and every later one by its
// key, so the writer keeps the order fixed and lets no outside text (solver
// name, metadata, overrides, the run pin) carry a "|" or a line break into
// the entry, where it would read back as a field of its own.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <string_view>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/items.hpp"
#include "qv/six_decimals.hpp"
#include "twinbook_results.hpp"

namespace twinbook::results {

// Takes Python's str() of the value and returns its UTF-8 from the string's own cache. When that
// fails, as it does for text holding a lone surrogate, it encodes again with surrogatepass, so the
// surrogate survives as bytes that build_history_entry decodes back with the same handler.
std::string text_of(py::handle value) {
    py::str text(value);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data != nullptr) return std::string(data, static_cast<size_t>(size));
    PyErr_Clear();
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

namespace {

// "|" and line breaks as "_", so that outside text stays inside its field.
void append_field_text(std::string& out, const std::string& text) {
    // Unsigned bytes, so that the comparisons with 0x85, 0xc2 and 0xe2 below match bytes above
    // 0x7f.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = bytes[i];
        // Line breaks as str.splitlines() knows them, and the separator.
        if (c == '|' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
            out += '_';
        } else if (c == 0xc2 && i + 1 < size && bytes[i + 1] == 0x85) {  // U+0085
            out += '_';
            i += 1;
        } else if (c == 0xe2 && i + 2 < size && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xa8 || bytes[i + 2] == 0xa9)) {
            out += '_';  // U+2028, U+2029
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Appends str(value) as UTF-8; an exact str goes straight from its cache.
void append_text(std::string& out, py::handle value) {
    // Only an exact str takes the shortcut, because a subclass may define its own __str__. A
    // string whose cache cannot be made (a lone surrogate) clears that error and goes through
    // text_of.
    if (PyUnicode_CheckExact(value.ptr())) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size)) {
            out.append(data, static_cast<size_t>(size));
            return;
        }
        PyErr_Clear();
    }
    out += text_of(value);
}

// Uses float(value) with three paths: the exact float is read directly, the exact int is converted
// without a Python call, and anything else goes through PyNumber_Float. Magnitudes of 1e6 or more,
// or between 0 and 1e-3, use the scientific form, and all others use the fixed form. So 2500000
// and 0.0005 are scientific, while 12.5 and 0 are fixed. NaN fails every comparison and is written
// fixed, while infinity is written scientific.
void append_kpi_number(std::string& out, py::handle value) {
    double x;
    if (PyFloat_CheckExact(value.ptr())) {
        x = PyFloat_AS_DOUBLE(value.ptr());
    } else if (PyLong_CheckExact(value.ptr())) {
        x = PyLong_AsDouble(value.ptr());  // float(int), OverflowError included
        // -1.0 is also a real result, so only a pending error marks the overflow.
        if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    } else {
        // float() of the value: numbers, booleans and text that reads as one.
        py::object number = py::reinterpret_steal<py::object>(PyNumber_Float(value.ptr()));
        if (!number) throw py::error_already_set();
        x = PyFloat_AS_DOUBLE(number.ptr());
    }
    const double magnitude = std::fabs(x);
    if (magnitude >= 1e6 || (magnitude > 0 && magnitude < 1e-3)) qv::append_scientific6(out, x);
    else qv::append_fixed6(out, x);
}

// The first `count` characters of UTF-8 text.
std::string_view first_characters(std::string_view text, size_t count) {
    size_t i = 0;
    for (size_t seen = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
        if (seen++ == count) break;
    }
    return text.substr(0, i);
}

py::object dict_get(const py::dict& mapping, const char* key) {
    // Gives a borrowed reference and no error. A missing key yields None, which the str check
    // below then rejects.
    PyObject* found = PyDict_GetItemString(mapping.ptr(), key);
    return found == nullptr ? py::none() : py::reinterpret_borrow<py::object>(found);
}

py::str build_history_entry(qv::Hint<"str"> now, qv::Hint<"datetime"> ts_dt, qv::Hint<"str"> history_pfx,
                            qv::Hint<"dict[str, Any]"> kpi_map, qv::Hint<"dict[str, Any]"> kpis, qv::Hint<"str"> solver,
                            qv::Hint<"dict[str, Any] | None"> extra_meta, qv::Hint<"dict[str, Any] | None"> parameters,
                            qv::Hint<"dict[str, Any] | None"> provenance) {
    qv::require(now, qv::Kind::Str, "now");
    qv::require(history_pfx, qv::Kind::Str, "history_pfx");
    qv::require(kpi_map, qv::Kind::Dict, "kpi_map");
    qv::require(kpis, qv::Kind::Dict, "kpis");
    qv::require(solver, qv::Kind::Str, "solver");
    qv::require_or_none(extra_meta, qv::Kind::Dict, "extra_meta");
    qv::require_or_none(parameters, qv::Kind::Dict, "parameters");
    qv::require_or_none(provenance, qv::Kind::Dict, "provenance");

    // The UTC time and the history prefix come first because readers take them by position, so
    // nothing may be put ahead of them. The reserve is only a size guess, and a longer entry just
    // reallocates.
    std::string entry = text_of(now);
    entry.reserve(64 + 24 * static_cast<size_t>(PyDict_GET_SIZE(kpi_map.ptr())));
    entry += '|';
    entry += text_of(history_pfx);
    entry += "|local=";
    entry += text_of(member("local_iso")(ts_dt));
    entry += "|tz=";
    entry += text_of(member("local_zone_name")(ts_dt));

    PyObject* run_kpis = kpis.ptr();
    // KPIs appear in kpi_map's order, not the run's. A declared KPI that is absent or None in the
    // run is left out, and a run KPI that kpi_map does not declare never appears.
    for (const auto& [name, declaration] : qv::items(kpi_map)) {
        PyObject* value = PyDict_GetItemWithError(run_kpis, name.ptr());
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (value == Py_None) continue;
        py::object held = py::reinterpret_borrow<py::object>(value);
        entry += '|';
        append_text(entry, name);
        entry += '=';
        append_kpi_number(entry, held);
    }

    if (py::len(solver) > 0) {
        entry += "|solver=";
        append_field_text(entry, text_of(solver));
    }

    if (!extra_meta.is_none()) {
        for (const auto& [meta_key, meta_value] : qv::items(extra_meta)) {
            entry += '|';
            append_field_text(entry, text_of(meta_key));
            entry += '=';
            append_field_text(entry, text_of(meta_value));
        }
    }

    if (!parameters.is_none()) {
        for (const auto& [parameter, snapshot] : qv::items(parameters)) {
            py::object override_flag = snapshot.attr("get")("override", py::none());
            // Any truthy override flag counts. For such a snapshot, a missing "value" key raises
            // KeyError, and the whole entry fails.
            if (!py::bool_(override_flag)) continue;
            py::object value = snapshot[py::str("value")];
            entry += "|override_";
            append_field_text(entry, text_of(parameter));
            entry += '=';
            append_field_text(entry, text_of(value));
        }
    }

    if (!provenance.is_none()) {
        py::object fingerprint = dict_get(py::reinterpret_borrow<py::dict>(provenance), "fingerprint");
        // Only a str fingerprint that starts with "sha256:" pins the run, using the first 12
        // characters after its last colon. For example, "sha256:abcdef0123456789" gives
        // run=abcdef012345.
        if (PyUnicode_Check(fingerprint.ptr())) {
            const std::string text = text_of(fingerprint);
            if (text.starts_with("sha256:")) {
                const std::string_view digest = std::string_view(text).substr(text.rfind(':') + 1);
                entry += "|run=";
                append_field_text(entry, std::string(first_characters(digest, 12)));
            }
        }
    }

    // surrogatepass turns the lone surrogates that text_of kept back into the same characters.
    PyObject* result = PyUnicode_DecodeUTF8(entry.data(), static_cast<Py_ssize_t>(entry.size()), "surrogatepass");
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

}  // namespace

// Every argument is keyword-only and has no default, so a caller must name all nine.
void register_entry(py::module_& m) {
    m.def("_build_history_entry", &build_history_entry, py::kw_only(), py::arg("now"), py::arg("ts_dt"),
          py::arg("history_pfx"), py::arg("kpi_map"), py::arg("kpis"), py::arg("solver"), py::arg("extra_meta"),
          py::arg("parameters"), py::arg("provenance"),
          "One resultsHistory entry: UTC time, history prefix, local time, zone, KPI values, solver, extra "
          "metadata, overrides and run pin, joined by '|'.", qv::exit_guard);
}

}  // namespace twinbook::results

// The release diff as text for a person: the one renderer, so the command
// line and the terminal interface can never tell one diff two ways.
#include <pybind11/pybind11.h>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "releases.hpp"

namespace releases {

namespace {

// Renders a release-diff report dict as text: one error line when its status equals "error",
// otherwise a header with product and both versions, then the composed changes, each layer's
// changes in sorted layer-name order, and the names present on only one side. Entries are read by
// entry_of and formatted by composed_line or layer_line with a shared key column. register_report
// exposes the renderer to Python as render_release_diff.
constexpr const char* kKeyColumn = "<22";

py::str text_of(py::handle value) { return py::str(value); }

py::str formatted(py::handle value, const char* spec) {
    // PyObject_Format returns a new reference, or null with a Python error pending; the steal
    // takes ownership and the null check rethrows that error.
    py::object text = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), py::str(spec).ptr()));
    if (!text) throw py::error_already_set();
    return text;
}

// "  (+2)" after a numeric change; nothing when there is no delta.
py::str delta_part(const py::object& delta) {
    if (delta.is_none()) return py::str("");
    // The "+g" spec always shows the sign and drops trailing zeros: a delta of 2.0 gives "  (+2)",
    // -0.5 gives "  (-0.5)".
    return py::str("  (") + formatted(delta, "+g") + py::str(")");
}

py::str version_text(const py::object& metadata) { return text_of(metadata.attr("get")("version", "?")); }

// The first 19 characters: date and time to the second, no fraction, no zone.
py::str short_timestamp(const py::object& metadata) {
    py::object stamp = metadata.attr("get")("timestamp");
    if (!truthy(stamp)) return py::str("");
    // A stamp shorter than 19 characters comes back whole, since the slice stops at the text's
    // end.
    return text_of(stamp)[py::slice(0, 19, 1)];
}

struct Entry {
    py::object key, a, b, delta, layers;
};

// Every key is read, so a malformed entry fails the whole rendering.
Entry entry_of(py::handle item) {
    py::object e = py::reinterpret_borrow<py::object>(item);
    return {e["key"], e["a"], e["b"], e["delta"], e["layers"]};
}

py::str composed_line(const Entry& e) {
    py::str where = py::str(", ").attr("join")(e.layers);
    // An empty layers list joins to "", which would leave empty brackets, so "?" is shown instead.
    if (py::len(where) == 0) where = py::str("?");
    return py::str("  ") + formatted(e.key, kKeyColumn) + py::str(" ") + text_of(e.a) + py::str(" -> ") +
           text_of(e.b) + delta_part(e.delta) + py::str("   [") + where + py::str("]");
}

py::str layer_line(const Entry& e) {
    py::str key = formatted(e.key, kKeyColumn);
    // The None checks run in this order, so an entry with both sides None is reported as appeared.
    if (e.a.is_none()) return py::str("  ") + key + py::str(" (absent) -> ") + text_of(e.b) + py::str("   [appeared]");
    if (e.b.is_none()) return py::str("  ") + key + py::str(" ") + text_of(e.a) + py::str(" -> (absent)   [removed]");
    return py::str("  ") + key + py::str(" ") + text_of(e.a) + py::str(" -> ") + text_of(e.b) + delta_part(e.delta);
}

py::str render_release_diff(qv::Hint<"dict[str, Any]"> report) {
    qv::require(report, qv::Kind::Dict, "report");
    py::object status = report.attr("get")("status");
    // A Python rich comparison lets a status of any type be compared; a null result means the
    // comparison raised.
    py::object is_error = py::reinterpret_steal<py::object>(PyObject_RichCompare(status.ptr(), py::str("error").ptr(), Py_EQ));
    if (!is_error) throw py::error_already_set();
    if (truthy(is_error))
        return py::str("error: ") + text_of(report["error"]);

    py::object a = report["a"], b = report["b"];
    py::list lines;
    lines.append(py::str("release diff \u2014 ") + text_of(report["product"]));
    lines.append(py::str("  from  ") + version_text(a) + py::str("  ") + short_timestamp(a));
    lines.append(py::str("  to    ") + version_text(b) + py::str("  ") + short_timestamp(b));
    lines.append(py::str(""));

    py::object composed = report["composed"], layers = report["layers"];
    py::object only_in_a = report["only_in_a"], only_in_b = report["only_in_b"];
    if (!truthy(composed) && !truthy(layers) && !truthy(only_in_a) && !truthy(only_in_b)) {
        lines.append(py::str("  nothing changed"));
    } else {
        if (truthy(composed)) {
            lines.append(py::str("COMPOSED"));
            for (py::handle item : qv::elements(composed)) lines.append(composed_line(entry_of(item)));
            lines.append(py::str(""));
        }
        // Sorting gives a fixed layer order whatever order the report holds them in; each name
        // then indexes back into layers.
        for (py::handle name : qv::import("builtins").attr("sorted")(layers)) {
            lines.append(py::str("LAYER ") + text_of(name));
            for (py::handle item : qv::elements(layers[name])) lines.append(layer_line(entry_of(item)));
            lines.append(py::str(""));
        }
        if (truthy(only_in_a)) lines.append(py::str("  removed entirely: ") + py::str(", ").attr("join")(only_in_a));
        if (truthy(only_in_b)) lines.append(py::str("  added: ") + py::str(", ").attr("join")(only_in_b));
    }
    // The rstrip removes the blank line appended after the last section, so the text never ends in
    // a newline.
    return py::str("\n").attr("join")(lines).attr("rstrip")();
}

}  // namespace

void register_report(py::module_& m) {
    m.def("render_release_diff", &render_release_diff, py::arg("report"),
          "The diff report (or its failure result) as the text a person reads.", qv::exit_guard);
}

}  // namespace releases

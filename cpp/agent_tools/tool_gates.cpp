/*
 * Shared by both tool sets. gate_rows has the product evaluate its gates on a one-domain results
 * mapping, and gate_report turns the resulting rows into the heading, one line per recognised
 * status and an overall verdict.
 */
#include "tool_gates.hpp"

#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "tool_text.hpp"

namespace agent_tools {

py::object gate_rows(const py::object& ctx, const char* domain, const py::object& last) {
    py::dict results;
    // For example {"aero": last}: only this one domain's result is passed.
    results[domain] = last;
    py::object platform = ctx.attr("platform");
    py::object report = platform.attr("evaluate_gates")(py::arg("results") = results);
    return get(report, "gates", py::list());
}

py::str gate_report(py::handle heading, py::handle rows) {
    // The loop runs Python code (get, str): the caller's list must not be
    // able to drop a row from under it.
    Lines lines;
    lines.add(heading);
    bool passed = true;
    // Rows of any other status, the "UNKNOWN" default included, add no line and leave the verdict
    // alone.
    for (py::handle row : qv::elements(rows)) {
        py::object status = get(row, "status"_w, "UNKNOWN"_w);
        py::object kpi = get(row, "kpi"_w, "?"_w);
        py::object message = get(row, "message"_w, ""_w);
        if (equals(status, "PASS")) {
            lines.add("  PASS: "_w, text(kpi));
        } else if (equals(status, "FAIL")) {
            // Rows that are all NOT RUN therefore still end in ALL PASS.
            passed = false;
            if (qv::truthy(message)) lines.add("  "_w, text(status), ": "_w, text(kpi), " — "_w, text(message));
            else lines.add("  "_w, text(status), ": "_w, text(kpi));
        } else if (equals(status, "NOT RUN")) {
            lines.add("  SKIP: "_w, text(kpi), " (not run)"_w);
        }
    }
    // The leading "\n" leaves a blank line before the verdict.
    lines.add("\nOverall: ", passed ? "ALL PASS" : "GATES FAILED");
    return lines.joined();
}

}  // namespace agent_tools

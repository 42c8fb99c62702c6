// The one text form of a certification report. The findings are shown as the
// model's findings: no overall verdict, no names, and the caveats are lines of
// the text itself, so a list of met requirements never appears without them.
#include "certification.hpp"

#include "qv/args.hpp"
#include "qv/interp.hpp"

namespace certification {

namespace {

constexpr const char* kEvidenceIndent = "          ";  // under the requirement, past the mark
constexpr const char* kNoFindings = "  the model returned no findings - nothing was checked";
constexpr const char* kUncertainCaveat =
    " requirement(s) could NOT be judged from this release. An assessment does not turn those into compliance.";

// Six characters for every verdict, so the requirements line up.
py::str mark(const py::object& verdict) {
    if (verdict.equal(py::str("met"))) return py::str("  ok  ");
    if (verdict.equal(py::str("not_met"))) return py::str(" FAIL ");
    return py::str("  ??  ");
}

py::object entry_or(const py::dict& report, const char* key, py::object fallback) {
    py::object value = report.attr("get")(key);
    return truthy(value) ? value : fallback;
}

}  // namespace

py::str render_certification(py::object report_arg) {
    qv::require(report_arg, qv::Kind::Dict, "report");
    const py::dict report = py::reinterpret_borrow<py::dict>(report_arg);
    py::object counts = entry_or(report, "counts", py::dict());
    py::object findings = entry_or(report, "findings", py::list());

    py::list lines;
    lines.append(py::str("assessment \u2014 release ") + text_form(report.attr("get")("release", "?")));

    py::list tallies;
    for (const char* verdict : kVerdicts)
        tallies.append(py::str("{} {}").format(counts.attr("get")(verdict, 0), verdict));
    lines.append(py::str("  {} finding(s): {}").format(py::len(findings), py::str(", ").attr("join")(tallies)));
    lines.append(py::str(""));

    // A list of our own: reading the findings may run code of whatever they
    // hold, which must not change what the loop walks.
    const py::list snapshot = py::reinterpret_steal<py::list>(PySequence_List(findings.ptr()));
    if (!snapshot) throw py::error_already_set();
    for (const py::handle item : snapshot) {
        const py::object finding = py::reinterpret_borrow<py::object>(item);
        py::object verdict = finding["verdict"];
        py::object requirement = finding["requirement"];
        lines.append(py::str("  [") + mark(verdict) + py::str("] ") + text_form(requirement));
        if (finding.contains("evidence")) {
            py::object evidence = finding["evidence"];
            if (truthy(evidence)) lines.append(py::str(kEvidenceIndent) + text_form(evidence));
        }
    }
    if (py::len(snapshot) == 0) lines.append(py::str(kNoFindings));

    py::object uncertain = counts.attr("get")("uncertain", 0);
    if (truthy(uncertain)) {
        lines.append(py::str(""));
        lines.append(py::str("  ") + text_form(uncertain) + py::str(kUncertainCaveat));
    }
    return py::str("\n").attr("join")(lines);
}

}  // namespace certification

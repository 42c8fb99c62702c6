// The one text form of a certification report. The findings are shown as the
// model's findings: no overall verdict, no names, and the caveats are lines of
// the text itself, so a list of met requirements never appears without them.
#include "certification.hpp"

#include "qv/args.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"

namespace certification {

using qv::truthy;

namespace {

constexpr const char* kNoFindings = "\n  the model returned no findings - nothing was checked";
constexpr const char* kUncertainCaveat =
    " requirement(s) could NOT be judged from this release. An assessment does not turn those into compliance.";

// The text is gathered as pieces and joined once at the end.
class Text {
public:
    void add(py::handle piece) {
        if (PyList_Append(pieces_.ptr(), piece.ptr()) < 0) throw py::error_already_set();
    }
    py::str joined() const { return py::str("").attr("join")(pieces_); }

private:
    py::list pieces_;
};

py::object entry_or(const py::dict& report, const char* key, py::object fallback) {
    py::object value = report.attr("get")(key);
    return truthy(value) ? value : fallback;
}

py::object item(const py::object& finding, const py::str& key) {
    return qv::steal(PyObject_GetItem(finding.ptr(), key.ptr()));
}

bool has(const py::object& finding, const py::str& key) {
    const int found = PySequence_Contains(finding.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// A text the model gave, kept inside its finding: each of its line breaks
// (a line feed, or a carriage return and line feed) is followed by the
// evidence indent, so that no line of it can pass for a finding or a caveat,
// and every other control character is shown escaped (a carriage return
// alone would take the cursor back over the mark). A single-line text comes
// back unchanged. The text may be a str subclass (a value's __str__ chose
// it): the replacements are str's own, never the subclass's.
py::str within_finding(const py::str& text, const py::str& evidence_break) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    if (PyUnicode_FindChar(text.ptr(), '\n', 0, length, 1) == -1 &&
        PyUnicode_FindChar(text.ptr(), '\r', 0, length, 1) == -1)
        return qv::escape_controls(text);
    const py::str line_feed("\n");
    const py::object lines = qv::steal(PyUnicode_Replace(text.ptr(), py::str("\r\n").ptr(), line_feed.ptr(), -1));
    const py::str escaped = qv::escape_controls(lines);
    return qv::steal(PyUnicode_Replace(escaped.ptr(), line_feed.ptr(), evidence_break.ptr(), -1));
}

}  // namespace

py::str render_certification(qv::Hint<"dict[str, Any]"> report_arg) {
    qv::require(report_arg, qv::Kind::Dict, "report");
    const py::dict report = py::reinterpret_borrow<py::dict>(report_arg);
    py::object counts = entry_or(report, "counts", py::dict());
    py::object findings = entry_or(report, "findings", py::list());

    Text text;
    text.add(py::str("assessment \u2014 release "));
    text.add(text_form(report.attr("get")("release", "?")));
    py::list tallies;
    for (const char* verdict : kVerdicts)
        tallies.append(py::str("{} {}").format(counts.attr("get")(verdict, 0), verdict));
    text.add(py::str("\n  {} finding(s): {}\n").format(py::len(findings), py::str(", ").attr("join")(tallies)));

    // Six characters for every mark, so the requirements line up; the
    // evidence sits under the requirement, past the mark.
    const py::str met("met"), not_met("not_met"), verdict_key("verdict"), requirement_key("requirement"),
        evidence_key("evidence");
    const py::str opening_ok("\n  [  ok  ] "), opening_fail("\n  [ FAIL ] "), opening_unsure("\n  [  ??  ] "),
        evidence_indent("\n          ");

    // A list of our own: reading the findings may run code of whatever they
    // hold, which must not change what the loop walks.
    const py::list snapshot = qv::steal(PySequence_List(findings.ptr()));
    for (const py::handle entry : snapshot) {
        const py::object finding = py::reinterpret_borrow<py::object>(entry);
        const py::object verdict = item(finding, verdict_key);
        const py::object requirement = item(finding, requirement_key);
        text.add(verdict.equal(met) ? opening_ok : verdict.equal(not_met) ? opening_fail : opening_unsure);
        text.add(within_finding(text_form(requirement), evidence_indent));
        if (has(finding, evidence_key)) {
            const py::object evidence = item(finding, evidence_key);
            if (truthy(evidence)) {
                text.add(evidence_indent);
                text.add(within_finding(text_form(evidence), evidence_indent));
            }
        }
    }
    if (py::len(snapshot) == 0) text.add(py::str(kNoFindings));

    py::object uncertain = counts.attr("get")("uncertain", 0);
    if (truthy(uncertain)) {
        text.add(py::str("\n\n  "));
        text.add(text_form(uncertain));
        text.add(py::str(kUncertainCaveat));
    }
    return text.joined();
}

}  // namespace certification

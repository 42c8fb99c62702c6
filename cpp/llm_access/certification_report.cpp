// The one text form of a certification report. The findings are shown as the
// model's findings: no overall verdict, no names, and the caveats are lines of
// the text itself, so a list of met requirements never appears without them.
#include "certification.hpp"

#include <vector>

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

constexpr const char* kEvidenceIndent = "          ";

// Characters that would end or overwrite a line of the report: the C0 and C1
// controls and DEL (a carriage return alone takes the cursor back over the
// mark), and the Unicode line and paragraph separators that many viewers
// break on. The report's own line ends are line feeds.
bool breaks_layout(Py_UCS4 c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

void put_escape(std::vector<Py_UCS4>& out, Py_UCS4 c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('\\');
    switch (c) {
        case '\t': out.push_back('t'); return;
        case '\r': out.push_back('r'); return;
        default: break;
    }
    const int digits = c < 0x100 ? 2 : 4;
    out.push_back(c < 0x100 ? 'x' : 'u');
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xf]);
}

// A text the model gave, kept inside its finding: each of its line breaks
// (a line feed, or a carriage return and line feed) is followed by the
// evidence indent, so that no line of it can pass for a finding or a caveat,
// and every other control character is shown escaped. A single-line text
// comes back unchanged.
py::str within_finding(const py::str& text) {
    PyObject* source = text.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(source);
    const int kind = PyUnicode_KIND(source);
    const void* data = PyUnicode_DATA(source);
    Py_ssize_t first = 0;
    while (first < length && !breaks_layout(PyUnicode_READ(kind, data, first))) ++first;
    if (first == length) return text;

    std::vector<Py_UCS4> out;
    out.reserve(static_cast<std::size_t>(length) + 16);
    for (Py_ssize_t i = 0; i < first; ++i) out.push_back(PyUnicode_READ(kind, data, i));
    for (Py_ssize_t i = first; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        const bool crlf = c == '\r' && i + 1 < length && PyUnicode_READ(kind, data, i + 1) == '\n';
        if (c == '\n' || crlf) {
            if (crlf) ++i;
            out.push_back('\n');
            for (const char* indent = kEvidenceIndent; *indent; ++indent) out.push_back(static_cast<Py_UCS4>(*indent));
        } else if (breaks_layout(c)) {
            put_escape(out, c);
        } else {
            out.push_back(c);
        }
    }
    return qv::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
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
        evidence_indent(py::str("\n") + py::str(kEvidenceIndent));

    // A list of our own: reading the findings may run code of whatever they
    // hold, which must not change what the loop walks.
    const py::list snapshot = qv::steal(PySequence_List(findings.ptr()));
    for (const py::handle entry : snapshot) {
        const py::object finding = py::reinterpret_borrow<py::object>(entry);
        const py::object verdict = item(finding, verdict_key);
        const py::object requirement = item(finding, requirement_key);
        text.add(verdict.equal(met) ? opening_ok : verdict.equal(not_met) ? opening_fail : opening_unsure);
        text.add(within_finding(text_form(requirement)));
        if (has(finding, evidence_key)) {
            const py::object evidence = item(finding, evidence_key);
            if (truthy(evidence)) {
                text.add(evidence_indent);
                text.add(within_finding(text_form(evidence)));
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

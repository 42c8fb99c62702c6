// Reading the model's answer. Its shape and every verdict are checked, never
// trusted: a verdict outside the vocabulary is never mapped onto one of its
// words ("pass" does not become "met") but becomes "uncertain", with evidence
// that says what the model actually answered.
#include "certification.hpp"

#include "qv/args.hpp"
#include "qv/interp.hpp"

namespace certification {

namespace {

// The first fenced block, tagged json or untagged; any other tag stays in
// the captured text and so fails as JSON.
constexpr const char* kFence = "```(?:json)?\\s*(.*?)```";
constexpr const char* kNotJson = "the model's answer was not JSON, so there are no findings to read: ";
constexpr const char* kNoFindings = "the model's answer had no 'findings' list";

// A value the model left out: absent, null, false, zero, or empty.
py::object given(const py::dict& element, const char* key) { return element.attr("get")(key); }

py::str text_or(const py::dict& element, const char* key, const char* fallback) {
    py::object value = given(element, key);
    return truthy(value) ? text_form(value) : py::str(fallback);
}

bool is_verdict(const py::str& word) {
    for (const char* verdict : kVerdicts)
        if (word.equal(py::str(verdict))) return true;
    return false;
}

py::dict finding(const py::dict& element) {
    py::str word = text_or(element, "verdict", "").attr("strip")().attr("lower")();
    py::dict result;
    result["requirement"] = text_or(element, "requirement", "");
    if (is_verdict(word)) {
        result["verdict"] = word;
        result["evidence"] = text_or(element, "evidence", "");
        result["confidence"] = text_or(element, "confidence", "low");
    } else {
        result["verdict"] = "uncertain";
        result["evidence"] = py::str("the model answered {!r}, which is not a verdict").format(word);
        result["confidence"] = "low";
    }
    return result;
}

py::object decode(const py::str& text) {
    try {
        return qv::import("json").attr("loads")(text);
    } catch (py::error_already_set& e) {
        // Any failure of the parser (a syntax error, nesting too deep for
        // it) means there is nothing to read; interruptions stay what they are.
        if (!e.matches(PyExc_Exception)) throw;
        raise_certification_error(py::str(kNotJson) + py::str(e.value()), &e);
    }
}

}  // namespace

py::list parse_answer(py::object content) {
    qv::require(content, qv::Kind::Str, "content");
    py::str text = stripped(content);
    py::object re = qv::import("re");
    py::object block = re.attr("search")(kFence, text, re.attr("DOTALL"));
    if (!block.is_none()) text = stripped(block.attr("group")(1));

    py::object document = decode(text);
    if (!PyDict_Check(document.ptr())) raise_certification_error(py::str(kNoFindings));
    py::object entries = py::reinterpret_borrow<py::dict>(document).attr("get")("findings");
    if (!PyList_Check(entries.ptr())) raise_certification_error(py::str(kNoFindings));

    // The document is our own, fresh from the parser: nothing else can
    // change it while the loop holds borrowed entries.
    py::list findings;
    for (const py::handle element : py::reinterpret_borrow<py::list>(entries)) {
        if (!PyDict_Check(element.ptr())) continue;  // stray entries are dropped without a word
        findings.append(finding(py::reinterpret_borrow<py::dict>(element)));
    }
    return findings;
}

}  // namespace certification

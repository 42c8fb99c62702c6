// Reading the model's answer. Its shape and every verdict are checked, never
// trusted: a verdict outside the vocabulary is never mapped onto one of its
// words ("pass" does not become "met") but becomes "uncertain", with evidence
// that says what the model actually answered.
#include "certification.hpp"

#include "qv/args.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/method.hpp"

namespace certification {

using qv::truthy;

namespace {

constexpr const char* kNotJson = "the model's answer was not JSON, so there are no findings to read: ";
constexpr const char* kNoFindings = "the model's answer had no 'findings' list";

// The first fenced block, as the pattern ```(?:json)?\s*(.*?)``` (dot matching
// line breaks) finds it: the first three backticks, a lower-case json tag if
// one follows at once, any white space, then everything up to the next three
// backticks. Backtracking never finds another block, since neither the tag
// nor white space holds a backtick, so one forward scan gives the same text
// (without the regular expression's slow character-by-character lazy run).
// Any other tag stays in the block and fails as JSON. Null when no block.
py::object fenced_block(const py::str& text) {
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    const py::str fence("```");
    const Py_ssize_t open = PyUnicode_Find(text.ptr(), fence.ptr(), 0, length, 1);
    if (open < 0) return py::object();
    Py_ssize_t start = open + 3;
    if (PyUnicode_Tailmatch(text.ptr(), py::str("json").ptr(), start, start + 4, -1) == 1) start += 4;
    while (start < length && Py_UNICODE_ISSPACE(PyUnicode_ReadChar(text.ptr(), start))) ++start;
    const Py_ssize_t close = PyUnicode_Find(text.ptr(), fence.ptr(), start, length, 1);
    if (close < 0) return py::object();
    return qv::steal(PyUnicode_Substring(text.ptr(), start, close));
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

// The words one reading uses, made once per answer rather than per finding.
struct Words {
    py::str requirement{"requirement"}, verdict{"verdict"}, evidence{"evidence"}, confidence{"confidence"};
    py::str empty{""}, low{"low"}, uncertain{"uncertain"};
};

// The element's value as text, or `fallback` when the model left it out
// (absent, null, false, zero, or empty).
py::object text_or(const py::object& element, const py::str& key, const py::str& fallback) {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(element.ptr(), key.ptr(), &found) < 0) throw py::error_already_set();
    const py::object value = py::reinterpret_steal<py::object>(found);
    if (!value || !truthy(value)) return fallback;
    return text_form(value);
}

bool is_verdict(const py::object& word) {
    if (!PyUnicode_Check(word.ptr())) return false;
    for (const char* verdict : kVerdicts)
        if (PyUnicode_CompareWithASCIIString(word.ptr(), verdict) == 0) return true;
    return false;
}

void set(const py::dict& target, const py::str& key, const py::object& value) {
    if (PyDict_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The verdict as the model wrote it, stripped and lower-cased. The text form
// may be a str subclass whose own strip() and lower() hand back anything:
// what is not text by then is no verdict, and is not asked any further.
py::object normalised_verdict(const py::object& element, const Words& words) {
    static const qv::Method strip("strip"), lower("lower");
    py::object word = strip(text_or(element, words.verdict, words.empty));
    if (!PyUnicode_Check(word.ptr())) return word;
    return lower(word);
}

py::dict finding(const py::object& element, const Words& words) {
    const py::object word = normalised_verdict(element, words);
    py::dict result;
    set(result, words.requirement, text_or(element, words.requirement, words.empty));
    if (is_verdict(word)) {
        set(result, words.verdict, word);
        set(result, words.evidence, text_or(element, words.evidence, words.empty));
        set(result, words.confidence, text_or(element, words.confidence, words.low));
    } else {
        set(result, words.verdict, words.uncertain);
        set(result, words.evidence, py::str("the model answered {!r}, which is not a verdict").format(word));
        set(result, words.confidence, words.low);
    }
    return result;
}

}  // namespace

py::list parse_answer(qv::Hint<"str"> content) {
    qv::require(content, qv::Kind::Str, "content");
    py::str text = stripped(content);
    py::object block = fenced_block(text);
    if (block) text = stripped(block);

    py::object document = decode(text);
    if (!PyDict_Check(document.ptr())) raise_certification_error(py::str(kNoFindings));
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(document.ptr(), py::str("findings").ptr(), &found) < 0) throw py::error_already_set();
    const py::object entries = py::reinterpret_steal<py::object>(found);
    if (!entries || !PyList_Check(entries.ptr())) raise_certification_error(py::str(kNoFindings));

    // The document comes from whatever `json.loads` is at the time, so its
    // entries are walked over a copy and each is held while it is read: the
    // text forms of its values may run code that changes the document.
    const Words words;
    py::list findings;
    for (const py::handle entry : qv::elements(entries)) {
        const py::object element = py::reinterpret_borrow<py::object>(entry);
        if (!PyDict_Check(element.ptr())) continue;  // stray entries are dropped without a word
        findings.append(finding(element, words));
    }
    return findings;
}

}  // namespace certification

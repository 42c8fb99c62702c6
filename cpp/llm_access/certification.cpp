// The certification check: one language-model call that reads a regulation
// against what a release recorded, and nothing more. The model finds and
// judges the requirements; our part is that it sees only the release's own
// facts, that its answer is validated rather than trusted, and that the
// caveats travel with the result. Nothing is stored, signed or decided.
#include "certification.hpp"

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/from_import.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/pyclass.hpp"

using qv::Kind;
using qv::truthy;

namespace certification {

namespace {

constexpr const char* kSystemPrompt = R"prompt(You are checking an engineering release against a regulation, for a certification record that a
person will read before deciding whether to sign the release off.

You will be given the REGULATION DOCUMENT and the RELEASE FACTS. The release facts are what the
release actually recorded. Nothing else exists.

Read the regulation yourself and decide which of its requirements can be judged. For each one you
can identify, answer with exactly one verdict:

- "met"       - the release facts state something that satisfies the requirement.
- "not_met"   - the release facts state something that contradicts the requirement.
- "uncertain" - the release facts do NOT say, or the requirement cannot be judged from them.

"uncertain" is the correct answer whenever the release does not carry the fact a requirement asks
for. Do NOT infer a value that is not stated, do not assume a default, and do not treat a missing
fact as compliance. Do NOT invent a requirement the document does not contain.

Reply with ONLY a JSON object, no prose and no code fence:

{"findings": [
  {"requirement": "<the requirement, quoted or closely paraphrased from the document>",
   "verdict": "met" | "not_met" | "uncertain",
   "evidence": "<the release fact you relied on, with its key and value; or what is missing>",
   "confidence": "high" | "medium" | "low"}
]}
)prompt";

constexpr const char* kEmptyRegulation = "the regulation text is empty - there is nothing to check against";

// The metadata keys that reach the model under their own names; the path of
// the release file is deliberately not among them.
constexpr const char* kMetadataFacts[] = {"version",    "timestamp", "notes",
                                          "git_commit", "source",    "validation_summary"};

// None, or a sized value of length 0.
bool absent_or_empty(py::handle value) {
    if (value.is_none()) return true;
    const Py_ssize_t size = PyObject_Size(value.ptr());
    if (size >= 0) return size == 0;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();  // unsized: a number, a boolean
    return false;
}

// An entry of the release dictionary that holds a mapping; absent, None or
// empty reads as the empty dictionary.
py::object mapping_entry(py::handle owner, const char* key, const char* where) {
    py::object value = owner.attr("get")(key);
    if (!truthy(value)) return py::dict();
    if (!py::isinstance(value, qv::import("collections.abc").attr("Mapping")))
        throw py::type_error(std::string(where) + " must be a mapping, not " + qv::type_name(value));
    return value;
}

// dict(mapping): always a new dictionary (py::dict(x) would hand back x itself).
py::dict new_dict(py::handle mapping) { return qv::import("builtins").attr("dict")(mapping); }

py::object release_metadata(py::handle release) { return mapping_entry(release, "metadata", "release['metadata']"); }

py::dict release_facts(qv::Hint<"dict[str, Any]"> release) {
    qv::require(release, Kind::Dict, "release");
    py::object metadata = release_metadata(release);
    py::object attributes = mapping_entry(release, "attributes", "release['attributes']");
    py::object layer_attributes = mapping_entry(release, "layer_attributes", "release['layer_attributes']");

    py::dict facts;
    for (const char* key : kMetadataFacts) facts[key] = metadata.attr("get")(key);
    facts["layers_captured"] = metadata.attr("get")("layers");
    facts["composed_values"] = new_dict(attributes);
    py::dict per_layer;
    // Building each layer's copy may run the caller's code, which must not
    // pull the entries out from under the loop.
    for (const auto& [name, values] : qv::items(layer_attributes)) per_layer[name] = new_dict(values);
    facts["per_layer_values"] = per_layer;
    return facts;
}

// The facts as the model reads them: sorted keys at every level, ASCII only,
// and the text form for values JSON has no form for (USD value types).
py::str facts_json(const py::object& facts) {
    return qv::import("json").attr("dumps")(facts, py::arg("indent") = 2, py::arg("sort_keys") = true,
                                            py::arg("ensure_ascii") = true,
                                            py::arg("default") = qv::import("builtins").attr("str"));
}

py::list ask(qv::Hint<"Any | None"> client, qv::Hint<"dict[str, Any]"> facts, qv::Hint<"str"> regulation_text) {
    qv::require(facts, Kind::Dict, "facts");
    qv::require(regulation_text, Kind::Str, "regulation_text");
    // The factory is reached only now, so a machine without a configured
    // model still loads this module and fails at the check.
    if (client.is_none()) client = qv::from_import("quenvar_platform.llm", "get_client")();

    py::list parts;
    parts.append("REGULATION DOCUMENT:\n");
    parts.append(regulation_text);
    parts.append("\n\nRELEASE FACTS (the only facts that exist for this check):\n");
    parts.append(facts_json(facts));
    parts.append("\n\nAnswer with the JSON object only.");
    py::str user_message = py::str("").attr("join")(parts);

    py::dict system;
    system["role"] = "system";
    system["content"] = own("_SYSTEM");
    py::dict user;
    user["role"] = "user";
    user["content"] = user_message;
    py::list messages;
    messages.append(system);
    messages.append(user);

    py::object response = client.attr("chat")(messages);
    py::object content = py::getattr(response, "content", py::none());
    return own("_parse")(truthy(content) ? content : py::str(""));
}

py::str release_label(py::handle release) {
    py::object version = release_metadata(release).attr("get")("version");
    return absent_or_empty(version) ? py::str("?") : text_form(version);
}

py::dict check_release(qv::Hint<"dict[str, Any]"> release, qv::Hint<"str"> regulation_text,
                       qv::Hint<"Any | None"> client) {
    qv::require(release, Kind::Dict, "release");
    qv::require(regulation_text, Kind::Str, "regulation_text");
    py::str text = stripped(regulation_text);
    if (py::len(text) == 0) raise_certification_error(py::str(kEmptyRegulation));

    py::object facts = own("release_facts")(release);
    py::object findings = own("_ask")(client, facts, text);

    // Counted over a list of our own: comparing verdicts may run code of
    // whatever the findings hold.
    const py::list listed = qv::elements(findings);
    py::dict counts;
    for (const char* verdict : kVerdicts) {
        const py::str word(verdict);
        Py_ssize_t count = 0;
        for (const py::handle finding : listed) {
            const py::object given = py::reinterpret_borrow<py::object>(finding)["verdict"];
            if (given.equal(word)) ++count;
        }
        counts[word] = count;
    }

    py::dict report;
    report["release"] = release_label(release);
    report["findings"] = findings;
    report["counts"] = counts;
    return report;
}

}  // namespace

py::object own(const char* name) { return qv::module_attr(kModule, name); }

py::str stripped(py::handle text) { return py::reinterpret_borrow<py::object>(text).attr("strip")(); }

py::str text_form(py::handle value) { return py::str(value); }

void raise_certification_error(const py::str& message, const py::error_already_set* cause) {
    py::object type = own("CertificationError");
    py::object error = type(message);
    if (cause) {
        error.attr("__cause__") = cause->value();
        error.attr("__context__") = cause->value();
    }
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

}  // namespace certification

PYBIND11_MODULE(certification, m) {
    qv::install_exit_barrier();
    namespace py = pybind11;
    using namespace certification;
    m.doc() = "A language model's check of a release against a regulation text, with validated findings.";

    py::tuple verdicts(std::size(kVerdicts));
    for (std::size_t i = 0; i < std::size(kVerdicts); ++i) verdicts[i] = py::str(kVerdicts[i]);
    m.attr("VERDICTS") = verdicts;
    m.attr("_SYSTEM") = kSystemPrompt;

    py::dict namespace_;
    namespace_["__doc__"] = "The check cannot be made, or the model's answer cannot be read.";
    qv::make_class(m, "CertificationError", py::make_tuple(py::handle(PyExc_ValueError)), namespace_);

    m.def("release_facts", &release_facts, py::arg("release"),
          "The only view of a release that the model is given: its metadata, composed and per-layer values.",
          qv::exit_guard);
    m.def("check_release", &check_release, py::arg("release"), py::arg("regulation_text"), py::kw_only(),
          py::arg("client") = py::none(),
          "Ask a language model whether `release` meets `regulation_text`; returns the certification report.",
          qv::exit_guard);
    m.def("_ask", &ask, py::arg("client"), py::arg("facts"), py::arg("regulation_text"), qv::exit_guard);
    m.def("_parse", &parse_answer, py::arg("content"), qv::exit_guard);
    m.def("render_certification", &render_certification, py::arg("report"),
          "The certification report as the text a person reads.", qv::exit_guard);
}

// The records and the error shared by both language-model clients, and the
// translation of a failed Ollama request into that error.
#include "hearthchat.hpp"

#include <initializer_list>
#include <utility>

#include "llm_deadline.hpp"
#include "llm_transport.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/from_import.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/pyclass.hpp"

namespace hearthchat {

namespace {

// Strong reference to this module, set when the module loads and read by own(); until then it is
// null, so own() cannot be used before load.
PyObject* g_module = nullptr;

bool is_instance(py::handle value, py::handle types) {
    // PyObject_IsInstance gives -1 with a Python error set, so that becomes a C++ exception.
    // `types` may be a tuple, matching any member.
    const int result = PyObject_IsInstance(value.ptr(), types.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// The first matching row decides; a time-out is a transport error too, so it
// is told apart first.
qv::Hint<"LLMUnavailableError"> unavailable_from(qv::Hint<"BaseException"> e, qv::Hint<"str"> host) {
    py::module_ httpx = qv::import("httpx");
    py::module_ ollama = qv::import("ollama");
    py::str message;
    if (is_instance(e, httpx.attr("TimeoutException"))) {
        message = py::str("Ollama request timed out at {}\n"
                          "   The model may still be loading, or the host is busy. Wait a moment and retry.")
                      .format(host);
    } else if (is_instance(e, py::make_tuple(httpx.attr("TransportError"), py::handle(PyExc_ConnectionError)))) {
        message = py::str("Could not reach Ollama at {}\n   Make sure Ollama is running: {}").format(host, kDownloadPage);
    } else if (is_instance(e, ollama.attr("ResponseError"))) {
        py::object error = e.attr("error");
        // The server's own `error` text is preferred; when it is empty or None, str(e) stands in.
        // For example, status 404 with error "" gives "Ollama error 404: " followed by str(e).
        message = py::str("Ollama error {}: {}").format(e.attr("status_code"), py::bool_(error) ? error : py::str(e));
    } else if (is_instance(e, ollama.attr("RequestError"))) {
        message = py::str("Ollama request failed at {}: {}").format(host, e);
    } else {
        message = py::str("LLM request failed: {}").format(e);
    }
    // The error is built through own(), so a patched LLMUnavailableError is the one made. It is
    // returned, and the caller raises it from the original exception.
    return own("LLMUnavailableError")(message);
}

// A mutable record with value equality; `fields` are (name, type) pairs.
void define_record(py::module_& m, const char* name, std::initializer_list<std::pair<const char*, const char*>> fields,
                   const char* doc) {
    py::list field_list;
    // Each pair becomes a tuple, e.g. ("name", "str"), in the order given, which is the record's
    // field order.
    for (const auto& [field, type] : fields) field_list.append(py::make_tuple(field, type));
    py::dict ns;
    ns["__doc__"] = doc;
    qv::make_record(m, name, field_list, ns);
}

void register_records(py::module_& m) {
    define_record(m, "ToolCall", {{"name", "str"}, {"arguments", "dict[str, Any]"}},
                  "One function call that the model asks for: the tool's name and its decoded arguments.");
    define_record(m, "LLMResponse", {{"content", "str"}, {"tool_calls", "list[ToolCall]"}},
                  "One normalised chat reply: its text (\"\" when none) and the tool calls in order.");

    py::dict error_ns;
    error_ns["__doc__"] =
        "The model endpoint cannot be reached, timed out, answered with an error, does not serve the "
        "model or does not generate. The message is finished text for the user.";
    // Subclassing RuntimeError lets callers that catch RuntimeError also catch this error.
    qv::make_class(m, "LLMUnavailableError", py::make_tuple(py::handle(PyExc_RuntimeError)), error_ns);
}

}  // namespace

py::object own(const char* name) {
    // GetAttrString returns a new reference, or null with the error set. Stealing it keeps the
    // count balanced.
    PyObject* value = PyObject_GetAttrString(g_module, name);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace hearthchat

PYBIND11_MODULE(hearthchat, m) {
    qv::install_exit_barrier();
    namespace py = pybind11;
    m.doc() = "The language-model client interface's records and error, and the client for an Ollama server.";
    // Py_NewRef gives g_module a reference of its own, which is never released.
    hearthchat::g_module = Py_NewRef(m.ptr());
    llm::register_deadline(m);
    llm::register_transport(m);

    // Bound when the module loads: without them no client can be made.
    hearthchat::import_package();
    py::module_::import("httpx");
    // LLMConfig is bound as a module attribute, so the client's type hints and own() can resolve
    // it.
    m.attr("LLMConfig") = qv::from_import("quenvar_platform.llm.config", "LLMConfig");

    hearthchat::register_records(m);
    m.def("_unavailable_from", &hearthchat::unavailable_from, py::arg("e"), py::arg("host"),
          "The LLMUnavailableError (returned, not raised) that tells the user what a failed request means.",
          qv::exit_guard);
    hearthchat::register_client(m);
}

// OpenAIClient's requests: chat, generate, list_models and health_check, and
// the reading of the chat-completions and model-list replies.
#include <pybind11/pybind11.h>

#include "llm_endpoint.hpp"
#include "qv/args.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/pyclass.hpp"
#include "wirechat.hpp"

namespace wirechat {

namespace {

// list_models waits at most this fixed 30 seconds, while chat reads its limit from the module's
// `_REQUEST_TIMEOUT_S` at each call.
constexpr double kListingTimeoutS = 30.0;
// At most this many characters of a reply without a usable message are quoted in the error, after
// the address and key have been taken out of it.
constexpr Py_ssize_t kDocumentChars = 200;

// `mapping.get(key)` for a dict, None for anything else.
py::object get(py::handle mapping, const char* key) {
    // A reply that is a list, a string or None reads as having no such key, so the chained lookups
    // over a malformed reply never raise here.
    if (!PyDict_Check(mapping.ptr())) return py::none();
    PyObject* value = PyDict_GetItemString(mapping.ptr(), key);  // borrowed; no Python code runs
    return value ? py::reinterpret_borrow<py::object>(value) : py::none();
}

// A JSON object that is present and not empty; anything else (missing, null,
// false, another kind) reads as the empty object.
py::dict object_or_empty(py::object value) {
    // A dict subclass counts too. Example: {"function": {}} and {"function": null} both give a
    // fresh empty dict.
    return PyDict_Check(value.ptr()) && py::bool_(value) ? py::reinterpret_borrow<py::dict>(value) : py::dict();
}

// None, "", 0 and false all give ""; any other value is passed through str(), so a numeric content
// of 42 becomes "42".
py::str text_or_empty(const py::object& value) { return py::bool_(value) ? py::str(value) : py::str(""); }

// Tool-call arguments never fail a chat: JSON text that is not an object, and
// a value that is no mapping, give no arguments.
py::dict arguments_of(py::object raw) {
    try {
        // Example: '{"x": 1}' gives {"x": 1}; '[1]' decodes to a list and gives {}; text that is
        // not JSON raises a ValueError, caught below, and also gives {}.
        if (PyUnicode_Check(raw.ptr())) {
            py::object decoded = qv::import("json").attr("loads")(raw);
            return PyDict_Check(decoded.ptr()) ? py::reinterpret_borrow<py::dict>(decoded) : py::dict();
        }
        if (!py::bool_(raw)) return py::dict();
        // A truthy value that is not text goes through dict(), so [["a", 1]] becomes {"a": 1}; a
        // value dict() cannot take raises and is caught below.
        return qv::import("builtins").attr("dict")(raw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::dict();
    }
}

// doc["choices"][0]["message"], or the no-choices error.
py::object first_message(py::handle self, py::object document) {
    const llm::CallerErrors callers;
    py::object lookup_failure;
    try {
        // Example: {"choices": []} raises IndexError, a missing key KeyError, and "choices": null
        // or a string TypeError; all three fall through to the error below.
        py::object message = document[py::str("choices")][py::int_(0)][py::str("message")];
        if (PyDict_Check(message.ptr())) return message;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_IndexError) && !e.matches(PyExc_TypeError)) throw;
        lookup_failure = e.value();
    }
    // shown_text removes the address and key before the text is cut to kDocumentChars.
    py::str text = llm::first_chars(shown_text(self, document), kDocumentChars);
    py::str message = py::str("the LLM endpoint at {} returned no choices[0].message: {}").format(host_of(self), text);
    // A message that is there but no object is as unusable as a missing one.
    if (!lookup_failure) llm::raise_new(own("LLMUnavailableError"), message);
    // The caught lookup error passes through mask_error with the client's secrets before it is
    // chained as the cause.
    llm::mask_error(lookup_failure, *secrets_of(self), callers);
    llm::raise_from(own("LLMUnavailableError")(message), lookup_failure);
}

qv::Hint<"LLMResponse"> chat(py::object self, qv::Hint<"list[dict[str, Any]]"> messages,
                             qv::Hint<"list[dict[str, Any]] | None"> tools) {
    qv::require(messages, qv::Kind::List, "messages");
    qv::require_or_none(tools, qv::Kind::List, "tools");
    py::object model = self.attr("model");
    // An empty name counts as unset as well as None; nothing is sent.
    if (!py::bool_(model))
        llm::raise_new(own("LLMUnavailableError"),
                       py::str("no model is set for the endpoint at {}\n"
                               "   Its model names are its own, so there is nothing to default to. Set one:\n"
                               "   QUENVAR_MODEL=<a model this endpoint serves>")
                           .format(host_of(self)));

    py::dict body;
    body["model"] = model;
    body["messages"] = messages;
    if (!tools.is_none() && py::len(tools) > 0) body["tools"] = tools;
    // The timeout is read from the module when the request is made, so a patched
    // `_REQUEST_TIMEOUT_S` is obeyed.
    py::object document = exchange(self, "POST", versioned_url(self, "/chat/completions"),
                                   own("_REQUEST_TIMEOUT_S"), body);

    py::object message = first_message(self, document);
    py::object tool_call = own("ToolCall");
    py::list calls;
    py::object entries = get(message, "tool_calls");
    if (PyList_Check(entries.ptr())) {
        // The loop walks a copy, so it sees the entries as they were when it began.
        for (py::handle entry : py::list(entries.attr("copy")())) {
            // An entry that is no object, or has no object under "function", still yields a
            // ToolCall, with name "" and no arguments; no entry is dropped.
            py::dict function = object_or_empty(get(object_or_empty(py::reinterpret_borrow<py::object>(entry)), "function"));
            py::dict arguments = arguments_of(get(function, "arguments"));
            calls.append(tool_call(text_or_empty(get(function, "name")), arguments));
        }
    }
    return own("LLMResponse")(text_or_empty(get(message, "content")), calls);
}

// A prompt travels as the one user message of a chat; per-vendor options are
// not portable between servers, so they are not sent.
py::dict generate(py::object self, qv::Hint<"str"> prompt, qv::Hint<"dict[str, Any] | None"> options) {
    qv::require(prompt, qv::Kind::Str, "prompt");
    qv::require_or_none(options, qv::Kind::Dict, "options");
    py::dict message;
    message["role"] = "user";
    message["content"] = prompt;
    py::list messages;
    messages.append(message);
    // Called through the attribute, so an override or a patch of chat is what runs; its errors
    // propagate.
    py::object reply = self.attr("chat")(messages);
    py::dict result;
    result["response"] = reply.attr("content");
    result["done"] = true;
    return result;
}

py::list list_models(py::object self) {
    py::object document = exchange(self, "GET", versioned_url(self, "/models"), py::float_(kListingTimeoutS), py::none());
    py::list identifiers;
    py::object data = get(document, "data");
    // A reply without a "data" list gives an empty list, not an error.
    if (!PyList_Check(data.ptr())) return identifiers;
    for (py::handle entry : py::list(data.attr("copy")())) {
        py::object id = get(entry, "id");
        // Entries that are no object, or whose id is missing, null or empty, are skipped.
        if (py::bool_(id)) identifiers.append(py::str(id));
    }
    return identifiers;
}

void health_check(py::object self) {
    py::object available = self.attr("list_models")();
    py::object model = self.attr("model");
    const int listed = PySequence_Contains(available.ptr(), model.ptr());
    if (listed < 0) throw py::error_already_set();
    // An endpoint that lists nothing is not judged here. Example: listed ["a", "b"] and model "c"
    // raise with "Available: a, b"; model "a" goes on to the test chat.
    if (py::len(available) > 0 && listed == 0) {
        // The identifiers are the server's: one may echo the key it was sent.
        py::object names = secrets_of(self)->mask(py::str(", ").attr("join")(available));
        llm::raise_new(own("LLMUnavailableError"),
                       py::str("model '{}' is not served by {}\n   Available: {}\n   Set QUENVAR_MODEL to one of those.")
                           .format(model, host_of(self), names));
    }

    py::dict message;
    message["role"] = "user";
    message["content"] = "hi";
    py::list messages;
    messages.append(message);
    py::object reply = self.attr("chat")(messages);
    // None or empty content fails the check; chat's own errors propagate before this.
    if (!py::bool_(reply.attr("content")))
        llm::raise_new(own("LLMUnavailableError"), py::str("{} answered but returned no content").format(host_of(self)));
}

}  // namespace

void register_requests(py::handle client_class) {
    qv::def_method(client_class, "chat", &chat, py::arg("messages"), py::arg("tools") = py::none(),
                   "One chat-completions request; the reply as an LLMResponse.");
    qv::def_method(client_class, "generate", &generate, py::arg("prompt"), py::arg("options") = py::none(),
                   "The prompt as one user message of a chat; {\"response\": its text, \"done\": True}.");
    qv::def_method(client_class, "list_models", &list_models,
                   "The model identifiers the endpoint serves, in its order.");
    qv::def_method(client_class, "health_check", &health_check,
                   "None when the endpoint lists the model (or lists none) and answers a chat with text.");
}

}  // namespace wirechat

#include "llm_endpoint.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "qv/interp.hpp"

namespace llm {

namespace {

// Text travels through UTF-8 with surrogates passed through, so that any str
// (a lone surrogate included) comes back unchanged.
std::string utf8(py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error(std::string("expected str, not ") + Py_TYPE(text.ptr())->tp_name);
    auto bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

py::str from_utf8(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Where the user-info of `url` sits ("user:secret@", the "@" included): the
// part of the authority up to its last "@". The authority follows a leading
// "<scheme>://" when there is one and ends at the first "/", "?" or "#".
struct Span {
    std::size_t start = 0, length = 0;
};

std::size_t authority_start(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos && url.find_first_of("/?#") == scheme_end + 1) return scheme_end + 3;
    return 0;
}

Span userinfo(std::string_view url) {
    const std::size_t start = authority_start(url);
    auto end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    const auto at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return {};
    return {start, at + 1};
}

// The forms in which the key can reach an error's text: as it is, and
// escaped as the text or bytes literal in which an HTTP library shows a
// header value that it refuses. The literals are those of the key's text as
// a plain str: a str subclass's own repr may say anything.
std::vector<std::string> key_forms(py::handle key) {
    py::object text = qv::steal(PyUnicode_FromObject(key.ptr()));
    std::vector<std::string> forms{utf8(text)};
    const auto literal_inside = [&](PyObject* value, std::size_t prefix) {
        const std::string literal = utf8(qv::steal(PyObject_Repr(value)));
        forms.push_back(literal.substr(prefix, literal.size() - prefix - 1));
    };
    literal_inside(text.ptr(), 1);
    literal_inside(qv::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass")).ptr(), 2);
    return forms;
}

// The token that Basic authentication makes of `credentials` (the user-info,
// "user:secret@"): base64 of the percent-decoded user and password, joined
// by ":", as the HTTP client sends them.
std::string basic_token(std::string_view credentials) {
    py::object unquote = qv::module_attr("urllib.parse", "unquote");
    py::str userinfo = from_utf8(std::string(credentials.substr(0, credentials.size() - 1)));
    py::tuple parts = userinfo.attr("partition")(":");
    py::object pair = unquote(parts[0]) + py::str(":") + unquote(parts[2]);
    py::object encoded = pair.attr("encode")("utf-8", "surrogatepass");
    return utf8(qv::module_attr("base64", "b64encode")(encoded).attr("decode")("ascii"));
}

bool replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return false;
    bool changed = false;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
        changed = true;
    }
    return changed;
}

}  // namespace

py::str without_userinfo(py::handle url) {
    if (!PyUnicode_Check(url.ptr()))
        throw py::type_error(std::string("base_url must be str, not ") + Py_TYPE(url.ptr())->tp_name);
    std::string text = utf8(url);
    const Span credentials = userinfo(text);
    if (credentials.length == 0) return py::reinterpret_borrow<py::str>(url);
    text.erase(credentials.start, credentials.length);
    return from_utf8(text);
}

py::str display_host(py::handle base_url) {
    std::string url = utf8(without_userinfo(base_url));
    replace_all(url, "http://", "");
    replace_all(url, "https://", "");
    return from_utf8(url);
}

bool userinfo_unencoded(py::handle url) {
    const std::string text = utf8(url);
    if (userinfo(text).length > 0) return false;  // an "@" further on is the path's or the query's own
    const std::size_t authority_end = text.find_first_of("/?#", authority_start(text));
    return authority_end != std::string::npos && text.find('@', authority_end) != std::string::npos;
}

py::str userinfo_unencoded_message(py::handle url) {
    // Where the user-info was meant to end is unknown: everything up to the
    // last "@" goes, so that no part of a secret is shown.
    std::string text = utf8(url);
    const std::size_t start = authority_start(text);
    text.erase(start, text.rfind('@') + 1 - start);
    return py::str("the address {} has user-info that is not percent-encoded\n"
                   "   Percent-encode the user name and password in it: \"#\" as %23, \"?\" as %3F, "
                   "\"/\" as %2F, \"@\" as %40.")
        .format(from_utf8(text));
}

py::str without_secrets(py::handle text, py::handle base_url, py::handle api_key) {
    std::string shown = utf8(text);
    bool changed = false;
    if (PyUnicode_Check(base_url.ptr())) {
        const std::string url = utf8(base_url);
        const Span credentials = userinfo(url);
        if (credentials.length > 0) {
            const std::string_view userinfo_text = std::string_view(url).substr(credentials.start, credentials.length);
            changed |= replace_all(shown, userinfo_text, "");
            changed |= replace_all(shown, basic_token(userinfo_text), "***");
        }
    }
    if (PyUnicode_Check(api_key.ptr()))
        for (const std::string& form : key_forms(api_key)) changed |= replace_all(shown, form, "***");
    return changed ? from_utf8(shown) : py::reinterpret_borrow<py::str>(text);
}

py::str first_chars(py::handle text, Py_ssize_t count) {
    PyObject* cut = PyUnicode_Substring(text.ptr(), 0, count);
    if (!cut) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(cut);
}

void raise_from(py::handle error, py::handle cause) {
    // As `raise error from cause`: the cause is also the context, and
    // setting it marks the context as suppressed.
    PyException_SetContext(error.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void raise_new(py::handle cls, const py::str& message) {
    py::object error = cls(message);
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

}  // namespace llm

// What the language-model modules share beyond the clients' records: how an
// endpoint is named to a person (never with the credentials a base address
// may carry) and how an error made from a lower-level failure is raised.
#pragma once
#include <pybind11/pybind11.h>

namespace llm {
namespace py = pybind11;

// `url` without its user-info ("user:secret@"); everything else stays.
py::str without_userinfo(py::handle url);

// The endpoint as messages and logs name it: `base_url` without its
// user-info, then with every "http://" and every "https://" removed; host,
// port and path stay.
py::str display_host(py::handle base_url);

// `text` (a reply body, an error's text) with the base address's user-info
// removed and the API key masked, so that neither reaches a message.
py::str without_secrets(py::handle text, py::handle base_url, py::handle api_key);

// The first `count` characters of `text`.
py::str first_chars(py::handle text, Py_ssize_t count);

// `raise error from cause`: the cause attached (and shown instead of the
// context), then `error` raised.
[[noreturn]] void raise_from(py::handle error, py::handle cause);

// `raise cls(message)`, with no cause.
[[noreturn]] void raise_new(py::handle cls, const py::str& message);

}  // namespace llm

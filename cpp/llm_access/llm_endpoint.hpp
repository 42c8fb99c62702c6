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

// Whether `url` has no user-info but an "@" after the end of its authority:
// user-info whose "/", "?" or "#" was not percent-encoded, which ends the
// authority early and leaves the secret in the host, the port or the path.
bool userinfo_unencoded(py::handle url);

// The error message for such an address: the address without anything up to
// its last "@", and what to do.
py::str userinfo_unencoded_message(py::handle url);

// `text` (a reply body, an error's text) with the base address's user-info
// removed, the Basic credentials made of it and the API key masked, so that
// none reaches a message.
py::str without_secrets(py::handle text, py::handle base_url, py::handle api_key);

// The first `count` characters of `text`.
py::str first_chars(py::handle text, Py_ssize_t count);

// `raise error from cause`: the cause attached (and shown instead of the
// context), then `error` raised.
[[noreturn]] void raise_from(py::handle error, py::handle cause);

// `raise cls(message)`, with no cause.
[[noreturn]] void raise_new(py::handle cls, const py::str& message);

}  // namespace llm

// Where the language-model clients' requests go. Data for a server on this
// machine stays on it: a loopback endpoint is reached directly, whatever the
// proxy variables of the environment say (a proxy would carry the data off
// the machine, and could not reach the server on ours anyway). And a redirect
// never moves a request to another host than the one it was sent to, which
// is the host that the caller asked consent for.
#pragma once
#include <pybind11/pybind11.h>

namespace llm {
namespace py = pybind11;

// Whether the host of `url` (text or an httpx.URL) is this machine's
// loopback, by the egress policy's own rule; an address that the HTTP client
// cannot read is not.
bool is_loopback_url(py::handle url);

// Whether an httpx client sends some of its requests through a proxy (one
// that the environment names).
bool uses_proxies(py::handle client);

// A transport that connects directly, whatever the environment names, with
// the TLS settings `verify` (True: the HTTP client's own defaults).
py::object direct_transport(py::handle verify);

// An httpx client, made with `options`, for requests to `url`: direct when
// `url` is loopback, its connections bound by the deadline of the call in
// progress (llm_deadline.hpp).
py::object http_client(py::handle url, const py::dict& options);

// A "response" event hook for an httpx client that follows redirects: it
// ends the chain where the next request would leave the host, by failing the
// redirect's response as a status that is no success (HTTPStatusError).
py::object same_host_redirects();

}  // namespace llm

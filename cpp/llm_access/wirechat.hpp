// The OpenAI-compatible client module: the client's addressing, headers and
// error mapping (wirechat.cpp), and its requests and the reading of their
// replies (wirechat_requests.cpp).
#pragma once
#include <pybind11/pybind11.h>

#include <memory>

#include "llm_endpoint.hpp"

namespace wirechat {
namespace py = pybind11;

// An attribute of this module, read when used (so a test's patch is obeyed).
py::object own(const char* name);

py::str host_of(py::handle self);
py::dict headers_of(py::handle self);
// The secrets of the client's address and key, and the passwords of the
// proxies that a request to its address now goes through. Read anew on each
// use: for the failures' texts, not for every request.
std::shared_ptr<const llm::Secrets> secrets_of(py::handle self);
// str(`text`) (from the endpoint or the transport, which may echo the address
// or the key) as a message may show it: without either.
py::str shown_text(py::handle self, py::handle text);
// `base_url` + `path`, with "/v1" put in between unless `base_url` already
// ends with it.
py::str versioned_url(py::handle self, const char* path);

// One HTTP exchange (`method` "GET" or "POST"), ended as timed out once
// `timeout` seconds have passed, its status checked and its body decoded as
// JSON; every failure raised as LLMUnavailableError through the client's
// `_unavailable`, with the failure as its cause. A key that no header may
// carry is refused before anything is sent.
py::object exchange(py::handle self, const char* method, py::handle url, py::handle timeout, py::handle body);

void register_requests(py::handle client_class);

}  // namespace wirechat

// Where the language-model clients' requests go. Data for a server on this
// machine stays on it: a loopback endpoint is reached directly, whatever the
// proxy variables of the environment say (a proxy would carry the data off
// the machine, and could not reach the server on ours anyway). A redirect
// never moves a request to another host than the one it was sent to, which
// is the host that the caller asked consent for, nor from https to plain
// http. A proxy that the environment names but that cannot be used fails
// the requests that would go through it, and nothing else.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

namespace llm {
namespace py = pybind11;

// Whether the host of `url` (text or an httpx.URL) is this machine's
// loopback, by the egress policy's own rule; an address that the HTTP client
// cannot read is not.
bool is_loopback_url(py::handle url);

// Makes the classes behind environment_mounts, in module `m`'s name; once,
// when the module loads.
void register_transport(py::module_& m);

// A transport that connects directly, whatever the environment names, with
// the TLS settings `verify` (True: the HTTP client's own defaults).
py::object direct_transport(py::handle verify);

// The proxies that the environment names (HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY, NO_PROXY, in any case), read as the HTTP client reads them when
// it is given none: URL pattern to proxy address, or to None where NO_PROXY
// exempts the pattern.
py::dict environment_proxies();

// The proxies for requests to `url` (text or an httpx.URL): none for a
// loopback address, which is always reached directly, else
// environment_proxies(). What a request's client mounts, and what of its
// proxies' addresses a call masks: one reading serves both.
py::dict proxies_for(py::handle url);

// The proxy addresses among `proxies` (as environment_proxies gives them).
std::vector<py::object> proxy_addresses(const py::dict& proxies);

// `proxies` as the mounts of an httpx client given its own transport, with
// the TLS settings `verify`: the same patterns and proxies that the HTTP
// client would make of them. A proxy that cannot be used (a scheme no proxy
// has, an address that cannot be read, a kind that the installed HTTP client
// cannot speak) is a mount that fails each request sent through it with
// LLMUnavailableError naming its variable, so that only the requests that
// need it fail, not the making of a client.
py::dict proxy_mounts(const py::dict& proxies, py::handle verify);

// proxy_mounts(environment_proxies(), verify).
py::dict environment_mounts(py::handle verify);

// Whether `transport` is such a mount.
bool is_unusable_proxy(py::handle transport);

// An httpx client, made with `options`, for requests to `url`, through
// `proxies` (as proxies_for(url) gave them: none for a loopback `url`), its
// connections bound by the deadline of the call in progress
// (llm_deadline.hpp).
py::object http_client(py::handle url, const py::dict& options, const py::dict& proxies);

// A "response" event hook for an httpx client that follows redirects: it
// ends the chain where the next request would leave the host, or go from
// https to plain http, by failing the redirect's response as a status that
// is no success (HTTPStatusError).
py::object same_host_redirects();

}  // namespace llm

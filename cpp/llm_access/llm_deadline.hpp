// A deadline for a whole HTTP request. The HTTP client's time-out bounds each
// phase (connecting, each read, each write) on its own, so a server that
// trickles its answer a byte at a time holds a call as long as it likes. A
// transport made here bounds every one of those steps by the time left to
// the call in progress, and fails the step as timed out once none is left;
// connecting to a name shares that time among its addresses. Looking the
// name up is not bounded: the resolver offers no time-out.
//
// The HTTP libraries offer no way to give a client's connections a network
// backend of our own, so this reaches into their insides (the client's
// transports, their connection pools, the pools' backends): pyproject.toml
// bounds their versions to those known to have them. Where one is missing
// all the same, the client is not made; a request never runs without its
// deadline.
#pragma once
#include <pybind11/pybind11.h>

namespace llm {
namespace py = pybind11;

// Makes the classes behind bound_by_deadline, in module `m`'s name; once,
// when the module loads.
void register_deadline(py::module_& m);

// Makes the connections of an httpx client, direct or through a proxy,
// honour the deadline of the call in progress on their thread (see Deadline).
// A client without the insides that this needs raises LLMUnavailableError
// naming what is missing.
void bound_by_deadline(py::handle client);

// `owner.<attribute>`, one of those insides of `package` ("httpx",
// "httpcore", "ollama"); LLMUnavailableError naming it when it is missing.
py::object inside(py::handle owner, const char* attribute, const char* package);

// The deadline of the requests made while it lives, on this thread: `seconds`
// from now, or none when `seconds` is None.
class Deadline {
public:
    explicit Deadline(py::handle seconds);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    PyObject* token_;
};

}  // namespace llm

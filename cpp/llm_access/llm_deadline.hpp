// A deadline for a whole HTTP request. The HTTP client's time-out bounds each
// phase (connecting, each read, each write) on its own, so a server that
// trickles its answer a byte at a time holds a call as long as it likes. A
// transport made here bounds every one of those steps by the time left to
// the call in progress, and fails the step as timed out once none is left.
#pragma once
#include <pybind11/pybind11.h>

namespace llm {
namespace py = pybind11;

// Makes the classes behind bound_by_deadline, in module `m`'s name; once,
// when the module loads.
void register_deadline(py::module_& m);

// Makes the connections of an httpx client, direct or through a proxy,
// honour the deadline of the call in progress on their thread (see Deadline).
void bound_by_deadline(py::handle client);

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

// Recursion over caller data (nested lists and mappings), bounded as a walk
// written in Python would be: by the interpreter's recursion limit, raising
// RecursionError. The interpreter's own counter bounds no C++ stack, and a
// thread's stack may be as small as 1 MiB, so the depth is counted here,
// per thread, and the recursive functions keep their frames small.
#pragma once
#include <pybind11/pybind11.h>

namespace qv {

// One level of recursion for the life of the object. `what` finishes the
// message: "maximum recursion depth exceeded <what>".
class RecursionGuard {
public:
    explicit RecursionGuard(const char* what);
    ~RecursionGuard() { --depth_; }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

private:
    static thread_local int depth_;
};

}  // namespace qv

// Recursion over caller data (nested lists and mappings), bounded the way the
// interpreter bounds its own C code, and raising RecursionError as json.dumps
// does. Three bounds hold, whichever comes first:
//   - the recursion limit, as a walk written in Python would be bounded;
//   - the interpreter's C recursion limit (Py_EnterRecursiveCall), which
//     sys.setrecursionlimit does not raise: a caller who lifts the Python
//     limit to walk deep data of their own still cannot run the native
//     stack out;
//   - the room left on this thread's stack: the C limit is sized for the
//     main thread's stack, and a thread's may be as small as 32 KiB.
// The recursive functions keep their frames small all the same.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

namespace qv {

// RecursionError (the same message as RecursionGuard's) when this thread's
// stack has no more room than a walk keeps in reserve. Asked at every entry
// into a walk over caller data: the walk may have been entered from the
// caller's own recursion (a value's str() that writes its inner value), with
// no level of ours in between to look.
void check_stack_room(const char* what);

// Raises RecursionError: "maximum recursion depth exceeded" + what, as
// Py_EnterRecursiveCall words it.
[[noreturn]] void raise_recursion_error(const char* what);

// The bytes of this thread's stack below the caller's frame, down to where
// it ends; the largest value where the platform does not tell.
std::uintptr_t stack_room();

// The size of this thread's stack; 0 where the platform does not tell.
std::uintptr_t stack_size();

// One level of recursion for the life of the object. `what` finishes the
// message, as Py_EnterRecursiveCall's argument does:
// "maximum recursion depth exceeded" + what (" while writing ...").
class RecursionGuard {
public:
    explicit RecursionGuard(const char* what);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

private:
    static thread_local int depth_;
};

}  // namespace qv

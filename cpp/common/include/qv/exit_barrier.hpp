// Keeping daemon threads out of our frames while the interpreter finalizes.
//
// CPython ends a daemon thread that wants the GIL back after finalization
// began, by a forced unwind. A thread inside one of our calls may want it
// back anywhere Python code runs (an attribute lookup, a callback, the eval
// breaker): the unwind would then run our destructors without the GIL on a
// torn-down interpreter. So the module closes a barrier at exit, before
// daemon threads can be ended: it waits (bounded) for the calls under way to
// finish, and a thread that enters a call afterwards parks for good, holding
// nothing of ours that could unwind.
//
// Every function the module hands to Python runs under CallGuard:
// `py::call_guard<qv::CallGuard>()` among the extras of a binding, or
// `qv::exit_guard` for short. Each module has its own barrier: it is closed
// by the atexit callback that install_exit_barrier registers.
#pragma once
#include <pybind11/pybind11.h>

#include <atomic>

namespace qv {

namespace exit_barrier_detail {
// Threads inside an outermost call of the module, less those waiting with
// the GIL let go in a ReleasedGil (they park when taking it back fails).
extern std::atomic<int> in_call;
// Set by the barrier at exit; cleared only in a forked child.
extern std::atomic<bool> closing;
// The calls of this thread that are under way, outermost included.
extern constinit thread_local int depth;
// Whether this thread closed the barrier: its calls go on.
extern constinit thread_local bool closer;

// Undoes the count of an outermost entry that met the closed barrier, lets
// go of the GIL and parks.
[[noreturn]] void turn_back();
}  // namespace exit_barrier_detail

class CallGuard {
public:
    CallGuard() {
        using namespace exit_barrier_detail;
        // Nested calls finish work already under way.
        if (depth++ > 0) return;
        // Counted first, then the barrier read: the barrier sets `closing`
        // before it reads the count, so one of the two sees the other.
        in_call.fetch_add(1);
        if (closing.load() && !closer) turn_back();
    }
    ~CallGuard() {
        using namespace exit_barrier_detail;
        if (--depth == 0) in_call.fetch_sub(1);
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
};

// The extra that puts a binding under CallGuard.
inline constexpr pybind11::call_guard<CallGuard> exit_guard{};

// Registers the module's barrier with atexit (once). First thing in every
// module's initialisation.
void install_exit_barrier();

}  // namespace qv

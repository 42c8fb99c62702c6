// Letting go of the GIL on a thread that may be a daemon thread.
//
// A daemon thread that wants the GIL back after the interpreter began to
// finalize is ended by it with pthread_exit, which unwinds the C++ frames
// above as a forced unwind: that would run our destructors without the GIL,
// and end the whole process (std::terminate) on reaching a noexcept frame.
// Such a thread parks instead and goes with the process, as newer
// interpreters do themselves. pybind11's own gil_scoped_release knows none
// of this: the GIL is let go through ReleasedGil only.
#pragma once
#include <pybind11/pybind11.h>

#include <utility>

#if defined(__GLIBCXX__) && !defined(_WIN32)
#include <cxxabi.h>
#define QV_FORCED_UNWIND 1
#endif

#if defined(__GNUC__) || defined(__clang__)
// A forced unwind carries no exception object, so the handler's reference
// is bound to null by design: not a fault for the sanitizer to report.
#define QV_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
#else
#define QV_CATCHES_FORCED_UNWIND
#endif

namespace qv {

// Never returns: the thread sleeps until the process exits.
[[noreturn]] void park_until_exit();

// f(), on a thread the finalizing interpreter may end inside it (anything
// that calls into Python may let go of the GIL and want it back): the
// thread then parks before any destructor of ours runs.
template <class F>
QV_CATCHES_FORCED_UNWIND decltype(auto) park_if_ended(F&& f) {
#ifdef QV_FORCED_UNWIND
    try {
        return std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
        park_until_exit();
    }
#else
    return std::forward<F>(f)();
#endif
}

// PyEval_RestoreThread(state), parking the thread if the interpreter ends it.
void restore_thread_or_park(PyThreadState* state);

// PyEval_SaveThread() for a blocking wait. A thread that waits so is not
// counted inside a call by the exit barrier (qv/exit_barrier.hpp): it
// cannot be ended before it takes the GIL back.
PyThreadState* let_go_of_gil();

// Takes back the GIL let go by let_go_of_gil(). A thread that meets the
// closed exit barrier, or that the interpreter ends, parks instead.
void take_back_gil(PyThreadState* state);

// The GIL let go for the life of the object (a blocking wait), taken back
// at its end with take_back_gil.
class ReleasedGil {
public:
    ReleasedGil() : state_(let_go_of_gil()) {}
    ~ReleasedGil() { take_back_gil(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

    // f() with the GIL held for a moment during the wait (a look at pending
    // signals, say); it is let go again afterwards, also when f throws.
    template <class F>
    decltype(auto) with_gil(F&& f) {
        take_back_gil(state_);
        struct LetGoAgain {
            PyThreadState*& state;
            ~LetGoAgain() { state = let_go_of_gil(); }
        } again{state_};
        return std::forward<F>(f)();
    }

private:
    PyThreadState* state_;
};

}  // namespace qv

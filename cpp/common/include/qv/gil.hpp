// Letting go of the GIL on a thread that may be a daemon thread.
//
// A daemon thread that wants the GIL back after the interpreter began to
// finalize is ended by it with pthread_exit, which unwinds the C++ frames
// above as a forced unwind: that would run our destructors without the GIL,
// and end the whole process (std::terminate) on reaching a noexcept frame.
// Such a thread parks instead and goes with the process, as newer
// interpreters do themselves.
#pragma once
#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__) && !defined(_WIN32)
#include <cxxabi.h>
#define QV_FORCED_UNWIND 1
#endif

namespace qv {

// Never returns: the thread sleeps until the process exits.
[[noreturn]] void park_until_exit();

// PyEval_RestoreThread(state), parking the thread if the interpreter ends it.
void restore_thread_or_park(PyThreadState* state);

// The GIL let go for the life of the object (a blocking wait), taken back
// at its end with restore_thread_or_park.
class ReleasedGil {
public:
    ReleasedGil() : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { restore_thread_or_park(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace qv

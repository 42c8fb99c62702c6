/*
 * Lets go of the GIL and takes it back while keeping the exit barrier's count current: a released
 * thread stops counting as in a call, and one returning is counted again first, or parks for good
 * when the barrier is closing.
 */
#include "qv/gil.hpp"

#include "qv/exit_barrier.hpp"

#ifndef _WIN32
#include <unistd.h>
#else
#include <windows.h>
#endif

namespace qv {

[[noreturn]] void park_until_exit() {
    for (;;) {
#ifdef _WIN32
        Sleep(INFINITE);
#else
        pause();
#endif
    }
}

void restore_thread_or_park(PyThreadState* state) {
    park_if_ended([state] { PyEval_RestoreThread(state); });
}

PyThreadState* let_go_of_gil() {
    using namespace exit_barrier_detail;
    PyThreadState* state = PyEval_SaveThread();
    if (depth > 0) in_call.fetch_sub(1);
    return state;
}

void take_back_gil(PyThreadState* state) {
    using namespace exit_barrier_detail;
    if (depth > 0) {
        // Counted again before the barrier is read, as on entering a call.
        in_call.fetch_add(1);
        if (closing.load() && !closer) {
            // Uncounted again before parking, since this thread never returns to the call it was
            // counted in.
            in_call.fetch_sub(1);
            park_until_exit();
        }
    }
    restore_thread_or_park(state);
}

}  // namespace qv

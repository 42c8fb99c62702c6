#include "qv/gil.hpp"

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
#ifdef QV_FORCED_UNWIND
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park_until_exit();
    }
#else
    PyEval_RestoreThread(state);
#endif
}

}  // namespace qv

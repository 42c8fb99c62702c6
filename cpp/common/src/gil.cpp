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
    park_if_ended([state] { PyEval_RestoreThread(state); });
}

}  // namespace qv

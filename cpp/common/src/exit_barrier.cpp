#include "qv/exit_barrier.hpp"

#include <chrono>
#include <thread>

#include "qv/gil.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace qv {
namespace exit_barrier_detail {

std::atomic<int> in_call{0};
std::atomic<bool> closing{false};
constinit thread_local int depth = 0;
constinit thread_local bool closer = false;

void turn_back() {
    --depth;
    in_call.fetch_sub(1);
    PyEval_SaveThread();
    park_until_exit();
}

}  // namespace exit_barrier_detail

namespace {
using namespace exit_barrier_detail;

// How long exit waits for the calls under way. A call that runs long Python
// code (a slow callback, a network read in Python) must not hold up the
// process's exit for ever; a thread still inside a call past this bound may
// be ended there as before.
constexpr auto kExitWait = std::chrono::seconds(1);
constexpr auto kExitPoll = std::chrono::milliseconds(1);

// Runs from atexit: after the non-daemon threads were joined, before any
// daemon thread can be ended.
void close_barrier() {
    closer = true;
    closing.store(true);
    // An atexit handler may itself run inside a call of ours.
    const int own = depth > 0 ? 1 : 0;
    if (in_call.load() <= own) return;
    PyThreadState* state = PyEval_SaveThread();
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    while (in_call.load() > own && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kExitPoll);
    // The finalizing thread itself is never ended for taking the GIL back.
    PyEval_RestoreThread(state);
}

#ifndef _WIN32
// A forked child has the forking thread only, and an interpreter that is
// not exiting.
void reset_in_child() {
    in_call.store(depth > 0 ? 1 : 0);
    closing.store(false);
    closer = false;
}
#endif

}  // namespace

void install_exit_barrier() {
    static bool installed = false;
    if (installed) return;
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function(&close_barrier));
#ifndef _WIN32
    pthread_atfork(nullptr, nullptr, &reset_in_child);
#endif
    installed = true;
}

}  // namespace qv

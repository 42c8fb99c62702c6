#include "qv/recursion.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace qv {

namespace {

// What a level may still need below the point where the guard looks: the
// rest of its own frames, a value's str() or a key comparison at the deepest
// level, the RecursionError being made and the C++ unwinding that carries it
// out. AddressSanitizer's frames are larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uintptr_t kStackMargin = std::uintptr_t{256} << 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::uintptr_t kStackMargin = std::uintptr_t{256} << 10;
#else
constexpr std::uintptr_t kStackMargin = std::uintptr_t{64} << 10;
#endif
#else
constexpr std::uintptr_t kStackMargin = std::uintptr_t{64} << 10;
#endif

// The lowest address this thread's stack may grow down to; 0 when the
// platform does not tell.
std::uintptr_t stack_low() {
    std::uintptr_t low = 0;
#if defined(_WIN32)
    ULONG_PTR lowest = 0, highest = 0;
    GetCurrentThreadStackLimits(&lowest, &highest);
    low = static_cast<std::uintptr_t>(lowest);
#elif defined(__APPLE__)
    const pthread_t self = pthread_self();
    low = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self)) - pthread_get_stacksize_np(self);
#elif defined(__linux__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* address = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attributes, &address, &size) == 0) low = reinterpret_cast<std::uintptr_t>(address);
        pthread_attr_destroy(&attributes);
    }
#endif
    return low;
}

// Asked once per thread: the bounds of a thread's stack do not move. Code
// that runs on a stack of its own (a fiber's) is below or above them, and is
// left to the other bounds.
bool stack_is_short() {
    static thread_local const std::uintptr_t low = stack_low();
#if defined(__GNUC__) || defined(__clang__)
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#else
    volatile char marker = 0;
    const auto here = reinterpret_cast<std::uintptr_t>(&marker);
#endif
    return low != 0 && here >= low && here - low < kStackMargin;
}

}  // namespace

thread_local int RecursionGuard::depth_ = 0;

RecursionGuard::RecursionGuard(const char* what) {
    if (depth_ >= Py_GetRecursionLimit() || stack_is_short()) {
        PyErr_SetString(PyExc_RecursionError, (std::string("maximum recursion depth exceeded") + what).c_str());
        throw pybind11::error_already_set();
    }
    if (Py_EnterRecursiveCall(what)) throw pybind11::error_already_set();
    ++depth_;
}

RecursionGuard::~RecursionGuard() {
    Py_LeaveRecursiveCall();
    --depth_;
}

}  // namespace qv

#include "qv/recursion.hpp"

#include <algorithm>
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
// level (the interpreter's sort alone keeps a few KiB on the stack), the
// RecursionError being made and the C++ unwinding that carries it out. A
// share of the stack, not a fixed amount: a thread's stack may be as small
// as 32 KiB, and a walk must still go as deep on it as json.dumps does. On a
// large stack the C recursion limit stops a walk long before the share
// matters, and the margin stays at a fixed bound. AddressSanitizer's frames
// are larger, and so is their share.
#if defined(__SANITIZE_ADDRESS__)
#define QV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(QV_ADDRESS_SANITIZER)
constexpr std::uintptr_t kMarginShare = 3;
constexpr std::uintptr_t kLargestMargin = std::uintptr_t{256} << 10;
#else
constexpr std::uintptr_t kMarginShare = 4;
constexpr std::uintptr_t kLargestMargin = std::uintptr_t{64} << 10;
#endif

// The part of this thread's stack kept in reserve, where a walk stops: from
// the lowest address the stack may grow down to, up to that plus the margin.
// Empty when the platform does not tell.
struct Reserve {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    std::uintptr_t size = 0;
};

[[gnu::noinline, gnu::cold]] Reserve this_threads_reserve() {
    std::uintptr_t low = 0, size = 0;
#if defined(_WIN32)
    ULONG_PTR lowest = 0, highest = 0;
    GetCurrentThreadStackLimits(&lowest, &highest);
    low = static_cast<std::uintptr_t>(lowest);
    size = static_cast<std::uintptr_t>(highest - lowest);
#elif defined(__APPLE__)
    const pthread_t self = pthread_self();
    size = pthread_get_stacksize_np(self);
    low = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self)) - size;
#elif defined(__linux__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* address = nullptr;
        std::size_t bytes = 0;
        if (pthread_attr_getstack(&attributes, &address, &bytes) == 0) {
            low = reinterpret_cast<std::uintptr_t>(address);
            size = bytes;
        }
        pthread_attr_destroy(&attributes);
    }
#endif
    if (low == 0) return {};
    return {low, low + std::min(size / kMarginShare, kLargestMargin), size};
}

// Where this thread's stack ends (its lowest address), 0 where the platform
// does not tell; and the top of the reserve above it.
const Reserve& this_threads_stack() {
    static thread_local const Reserve reserve = this_threads_reserve();
    return reserve;
}

std::uintptr_t here() {
#if defined(__GNUC__) || defined(__clang__)
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#else
    volatile char marker = 0;
    return reinterpret_cast<std::uintptr_t>(&marker);
#endif
}

// Asked once per thread: the bounds of a thread's stack do not move. Code
// that runs on a stack of its own (a fiber's) is below or above them, and is
// left to the other bounds.
bool stack_is_short() {
    const Reserve& reserve = this_threads_stack();
    const std::uintptr_t at = here();
    return at >= reserve.low && at < reserve.high;
}

}  // namespace

[[gnu::noinline, gnu::cold]] void raise_recursion_error(const char* what) {
    PyErr_SetString(PyExc_RecursionError, (std::string("maximum recursion depth exceeded") + what).c_str());
    throw pybind11::error_already_set();
}

std::uintptr_t stack_room() {
    const Reserve& reserve = this_threads_stack();
    const std::uintptr_t at = here();
    if (reserve.low == 0 || at < reserve.low) return UINTPTR_MAX;
    return at - reserve.low;
}

std::uintptr_t stack_size() { return this_threads_stack().size; }

void check_stack_room(const char* what) {
    if (stack_is_short()) raise_recursion_error(what);
}

thread_local int RecursionGuard::depth_ = 0;

RecursionGuard::RecursionGuard(const char* what) {
    if (depth_ >= Py_GetRecursionLimit() || stack_is_short()) raise_recursion_error(what);
    if (Py_EnterRecursiveCall(what)) throw pybind11::error_already_set();
    ++depth_;
}

RecursionGuard::~RecursionGuard() {
    Py_LeaveRecursiveCall();
    --depth_;
}

}  // namespace qv

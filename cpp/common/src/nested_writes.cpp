#include "qv/nested_writes.hpp"

#include <algorithm>
#include <exception>

#include "qv/recursion.hpp"

namespace qv {

namespace {

namespace py = pybind11;

// This thread's nest: how deep it is, the stack left where the innermost
// level began, the most stack a level has taken, and whether a
// RecursionError is on its way out.
struct Nest {
    unsigned depth = 0;
    std::uintptr_t room = 0;
    std::uintptr_t widest = 0;
    bool unwinding = false;
};

thread_local Nest nest;

constexpr const char* kWhat = " while writing a layer";

// What a level may need below the point where it is counted, beyond the
// widest level: the work of a write and its save.
constexpr std::uintptr_t kLargestMargin = std::uintptr_t{256} << 10;

[[noreturn]] void refuse() {
    nest.unwinding = true;
    raise_recursion_error(kWhat);
}

bool recursion_error_on_its_way() noexcept {
    if (!std::current_exception()) return false;
    try {
        throw;
    } catch (py::error_already_set& e) {
        return e.matches(PyExc_RecursionError);
    } catch (...) {
        return false;
    }
}

}  // namespace

NestedWrite::NestedWrite() {
    const std::uintptr_t room = stack_room();
    if (nest.depth > 0) {
        if (nest.room > room) nest.widest = std::max(nest.widest, nest.room - room);
        if (nest.unwinding || nest.depth >= kDeepest) refuse();
        const std::uintptr_t size = stack_size();
        const std::uintptr_t margin = size == 0 ? kLargestMargin : std::min(kLargestMargin, size / 4);
        if (room < 2 * nest.widest + margin) refuse();
    }
    if (Py_EnterRecursiveCall(kWhat)) {
        if (nest.depth > 0) nest.unwinding = true;
        throw py::error_already_set();
    }
    outer_room_ = nest.room;
    nest.room = room;
    ++nest.depth;
}

NestedWrite::~NestedWrite() {
    Py_LeaveRecursiveCall();
    nest.room = outer_room_;
    if (--nest.depth == 0) nest = Nest{};
}

void NestedWrite::failing() noexcept {
    if (nest.depth > 0 && recursion_error_on_its_way()) nest.unwinding = true;
}

}  // namespace qv

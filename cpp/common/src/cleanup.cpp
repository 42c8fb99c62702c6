#include "qv/cleanup.hpp"

namespace qv {

bool Cleanup::keep_or_report(py::error_already_set& e, const char* what) noexcept {
    try {
        if (e.matches(PyExc_Exception)) {
            e.discard_as_unraisable(what);
            return true;
        }
        if (!interrupt_) interrupt_ = e;  // a second interrupt during the same clean-up adds nothing
    } catch (...) {
    }
    return false;
}

void Cleanup::rethrow() {
    if (!interrupt_) throw;
    try {
        throw;
    } catch (py::error_already_set& handled) {
        // The interrupt came while that error was on its way out.
        const py::handle interrupt = interrupt_->value();
        if (interrupt && handled.value() && interrupt.ptr() != handled.value().ptr())
            PyException_SetContext(interrupt.ptr(), handled.value().inc_ref().ptr());
    } catch (...) {
    }
    throw *interrupt_;
}

void Cleanup::finish() {
    if (interrupt_) throw *interrupt_;
}

}  // namespace qv

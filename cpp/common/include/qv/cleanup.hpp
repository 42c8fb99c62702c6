// Clean-up on the way out of a call: after an error, or after the work is
// done. A step that fails with an error is reported as unraisable, as Python
// reports an error in __del__, so that the call's own outcome goes on. An
// interrupt (KeyboardInterrupt, SystemExit: any BaseException that is not an
// Exception) is never lost: it is held while the remaining steps run, and
// then goes to the caller in place of that outcome, with the error it
// replaces as its context, as Python chains an exception raised in an
// except block.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>

namespace qv {
namespace py = pybind11;

class Cleanup {
public:
    Cleanup() = default;
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;

    // Runs one step; `what` names it in the report of an error.
    template <class Step>
    void run(const char* what, Step&& step) noexcept {
        (void)attempt(what, step);
    }

    // Runs a step that may be run again (it puts things as they were, from
    // wherever they stand) until it ends without an interrupt: an interrupt
    // that a notice listener raises stops an edit at the notice, before the
    // rest of the step. A few times at most, for a listener that always
    // raises.
    template <class Step>
    void run_to_end(const char* what, Step&& step) noexcept {
        for (int attempt_number = 0; attempt_number < 3; ++attempt_number)
            if (attempt(what, step)) return;
    }

    // Inside a catch handler, once the steps have run: raises the interrupt
    // held, chained to the error being handled, or else that error again.
    [[noreturn]] void rethrow();

    // Once the steps after a call that went through have run: raises the
    // interrupt held, if any.
    void finish();

private:
    // False when the step ended in an interrupt.
    template <class Step>
    bool attempt(const char* what, Step& step) noexcept {
        try {
            step();
            return true;
        } catch (py::error_already_set& e) {
            return keep_or_report(e, what);
        } catch (...) {
            return true;
        }
    }

    bool keep_or_report(py::error_already_set& e, const char* what) noexcept;

    std::optional<py::error_already_set> interrupt_;
};

}  // namespace qv

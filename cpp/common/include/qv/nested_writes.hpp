// Writes into layers made from inside other writes on the same thread.
//
// Every call that edits or saves a layer sends OpenUSD's change notices, and a
// notice listener may write again as it hears of them: of the edit, of the
// copy a write keeps to take its edit back, of a check on a scratch layer, of
// the layer read back after its save. A listener that saves another product
// as it hears of one product's save nests a write or two; one that writes on
// every notice nests without end, through whatever step of the writer sends
// the first notice, and each level holds the thread's stack of the one above
// (several KiB) and, during a save, a copy in the temporary folder.
//
// So every writer of ours is one level of a nest for the length of its call
// (the binding's call guard, `writer_guard`), and a level is refused with
// RecursionError, before the writer does anything:
//   - deeper than kDeepest levels. The error passes every listener of the nest
//     on its way out, and OpenUSD writes the whole Python traceback down again
//     at each of them: from the interpreter's recursion limit (about a thousand
//     levels) that took minutes, from kDeepest a fraction of a second;
//   - where the interpreter's C recursion limit says so;
//   - where the thread's stack below has no room for twice the widest level
//     yet and the work of a write (a quarter of a small stack, 256 KiB of a
//     large one): a thread's stack may be as small as 32 KiB;
//   - once a level has been refused, or a RecursionError has passed a write
//     that takes its edit back, until the outermost level has ended. Each
//     level the error passes takes its write back, and a listener that writes
//     as it hears of that would start the nest over from there; a listener
//     that ignores the error goes on, and writes again at each notice of the
//     writes around it. Either way each level would multiply the work of the
//     one below, where the nest has already run out.
// The outermost level is never refused: a write with nothing around it goes
// through on any stack that holds it. A writer that calls another of ours as
// a step of its edit (the results writer, the provenance writer) holds a
// second level for that step.
//
// Each extension module links the common library of its own, and with it a
// nest of its own: writes that alternate between two modules' writers nest
// as deep as the two bounds together.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

#include "qv/exit_barrier.hpp"

namespace qv {

class NestedWrite {
public:
    // Far more than listeners that write one product as they hear of
    // another's write ever nest.
    static constexpr unsigned kDeepest = 32;

    NestedWrite();
    ~NestedWrite();
    NestedWrite(const NestedWrite&) = delete;
    NestedWrite& operator=(const NestedWrite&) = delete;

    // In a handler, before a failed write takes its edit back (which sends
    // notices): a RecursionError on its way out refuses every write nested in
    // this thread's outermost one from now on. The interpreter's own limit
    // may come before the nest's.
    static void failing() noexcept;

private:
    std::uintptr_t outer_room_ = 0;
};

// The extras of a writer's binding: the exit barrier's guard, and a level of
// the nest.
inline constexpr pybind11::call_guard<CallGuard, NestedWrite> writer_guard{};

}  // namespace qv

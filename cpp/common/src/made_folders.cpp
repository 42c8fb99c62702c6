#include "qv/made_folders.hpp"

#include "qv/interp.hpp"

namespace qv {

// As Path.mkdir(parents=True, exist_ok=True) goes about it: the folder
// first, and a missing folder above only when that fails for want of it, so
// that the usual case is one mkdir. A loop, not recursion: a path may be
// deeper than a small thread stack holds native frames.
MadeFolders::MadeFolders(const py::object& folder) {
    std::vector<py::object> pending{folder};  // the next to make last
    try {
        while (!pending.empty()) {
            const py::object at = pending.back();
            try {
                at.attr("mkdir")();
                made_.insert(made_.begin(), at);
                pending.pop_back();
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_FileNotFoundError)) {
                    py::object above = at.attr("parent");
                    if (above.equal(at)) throw;
                    pending.push_back(std::move(above));  // then `at` once more
                } else if (e.matches(PyExc_OSError) && truthy(at.attr("is_dir")())) {
                    pending.pop_back();  // there already: not this call's
                } else {
                    throw;
                }
            }
        }
    } catch (...) {
        remove();
        throw;
    }
}

MadeFolders::~MadeFolders() { remove(); }

void MadeFolders::remove() noexcept {
    for (const py::object& folder : made_) {
        try {
            folder.attr("rmdir")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) e.discard_as_unraisable("removing a folder of a call that failed");
            break;  // not empty: someone else's files are in it now
        } catch (...) {
            break;
        }
    }
    made_.clear();
}

}  // namespace qv

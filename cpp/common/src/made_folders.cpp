#include "qv/made_folders.hpp"

#include "qv/interp.hpp"

namespace qv {

MadeFolders::MadeFolders(const py::object& folder) {
    std::vector<py::object> missing;  // deepest first
    for (py::object at = folder; !truthy(at.attr("exists")());) {
        missing.push_back(at);
        py::object above = at.attr("parent");
        if (above.equal(at)) break;  // the top of the file system
        at = above;
    }
    try {
        for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
            try {
                at->attr("mkdir")();
                made_.insert(made_.begin(), *at);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_FileExistsError)) throw;
            }
        }
        // Refuses, as mkdir does, what stands in the way and is no folder.
        folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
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

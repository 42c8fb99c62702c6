// The folders that a call makes for what it writes, taken away again when the
// call fails: a call that fails leaves nothing behind.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

namespace qv {
namespace py = pybind11;

class MadeFolders {
public:
    // Makes `folder` (a pathlib.Path) and every folder above it that is
    // missing, as folder.mkdir(parents=True, exist_ok=True) does, and notes
    // which of them this call made: one that another process makes at the
    // same moment is not this call's. A failure takes back what it made.
    explicit MadeFolders(const py::object& folder);
    // Unless kept: removes the folders this call made, deepest first, while
    // they are empty; one that someone has put a file in since stays, with
    // the folders above it.
    ~MadeFolders();
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;

    // The call went through: its folders stay.
    void keep() { made_.clear(); }

private:
    void remove() noexcept;

    std::vector<py::object> made_;  // deepest first
};

}  // namespace qv

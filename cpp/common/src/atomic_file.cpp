/*
 * Replaces a file's content in one step by writing a temporary file and renaming it over the
 * target, so readers see either the old content or the new. On Windows this goes through
 * os.replace with the GIL held, and the temporary file is removed if the replace fails. Elsewhere
 * the work runs with the GIL released.
 */
#include "qv/atomic_file.hpp"

#include "qv/gil.hpp"
#include "qv/interp.hpp"
#include "temporary_file.hpp"

#ifndef _WIN32
#include <cerrno>
#include <cstdio>
#endif

namespace qv {
namespace py = pybind11;

#ifdef _WIN32

void write_file_atomic(const std::string& target, std::string_view data, unsigned mode) {
    py::object os = import("os");
    py::object tmp = detail::write_temporary(py::str(target), data, mode);
    try {
        os.attr("replace")(tmp, target);
    } catch (...) {
        try { os.attr("unlink")(tmp); } catch (...) {}
        throw;
    }
}

#else

void write_file_atomic(const std::string& target, std::string_view data, unsigned mode) {
    int error = 0;
    {
        ReleasedGil unlocked;
        detail::TemporaryFile tmp(target, data, mode);
        error = tmp.error();
        if (error == 0 && std::rename(tmp.path().c_str(), target.c_str()) != 0) error = errno;
        if (error == 0) {
            tmp.renamed();
            detail::sync_folder_of(target);
        }
    }
    // The error is raised only once the block has ended and the GIL has been taken back, since
    // raising OSError needs the interpreter.
    if (error != 0) raise_os_error(error, target);
}

#endif

}  // namespace qv

#include "qv/exclusive_file.hpp"

#include <pybind11/pybind11.h>

#include "qv/gil.hpp"
#include "qv/interp.hpp"
#include "temporary_file.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace qv {
namespace py = pybind11;

#ifdef _WIN32

// os.link where the volume has hard links; os.rename otherwise, which on
// Windows refuses an existing target.
bool write_file_exclusive(const std::string& target, std::string_view data, unsigned mode) {
    py::object os = import("os");
    py::object exists = import("builtins").attr("FileExistsError");
    py::object tmp = detail::write_temporary(py::str(target), data, mode);
    bool published = true;
    try {
        try {
            os.attr("link")(tmp, target);
        } catch (py::error_already_set& e) {
            if (e.matches(exists)) published = false;
            else if (!e.matches(PyExc_OSError)) throw;
            else {
                try {
                    os.attr("rename")(tmp, target);
                } catch (py::error_already_set& again) {
                    if (!again.matches(exists)) throw;
                    published = false;
                }
            }
        }
    } catch (...) {
        try { os.attr("unlink")(tmp); } catch (...) {}
        throw;
    }
    try { os.attr("unlink")(tmp); } catch (py::error_already_set&) {}  // gone after a rename
    return published;
}

#else

namespace {

// Where hard links are not offered (some network and removable file systems)
// a rename that refuses an existing target does the same job.
bool link_unsupported(int error) {
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

int rename_without_replacing(const char* from, const char* to) {
#if defined(RENAME_NOREPLACE)
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
#elif defined(__APPLE__) && defined(RENAME_EXCL)
    return renamex_np(from, to, RENAME_EXCL) == 0 ? 0 : errno;
#else
    (void)from;
    (void)to;
    return ENOTSUP;
#endif
}

// 0 when the temporary file now also stands at `target`; EEXIST when the
// name was taken.
int publish(detail::TemporaryFile& tmp, const std::string& target) {
    if (link(tmp.path().c_str(), target.c_str()) == 0) return 0;
    const int error = errno;
    if (!link_unsupported(error)) return error;
    const int renamed = rename_without_replacing(tmp.path().c_str(), target.c_str());
    if (renamed == 0) tmp.renamed();
    return renamed == ENOTSUP || renamed == EINVAL ? error : renamed;
}

}  // namespace

bool write_file_exclusive(const std::string& target, std::string_view data, unsigned mode) {
    int error = 0;
    bool published = false;
    {
        ReleasedGil unlocked;
        {
            detail::TemporaryFile tmp(target, data, mode);
            error = tmp.error();
            if (error == 0) {
                const int outcome = publish(tmp, target);
                published = outcome == 0;
                if (outcome != EEXIST) error = outcome;
            }
        }
        if (published) detail::sync_folder_of(target);
    }
    if (error != 0) raise_os_error(error, target);
    return published;
}

#endif

}  // namespace qv

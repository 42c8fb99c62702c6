#include "qv/exclusive_file.hpp"

#include <pybind11/pybind11.h>

#include "qv/gil.hpp"
#include "qv/interp.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#endif

namespace qv {
namespace py = pybind11;

#ifdef _WIN32

// os.link where the volume has hard links; os.rename otherwise, which on
// Windows refuses an existing target.
bool write_file_exclusive(const std::string& target, std::string_view data, unsigned mode) {
    py::object os = import("os");
    py::object path = import("pathlib").attr("Path")(target);
    py::tuple made = import("tempfile").attr("mkstemp")(py::arg("dir") = path.attr("parent"),
                                                        py::arg("prefix") = py::str(".") + path.attr("name"),
                                                        py::arg("suffix") = ".tmp");
    py::object fd = made[0], tmp = made[1];
    py::object exists = import("builtins").attr("FileExistsError");
    bool published = true;
    try {
        os.attr("write")(fd, py::bytes(data.data(), data.size()));
        os.attr("fsync")(fd);
        os.attr("close")(fd);
        os.attr("chmod")(tmp, mode);
        try {
            os.attr("link")(tmp, path);
        } catch (py::error_already_set& e) {
            if (e.matches(exists)) published = false;
            else if (!e.matches(PyExc_OSError)) throw;
            else {
                try {
                    os.attr("rename")(tmp, path);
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

// 0 when `from` now also stands at `to`; EEXIST when `to` was taken.
int publish(const std::string& from, const std::string& to) {
    if (link(from.c_str(), to.c_str()) == 0) return 0;
    const int error = errno;
    if (!link_unsupported(error)) return error;
    const int renamed = rename_without_replacing(from.c_str(), to.c_str());
    return renamed == ENOTSUP || renamed == EINVAL ? error : renamed;
}

int write_all(int fd, std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = write(fd, data.data() + written, data.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        else if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

bool write_file_exclusive(const std::string& target, std::string_view data, unsigned mode) {
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string hidden = slash == std::string::npos ? "." + target
                                                          : target.substr(0, slash + 1) + "." + target.substr(slash + 1);
    static thread_local std::mt19937_64 random{std::random_device{}()};

    int error = 0;
    bool published = false;
    {
        ReleasedGil unlocked;
        std::string tmp;
        int fd = -1;
        for (int attempt = 0; fd < 0 && error == 0; ++attempt) {
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
            tmp = hidden + suffix;
            fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
            if (fd < 0 && (errno != EEXIST || attempt > 16)) error = errno;
        }
        if (fd >= 0) {
            error = write_all(fd, data);
            if (error == 0 && fsync(fd) != 0) error = errno;
            if (close(fd) != 0 && error == 0) error = errno;
            if (error == 0) {
                const int outcome = publish(tmp, target);
                published = outcome == 0;
                if (outcome != 0 && outcome != EEXIST) error = outcome;
            }
            unlink(tmp.c_str());  // after a rename it is already gone
        }
        if (published) {
            // Make the new name itself durable.
            const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir_fd >= 0) {
                fsync(dir_fd);
                close(dir_fd);
            }
        }
    }
    if (error != 0) raise_os_error(error, target);
    return published;
}

#endif

}  // namespace qv

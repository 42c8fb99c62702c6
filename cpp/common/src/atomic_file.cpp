#include "qv/atomic_file.hpp"

#include "qv/gil.hpp"
#include "qv/interp.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#endif

namespace qv {
namespace py = pybind11;

#ifdef _WIN32

void write_file_atomic(const std::string& target, std::string_view data, unsigned mode) {
    py::object os = import("os");
    py::object path = import("pathlib").attr("Path")(target);
    py::object tempfile = import("tempfile");
    py::tuple made = tempfile.attr("mkstemp")(py::arg("dir") = path.attr("parent"),
                                              py::arg("prefix") = py::str("." ) + path.attr("name"),
                                              py::arg("suffix") = ".tmp");
    py::object fd = made[0], tmp = made[1];
    try {
        os.attr("write")(fd, py::bytes(data.data(), data.size()));
        os.attr("fsync")(fd);
        os.attr("close")(fd);
        os.attr("chmod")(tmp, mode);
        os.attr("replace")(tmp, path);
    } catch (...) {
        try { os.attr("unlink")(tmp); } catch (...) {}
        throw;
    }
}

#else

namespace {

std::string temporary_name(const std::string& target) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return dir + "." + base + "." + suffix + ".tmp";
}

}  // namespace

void write_file_atomic(const std::string& target, std::string_view data, unsigned mode) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = temporary_name(target);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0 && (errno != EEXIST || attempt > 16)) raise_os_error(errno, target);
    }
    int error = 0;
    {
        ReleasedGil unlocked;
        std::size_t written = 0;
        while (written < data.size() && error == 0) {
            ssize_t n = write(fd, data.data() + written, data.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            else if (errno != EINTR) error = errno;
        }
        if (error == 0 && fsync(fd) != 0) error = errno;
        if (close(fd) != 0 && error == 0) error = errno;
        if (error == 0 && rename(tmp.c_str(), target.c_str()) != 0) error = errno;
        if (error != 0) unlink(tmp.c_str());
    }
    if (error != 0) raise_os_error(error, target);
    // Make the rename itself durable.
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
}

#endif

}  // namespace qv

#include "temporary_file.hpp"

#include "qv/interp.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace qv::detail {

namespace {

// The random part of this thread's hidden names. A child forked from this
// thread (a notice listener's os.fork) would draw the same numbers as its
// parent, and the two would make, write and move one file between them: the
// child draws from a seed of its own.
class Names {
public:
    std::mt19937_64& random() {
#ifndef _WIN32
        if (owner_ != getpid()) {
            owner_ = getpid();
            random_.seed(seed());
        }
#endif
        return random_;
    }

private:
    // A std::random_device is about 5 KB: made on the heap, as the calling
    // thread's stack may be as small as 32 KiB.
    static std::uint64_t seed() {
        auto device = std::make_unique<std::random_device>();
        return (std::uint64_t{(*device)()} << 32) | (*device)();
    }

    std::mt19937_64 random_{seed()};
#ifndef _WIN32
    pid_t owner_ = getpid();
#endif
};

}  // namespace

std::string hidden_sibling_name(std::string name, std::string_view extension, std::size_t spare) {
    constexpr std::size_t kNameMax = 255;  // bytes of one name, as most file systems allow
    static thread_local Names names;
    std::mt19937_64& random = names.random();
    // ".", ".<16 hex>.", extension, and what the caller wants left free
    const std::size_t overhead = 1 + 1 + 16 + 1 + extension.size() + spare;
    if (name.size() > kNameMax - overhead) {
        std::size_t keep = kNameMax - overhead;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name.resize(keep);
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
    return "." + name + "." + digits + "." + std::string(extension);
}

py::object hidden_sibling_path(const py::object& path, std::string_view extension, std::size_t spare) {
    py::object os = import("os");
    py::object os_path = os.attr("path");
    const std::string name = hidden_sibling_name(fs_encode(os_path.attr("basename")(path)), extension, spare);
    return os_path.attr("join")(os_path.attr("dirname")(path), os.attr("fsdecode")(py::bytes(name)));
}

void remove_quietly(const py::object& path, const char* what) noexcept {
    try {
#ifdef _WIN32
        import("os").attr("unlink")(path);
#else
        // The system's own call: no Python code runs on the way out of a
        // save, where an interrupt could come in and be lost.
        const std::string file = fs_encode(path);
        if (unlink(file.c_str()) != 0 && errno != ENOENT) raise_os_error(errno, file);
#endif
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) e.discard_as_unraisable(what);
    } catch (...) {
    }
}

#ifdef _WIN32

py::object write_temporary(const py::object& target, std::string_view data, unsigned mode) {
    py::object os = import("os");
    py::object path = import("pathlib").attr("Path")(target);
    // Room for mkstemp's random part and suffix within one name's limit.
    py::object short_name = path.attr("name")[py::slice(0, 240, 1)];
    py::tuple made = import("tempfile").attr("mkstemp")(py::arg("dir") = path.attr("parent"),
                                                        py::arg("prefix") = py::str(".") + short_name,
                                                        py::arg("suffix") = ".tmp");
    py::object tmp = made[1];
    try {
        // The file object owns the descriptor from here on, and writes all.
        py::object file = os.attr("fdopen")(made[0], "wb");
        try {
            file.attr("write")(py::bytes(data.data(), data.size()));
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
        } catch (...) {
            try { file.attr("close")(); } catch (...) {}
            throw;
        }
        file.attr("close")();
        os.attr("chmod")(tmp, mode);
    } catch (...) {
        try { os.attr("unlink")(tmp); } catch (...) {}
        throw;
    }
    return tmp;
}

#else

namespace {

std::string temporary_name(const std::string& target) {
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    return folder + hidden_sibling_name(slash == std::string::npos ? target : target.substr(slash + 1), "tmp");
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

TemporaryFile::TemporaryFile(const std::string& target, std::string_view data, unsigned mode) {
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        path_ = temporary_name(target);
        fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0 && (errno != EEXIST || attempt > 16)) {
            error_ = errno;
            return;
        }
    }
    created_ = true;
    error_ = write_all(fd, data);
    if (error_ == 0 && fsync(fd) != 0) error_ = errno;
    if (close(fd) != 0 && error_ == 0) error_ = errno;
}

TemporaryFile::~TemporaryFile() {
    if (created_) unlink(path_.c_str());
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

void sync_folder_of(const std::string& target) {
    const int fd = open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

#endif

}  // namespace qv::detail

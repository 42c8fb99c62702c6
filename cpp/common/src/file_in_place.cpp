#include "file_in_place.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace qv::detail {

namespace {

// Lock requests that a file system without locks answers: the write then
// goes on unlocked, as OpenUSD's own save into the file does.
bool no_locks_here(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL; }

int write_all_at(int fd, const char* data, std::size_t size, off_t offset) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = pwrite(fd, data + written, size - written, offset + static_cast<off_t>(written));
        if (n > 0) written += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) return errno;
        else if (n == 0) return EIO;
    }
    return 0;
}

int sync(int fd) {
    while (fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

int truncate_to(int fd, off_t size) {
    while (ftruncate(fd, size) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

}  // namespace

FileInPlace::FileInPlace(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    struct stat status {};
    if (fstat(fd_, &status) != 0) {
        error_ = errno;
        return;
    }
    device_ = status.st_dev;
    inode_ = status.st_ino;
}

FileInPlace::~FileInPlace() {
    if (fd_ >= 0) close(fd_);
}

int FileInPlace::lock() {
    if (flock(fd_, LOCK_EX) == 0) return 0;
    const int error = errno;
    return no_locks_here(error) ? 0 : error;
}

bool FileInPlace::named_by_path() const {
    struct stat status {};
    return stat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_;
}

namespace {

constexpr std::size_t kChunk = 1 << 20;

int read_from(int fd, std::string& bytes) {
    bytes.clear();
    struct stat status {};
    if (fstat(fd, &status) == 0 && status.st_size > 0) bytes.reserve(static_cast<std::size_t>(status.st_size));
    const std::unique_ptr<char[]> chunk(new char[kChunk]);
    for (;;) {
        const ssize_t n = pread(fd, chunk.get(), kChunk, static_cast<off_t>(bytes.size()));
        if (n > 0) bytes.append(chunk.get(), static_cast<std::size_t>(n));
        else if (n == 0) return 0;
        else if (errno != EINTR) return errno;
    }
}

}  // namespace

int read_whole(const std::string& path, std::string& bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = read_from(fd, bytes);
    close(fd);
    return error;
}

int FileInPlace::read_all(std::string& bytes) const { return read_from(fd_, bytes); }

int FileInPlace::write_differing(const std::string& bytes, const std::string& against) {
    constexpr std::size_t kPage = 4096;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kPage) {
        const std::size_t size = std::min(kPage, bytes.size() - offset);
        if (offset + size <= against.size() && std::memcmp(bytes.data() + offset, against.data() + offset, size) == 0)
            continue;
        if (const int error = write_all_at(fd_, bytes.data() + offset, size, static_cast<off_t>(offset)))
            return error;
    }
    return 0;
}

int FileInPlace::take_content(const std::string& bytes, const std::string& old, bool& restored) {
    restored = true;
    int error = write_differing(bytes, old);
    if (error == 0) error = sync(fd_);
    if (error == 0 && bytes.size() < old.size()) {
        error = truncate_to(fd_, static_cast<off_t>(bytes.size()));
        if (error == 0) error = sync(fd_);
    }
    if (error == 0) return 0;
    // Every page that was written, and those a shorter file lost.
    int back = write_differing(old, bytes);
    if (back == 0) back = truncate_to(fd_, static_cast<off_t>(old.size()));
    if (back == 0) back = sync(fd_);
    restored = back == 0;
    return error;
}

FreshFileLock::FreshFileLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

FreshFileLock::~FreshFileLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace qv::detail

#endif

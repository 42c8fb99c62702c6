#include "file_in_place.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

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

// The files whose lock this process holds: by device and inode, the thread
// that holds it, how many of its saves are under it now, and how often they
// wrote into the file.
struct Holder {
    std::thread::id thread;
    unsigned depth = 0;
    std::uint64_t writes = 0;
};

using FileId = std::pair<dev_t, ino_t>;

std::mutex& holders_mutex() {
    static std::mutex holders;
    return holders;
}

std::map<FileId, Holder>& holders() {
    static std::map<FileId, Holder> held;
    return held;
}

// Where the objects here keep the descriptors that hold a file's lock, or
// wait for it, or may come to: a forked child drops every one of them.
std::set<int*>& descriptors() {
    static std::set<int*> kept;
    return kept;
}

// A lock belongs to the open file description, which a forked child shares
// (a multiprocessing pool forks while other threads save): should the child
// keep it, the parent's next save of the file would wait as long as the
// child lives, and a save the child makes itself for ever. So the child
// closes its copies of our descriptors and starts with no lock of ours and
// no record of any: the ids of the parent's threads come back for threads of
// its own, which must not take a parent's hold for theirs. An object from
// before the fork that the child still uses finds its descriptor gone (-1),
// where a number merely closed could name another file by then. The table
// is held across the fork, so the child finds it whole.
void before_fork() { holders_mutex().lock(); }

void in_parent_after_fork() { holders_mutex().unlock(); }

void in_child_after_fork() {
    for (int* descriptor : descriptors()) {
        close(*descriptor);
        *descriptor = -1;
    }
    descriptors().clear();
    holders().clear();
    holders_mutex().unlock();
}

[[maybe_unused]] const int fork_handlers = [] {
    holders();
    descriptors();
    return pthread_atfork(before_fork, in_parent_after_fork, in_child_after_fork);
}();

// Opens `path` into `*descriptor`, one that a forked child drops: no fork
// comes between the open and its record. 0 or the errno.
int open_dropped_in_children(const std::string& path, int flags, int* descriptor) {
    const std::lock_guard<std::mutex> guard(holders_mutex());
    *descriptor = open(path.c_str(), flags);
    if (*descriptor < 0) return errno;
    try {
        descriptors().insert(descriptor);
    } catch (...) {
        close(*descriptor);
        *descriptor = -1;
        throw;
    }
    return 0;
}

// Closes what open_dropped_in_children opened, once its lock is let go in
// the table: no fork comes between the record's end and the close, which
// would leave the lock with the child.
void close_dropped_in_children(int* descriptor) {
    if (*descriptor < 0) return;
    const std::lock_guard<std::mutex> guard(holders_mutex());
    descriptors().erase(descriptor);
    close(*descriptor);
    *descriptor = -1;
}

// Joins this thread's hold on the file, if it has one.
bool join_own_hold(const FileId& file) {
    const std::lock_guard<std::mutex> guard(holders_mutex());
    const auto found = holders().find(file);
    if (found == holders().end() || found->second.thread != std::this_thread::get_id()) return false;
    ++found->second.depth;
    return true;
}

void hold(const FileId& file) {
    const std::lock_guard<std::mutex> guard(holders_mutex());
    Holder& holder = holders()[file];
    holder.thread = std::this_thread::get_id();
    ++holder.depth;
}

// Before the descriptor that holds the lock is closed: another thread whose
// wait for the lock ends then finds the file free here too.
void let_go(const FileId& file) {
    const std::lock_guard<std::mutex> guard(holders_mutex());
    const auto found = holders().find(file);
    if (found != holders().end() && --found->second.depth == 0) holders().erase(found);
}

std::uint64_t writes_into(const FileId& file) {
    const std::lock_guard<std::mutex> guard(holders_mutex());
    const auto found = holders().find(file);
    return found == holders().end() ? 0 : found->second.writes;
}

void count_write(const FileId& file) {
    const std::lock_guard<std::mutex> guard(holders_mutex());
    const auto found = holders().find(file);
    if (found != holders().end()) ++found->second.writes;
}

}  // namespace

FileInPlace::FileInPlace(const std::string& path) : path_(path), owner_(getpid()) {
    if ((error_ = open_dropped_in_children(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, &fd_)) != 0) return;
    struct stat status {};
    if (fstat(fd_, &status) != 0) {
        error_ = errno;
        return;
    }
    device_ = status.st_dev;
    inode_ = status.st_ino;
}

FileInPlace::~FileInPlace() {
    // A forked child's table never held the parent's lock.
    if (locked_ && getpid() == owner_) let_go({device_, inode_});
    close_dropped_in_children(&fd_);
}

int FileInPlace::lock() {
    if (locked_) return 0;
    const FileId file{device_, inode_};
    if (!join_own_hold(file)) {
        if (flock(fd_, LOCK_EX) != 0) {
            const int error = errno;
            if (!no_locks_here(error)) return error;
        }
        hold(file);
    }
    locked_ = true;
    return 0;
}

bool FileInPlace::named_by_path() const {
    if (getpid() != owner_) return false;
    struct stat status {};
    return stat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_;
}

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kPage = 4096;

// Up to `size` bytes at `offset`, fewer only where the file ends: the
// count, or the errno as a negative number.
ssize_t read_at(int fd, char* data, std::size_t size, off_t offset) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, data + got, size - got, offset + static_cast<off_t>(got));
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n == 0) break;
        else if (errno != EINTR) return -errno;
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

int FileInPlace::copy_to(const std::string& path, bool& writing) {
    writing = false;
    writes_seen_ = writes_into({device_, inode_});
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        writing = true;
        return errno;
    }
    const std::unique_ptr<char[]> chunk(new char[kChunk]);
    off_t offset = 0;
    int error = 0;
    for (;;) {
        const ssize_t n = read_at(fd_, chunk.get(), kChunk, offset);
        if (n <= 0) {
            error = static_cast<int>(-n);
            break;
        }
        if ((error = write_all_at(out, chunk.get(), static_cast<std::size_t>(n), offset)) != 0) {
            writing = true;
            break;
        }
        offset += n;
    }
    if (close(out) != 0 && error == 0) {
        writing = true;
        error = errno;
    }
    size_ = offset;
    return error;
}

bool FileInPlace::written_since_copied() const {
    return getpid() != owner_ || writes_into({device_, inode_}) != writes_seen_;
}

int FileInPlace::take_content_of(const std::string& image, bool& restored) {
    restored = true;
    const int in = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    // What the write replaces, page by page: put back should it fail.
    std::vector<std::pair<off_t, std::string>> replaced;
    const std::unique_ptr<char[]> fresh(new char[kChunk]), held(new char[kChunk]);
    off_t offset = 0;
    int error = 0;
    while (error == 0) {
        const ssize_t n = read_at(in, fresh.get(), kChunk, offset);
        if (n <= 0) {
            error = static_cast<int>(-n);
            break;
        }
        const std::size_t wanted = static_cast<std::size_t>(n);
        const std::size_t there =
            offset < size_ ? std::min(wanted, static_cast<std::size_t>(size_ - offset)) : std::size_t{0};
        const ssize_t m = there ? read_at(fd_, held.get(), there, offset) : 0;
        if (m < 0) {
            error = static_cast<int>(-m);
            break;
        }
        const std::size_t old = static_cast<std::size_t>(m);
        for (std::size_t page = 0; page < wanted && error == 0; page += kPage) {
            const std::size_t length = std::min(kPage, wanted - page);
            const std::size_t old_length = old > page ? std::min(length, old - page) : 0;
            if (old_length == length && std::memcmp(fresh.get() + page, held.get() + page, length) == 0) continue;
            const off_t at = offset + static_cast<off_t>(page);
            if (old_length) replaced.emplace_back(at, std::string(held.get() + page, old_length));
            error = write_all_at(fd_, fresh.get() + page, length, at);
        }
        offset += n;
    }
    close(in);
    const off_t size = offset;
    if (error == 0 && size < size_) {
        // The end that a shorter file loses, kept first.
        std::string tail(static_cast<std::size_t>(size_ - size), '\0');
        const ssize_t m = read_at(fd_, tail.data(), tail.size(), size);
        if (m < 0) {
            error = static_cast<int>(-m);
        } else {
            tail.resize(static_cast<std::size_t>(m));
            replaced.emplace_back(size, std::move(tail));
            error = truncate_to(fd_, size);
        }
    }
    if (error == 0) error = sync(fd_);
    if (error == 0) {
        count_write({device_, inode_});
        size_ = size;
        return 0;
    }
    int back = 0;
    for (const auto& [at, bytes] : replaced) {
        if ((back = write_all_at(fd_, bytes.data(), bytes.size(), at)) != 0) break;
    }
    if (back == 0) back = truncate_to(fd_, size_);
    if (back == 0) back = sync(fd_);
    restored = back == 0;
    if (!restored) count_write({device_, inode_});
    return error;
}

FreshFileLock::FreshFileLock(const std::string& path) {
    if (open_dropped_in_children(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, &fd_) != 0) return;
    struct stat status {};
    if (fstat(fd_, &status) != 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        close_dropped_in_children(&fd_);
        return;
    }
    device_ = status.st_dev;
    inode_ = status.st_ino;
    hold({device_, inode_});
}

FreshFileLock::~FreshFileLock() {
    if (fd_ < 0) return;  // none taken, or a forked child's copy, dropped
    let_go({device_, inode_});
    close_dropped_in_children(&fd_);
}

}  // namespace qv::detail

#endif

// Writing a file's new content into the file itself, where no new file may
// take its place (a folder the user may not write to, another account's file
// in a shared sticky folder, a file that is a mount point). Such a write is
// the one kind that a failure can leave half-done, so it keeps the old bytes
// and puts them back into the same file when it fails; and since two writers
// into one file would mix their bytes, each holds an exclusive lock on the
// file (flock) for the length of its write. Calls no Python: all of it may
// run while the GIL is let go.
#pragma once
#ifndef _WIN32

#include <sys/types.h>

#include <string>

namespace qv::detail {

class FileInPlace {
public:
    // Opens `path` for writing into, as OpenUSD's own save into a file opens
    // it (no new file is made); error() tells when it cannot.
    explicit FileInPlace(const std::string& path);
    ~FileInPlace();  // the lock goes with the descriptor
    FileInPlace(const FileInPlace&) = delete;
    FileInPlace& operator=(const FileInPlace&) = delete;

    int error() const { return error_; }

    // Waits for the exclusive lock: 0, EINTR when a signal came first (ask
    // again after looking at it), or the errno. Where the file system offers
    // no locks the write goes on without one, as writes here always did.
    int lock();

    // Whether the path still names this file: a file moved over it since it
    // was opened takes whatever is written here away from the path.
    bool named_by_path() const;

    // The file's bytes now, into `bytes`; 0 or the errno.
    int read_all(std::string& bytes) const;

    // Makes the file hold exactly `bytes`, flushed to disk. Only the pages
    // that differ from `old` (what read_all gave) are written: what stays
    // the same is never rewritten, and on a full disk the blocks the old
    // content held are there to take it back. When the write fails, `old`
    // is written back into the file; `restored` tells whether the file holds
    // it again, which it does whenever the old bytes fit where they stood.
    // 0 or the errno of the failed write.
    int take_content(const std::string& bytes, const std::string& old, bool& restored);

private:
    int write_differing(const std::string& bytes, const std::string& against);

    std::string path_;
    int fd_ = -1;
    int error_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// The bytes of the file at `path`; 0 or the errno.
int read_whole(const std::string& path, std::string& bytes);

// An exclusive lock on a file no one else writes yet (a new image about to
// be moved over a layer's file), held from before it is moved into place
// until it has been read back: a FileInPlace writer that finds it under the
// layer's name waits. Takes none, silently, where none can be had.
class FreshFileLock {
public:
    explicit FreshFileLock(const std::string& path);
    ~FreshFileLock();
    FreshFileLock(const FreshFileLock&) = delete;
    FreshFileLock& operator=(const FreshFileLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace qv::detail

#endif

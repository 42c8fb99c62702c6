// Writing a file's new content into the file itself, where no new file may
// take its place (a folder the user may not write to, another account's file
// in a shared sticky folder, a file that is a mount point). Such a write is
// the one kind that a failure can leave half-done, so it keeps the old bytes
// and puts them back into the same file when it fails; and since two writers
// into one file would mix their bytes, each holds an exclusive lock on the
// file (flock) for the length of its write. Calls no Python: all of it may
// run while the GIL is let go.
//
// Within this process the lock belongs to a thread: a save that the holder
// makes again from inside its own (a notice listener's, say) goes on under
// the lock it holds, where waiting for the lock would wait for itself; the
// outer save then sees that the file was written since it read it.
//
// A forked child holds none of these locks, nor any record of them: an
// object made before the fork and used in the child writes nothing through
// it, and tells the save to start over with a lock of the child's own.
#pragma once
#ifndef _WIN32

#include <sys/types.h>

#include <cstdint>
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
    // Taken at once where this thread holds it already.
    int lock();

    // Whether the path still names this file: a file moved over it since it
    // was opened takes whatever is written here away from the path. Never in
    // a child forked since.
    bool named_by_path() const;

    // Copies the file's bytes now into a new file at `path` (made with mode
    // 0600, never one that is there already); 0 or the errno, `writing`
    // telling whether it was the copy's write that failed. The file's size
    // then is size().
    int copy_to(const std::string& path, bool& writing);
    off_t size() const { return size_; }

    // Whether a save made under this one's lock (from inside it) wrote into
    // the file since copy_to; always in a child forked since, whose save has
    // no lock here.
    bool written_since_copied() const;

    // Makes the file hold exactly what the file at `image` holds, flushed to
    // disk. Only the pages that differ from what the file holds are written,
    // and what they held is kept aside: what stays the same is never
    // rewritten, and on a full disk the blocks the old content held are
    // there to take it back. When the write fails, the pages kept are
    // written back and the file is cut to its old size; `restored` tells
    // whether the file holds its old bytes again, which it does whenever they
    // fit where they stood. Memory holds only the pages that changed. 0 or
    // the errno of the failed write.
    int take_content_of(const std::string& image, bool& restored);

private:
    std::string path_;
    pid_t owner_;
    int fd_ = -1;  // -1 too in a child forked since
    int error_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t size_ = 0;
    bool locked_ = false;
    std::uint64_t writes_seen_ = 0;
};

// An exclusive lock on a file no one else writes yet (a new image about to
// be moved over a layer's file), held from before it is moved into place
// until it has been read back: a FileInPlace writer that finds it under the
// layer's name waits, unless it is this thread's own. Takes none, silently,
// where none can be had.
class FreshFileLock {
public:
    explicit FreshFileLock(const std::string& path);
    ~FreshFileLock();
    FreshFileLock(const FreshFileLock&) = delete;
    FreshFileLock& operator=(const FreshFileLock&) = delete;

private:
    int fd_ = -1;  // -1 too in a child forked since
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace qv::detail

#endif

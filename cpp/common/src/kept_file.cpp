#include "qv/kept_file.hpp"

#include <string_view>

#include "qv/atomic_file.hpp"
#include "qv/interp.hpp"
#include "temporary_file.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

// Putting back runs on the way out of a failed save, where an interrupt must
// find the file whole: its steps are the interpreter's C functions (os.stat,
// os.replace, file reads and writes), never a Python function in between.

namespace qv {

namespace {

// False also when either is gone or cannot be looked at.
bool same_file(const py::object& a, const py::object& b) {
    py::object os = import("os");
    try {
        const py::object first = os.attr("stat")(a);
        const py::object second = os.attr("stat")(b);
        return first.attr("st_dev").equal(second.attr("st_dev")) && first.attr("st_ino").equal(second.attr("st_ino"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

// The status of what stands at `path` itself (a link is not followed); None
// where nothing does.
py::object own_status(const py::object& path) {
    try {
        return import("os").attr("lstat")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return py::none();
    }
}

bool has_mode(const py::object& status, const char* test) {
    return !status.is_none() && truthy(import("stat").attr(test)(status.attr("st_mode")));
}

// The file at `path` made to hold `bytes`, written over its old content
// from the start and cut to their length, then flushed to disk.
void write_into(const py::object& path, const py::object& bytes) {
    py::object file = import("builtins").attr("open")(path, "r+b");
    try {
        file.attr("write")(bytes);
        file.attr("truncate")();
        file.attr("flush")();
        import("os").attr("fsync")(file.attr("fileno")());
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    file.attr("close")();
}

// Whether this process could remove again a hard link to the file that it
// made beside it: in a shared folder with the sticky bit, only the owner of
// the file or of the folder may take a name out of it.
bool link_removable(const std::string& file) {
#ifndef _WIN32
    struct stat file_status {}, folder_status {};
    if (stat(file.c_str(), &file_status) != 0 || stat(detail::folder_of(file).c_str(), &folder_status) != 0)
        return true;
    if ((folder_status.st_mode & S_ISVTX) == 0) return true;
    const uid_t me = geteuid();
    return me == 0 || me == file_status.st_uid || me == folder_status.st_uid;
#else
    (void)file;
    return true;
#endif
}

}  // namespace

KeptFile::KeptFile(py::handle path, Save save, Links links) : save_(save) {
    py::object os = import("os");
    py::object os_path = os.attr("path");
    if (links == Links::kept) {
        // The name itself: only the folders above it are resolved.
        path_ = os_path.attr("join")(os_path.attr("realpath")(os_path.attr("dirname")(path)),
                                     os_path.attr("basename")(path));
        const py::object status = own_status(path_);
        if (has_mode(status, "S_ISLNK")) {
            link_target_ = os.attr("readlink")(path_);
            link_ = detail::hidden_sibling_path(path_, "kept");  // where the link is made again
            held_ = Held::symbolic_link;
            return;
        }
    } else {
        path_ = os_path.attr("realpath")(path);
    }
    py::object status;
    try {
        status = os.attr("stat")(path_);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) held_ = Held::nothing_there;
        else if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    py::object stat = import("stat");
    if (!truthy(stat.attr("S_ISREG")(status.attr("st_mode")))) return;  // no layer file: nothing of a save's to undo

    // A link costs no room, and survives the save moving its own file over
    // the name. OpenUSD saves a text layer by moving a new file into place; a
    // binary one it writes in place, where the kept copy must be the bytes.
    const bool linkable = save == Save::replaces_file && link_removable(fs_encode(path_));
    for (int attempt = 0; linkable && attempt < 16; ++attempt) {
        py::object link = detail::hidden_sibling_path(path_, "kept");
        try {
            os.attr("link")(path_, link);
            link_ = link;
            held_ = Held::link;
            return;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError)) continue;
            if (!e.matches(PyExc_OSError)) throw;
            break;  // no hard links on this file system, or none allowed in this folder
        }
    }
    try {
        bytes_ = read_file(path_, "rb");
        mode_ = stat.attr("S_IMODE")(status.attr("st_mode"));
        held_ = Held::bytes;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

KeptFile::~KeptFile() { drop_link(); }

void KeptFile::drop_link() noexcept {
    if (held_ != Held::link) return;
    held_ = Held::unkept;
    detail::remove_quietly(link_, "removing the link that kept a file during its save");
}

bool KeptFile::put_back(Cleanup& cleanup) noexcept {
    bool back = false;
    cleanup.run("putting back a file that a failed save replaced", [&] { back = put_back_now(); });
    return back;
}

bool KeptFile::put_back_now() {
    py::object os = import("os");
    switch (held_) {
    case Held::nothing_there: {
        // Whatever the failed save left under the name is its own.
        const py::object status = own_status(path_);
        if (!status.is_none() && !has_mode(status, "S_ISDIR")) os.attr("unlink")(path_);
        return true;
    }
    case Held::link:
        if (same_file(path_, link_)) {
            drop_link();  // the save never got as far as replacing the file
        } else {
            // Should this fail, the link stays: it is then the only name the user's file has.
            held_ = Held::unkept;
            os.attr("replace")(link_, path_);
        }
        return true;
    case Held::symbolic_link: {
        const py::object status = own_status(path_);
        if (has_mode(status, "S_ISLNK") && os.attr("readlink")(path_).equal(link_target_)) return true;
        // Made under a name of its own and moved into place, as a file would be.
        os.attr("symlink")(link_target_, link_);
        try {
            os.attr("replace")(link_, path_);
        } catch (...) {
            detail::remove_quietly(link_, "removing a link that could not be put back");
            throw;
        }
        return true;
    }
    case Held::bytes: {
        try {
            if (read_file(path_, "rb").equal(bytes_)) return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
        if (save_ == Save::writes_into_file) {
            // Back into the file the save wrote into: it may be one that
            // no new file may replace, which is why it was written into.
            write_into(path_, bytes_);
            return true;
        }
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(bytes_.ptr(), &data, &size) != 0) throw py::error_already_set();
        const unsigned mode = mode_.cast<unsigned>();
        write_file_atomic(fs_encode(path_), std::string_view(data, static_cast<std::size_t>(size)), mode);
        os.attr("chmod")(path_, mode);  // what the umask took from the new file
        return true;
    }
    case Held::unkept:
        return false;
    }
    return false;
}

}  // namespace qv

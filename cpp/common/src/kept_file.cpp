#include "qv/kept_file.hpp"

#include <string_view>

#include "qv/atomic_file.hpp"
#include "qv/interp.hpp"
#include "temporary_file.hpp"

namespace qv {

namespace {

// False also when either is gone or cannot be looked at.
bool same_file(const py::object& a, const py::object& b) {
    try {
        return truthy(import("os.path").attr("samefile")(a, b));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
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

}  // namespace

KeptFile::KeptFile(py::handle path, Save save) : save_(save) {
    py::object os = import("os");
    path_ = os.attr("path").attr("realpath")(path);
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
    for (int attempt = 0; save == Save::replaces_file && attempt < 16; ++attempt) {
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

bool KeptFile::put_back() noexcept {
    try {
        py::object os = import("os");
        switch (held_) {
        case Held::nothing_there:
            // Whatever the failed save left under the name is its own.
            if (truthy(os.attr("path").attr("lexists")(path_)) && !truthy(os.attr("path").attr("isdir")(path_)))
                os.attr("unlink")(path_);
            return true;
        case Held::link:
            if (same_file(path_, link_)) {
                drop_link();  // the save never got as far as replacing the file
            } else {
                // Should this fail, the link stays: it is then the only name the user's file has.
                held_ = Held::unkept;
                os.attr("replace")(link_, path_);
            }
            return true;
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
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("putting back a file that a failed save replaced");
    } catch (...) {
    }
    return false;
}

}  // namespace qv

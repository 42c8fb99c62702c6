#include "qv/layer_save.hpp"

#include <optional>
#include <string>

#include "qv/gil.hpp"
#include "qv/interp.hpp"
#include "qv/kept_file.hpp"
#include "temporary_file.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#endif

namespace qv {

#ifndef _WIN32

namespace {

// What every crate file begins with.
constexpr char kCrateMagic[] = {'P', 'X', 'R', '-', 'U', 'S', 'D', 'C'};

// OpenUSD saves a layer in crate form by writing into its file: a write
// that fails half-way leaves a file that no longer opens, and takes the
// layer's content from memory with it. Such a layer is known by its file,
// which holds crate data behind ".usdc" and may behind ".usd" (a layer whose
// file is gone has nothing there to lose). Calls no Python.
bool saves_in_place(const std::string& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    char head[sizeof kCrateMagic];
    ssize_t got = 0;
    do got = pread(fd, head, sizeof head, 0);
    while (got < 0 && errno == EINTR);
    close(fd);
    return got == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kCrateMagic, sizeof head) == 0;
}

// Whether this process may write into `file` as OpenUSD's save in place
// opens it. Where it may not, that save refuses and leaves the file alone; a
// new file moved over it would get past the refusal whenever the folder lets
// us make files, as it does the owner of a read-only file.
bool may_write_into(const std::string& file) {
    const int fd = open(file.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int sync_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return error;
}

// Where a file may be written into but not replaced: the folder is shared
// with the sticky bit set and the file is another account's (EPERM, or
// EACCES from a security module), or the file is a mount point of its own
// (EBUSY, EXDEV).
bool replacing_refused(int error) { return error == EPERM || error == EACCES || error == EBUSY || error == EXDEV; }

// Gives `written` the permission bits of the file it replaces, flushes it to
// disk and moves it over `file`; the errno when it cannot be moved there.
int publish(const py::object& written, const py::object& file) {
    py::object os = import("os");
    try {
        py::object status = os.attr("stat")(file);
        os.attr("chmod")(written, import("stat").attr("S_IMODE")(status.attr("st_mode")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;  // the file went away: the save makes a new one
    }
    const std::string from = fs_encode(written);
    const std::string to = fs_encode(file);
    int error = 0;
    {
        ReleasedGil unlocked;
        error = sync_file(from);
        if (error == 0 && std::rename(from.c_str(), to.c_str()) != 0) error = errno;
        if (error == 0) detail::sync_folder_of(to);
    }
    return error;
}

constexpr const char* kUnsavedCopy = "removing the copy of a layer that was not saved";

// Makes an empty file, for a name to write to; the errno when it cannot.
int make_empty(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

// The layer written whole, in its own format, to a hidden file beside its
// own, which is then moved over it: the file holds the old content or the
// new, never part of either. The open layer still reads from the old file,
// gone from the folder but open, until it is read again from the new one,
// which also leaves it clean as a save does. Nothing where the save into
// the file itself is all there is, as it always was: no file may be made
// beside it (a folder the user may not write to), or the file may not be
// replaced; and where the user may not write into the file, which that save
// then refuses.
std::optional<bool> save_beside(py::handle layer, const py::object& where) {
    // Nothing is written then: Save() answers as it always has.
    if (!truthy(layer.attr("dirty")) || !truthy(layer.attr("permissionToSave"))) return truthy(layer.attr("Save")());

    // Behind a symbolic link the file it names is replaced, and the link stays.
    py::object file = import("os.path").attr("realpath")(where);
    if (!may_write_into(fs_encode(file))) return std::nullopt;
    // The layer's own extension, which names its format: the file behind a
    // link may be called anything. Export writes through a temporary file of
    // its own, named after this one with 7 bytes more at most.
    py::object written = detail::hidden_sibling_path(file, utf8(layer.attr("fileExtension")), 7);
    const int refused = make_empty(fs_encode(written));
    if (refused == EACCES || refused == EPERM) return std::nullopt;
    try {
        // As Save() writes it: no comment of ours, the layer's own format arguments.
        if (!truthy(layer.attr("Export")(written, "", layer.attr("GetFileFormatArguments")()))) {
            detail::remove_quietly(written, kUnsavedCopy);
            return false;
        }
        if (const int error = publish(written, file)) {
            if (!replacing_refused(error)) raise_os_error(error, fs_encode(file));
            detail::remove_quietly(written, kUnsavedCopy);
            return std::nullopt;
        }
    } catch (...) {
        detail::remove_quietly(written, kUnsavedCopy);
        throw;
    }
    try {
        layer.attr("Reload")(true);
    } catch (py::error_already_set& e) {
        // The file holds the save; the layer holds the same content and stays dirty.
        e.discard_as_unraisable("reading back a layer just saved");
    }
    return true;
}

}  // namespace

#endif

bool save_layer_keeping_file(py::handle layer, bool* file_kept) {
    if (file_kept) *file_kept = true;
    py::object where = layer.attr("realPath");
    if (!truthy(where)) return truthy(layer.attr("Save")());  // an anonymous layer has no file
    KeptFile::Save how = KeptFile::Save::replaces_file;
#ifndef _WIN32
    // Windows replaces no file that is open, and a crate layer keeps its file
    // open to read from: there it is saved in place, as OpenUSD saves it.
    if (saves_in_place(fs_encode(where))) {
        if (const std::optional<bool> saved = save_beside(layer, where)) return *saved;
        how = KeptFile::Save::writes_into_file;
    }
#endif
    KeptFile kept(where, how);
    const auto put_back = [&] {
        const bool back = kept.put_back();
        if (file_kept) *file_kept = back;
    };
    bool saved = false;
    try {
        saved = truthy(layer.attr("Save")());
    } catch (...) {
        put_back();
        throw;
    }
    if (!saved) put_back();
    return saved;
}

}  // namespace qv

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

int sync_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return error;
}

// Gives `written` the permission bits of the file it replaces, flushes it to
// disk and moves it over `file`.
void publish(const py::object& written, const py::object& file) {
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
    if (error != 0) raise_os_error(error, to);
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
// which also leaves it clean as a save does. Nothing when no file may be
// made beside it (a folder the user may not write to): only a save into the
// file itself is possible there, as it always was.
std::optional<bool> save_beside(py::handle layer, const py::object& where) {
    // Nothing is written then: Save() answers as it always has.
    if (!truthy(layer.attr("dirty")) || !truthy(layer.attr("permissionToSave"))) return truthy(layer.attr("Save")());

    // Behind a symbolic link the file it names is replaced, and the link stays.
    py::object file = import("os.path").attr("realpath")(where);
    // The layer's own extension, which names its format: the file behind a
    // link may be called anything.
    py::object written = detail::hidden_sibling_path(file, utf8(layer.attr("fileExtension")));
    const int refused = make_empty(fs_encode(written));
    if (refused == EACCES || refused == EPERM) return std::nullopt;
    try {
        // As Save() writes it: no comment of ours, the layer's own format arguments.
        if (!truthy(layer.attr("Export")(written, "", layer.attr("GetFileFormatArguments")()))) {
            detail::remove_quietly(written, kUnsavedCopy);
            return false;
        }
        publish(written, file);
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
#ifndef _WIN32
    // Windows replaces no file that is open, and a crate layer keeps its file
    // open to read from: there it is saved in place, as OpenUSD saves it.
    if (saves_in_place(fs_encode(where)))
        if (const std::optional<bool> saved = save_beside(layer, where)) return *saved;
#endif
    KeptFile kept(where);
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

#include "qv/layer_save.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "file_in_place.hpp"
#include "layer_update.hpp"
#include "qv/atomic_file.hpp"
#include "qv/cleanup.hpp"
#include "qv/gil.hpp"
#include "qv/interp.hpp"
#include "qv/kept_file.hpp"
#include "temporary_file.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#endif

namespace qv {

namespace {

py::object sdf_layer() { return import("pxr.Sdf").attr("Layer"); }

}  // namespace

#ifndef _WIN32

namespace {

// What every crate file begins with.
constexpr char kCrateMagic[] = {'P', 'X', 'R', '-', 'U', 'S', 'D', 'C'};

// Whether the file at `path` begins as a crate file does. Calls no Python.
bool holds_crate(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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

// The arguments a binary layer is exported with, as Save() writes it: the
// layer's own. A ".usd" layer names no form of its own, and Export would
// take OpenUSD's default for new files (USD_DEFAULT_FILE_FORMAT), where
// Save() keeps the binary form that its file holds.
py::dict export_arguments(py::handle layer) {
    py::dict arguments;
    arguments.attr("update")(layer.attr("GetFileFormatArguments")());
    const py::str format("format");
    const py::object format_id = layer.attr("GetFileFormat")().attr("formatId");
    if (format_id.equal(py::str("usd")) && !arguments.contains(format)) arguments[format] = "usdc";
    return arguments;
}

// The hidden file beside a layer's file that its whole image is exported
// to, to be moved over the file; none where the folder lets no file be made.
// Removed when done with, unless it was moved into place. A name that is
// there already is another save's (another process's, a forked child's):
// this one never writes, moves or removes it, and takes another.
class ImageBeside {
public:
    ImageBeside(const py::object& file, const std::string& extension) {
        for (int attempt = 0;; ++attempt) {
            // Export writes through a temporary file of its own, named after
            // this one with 7 bytes more at most.
            path_ = detail::hidden_sibling_path(file, extension, 7);
            const int refused = make_empty(fs_encode(path_));
            if (refused != EEXIST) {
                if (refused == EACCES || refused == EPERM) path_ = py::none();
                return;
            }
            if (attempt == kNameAttempts) raise_os_error(EEXIST, fs_encode(path_));
        }
    }
    ~ImageBeside() {
        // A child forked meanwhile leaves it to the process that made it.
        if (!path_.is_none() && !published_ && getpid() == owner_) detail::remove_quietly(path_, kUnsavedCopy);
    }
    ImageBeside(const ImageBeside&) = delete;
    ImageBeside& operator=(const ImageBeside&) = delete;

    bool made() const { return !path_.is_none(); }
    const py::object& path() const { return path_; }
    void published() { published_ = true; }

private:
    static constexpr int kNameAttempts = 16;

    py::object path_;
    bool published_ = false;
    pid_t owner_ = getpid();
};

// Room a save into a layer's file may lack where it writes the copy it works
// on: the temporary folder's, or the file size this process may write.
bool out_of_room(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// A private folder in the temporary folder for the copies a save into the
// file at `file` works on; they go with it. Made and removed without the
// interpreter, so that no interrupt comes in between and a folder made is
// always removed. A write there that finds no room says so. A child forked
// during the save (a notice listener's os.fork) leaves the folder to the
// process that made it, which may still be working in it.
class ScratchFolder {
public:
    explicit ScratchFolder(std::string file) : file_(std::move(file)), parent_(temporary_folder()) {
        std::string name = parent_ + "/.quenvar-save-XXXXXX";
        if (mkdtemp(name.data()) == nullptr) {
            const int error = errno;
            if (out_of_room(error)) none_left(error);
            raise_os_error(error, parent_);
        }
        path_ = std::move(name);
    }
    ~ScratchFolder() {
        if (!ours()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool ours() const { return getpid() == owner_; }

    // Raises the OSError of a step that found no room: what ran out, where,
    // and that the layer's file is as it was. The error the step raised, if
    // any, is its cause.
    [[noreturn]] void none_left(int error, const py::error_already_set* cause = nullptr) const {
        std::string what;
        if (error == EFBIG) what = "its copy would pass the file size this process may write (ulimit -f)";
        else if (no_entries_left()) what = "the temporary folder " + parent_ + " has no room for its copy (no free inodes)";
        else what = "the temporary folder " + parent_ + " has no room for its copy";
        raise_no_room(error, what, cause);
    }

    // A step that writes a copy of the layer here, for a file of `size`
    // bytes now; true when it went through. A failure for want of room says
    // so; any other goes on as it came.
    template <class Write>
    bool written(std::uintmax_t size, Write&& write) const {
        if (!ours()) return false;  // the parent's folder: the save starts over in the child's own
        // The copy, and what a save adds to it; a margin for the rest.
        const std::uintmax_t need = 2 * size + kMargin;
        try {
            if (write()) return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            int error = 0;
            if (e.matches(PyExc_OSError)) {
                const py::object number = e.value().attr("errno");
                if (py::isinstance<py::int_>(number)) error = number.cast<int>();
            }
            if (!out_of_room(error)) error = missing(need);
            if (error) none_left(error, &e);
            throw;
        }
        if (const int error = missing(need)) none_left(error);
        return false;
    }

private:
    // Room for what a save writes beside its copies: OpenUSD's own
    // temporary files, a few file entries.
    static constexpr std::uintmax_t kMargin = 1u << 20;
    static constexpr std::uintmax_t kEntries = 8;

    [[noreturn]] void raise_no_room(int error, const std::string& what, const py::error_already_set* cause) const {
        py::object raised = py::handle(PyExc_OSError)(
            error, fs_decode("could not save layer " + file_ + ": " + what + "; the layer's file is unchanged"));
        if (cause) {
            PyException_SetCause(raised.ptr(), cause->value().inc_ref().ptr());
            PyException_SetContext(raised.ptr(), cause->value().inc_ref().ptr());
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
        throw py::error_already_set();
    }

    // The temporary folder, as the tempfile module names it. Finding it
    // writes a few bytes into each candidate; where this process may write
    // no file at all (ulimit -f 0), none is found, and that is what says so.
    std::string temporary_folder() const {
        try {
            return fs_encode(import("tempfile").attr("gettempdir")());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception) || !size_limited(kMargin)) throw;
            raise_no_room(EFBIG, "its copy would pass the file size this process may write (ulimit -f)", &e);
        }
    }

    static bool size_limited(std::uintmax_t need) {
        struct rlimit size {};
        return getrlimit(RLIMIT_FSIZE, &size) == 0 && size.rlim_cur != RLIM_INFINITY && size.rlim_cur < need;
    }

    bool no_entries_left() const {
        struct statvfs space {};
        return statvfs(path_.empty() ? parent_.c_str() : path_.c_str(), &space) == 0 && space.f_files > 0 &&
               static_cast<std::uintmax_t>(space.f_favail) < kEntries;
    }

    // What a write of `need` bytes that failed without saying why most
    // likely ran out of; 0 when neither.
    int missing(std::uintmax_t need) const {
        struct statvfs space {};
        if (statvfs(path_.c_str(), &space) == 0 && static_cast<std::uintmax_t>(space.f_bavail) * space.f_frsize < need)
            return ENOSPC;
        if (no_entries_left()) return ENOSPC;
        if (size_limited(need)) return EFBIG;
        return 0;
    }

    std::string file_;
    std::string parent_;  // the temporary folder
    std::string path_;
    pid_t owner_ = getpid();
};

// The layer read again from its file, just saved: that clears its dirty
// flag, as a save does. The file holds the save whatever happens here, and
// the save has gone through: an interrupt goes on to the caller. OpenUSD
// finishes a reload whose notice a listener raised at, and raises only then.
void read_back(py::handle layer) {
    detail::FileTakesSave::taken_by_file(layer);
    try {
        layer.attr("Reload")(true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The layer holds the same content and stays dirty.
        e.discard_as_unraisable("reading back a layer just saved");
    }
}

enum class Made { image, nothing_to_add_to, not_saved };

// The layer's file, as `image` (a scratch file) holds a copy of it, with the
// layer's content added to it the way OpenUSD's own save into a binary file
// adds it: every value the file holds stays where it is, what changed is
// written after them, and the tables that say where each value lies come
// last. A layer that another process holds open, and reads its values from
// this file, keeps finding them there. The copy is opened as any layer is
// and brought up to date with the layer, so the save is made against what
// the file holds now, whatever file the layer itself was read from; nothing
// it holds is trusted. `nothing_to_add_to` where there is nothing a save may
// be added to: no crate data (another process left a text file, or an empty
// one, under the name of a binary layer), a file OpenUSD does not read, or
// one that does not hold together (left damaged). `size` is the file's.
Made add_to_copy(py::handle layer, const ScratchFolder& scratch, const std::string& image, std::uintmax_t size) {
    if (!holds_crate(image)) return Made::nothing_to_add_to;
    py::object copy;  // let go of before the scratch folder goes
    try {
        copy = sdf_layer().attr("FindOrOpen")(fs_decode(image), layer.attr("GetFileFormatArguments")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return Made::nothing_to_add_to;
    }
    if (copy.is_none()) return Made::nothing_to_add_to;
    if (!detail::bring_up_to_date(copy, layer)) return Made::nothing_to_add_to;
    return scratch.written(size, [&] { return truthy(copy.attr("Save")()); }) ? Made::image : Made::not_saved;
}

// A binary layer reads its values from its file only when asked for them:
// before its whole image takes the file's place, it is given its whole
// content in memory (a copy handed back to it).
void stop_reading_from_file(py::handle layer) {
    if (!truthy(layer.attr("StreamsData")())) return;
    py::object copy = sdf_layer().attr("CreateAnonymous")();
    copy.attr("TransferContent")(layer);
    const bool editable = truthy(layer.attr("permissionToEdit"));
    if (!editable) layer.attr("SetPermissionToEdit")(true);
    try {
        layer.attr("TransferContent")(copy);
    } catch (...) {
        if (!editable) layer.attr("SetPermissionToEdit")(false);
        throw;
    }
    if (!editable) layer.attr("SetPermissionToEdit")(false);
}

// How often a save into a file starts again because another moved a new
// file over it meanwhile, before it gives up.
constexpr int kReplacedAttempts = 64;

std::runtime_error replaced_too_often(const std::string& path) {
    return std::runtime_error("could not save layer " + path + ": its file was replaced " +
                              std::to_string(kReplacedAttempts) + " times while this save was writing into it");
}

// The file at `path`, open, locked, and still the one the path names.
std::unique_ptr<detail::FileInPlace> open_locked(const std::string& path) {
    for (int attempt = 0; attempt < kReplacedAttempts; ++attempt) {
        auto target = std::make_unique<detail::FileInPlace>(path);
        if (target->error()) raise_os_error(target->error(), path);
        int error = 0;
        {
            ReleasedGil unlocked;
            while ((error = target->lock()) == EINTR)
                unlocked.with_gil([] {
                    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                });
        }
        if (error) raise_os_error(error, path);
        if (target->named_by_path()) return target;
    }
    throw replaced_too_often(path);
}

// Saves the layer into its own file, where no new file may take that file's
// place. OpenUSD's own save into a binary file adds to what the layer was
// read from, and breaks a file that another process replaced since, while
// one that fails half-way takes the layer's content from memory with it.
// Here the save is added to what the file holds now, in a copy, and written
// into the file under a lock that keeps out every other such save; the open
// layer is not touched until the file holds the save. A write that fails
// puts the old bytes back into the file, and its error goes to the caller.
bool write_into_file(py::handle layer, const py::object& file, bool* file_kept) {
    const std::string path = fs_encode(file);
    std::optional<ScratchFolder> scratch(std::in_place, path);
    const std::string extension = utf8(layer.attr("fileExtension"));
    // Another save that moved a new file over this one while the image was
    // written into it has taken that away: the new file gets it too. So
    // does a file that a save from inside this one wrote into meanwhile.
    for (int attempt = 0;; ++attempt) {
        if (attempt == kReplacedAttempts) throw replaced_too_often(path);
        if (!scratch->ours()) scratch.emplace(path);
        const auto target = open_locked(path);
        // A name of its own each time: a copy of an earlier attempt may
        // still be open in this process.
        const std::string image = scratch->file("layer" + std::to_string(attempt) + "." + extension);
        int error = 0;
        bool writing = false;
        {
            ReleasedGil unlocked;
            error = target->copy_to(image, writing);
        }
        if (error && writing && out_of_room(error)) scratch->none_left(error);
        if (error) raise_os_error(error, writing ? image : path);
        const auto size = static_cast<std::uintmax_t>(target->size());
        const Made made = add_to_copy(layer, *scratch, image, size);
        // A child forked meanwhile (a notice listener's os.fork) writes
        // nothing into its parent's copies, nor through its lock: it starts
        // over in a folder and under a lock of its own.
        if (!scratch->ours()) continue;
        if (made == Made::not_saved) return false;
        std::string written = image;
        if (made == Made::nothing_to_add_to) {
            // The layer's whole image, as Save() writes it, takes the file's place.
            const std::string whole = scratch->file("whole" + std::to_string(attempt) + "." + extension);
            const bool exported = scratch->written(size, [&] {
                return truthy(layer.attr("Export")(fs_decode(whole), "", export_arguments(layer)));
            });
            if (!exported) return false;
            stop_reading_from_file(layer);
            written = whole;
        }
        if (target->written_since_copied()) continue;
        bool restored = true;
        {
            ReleasedGil unlocked;
            error = target->take_content_of(written, restored);
        }
        if (error) {
            if (file_kept) *file_kept = restored;
            raise_os_error(error, path);
        }
        if (!target->named_by_path()) continue;
        read_back(layer);  // while no other such save may write into the file
        return true;
    }
}

// A dirty crate layer, saved by writing its whole image beside its file and
// moving that over the file where a new file may take the file's place, else
// into the file itself. Nothing where OpenUSD's own save into the file is all
// there is: where the user may not write into the file, which that save then
// refuses.
std::optional<bool> save_crate_layer(py::handle layer, const py::object& where, bool* file_kept) {
    // Nothing is written then: Save() answers as it always has.
    if (!truthy(layer.attr("dirty")) || !truthy(layer.attr("permissionToSave"))) return truthy(layer.attr("Save")());

    // Behind a symbolic link the file it names is saved, and the link stays.
    py::object file = import("os.path").attr("realpath")(where);
    if (!may_write_into(fs_encode(file))) return std::nullopt;
    // The layer's own extension, which names its format: the file behind a
    // link may be called anything.
    ImageBeside image(file, utf8(layer.attr("fileExtension")));
    if (image.made()) {
        // As Save() writes it: no comment of ours, the layer's own format.
        if (!truthy(layer.attr("Export")(image.path(), "", export_arguments(layer)))) return false;
        // The open layer still reads from the old file, gone from the folder
        // but open, until it is read again from the new one.
        detail::FreshFileLock reading(fs_encode(image.path()));
        const int error = publish(image.path(), file);
        if (error == 0) {
            image.published();
            read_back(layer);
            return true;
        }
        if (!replacing_refused(error)) raise_os_error(error, fs_encode(file));
    }
    return write_into_file(layer, file, file_kept);
}

}  // namespace

#endif

namespace {

// OpenUSD saves a layer in crate form by writing into its file: a write that
// fails half-way leaves a file that no longer opens, and takes the layer's
// content from memory with it. Such a layer is known by its own form,
// whatever its file holds now (another process may have left a text file, or
// an empty one, under its name): ".usdc", or ".usd" whose data is crate
// data, as OpenUSD tells it, whether it streams its values from its file or
// the caller's detached-layer rules keep it whole in memory. An OpenUSD that
// cannot tell leaves the streaming layers, and the file for the others.
bool saves_in_place(py::handle layer, const py::object& where) {
    const py::object format = layer.attr("GetFileFormat")();
    const py::object format_id = format.attr("formatId");
    if (format_id.equal(py::str("usdc"))) return true;
    if (!format_id.equal(py::str("usd"))) return false;
    if (py::hasattr(format, "GetUnderlyingFormatForLayer"))
        return format.attr("GetUnderlyingFormatForLayer")(layer).equal(py::str("usdc"));
    if (truthy(layer.attr("StreamsData")())) return true;
    if (!truthy(sdf_layer().attr("IsIncludedByDetachedLayerRules")(layer.attr("identifier")))) return false;
#ifndef _WIN32
    return holds_crate(fs_encode(where));
#else
    try {
        return read_file(where, "rb", nullptr, 8).equal(py::bytes("PXR-USDC"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
#endif
}

}  // namespace

void restore_clean(py::handle layer) {
    if (!truthy(layer.attr("dirty"))) return;
    if (detail::file_holds(layer)) layer.attr("Reload")(true);
}

namespace detail {

namespace {
thread_local FileTakesSave* innermost_watch = nullptr;
}  // namespace

FileTakesSave::FileTakesSave(py::handle layer) noexcept : layer_(layer.ptr()), outer_(innermost_watch) {
    innermost_watch = this;
}

FileTakesSave::~FileTakesSave() { innermost_watch = outer_; }

// Saves nest (a notice listener that saves from inside a save): each watch
// hears of its own layer only.
void FileTakesSave::taken_by_file(py::handle layer) noexcept {
    for (FileTakesSave* watch = innermost_watch; watch != nullptr; watch = watch->outer_)
        if (watch->layer_ == layer.ptr()) watch->taken_ = true;
}

}  // namespace detail

bool save_layer_keeping_file(py::handle layer, bool* file_kept) {
    if (file_kept) *file_kept = true;
    py::object where = layer.attr("realPath");
    if (!truthy(where)) return truthy(layer.attr("Save")());  // an anonymous layer has no file
    KeptFile::Save how = KeptFile::Save::replaces_file;
#ifndef _WIN32
    if (saves_in_place(layer, where)) {
        if (const std::optional<bool> saved = save_crate_layer(layer, where, file_kept)) return *saved;
        how = KeptFile::Save::writes_into_file;
    }
#else
    // Windows replaces no file that is open, and a crate layer keeps its file
    // open to read from: there it is saved in place, as OpenUSD saves it.
    if (saves_in_place(layer, where)) how = KeptFile::Save::writes_into_file;
#endif
    KeptFile kept(where, how);
    const auto put_back = [&](Cleanup& cleanup) {
        const bool back = kept.put_back(cleanup);
        if (file_kept) *file_kept = back;
    };
    bool saved = false;
    try {
        saved = truthy(layer.attr("Save")());
    } catch (...) {
        Cleanup cleanup;
        put_back(cleanup);
        cleanup.rethrow();
    }
    if (!saved) {
        Cleanup cleanup;
        put_back(cleanup);
        cleanup.finish();
    }
    return saved;
}

}  // namespace qv

// What atomic and never-replacing writes share: the bytes in a temporary file
// of their own beside the target, ready to be published under the target's
// name. Only the publishing step differs between the two.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace qv::detail {
namespace py = pybind11;

// A fresh hidden name for a file that stands beside `name` for a while:
// ".<name>.<16 random hex digits>.<extension>". A name that would not fit in
// one name's length, less `spare` bytes, is cut, at a character boundary: the
// random part alone keeps it unique. Never taken for a product's layer, whose
// stem ends at the first ".".
std::string hidden_sibling_name(std::string name, std::string_view extension, std::size_t spare = 0);

// The path of such a name beside the file at `path` (a str path), in the
// same folder.
py::object hidden_sibling_path(const py::object& path, std::string_view extension, std::size_t spare = 0);

// Removes such a file, which may be gone already; called on the way out of a
// save, so a failure is only reported, as unraisable, `what` saying whose.
void remove_quietly(const py::object& path, const char* what) noexcept;

#ifdef _WIN32

// The temporary file's path: written, flushed to disk, closed and given
// `mode`. On any failure it is removed and the error propagates.
py::object write_temporary(const py::object& target, std::string_view data, unsigned mode);

#else

// A fresh file beside `target` (".<name>.<random>.tmp"), created exclusively
// with `mode`, so a file or link planted under a predictable name is never
// written through; then written, flushed to disk and closed. Calls no Python:
// it may live while the GIL is let go. Removed when it goes out of scope,
// unless it was renamed onto the target.
class TemporaryFile {
public:
    TemporaryFile(const std::string& target, std::string_view data, unsigned mode);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // The errno of the step that failed; 0 when the file is ready.
    int error() const { return error_; }
    const std::string& path() const { return path_; }
    // It now stands under another name: nothing is left to remove.
    void renamed() { created_ = false; }

private:
    std::string path_;
    int error_ = 0;
    bool created_ = false;
};

// The folder that holds `path`: "." for a bare name, "/" for a name in the
// root.
std::string folder_of(const std::string& path);

// Flushes the folder that holds `target`, so that a name just published in
// it survives a crash.
void sync_folder_of(const std::string& target);

#endif

}  // namespace qv::detail

// A file that a save is about to replace, kept as it stands until the save is
// known to have gone through. OpenUSD's save of a text layer writes the new
// text to a temporary file and moves that over the layer's file even when a
// write failed: on a full disk the user's layer would be left truncated.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "qv/cleanup.hpp"

namespace qv {
namespace py = pybind11;

class KeptFile {
public:
    // How the save to come writes: a new file moved over the old one (a
    // text layer), or into the file itself (a binary layer saved in place).
    enum class Save { replaces_file, writes_into_file };

    // What is kept of a symbolic link at the path: the file it names, which
    // a layer's save writes to; or the link itself, where the save puts a
    // file of its own in the link's place.
    enum class Links { followed, kept };

    // Keeps what stands at `path` now: a hard link to the file beside it,
    // or its bytes where the file system offers no link, where this process
    // could not remove such a link again (another account's file in a
    // shared folder with the sticky bit), or where the save writes into the
    // file, which would change a linked copy with it. When nothing stands
    // there, that is what is kept. Never raises for a file that cannot be
    // kept (the save then goes ahead as it would have): keeping must refuse
    // nothing a save accepts.
    explicit KeptFile(py::handle path, Save save = Save::replaces_file, Links links = Links::followed);
    // The save went through: the hard link goes.
    ~KeptFile();
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    // The save failed: puts back what stood at the path (the same file, its
    // bytes, the link, or nothing). Bytes kept for a save into the file go
    // back into the file itself; others come back as a new file moved into
    // place. Called with the save's error on its way out: a failure here is
    // reported as unraisable, and an interrupt is left to `cleanup` to raise.
    // True when the path now holds exactly what it held.
    bool put_back(Cleanup& cleanup) noexcept;

private:
    enum class Held { nothing_there, link, bytes, symbolic_link, unkept };

    void drop_link() noexcept;
    bool put_back_now();

    Save save_;
    py::object path_;  // symbolic links resolved, but for the last name where they are kept
    py::object link_;  // Held::link: the hard link's path
    py::object bytes_;
    py::object mode_;         // Held::bytes: the permission bits
    py::object link_target_;  // Held::symbolic_link: what the link says, as os.readlink gives it
    Held held_ = Held::unkept;
};

}  // namespace qv

// Files that must never be seen half-written: the bytes go to a fresh
// temporary file in the target's folder, are flushed to disk, and the
// temporary file is then renamed over the target.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace qv {

// Raises OSError naming the file when any step fails; the temporary file is
// removed then and the target is left as it was. `mode` is the permission the
// temporary file is created with (so a secret is never readable by others,
// not even for a moment); the process umask still applies. The temporary
// file has a name of its own, created exclusively: a file or link planted
// under a predictable name is never written through.
void write_file_atomic(const std::string& target, std::string_view data, unsigned mode = 0644);

}  // namespace qv

// Files that, once published, are never replaced: the bytes go to a fresh
// temporary file in the target's folder, are flushed to disk, and the file is
// then published under the target name only if nothing is there yet (a hard
// link, or a rename that refuses an existing target). Of two writers racing
// for one name exactly one publishes; readers never see a half-written file.
#pragma once
#include <string>
#include <string_view>

namespace qv {

// True when the file was published; false when something (a file, a folder,
// a dangling symbolic link) already exists at `target`, which is left exactly
// as it was. Raises OSError naming the file on any other failure. The
// temporary file is gone in every case. `mode` as for write_file_atomic.
bool write_file_exclusive(const std::string& target, std::string_view data, unsigned mode = 0644);

}  // namespace qv

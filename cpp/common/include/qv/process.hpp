// Child processes: always an argument vector (never a shell), always bounded
// by a time-out after which the child is killed and reaped, and waited for
// with the GIL released.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace py = pybind11;

struct ProcessOptions {
    double timeout = -1;  // seconds; negative means no limit
    // Environment changes on top of os.environ as it is at call time:
    // a value sets the variable, nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool merge_stderr = false;   // the child's stderr goes to its stdout
    std::size_t max_output = 0;  // 0: unlimited; beyond it the child is killed
    // The child's working folder (file-system bytes); nullopt: ours. A
    // folder it cannot enter fails the start with the OSError naming it.
    std::optional<std::string> cwd;
};

struct ProcessResult {
    int returncode = 0;  // as Popen.returncode: -N when ended by signal N
    std::string out;
    std::string err;
    bool output_capped = false;  // max_output was reached and the child killed
};

// Runs `argv` to completion. Raises OSError (FileNotFoundError, PermissionError,
// ...) when the program cannot be started, subprocess.TimeoutExpired when the
// time-out passes (the child is killed and reaped first), and whatever a
// pending signal handler raises (KeyboardInterrupt) after killing the child.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// True when `error` is a subprocess.TimeoutExpired.
bool is_timeout(const py::error_already_set& error);

// Child output as subprocess's text mode gives it: decoded with the locale's
// preferred encoding (strict: UnicodeDecodeError propagates) and with "\r\n"
// and "\r" turned into "\n".
py::str decode_text(const std::string& bytes);

// The executable that `name` resolves to through PATH of the given
// environment, as subprocess would find it; nullopt when there is none.
std::optional<std::string> which(const std::string& name);

}  // namespace qv

// The short commit of the repository that holds a product: recorded in a
// release so it can be traced back to its sources. Best effort only: no git,
// no repository, a slow git or a broken workspace all simply mean no commit.
#include <pybind11/pybind11.h>

#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/process.hpp"
#include "releases.hpp"

namespace releases {

namespace {

constexpr double kGitTimeout = 3.0;

py::object probe_commit(py::object cwd) {
    py::object directory = cwd.is_none() ? member("workspace_root")() : cwd;
    // Bytes as the file system wants them (undecodable names included).
    const std::string where = qv::import("os").attr("fsencode")(directory).cast<std::string>();
    const qv::ProcessResult done =
        qv::run_process({"git", "rev-parse", "--short", "HEAD"}, {.timeout = kGitTimeout, .cwd = where});
    if (done.returncode != 0) return py::none();
    py::object text = py::bytes(done.out).attr("decode")("utf-8", "replace").attr("strip")();
    if (py::len(text) == 0) return py::none();
    return text;
}

qv::Hint<"str | None"> read_git_commit(qv::Hint<"str | os.PathLike[str] | None"> cwd) {
    try {
        return probe_commit(cwd);
    } catch (py::error_already_set& e) {
        // Ctrl-C and the like are not "no commit": only ordinary errors are.
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    } catch (const py::builtin_exception&) {  // such as a NUL in the folder name
        return py::none();
    }
}

}  // namespace

void register_git(py::module_& m) {
    m.def("_read_git_commit", &read_git_commit, py::arg("cwd") = py::none(),
          "The short commit of the repository holding `cwd` (default: the workspace root), or None.", qv::exit_guard);
}

}  // namespace releases

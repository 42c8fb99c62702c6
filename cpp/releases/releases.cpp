/*
 * Sets up the releases module. At load it binds OpenUSD's `Usd` and `Sdf` and the workspace root,
 * then registers each concern's members in the module's order. The helpers shared by those
 * concerns read module members at call time, test attribute names for the release namespace,
 * resolve and join paths, and check prims for validity.
 */
#include <pybind11/pybind11.h>

#include "qv/exit_barrier.hpp"
#include "qv/from_import.hpp"
#include "qv/interp.hpp"
#include "releases.hpp"

namespace py = pybind11;

namespace releases {

py::object member(const char* name) { return qv::module_attr(kModule, name); }
py::object usd() { return member("Usd"); }
py::object sdf() { return member("Sdf"); }

bool is_release_name(py::handle name) {
    // The prefix is interned once and kept for the life of the process.
    static PyObject* const prefix = PyUnicode_InternFromString(kReleaseNs);
    // A name that is not a Python str uses its own `startswith`, as a USD token type may.
    if (!PyUnicode_Check(name.ptr())) return truthy(name.attr("startswith")(kReleaseNs));
    // A direction of -1 tests the start of the string. The function gives 1 on a match and -1 on
    // error, which is re-raised.
    const Py_ssize_t match = PyUnicode_Tailmatch(name.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1);
    if (match < 0) throw py::error_already_set();
    return match == 1;
}

py::object resolved_path(py::handle path) { return qv::import("pathlib").attr("Path")(path).attr("resolve")(); }

py::object joined(py::handle path, py::handle name) { return path.attr("__truediv__")(name); }

// None counts as invalid without calling `IsValid`.
bool is_valid_prim(py::handle prim) { return !prim.is_none() && truthy(prim.attr("IsValid")()); }

}  // namespace releases

PYBIND11_MODULE(releases, m) {
    qv::install_exit_barrier();
    m.doc() = "Releases: freezing a product's state into an immutable release file, reading, listing and diffing them.";

    m.attr("Sdf") = py::module_::import("pxr.Sdf");
    m.attr("Usd") = py::module_::import("pxr.Usd");
    // The workspace root is part of every release's source path: without it
    // this module cannot work, so it is bound when the module loads.
    m.attr("workspace_root") = qv::from_import("quenvar_platform.core.workspace", "workspace_root");

    // Registration order sets the module's member order.
    releases::register_version(m);
    releases::register_git(m);
    releases::register_summary(m);
    releases::register_freeze(m);
    releases::register_read(m);
    releases::register_diff(m);
    releases::register_report(m);
}

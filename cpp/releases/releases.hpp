// Releases: named, frozen snapshots of a product's twin state, one
// self-contained USD file each under the product's releases/ folder. The
// module is split by concern; this header holds what the files share.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "qv/interp.hpp"

namespace releases {
namespace py = pybind11;
using qv::truthy;

inline constexpr const char* kModule = "quenvar_platform.core.releases";

// The namespace of a release's own metadata on its top prim: never copied
// from a product, never read back as a product attribute.
inline constexpr const char* kReleaseNs = "quenvar:release:";

// Registration of each concern's members, in the module's member order.
void register_version(py::module_& m);  // releases_version.cpp
void register_git(py::module_& m);      // releases_git.cpp
void register_summary(py::module_& m);  // releases_summary.cpp
void register_freeze(py::module_& m);   // releases_freeze.cpp
void register_read(py::module_& m);     // releases_read.cpp
void register_diff(py::module_& m);     // releases_diff.cpp
void register_report(py::module_& m);   // releases_report.cpp

// A module member as it is now (a test may have patched it).
py::object member(const char* name);

// OpenUSD as the module bound it at load.
py::object usd();
py::object sdf();

// True when the attribute's name begins with the release namespace.
bool is_release_name(py::handle name);

// Path(path).resolve(): absolute, symbolic links followed.
py::object resolved_path(py::handle path);

// path / name, as pathlib joins.
py::object joined(py::handle path, py::handle name);

// The prim is something (not None) and IsValid().
bool is_valid_prim(py::handle prim);

}  // namespace releases

// Reading releases back: the one reader of the files freezing writes. A
// release leaves this module only as the release dictionary built here; a
// missing release or releases folder is an ordinary, empty answer.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/method.hpp"
#include "releases.hpp"

namespace releases {

namespace {

// The metadata keys in their order; `layers` and `path` follow.
constexpr const char* kTextKeys[] = {"version", "timestamp", "notes", "git_commit", "source", "validation_summary"};

py::object open_stage(const py::object& path) { return usd().attr("Stage").attr("Open")(py::str(path)); }

// What the release says about itself, read from its top prim.
py::dict metadata_of(const py::object& prim) {
    auto get = [&](const char* key) -> py::str {
        py::object attribute = prim.attr("GetAttribute")(py::str(kReleaseNs) + py::str(key));
        if (!truthy(attribute)) return py::str("");
        py::object value = attribute.attr("Get")();
        return value.is_none() ? py::str("") : py::str(value);
    };
    py::dict metadata;
    for (const char* key : kTextKeys) {
        py::str text = get(key);
        const bool none_when_empty = std::string_view(key) == "git_commit" || std::string_view(key) == "validation_summary";
        metadata[key] = none_when_empty && py::len(text) == 0 ? py::object(py::none()) : py::object(text);
    }
    py::list layers;
    py::object attribute = prim.attr("GetAttribute")(py::str(kReleaseNs) + py::str("layers"));
    if (truthy(attribute)) {
        py::object value = attribute.attr("Get")();
        if (!value.is_none())
            for (py::handle name : value) layers.append(py::str(name));
    }
    metadata["layers"] = layers;
    return metadata;
}

// Name to value for every attribute of the prim that has a value, the
// built-in ones with fallbacks included, as the stage resolves them.
py::dict values_of(const py::object& prim, bool skip_release_names) {
    static const qv::Method get_attributes("GetAttributes"), get_name("GetName"), get("Get");
    py::dict values;
    for (py::handle attribute : get_attributes(prim)) {
        py::object name = get_name(attribute);
        if (skip_release_names && is_release_name(name)) continue;
        py::object value = get(attribute);
        if (!value.is_none()) values[name] = value;
    }
    return values;
}

py::dict read_release_metadata(qv::Hint<"str | os.PathLike[str]"> release_path) {
    py::object stage = open_stage(release_path);  // a prim is valid only while its stage lives
    py::object prim = stage.attr("GetDefaultPrim")();
    if (!is_valid_prim(prim)) return py::dict();
    return metadata_of(prim);
}

py::object release_file(const py::object& usda_path, const py::object& version) {
    py::str safe = member("_sanitise_version")(version);
    return joined(joined(resolved_path(usda_path).attr("parent"), py::str("releases")), safe + py::str(".usda"));
}

// Whether a release file is there. A version too long for a file name names
// a release that cannot exist, which is the same ordinary answer.
bool release_exists(const py::object& path) {
    try {
        return truthy(path.attr("exists")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        const py::object code = e.value().attr("errno");
        if (!code.equal(py::int_(ENAMETOOLONG))) throw;
        return false;
    }
}

// The file is opened once: its metadata and its snapshot come from one stage.
py::dict read_release(qv::Hint<"str | os.PathLike[str]"> usda_path, qv::Hint<"str"> version) {
    qv::require(version, qv::Kind::Str, "version");
    py::object path = release_file(usda_path, version);
    if (!release_exists(path)) return py::dict();

    py::object stage = open_stage(path);
    py::object prim = stage.attr("GetDefaultPrim")();
    const bool valid = is_valid_prim(prim);
    py::dict metadata = valid ? metadata_of(prim) : py::dict();
    metadata["path"] = py::str(path);

    py::dict attributes, layer_attributes;
    if (valid) {
        attributes = values_of(prim, true);
        py::object layers = stage.attr("GetPrimAtPath")(py::str("/") + prim.attr("GetName")() + py::str("/layers"));
        if (is_valid_prim(layers))
            for (py::handle child : layers.attr("GetChildren")())
                layer_attributes[child.attr("GetName")()] = values_of(py::reinterpret_borrow<py::object>(child), false);
    }
    py::dict release;
    release["metadata"] = metadata;
    release["attributes"] = attributes;
    release["layer_attributes"] = layer_attributes;
    return release;
}

py::list list_releases(qv::Hint<"str | os.PathLike[str]"> usda_path) {
    py::object directory = joined(resolved_path(usda_path).attr("parent"), py::str("releases"));
    if (!truthy(directory.attr("is_dir")())) return py::list();
    py::list files = qv::import("builtins").attr("sorted")(directory.attr("glob")("*.usda"));

    struct Entry {
        py::dict metadata;
        py::str timestamp;
    };
    std::vector<Entry> entries;
    py::object read_metadata = member("_read_release_metadata");
    for (py::handle file : files) {
        py::dict metadata = read_metadata(file);
        if (py::len(metadata) == 0) continue;
        metadata["path"] = py::str(file);
        entries.push_back({metadata, py::str(metadata.attr("get")("timestamp", ""))});
    }
    // Timestamps compare as text, never parsed; equal ones keep file-name order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return PyUnicode_Compare(a.timestamp.ptr(), b.timestamp.ptr()) < 0;
    });
    py::list listed;
    for (const Entry& entry : entries) listed.append(entry.metadata);
    return listed;
}

}  // namespace

void register_read(py::module_& m) {
    m.def("_read_release_metadata", &read_release_metadata, py::arg("release_path"),
          "The metadata a release file holds about itself (without `path`), or {} without a valid default prim.",
          qv::exit_guard);
    m.def("read_release", &read_release, py::arg("usda_path"), py::arg("version"),
          "The release dictionary of one release of the product, or {} when there is no such release.", qv::exit_guard);
    m.def("list_releases", &list_releases, py::arg("usda_path"),
          "The product's releases as metadata dictionaries, oldest first; [] without a releases folder.",
          qv::exit_guard);
}

}  // namespace releases

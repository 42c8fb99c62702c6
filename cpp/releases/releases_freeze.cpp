// Freezing: the composed state of a product and what each of its input
// layers authored, written once into a release file that nothing rewrites.
//
// Everything the release holds is read and computed before the file exists;
// the finished text then goes to a temporary file beside the release and is
// published under the release's name only if that name is still free. So a
// freeze that fails leaves no file that would block its version for ever, and
// of two freezes of one version exactly one wins.
#include <pybind11/pybind11.h>

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qv/args.hpp"
#include "qv/exclusive_file.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/from_import.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/method.hpp"
#include "qv/nested_writes.hpp"
#include "releases.hpp"

namespace releases {

namespace {

// The input layers a release records, in capture order. The live twin layer
// is left out: it is the layer that instantiates a release.
constexpr std::array<const char*, 4> kCapturedLayers = {"design_intent", "prototype", "manufacturing", "benchmark"};

struct CopiedAttribute {
    py::object name, type_name, value, documentation;
};

using Attributes = std::vector<CopiedAttribute>;

struct LayerCapture {
    const char* name;
    Attributes attributes;
};

// A relative asset path resolves against the layer that holds it. In the
// product that is the layer which authored the value; in the release it is
// the release file, in the releases folder. So an asset path that resolved
// to something in the product is written anchored on its authoring layer and
// then relative to the releases folder (a release moves with its product),
// and resolves to the same file from there. A <UDIM> template, which USD
// never resolves itself, is moved the same way when at least one of its tiles
// resolves. Absolute paths, paths (and templates) that resolved to nothing
// and identifiers that are no file path stay as written.
class AssetAnchoring {
public:
    explicit AssetAnchoring(py::object releases_dir) : releases_dir_(std::move(releases_dir)) {}

    // The value as the release holds it: a new asset path (or array of them)
    // where one is re-anchored, else the value itself.
    py::object for_release(py::handle attribute, const py::object& value) {
        const bool single = py::isinstance(value, asset_path_);
        if (!single && !py::isinstance(value, asset_path_array_)) return value;
        const py::object layer = authoring_layer(attribute);
        if (layer.is_none()) return value;
        if (single) {
            py::object text = rewritten(layer, value);
            return text.is_none() ? value : asset_path_(text);
        }
        py::list elements;
        bool changed = false;
        for (py::handle element : value) {
            py::object text = rewritten(layer, py::reinterpret_borrow<py::object>(element));
            changed = changed || !text.is_none();
            elements.append(text.is_none() ? py::reinterpret_borrow<py::object>(element) : asset_path_(text));
        }
        return changed ? asset_path_array_(elements) : value;
    }

private:
    // The layer of the strongest opinion that gives the value at the default
    // time (time samples play no part there), or None.
    py::object authoring_layer(py::handle attribute) {
        py::object stack = attribute.attr("GetPropertyStack")(usd().attr("TimeCode").attr("Default")());
        for (py::handle spec : stack)
            if (truthy(spec.attr("HasDefaultValue")())) return spec.attr("layer");
        return py::none();
    }

    // The text the release writes for one asset path, or None to keep it.
    py::object rewritten(const py::object& layer, const py::object& asset) {
        const py::object authored = asset.attr("path");
        // An expression is written as the path it evaluated to: the release
        // does not carry the product's expression variables.
        py::object text = py::getattr(asset, "evaluatedPath", py::str(""));
        if (!truthy(text)) text = authored;
        // USD resolves no template, only its tiles.
        py::object release_text =
            truthy(asset.attr("resolvedPath")) ? anchored(layer, text) : udim_anchored(layer, text);
        return release_text.is_none() || release_text.equal(authored) ? py::object(py::none()) : release_text;
    }

    // A <UDIM> template as the release writes it, when the layer finds at
    // least one of its tiles: that tile's path anchored like any other, with
    // the tile number turned back into the pattern. None to keep it.
    py::object udim_anchored(const py::object& layer, const py::object& text) {
        // Split at the first pattern only: the tools fill in no other.
        const py::str pattern("<UDIM>");
        py::tuple split = text.attr("partition")(pattern);
        if (!truthy(split[1])) return py::none();
        py::list found = qv::import("pxr.UsdShade").attr("UdimUtils").attr("ResolveUdimTilePaths")(text, layer);
        if (py::len(found) == 0) return py::none();
        const py::str before(split[0]), after(split[2]);
        const py::str tile_and_after = py::str(found[0][py::int_(1)]) + after;
        py::str anchored_tile(anchored(layer, before + tile_and_after));
        // Anchoring changes the part before the tile; should it have changed
        // what follows, there is no telling where the tile went.
        if (!truthy(anchored_tile.attr("endswith")(tile_and_after))) return py::none();
        const Py_ssize_t head = static_cast<Py_ssize_t>(py::len(anchored_tile) - py::len(tile_and_after));
        return py::str(anchored_tile[py::slice(0, head, 1)]) + pattern + after;
    }

    // `text` anchored on `layer` and made relative to the releases folder;
    // `text` itself where it is absolute or not a path on this file system.
    py::object anchored(const py::object& layer, const py::object& text) {
        if (truthy(os_path_.attr("isabs")(text))) return text;
        py::object anchored = layer.attr("ComputeAbsolutePath")(text);
        py::tuple parts = ar().attr("SplitPackageRelativePathOuter")(anchored);
        py::object outer = parts[0], inner = parts[1];
        if (!truthy(os_path_.attr("isabs")(outer))) return text;
        py::str relative;
        try {
            relative = qv::import("pathlib").attr("PurePath")(os_path_.attr("relpath")(outer, releases_dir_)).attr(
                "as_posix")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;  // another drive: there is no relative path
            return truthy(inner) ? ar().attr("JoinPackageRelativePath")(outer, inner) : outer;
        }
        // "./" or "../" in front: anchored on the release, never looked up
        // along a search path.
        if (!truthy(relative.attr("startswith")("../")) && !relative.equal(py::str("..")))
            relative = py::str("./") + relative;
        return truthy(inner) ? ar().attr("JoinPackageRelativePath")(relative, inner) : py::object(relative);
    }

    static py::object ar() { return qv::import("pxr.Ar"); }

    py::object releases_dir_;
    py::object asset_path_ = sdf().attr("AssetPath");
    py::object asset_path_array_ = sdf().attr("AssetPathArray");
    py::object os_path_ = qv::import("os.path");
};

// The prim's attributes that hold a value at the default time, in the order
// USD lists them; the release namespace is never taken from a product.
Attributes authored_values(const py::object& prim, AssetAnchoring& assets) {
    static const qv::Method get_attributes("GetAttributes"), get_name("GetName"),
        has_authored_value("HasAuthoredValue"), get("Get"), get_type_name("GetTypeName"),
        get_documentation("GetDocumentation");
    Attributes copied;
    for (py::handle attribute : get_attributes(prim)) {
        py::object name = get_name(attribute);
        if (is_release_name(name) || !truthy(has_authored_value(attribute))) continue;
        py::object value = get(attribute);
        if (value.is_none()) continue;
        copied.push_back(
            {name, get_type_name(attribute), assets.for_release(attribute, value), get_documentation(attribute)});
    }
    return copied;
}

// What each input layer authored on the product prim, read through a stage
// of its own. A layer the product lacks, or one without the prim, is skipped.
std::vector<LayerCapture> capture_layers(const py::object& stage, const py::object& prim_path,
                                         AssetAnchoring& assets) {
    py::object find_layer = qv::from_import("quenvar_platform.core.twinbook", "_find_layer_by_name");
    std::vector<LayerCapture> captures;
    for (const char* name : kCapturedLayers) {
        py::object layer = find_layer(stage, name);
        if (layer.is_none()) continue;
        py::object layer_stage = usd().attr("Stage").attr("Open")(layer);
        py::object prim = layer_stage.attr("GetPrimAtPath")(prim_path);
        if (!is_valid_prim(prim)) continue;
        captures.push_back({name, authored_values(prim, assets)});
    }
    return captures;
}

// The product file relative to the workspace root when it lies inside it
// (compared per path component: ws-old is not inside ws), else absolute.
py::str source_text(const py::object& product) {
    py::object root = member("workspace_root")();
    try {
        return py::str(product.attr("relative_to")(root));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return py::str(product);
}

// The release layer, built in memory until it is published. Every attribute
// is new, custom and varying: written straight into the layer's own data,
// that costs a fraction of the stage's authoring calls and gives the same
// file. The exception is a property that the prim's schema type declares
// (such as visibility or purpose): a stage authors those as the schema
// declares them, so they go through a stage on the layer, after every other
// edit (a stage open on the layer would recompose after each one).
class ReleaseLayer {
public:
    explicit ReleaseLayer(py::object layer) : layer_(std::move(layer)) {}

    // A defined prim under `parent` (the layer itself, or a prim spec).
    py::object define(const py::object& parent, const py::object& name, const char* type_name) {
        return sdf().attr("PrimSpec")(parent, name, sdf().attr("SpecifierDef"), type_name);
    }

    void add(const py::object& prim, const CopiedAttribute& copy) {
        static PyObject* const kDefault = PyUnicode_InternFromString("default");
        static PyObject* const kDocumentation = PyUnicode_InternFromString("documentation");
        if (is_schema_property(prim, copy.name)) {
            deferred_.push_back({prim, copy});
            return;
        }
        py::object spec = attribute_spec_(prim, copy.name, copy.type_name, varying_, true);
        if (PyObject_SetAttr(spec.ptr(), kDefault, copy.value.ptr()) != 0) throw py::error_already_set();
        if (truthy(copy.documentation) && PyObject_SetAttr(spec.ptr(), kDocumentation, copy.documentation.ptr()) != 0)
            throw py::error_already_set();
    }

    void add_string(const py::object& prim, const char* name, const py::object& value) {
        add(prim, {py::str(name), sdf().attr("ValueTypeNames").attr("String"), value, py::str("")});
    }

    // The deferred schema properties, through a stage on the layer.
    void finish() {
        if (deferred_.empty()) return;
        py::object stage = usd().attr("Stage").attr("Open")(layer_);
        for (const auto& [prim, copy] : deferred_) {
            py::object attribute =
                stage.attr("GetPrimAtPath")(prim.attr("path")).attr("CreateAttribute")(copy.name, copy.type_name);
            attribute.attr("Set")(copy.value);
            if (truthy(copy.documentation)) attribute.attr("SetDocumentation")(copy.documentation);
        }
    }

private:
    bool is_schema_property(const py::object& prim, const py::object& name) {
        if (!prim.is(current_prim_)) {
            const std::string type = prim.attr("typeName").cast<std::string>();
            auto known = schema_properties_.find(type);
            if (known == schema_properties_.end()) {
                py::object definition = usd().attr("SchemaRegistry")().attr("FindConcretePrimDefinition")(type);
                py::set names = definition.is_none() ? py::set() : py::set(definition.attr("GetPropertyNames")());
                known = schema_properties_.emplace(type, names).first;
            }
            current_prim_ = prim;
            current_properties_ = known->second;
        }
        return current_properties_.contains(name);
    }

    py::object layer_;
    py::object attribute_spec_ = sdf().attr("AttributeSpec");
    py::object varying_ = sdf().attr("VariabilityVarying");
    std::map<std::string, py::set> schema_properties_;  // by prim type name
    py::object current_prim_;                          // the prim last written to
    py::set current_properties_;                       // its schema's properties
    std::vector<std::pair<py::object, CopiedAttribute>> deferred_;
};

long write_copies(ReleaseLayer& release, const py::object& prim, const Attributes& attributes) {
    for (const CopiedAttribute& copy : attributes) release.add(prim, copy);
    return static_cast<long>(attributes.size());
}

py::dict failure(const py::object& message) {
    py::dict out;
    out["status"] = "error";
    out["error"] = message;
    return out;
}

py::str already_exists(const py::str& safe, const py::object& release_path) {
    return py::str("Release ") + safe + py::str(" already exists at ") + py::str(release_path) +
           py::str(". Releases are immutable \u2014 create a new version.");
}

bool lexists(const py::object& path) { return truthy(qv::import("os.path").attr("lexists")(path)); }

py::dict freeze_release(qv::Hint<"str | os.PathLike[str]"> usda_path, qv::Hint<"str"> version, qv::Hint<"str"> notes,
                        qv::Hint<"datetime | None"> timestamp) {
    qv::require(version, qv::Kind::Str, "version");
    qv::require(notes, qv::Kind::Str, "notes");
    py::object datetime = qv::import("datetime");
    if (!timestamp.is_none() && !py::isinstance(timestamp, datetime.attr("datetime")))
        throw py::type_error("timestamp must be datetime.datetime or None, not " + qv::type_name(timestamp));

    py::object product = resolved_path(usda_path);
    if (!truthy(product.attr("exists")())) return failure(py::str("Product USD not found: ") + py::str(product));

    py::str safe = member("_sanitise_version")(version);
    if (py::len(safe) == 0) return failure(py::str("Invalid version: ") + py::repr(version));

    py::object releases_dir = joined(product.attr("parent"), py::str("releases"));
    // Made by the first freeze, and there for good: products that share a
    // folder share it, so a freeze that fails must not take it from one that
    // is about to write into it.
    releases_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object release_path = joined(releases_dir, safe + py::str(".usda"));
    if (lexists(release_path)) return failure(already_exists(safe, release_path));

    py::object stage = usd().attr("Stage").attr("Open")(py::str(product));
    py::object prim = stage.attr("GetDefaultPrim")();
    if (!is_valid_prim(prim)) return failure(py::str("Product USD has no default prim"));
    py::object prim_path = prim.attr("GetPath")();
    py::str prim_name = prim.attr("GetName")();

    // Read and compute everything before the release file is written.
    AssetAnchoring assets(releases_dir);
    const Attributes composed = authored_values(prim, assets);
    py::object instant = timestamp.is_none()
                             ? datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"))
                             : timestamp;
    py::str iso_time = instant.attr("isoformat")();
    py::object commit = member("_read_git_commit")(product.attr("parent"));
    const bool has_commit = PyUnicode_Check(commit.ptr()) && py::len(commit) > 0;
    py::str source = source_text(product);
    py::object summary = member("_build_validation_summary")(stage, product);
    const std::vector<LayerCapture> captures = capture_layers(stage, prim_path, assets);

    py::object layer = sdf().attr("Layer").attr("CreateAnonymous")(".usda");
    if (!truthy(layer)) return failure(py::str("Could not create release layer at ") + py::str(release_path));
    ReleaseLayer release(layer);
    py::object top = release.define(layer, prim_name, "Xform");
    layer.attr("defaultPrim") = prim_name;

    release.add_string(top, "quenvar:release:version", safe);
    release.add_string(top, "quenvar:release:timestamp", iso_time);
    release.add_string(top, "quenvar:release:notes", notes);
    if (has_commit) release.add_string(top, "quenvar:release:git_commit", commit);
    release.add_string(top, "quenvar:release:source", source);
    release.add_string(top, "quenvar:release:validation_summary", summary);
    const long captured_count = write_copies(release, top, composed);

    py::list captured;
    py::object scopes;  // comes into being with the first scope
    for (const LayerCapture& capture : captures) {
        if (!scopes) scopes = release.define(top, py::str("layers"), "");
        py::object scope = release.define(scopes, py::str(capture.name), "Scope");
        if (write_copies(release, scope, capture.attributes) > 0) captured.append(capture.name);
    }
    release.add(top, {py::str("quenvar:release:layers"), sdf().attr("ValueTypeNames").attr("StringArray"), captured,
                      py::str("")});
    release.finish();

    const std::string text = layer.attr("ExportToString")().attr("encode")("utf-8").cast<std::string>();
    const std::string target = qv::import("os").attr("fsencode")(release_path).cast<std::string>();
    if (!qv::write_file_exclusive(target, text, 0666)) return failure(already_exists(safe, release_path));

    py::dict out;
    out["status"] = "frozen";
    out["version"] = safe;
    out["path"] = py::str(release_path);
    out["source"] = py::str(product);
    out["timestamp"] = iso_time;
    out["git_commit"] = has_commit ? commit : py::none();
    out["attributes_captured"] = captured_count;
    out["layers_captured"] = captured;
    return out;
}

}  // namespace

void register_freeze(py::module_& m) {
    m.def("freeze_release", &freeze_release, py::arg("usda_path"), py::arg("version"), py::arg("notes") = "",
          py::arg("timestamp") = py::none(),
          "Freeze the product's composed and per-layer state as the immutable release `version`.", qv::writer_guard);
}

}  // namespace releases

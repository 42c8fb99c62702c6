// Run provenance: the run fingerprint over canonical JSON and the provenance
// record that carries it with the run's inputs and its dual timestamp.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "canonical_json.hpp"
#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/process.hpp"

namespace py = pybind11;
using qv::Kind;

namespace {

constexpr const char* kModule = "quenvar_platform.core.provenance";

// The module's own functions are called through the module, as a Python
// module calls its globals, so that a patched attribute is what runs.
py::object module_fn(const char* name) { return qv::module_attr(kModule, name); }

// Returns hashlib's hexdigest, 64 lowercase hex characters, as a C++ string. The exported sha256
// wraps it back into Python text.
std::string sha256_hex(const py::bytes& data) {
    return qv::import("hashlib").attr("sha256")(data).attr("hexdigest")().cast<std::string>();
}

py::str sha256(qv::Hint<"bytes"> data) {
    // The reinterpret_borrow on the next line does no type check of its own, so this check must
    // come first.
    qv::require(data, Kind::Bytes, "data");
    return py::str(sha256_hex(py::reinterpret_borrow<py::bytes>(data)));
}

// Reads the whole file into memory and hashes it through the module's _sha256, so a patched
// _sha256 also changes file digests. Only an OSError from the read gives None: a missing file
// yields None, which geometry_hash then skips. Any other error propagates.
qv::Hint<"str | None"> sha256_file(qv::Hint<"str | os.PathLike[str]"> path) {
    // A path, never a number: open() would take an integer as one of the
    // process's file descriptors, read from it and close it.
    py::object fs_path = qv::import("os").attr("fspath")(path);
    py::object contents;
    try {
        contents = qv::read_file(fs_path, "rb");
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return py::none();
        throw;
    }
    return module_fn("_sha256")(contents);
}

// The case as the solver sees it, independent of key order and number
// spelling: parsed YAML, or the raw text when it does not parse.
py::dict case_section(const py::str& case_yaml) {
    py::dict section;
    // Empty text short-circuits to an empty section. Without it, safe_load("") would give None and
    // the payload would carry {"case": None} instead of {}.
    if (py::len(case_yaml) == 0) return section;
    try {
        py::object loaded = qv::import("yaml").attr("safe_load")(case_yaml);
        // A mapping document becomes the section itself, so its keys sit directly under
        // payload["case"]. A scalar or list is wrapped instead, e.g. "42" gives {"case": 42}.
        if (PyDict_Check(loaded.ptr())) return py::reinterpret_borrow<py::dict>(loaded);
        section["case"] = loaded;
    } catch (py::error_already_set& e) {
        // Only Exception subclasses count as a parse failure. Unparseable text is kept verbatim
        // under raw_case_yaml, so such a case still fingerprints by its exact text.
        if (!e.matches(PyExc_Exception)) throw;
        section["raw_case_yaml"] = case_yaml;
    }
    return section;
}

// Any falsy value (None, "", an empty dict) is replaced by the fallback. So None and "" produce
// the same payload entry and the same fingerprint.
py::object or_default(const py::object& value, py::object fallback) {
    return py::bool_(value) ? value : fallback;
}

qv::Hint<"str"> compute_run_fingerprint(qv::Hint<"str | None"> image_digest, qv::Hint<"str"> solver_version,
                                        qv::Hint<"str"> solver_cert, qv::Hint<"str"> case_yaml,
                                        qv::Hint<"dict[str, Any] | None"> parameters,
                                        qv::Hint<"str | None"> geometry_hash, qv::Hint<"str"> mesh_cache) {
    qv::require_or_none(image_digest, Kind::Str, "image_digest");
    qv::require(solver_version, Kind::Str, "solver_version");
    qv::require(solver_cert, Kind::Str, "solver_cert");
    qv::require(case_yaml, Kind::Str, "case_yaml");
    qv::require_or_none(parameters, Kind::Dict, "parameters");
    qv::require_or_none(geometry_hash, Kind::Str, "geometry_hash");
    qv::require(mesh_cache, Kind::Str, "mesh_cache");

    // The payload's key names and fallbacks are part of the fingerprint. Renaming a key or
    // changing a fallback changes the fingerprint of every run. Key order does not matter, since
    // canonical JSON sorts keys.
    py::dict payload;
    payload["image"] = or_default(image_digest, py::str(""));
    payload["solver_version"] = or_default(solver_version, py::str(""));
    payload["solver_cert"] = or_default(solver_cert, py::str(""));
    payload["case"] = case_section(case_yaml);
    payload["parameters"] = or_default(parameters, py::dict());
    payload["geometry"] = or_default(geometry_hash, py::str(""));
    // An empty mesh_cache becomes "none", the same as the keyword default, so both spellings
    // fingerprint alike.
    payload["mesh_cache"] = or_default(mesh_cache, py::str("none"));
    // Both steps go through module attributes so that patched versions run. The result is 64 bare
    // hex characters; build_provenance_record adds the "sha256:" prefix.
    py::str text = module_fn("_canonical_json")(payload);
    return module_fn("_sha256")(text.attr("encode")("utf-8"));
}

// Repository digest when the engine has one, else the image ID, else None.
qv::Hint<"str | None"> get_image_digest(qv::Hint<"str"> image) {
    qv::require(image, Kind::Str, "image");
    // Checked as encoded bytes because that is what docker actually receives.
    const std::string reference = qv::fs_encode(image);  // as subprocess encodes an argument
    // An empty reference or one starting with "-" would reach docker as an option.
    if (reference.empty() || reference.front() == '-') return py::none();
    // The formats are tried in order, and the first run with exit status 0 and non-empty stripped
    // output wins. An image with no repository digest makes the index lookup fail, so the image ID
    // is used instead.
    for (const char* format : {"{{index .RepoDigests 0}}", "{{.Id}}"}) {
        qv::ProcessResult done;
        try {
            done = qv::run_process({"docker", "image", "inspect", reference, "--format", format}, {.timeout = 10});
        } catch (py::error_already_set& e) {
            // A missing docker binary or a run past the 10-second timeout yields None. Any other
            // error propagates to the caller.
            if (e.matches(PyExc_FileNotFoundError) || qv::is_timeout(e)) return py::none();
            throw;
        }
        py::str out = qv::decode_text(done.out);
        qv::decode_text(done.err);  // undecodable output fails the lookup, as text capture would
        py::str digest = out.attr("strip")();
        if (done.returncode == 0 && py::len(digest) > 0) return std::move(digest);
    }
    return py::none();
}

py::object geometry_hash(const py::object& geometry_files) {
    // None and an empty list both mean no geometry, and the record then omits the geometry field.
    if (geometry_files.is_none() || py::len(geometry_files) == 0) return py::none();
    // Sorting by PurePath makes the hash independent of the order the caller passes files in. Each
    // element must therefore be something PurePath accepts.
    py::object sorted = qv::import("builtins").attr("sorted")(
        geometry_files, py::arg("key") = qv::import("pathlib").attr("PurePath"));
    py::object file_digest = module_fn("_sha256_file");
    std::string joined;
    for (py::handle path : sorted) {
        py::object digest = file_digest(path);
        // Unreadable files are skipped rather than failing the run. For readable files a and b,
        // the result is the SHA-256 of the 128 ASCII characters hex(a)+hex(b).
        if (!digest.is_none()) joined += digest.cast<std::string>();
    }
    // When no file could be read, the result is None rather than a hash of empty input.
    if (joined.empty()) return py::none();
    return module_fn("_sha256")(py::bytes(joined));
}

// Kept as Python text throughout: any text, a lone surrogate included, is a
// valid submitter or job.
py::str stripped_text(const py::dict& mapping, const char* key) {
    py::object value = mapping.attr("get")(key);
    // A falsy value gives "". Anything else is converted with str() before stripping, so a
    // submitter of 7 becomes "7".
    if (!py::bool_(value)) return py::str("");
    return py::str(value).attr("strip")();
}

void apply_attribution(py::dict& record, const py::dict& attribution) {
    py::str submitter = stripped_text(attribution, "submitter");
    // A job is only recorded alongside a non-empty submitter. With a blank submitter the record is
    // left untouched.
    if (py::len(submitter) == 0) return;
    record["attribution_submitter"] = submitter;
    py::str job = stripped_text(attribution, "job");
    if (py::len(job) > 0) record["attribution_job"] = job;
}

py::dict build_provenance_record(qv::Hint<"str"> image, qv::Hint<"str"> case_yaml,
                                 qv::Hint<"list[str | os.PathLike[str]] | None"> geometry_files,
                                 qv::Hint<"dict[str, Any] | None"> parameters, qv::Hint<"str"> solver_version,
                                 qv::Hint<"str"> solver_cert, qv::Hint<"str"> mesh_cache,
                                 qv::Hint<"dict[str, Any] | None"> attribution) {
    qv::require(image, Kind::Str, "image");
    qv::require(case_yaml, Kind::Str, "case_yaml");
    qv::require_or_none(geometry_files, Kind::List, "geometry_files");
    qv::require_or_none(parameters, Kind::Dict, "parameters");
    qv::require(solver_version, Kind::Str, "solver_version");
    qv::require(solver_cert, Kind::Str, "solver_cert");
    qv::require(mesh_cache, Kind::Str, "mesh_cache");
    qv::require_or_none(attribution, Kind::Dict, "attribution");

    // Looked up through the module so that a patched digest lookup is used, for example in tests
    // without docker.
    py::object digest = module_fn("get_image_digest")(image);
    py::object geometry = geometry_hash(geometry_files);
    py::object datetime = qv::import("datetime");
    // A single UTC instant feeds all three timestamp fields, so they always describe the same
    // moment.
    py::object now = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
    py::object fingerprint = module_fn("compute_run_fingerprint")(
        py::arg("image_digest") = digest, py::arg("solver_version") = solver_version,
        py::arg("solver_cert") = solver_cert, py::arg("case_yaml") = case_yaml, py::arg("parameters") = parameters,
        py::arg("geometry_hash") = geometry, py::arg("mesh_cache") = mesh_cache);

    py::dict record;
    record["fingerprint"] = py::str("sha256:") + fingerprint;
    // A missing digest reads "unknown" in the record, while the fingerprint used "" for the same
    // case.
    record["solver_image"] = or_default(digest, py::str("unknown"));
    record["case_yaml"] = case_yaml;
    record["mesh_cache"] = or_default(mesh_cache, py::str("none"));
    record["timestamp"] = now.attr("isoformat")();
    record["timestamp_local"] = module_fn("local_iso")(now);
    record["timestamp_zone"] = module_fn("local_zone_name")(now);
    record["solver_cert"] = solver_cert;
    // Optional fields appear only when non-empty. Parameters are stored as their canonical JSON
    // text, not as a nested dict.
    if (py::len(solver_version) > 0) record["solver_version"] = solver_version;
    if (!geometry.is_none()) record["geometry"] = py::str("sha256:") + geometry;
    if (!parameters.is_none() && py::len(parameters) > 0)
        record["parameters"] = module_fn("_canonical_json")(parameters);
    if (!attribution.is_none() && py::len(attribution) > 0)
        apply_attribution(record, py::reinterpret_borrow<py::dict>(attribution));
    return record;
}

qv::Hint<"dict[str, str]"> with_attribution(qv::Hint<"dict[str, str] | None"> provenance,
                                            qv::Hint<"dict[str, Any] | None"> attribution, qv::Hint<"str"> image,
                                            qv::Hint<"str"> case_yaml) {
    qv::require_or_none(provenance, Kind::Dict, "provenance");
    qv::require_or_none(attribution, Kind::Dict, "attribution");
    qv::require(image, Kind::Str, "image");
    qv::require(case_yaml, Kind::Str, "case_yaml");

    // There are three cases. Without attribution, the record is returned as given, or a new empty
    // dict when there is none. With attribution but no record, a fresh record is built. With both,
    // a shallow copy is updated, so the caller's dict is never modified.
    const bool has_record = !provenance.is_none() && py::len(provenance) > 0;
    if (attribution.is_none() || py::len(attribution) == 0) return has_record ? py::object(provenance) : py::dict();
    if (!has_record)
        return module_fn("build_provenance_record")(image, case_yaml, py::arg("attribution") = attribution);
    py::dict copy = py::reinterpret_borrow<py::dict>(provenance).attr("copy")();
    apply_attribution(copy, py::reinterpret_borrow<py::dict>(attribution));
    return std::move(copy);
}

}  // namespace

PYBIND11_MODULE(provenance, m) {
    qv::install_exit_barrier();
    m.doc() = "Run provenance: canonical JSON, the run fingerprint and the provenance record.";

    // Importing runledger requires OpenUSD, so this module's import fails without it. The two
    // timestamp helpers are re-exported here because build_provenance_record resolves them through
    // this module's attributes.
    py::module_ runledger = py::module_::import("quenvar_platform.core.runledger");
    m.attr("local_iso") = runledger.attr("local_iso");
    m.attr("local_zone_name") = runledger.attr("local_zone_name");

    m.def("_canonical_json", &canonical::canonical_json, py::arg("obj"),
          "The canonical JSON text of any value.", qv::exit_guard);
    m.def("_canonicalise", &canonical::canonicalise, py::arg("obj"), "The normalised value behind canonical JSON.",
          qv::exit_guard);
    m.def("_emit", &canonical::emit, py::arg("obj"),
          "Canonical JSON text of a value as it stands.", qv::exit_guard);

    m.def("_sha256", &sha256, py::arg("data"), "SHA-256 of bytes as 64 lowercase hex characters.", qv::exit_guard);
    m.def("_sha256_file", &sha256_file, py::arg("path"), "SHA-256 of a file's contents, or None when unreadable.",
          qv::exit_guard);
    m.def("get_image_digest", &get_image_digest, py::arg("image"),
          "The local image's repository digest, else its image ID, else None.", qv::exit_guard);
    // Every argument is keyword-only and optional. Called with no arguments, it fingerprints a
    // payload of empty strings, an empty case and parameters, and mesh_cache "none".
    m.def("compute_run_fingerprint", &compute_run_fingerprint, py::kw_only(), py::arg("image_digest") = py::none(),
          py::arg("solver_version") = "", py::arg("solver_cert") = "", py::arg("case_yaml") = "",
          py::arg("parameters") = py::none(), py::arg("geometry_hash") = py::none(), py::arg("mesh_cache") = "none",
          "The run fingerprint: SHA-256 of the canonical JSON of everything that defines a run's inputs.",
          qv::exit_guard);
    // solver_cert defaults to "missing", which is one of the status words verify_solver_cert
    // returns.
    m.def("build_provenance_record", &build_provenance_record, py::arg("image"), py::arg("case_yaml"),
          py::arg("geometry_files") = py::none(), py::kw_only(), py::arg("parameters") = py::none(),
          py::arg("solver_version") = "", py::arg("solver_cert") = "missing", py::arg("mesh_cache") = "none",
          py::arg("attribution") = py::none(), "A new provenance record for one run.", qv::exit_guard);
    m.def("with_attribution", &with_attribution, py::arg("provenance"), py::arg("attribution"), py::kw_only(),
          py::arg("image") = "", py::arg("case_yaml") = "",
          "The record with submitter and job applied, or a full record when the run carries none.", qv::exit_guard);
}

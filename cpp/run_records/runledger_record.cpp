// The run record: every completed solver run as a USD file of its own beside
// the product (simulation_runs/<solver>/<timestamp>/result.usda), never
// composed into the product's stage. The product's prototype layer keeps only
// the lean resultsHistory index; this file keeps everything the solver said.
//
// Provenance, the twin store and the sibling modules are imported here only
// when a record is written: the twin store and provenance import this module's
// dual timestamp when they load, and the cycle must not block their loading.
#include <pybind11/pybind11.h>

#include <cstdio>
#include <optional>
#include <string>

#include "qv/args.hpp"
#include "qv/cleanup.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/from_import.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/layer_save.hpp"
#include "qv/layer_undo.hpp"
#include "qv/nested_writes.hpp"
#include "runledger.hpp"

namespace py = pybind11;
using qv::Kind;

namespace {

constexpr const char* kModule = "quenvar_platform.core.runledger";
constexpr const char* kRunNs = "quenvar:run:";
constexpr const char* kKpiNs = "quenvar:kpi:";
constexpr const char* kAssumptionNs = "quenvar:run:assumptions:";
constexpr const char* kProvenanceNs = "quenvar:run:provenance";

struct UsdTypes {
    py::object String, Bool, Int, Double;
};

UsdTypes value_types() {
    py::object names = qv::import("pxr.Sdf").attr("ValueTypeNames");
    return {names.attr("String"), names.attr("Bool"), names.attr("Int"), names.attr("Double")};
}

// The prim's attribute `name`, typed and set to `value` as a default (no time samples).
void author(const py::object& prim, const py::str& name, const py::object& type, const py::object& value) {
    py::object attribute = prim.attr("CreateAttribute")(name, type);
    attribute.attr("Set")(value);
}

py::str joined(const char* prefix, py::handle key) {
    return py::str(prefix) + (PyUnicode_Check(key.ptr()) ? py::reinterpret_borrow<py::str>(key) : py::str(key));
}

bool is_container_or_none(py::handle value) {
    return value.is_none() || PyDict_Check(value.ptr()) || PyList_Check(value.ptr());
}

bool is_datetime(py::handle value) {
    return py::isinstance(value, qv::import("datetime").attr("datetime"));
}

void require_datetime(py::handle value, const char* name) {
    if (!is_datetime(value))
        throw py::type_error(std::string(name) + " must be datetime.datetime, not " + qv::type_name(value));
}

// "%Y%m%dT%H%M%S%f" with every field zero-padded, on the fields the instant
// carries (no conversion to UTC).
std::string stamp_text(const py::object& instant) {
    auto field = [&](const char* name) { return instant.attr(name).cast<int>(); };
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d%06d", field("year"), field("month"), field("day"),
                  field("hour"), field("minute"), field("second"), field("microsecond"));
    return text;
}

py::str make_run_id(qv::Hint<"str"> manoeuvre, qv::Hint<"datetime.datetime"> ts_utc) {
    qv::require(manoeuvre, Kind::Str, "manoeuvre");
    require_datetime(ts_utc, "ts_utc");
    return py::str("run_" + stamp_text(ts_utc));
}

// The solver names a folder of the run store: anything that could climb out
// of simulation_runs/ or name no folder at all is refused before a file is touched.
void require_folder_name(const py::object& solver) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(solver.ptr());
    const auto has = [&](Py_UCS4 c) { return PyUnicode_FindChar(solver.ptr(), c, 0, length, 1) >= 0; };
    const bool unusable = length == 0 || solver.equal(py::str(".")) || solver.equal(py::str("..")) || has('/') ||
                          has('\\') || has('\0');
    if (unusable)
        throw py::value_error("solver " + qv::repr(solver) +
                              " cannot name a run folder: it must not be empty, '.' or '..', "
                              "nor contain '/', '\\' or NUL");
}

py::dict skipped(const py::str& reason, const py::object& run_id) {
    py::dict out;
    out["status"] = "skipped";
    out["reason"] = reason;
    out["layer"] = py::none();
    out["run_id"] = run_id;
    out["attributes_written"] = 0;
    return out;
}

// One scalar result field. A field USD cannot take (a key that is no valid
// attribute name, an integer beyond 32 bits, a text with a lone surrogate)
// is left out rather than failing the whole record; an attribute this attempt
// declared but could not give a value is taken back so no empty declaration
// remains.
bool write_scalar(const py::object& prim, const UsdTypes& types, py::handle key, py::handle value) {
    py::object attribute;
    py::str name;
    try {
        const py::object* type = &types.String;
        py::object stored = py::reinterpret_borrow<py::object>(value);
        if (PyBool_Check(value.ptr())) type = &types.Bool;
        else if (PyLong_Check(value.ptr())) type = &types.Int;
        else if (PyFloat_Check(value.ptr())) type = &types.Double;
        else if (!PyUnicode_Check(value.ptr())) stored = py::str(value);
        name = joined(kRunNs, key);
        attribute = prim.attr("CreateAttribute")(name, *type);
        attribute.attr("Set")(stored);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (attribute) {
        try {
            if (py::bool_(attribute) && !py::bool_(attribute.attr("HasAuthoredValue")()))
                prim.attr("RemoveProperty")(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return false;
}

long write_kpis(const py::object& prim, const UsdTypes& types, const py::dict& result, const py::str& domain) {
    py::object get_domain_schema = qv::from_import("quenvar_platform.core.solver", "get_domain_schema");
    py::object extract_kpis = qv::from_import("quenvar_platform.schema", "extract_kpis");
    py::object schema = get_domain_schema(domain);
    py::object declarations = py::dict();
    if (py::bool_(schema)) {
        py::object kpis = schema.attr("get")("kpis");
        if (py::bool_(kpis)) declarations = kpis;
    }
    py::object values = extract_kpis(result, declarations);
    long count = 0;
    for (const auto& [name, value] : qv::items(values)) {
        author(prim, joined(kKpiNs, name), types.Double, py::float_(value));
        ++count;
    }
    return count;
}

long write_provenance(const py::object& prim, const py::object& provenance) {
    py::object write_provenance_attrs = qv::from_import("quenvar_platform.core.twinbook", "write_provenance_attrs");
    if (provenance.is_none() || py::len(provenance) == 0) return 0;
    py::dict flat;
    for (const auto& [key, value] : qv::items(provenance)) {
        if (!is_container_or_none(value)) flat[key] = value;
    }
    if (py::len(flat) == 0) return 0;
    write_provenance_attrs(prim, flat, py::arg("ns") = kProvenanceNs);
    return static_cast<long>(py::len(flat));
}

void write_assumptions(const py::object& prim, const UsdTypes& types, const py::object& assumptions) {
    for (const auto& [name, entry] : qv::items(assumptions)) {
        if (!PyDict_Check(entry.ptr())) continue;
        py::object value = entry.attr("get")("value");
        py::object unit = entry.attr("get")("unit", "");
        py::str base = joined(kAssumptionNs, name);
        author(prim, base + py::str(":value"), PyUnicode_Check(value.ptr()) ? types.String : types.Double, value);
        if (py::bool_(unit)) author(prim, base + py::str(":unit"), types.String, unit);
    }
}

// What one attempt at a record may leave behind, and takes back when it fails:
// a run file that it created (and the run folder, when this call made that),
// or, for a file that was there before, that file's layer as it stood before
// it was cleared (qv::LayerUndo). That layer may be open elsewhere in the
// process, and whoever saves it next would write the half-made record.
// Set up before the file is created: creating it may fail half-way too.
class RecordAttempt {
public:
    RecordAttempt(const py::object& layer, const py::object& run_file, const py::object& folder, bool created,
                  bool made_folder)
        : run_file_(run_file), folder_(folder), made_folder_(made_folder) {
        if (!created) earlier_.emplace(layer);
    }

    // The layer's save, which tells whether a save that failed left the
    // file as it was.
    bool save(const py::object& layer) { return qv::save_layer_keeping_file(layer, &file_kept_); }

    // Called with the failure on its way out: only an interrupt, kept by
    // `cleanup`, may replace it.
    void take_back(qv::Cleanup& cleanup) noexcept {
        if (earlier_) {
            earlier_->put_back(cleanup, file_kept_);
            return;
        }
        cleanup.run_to_end("taking back a run record that was not written", [this] {
            remove_quietly("unlink", run_file_);
            if (made_folder_ && is_empty_folder(folder_)) remove_quietly("rmdir", folder_);
        });
    }

    static bool is_empty_folder(const py::object& folder) {
        try {
            return py::len(qv::import("os").attr("listdir")(folder)) == 0;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return false;
        }
    }

private:
    // Gone already, or never there: nothing is left to take back.
    static void remove_quietly(const char* how, const py::object& path) {
        try {
            qv::import("os").attr(how)(path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }

    py::object run_file_, folder_;
    bool made_folder_;
    std::optional<qv::LayerUndo> earlier_;  // the layer of a file that was there before
    bool file_kept_ = true;
};

py::dict write_run_record(qv::Hint<"str | os.PathLike[str]"> usda_path, qv::Hint<"dict[str, Any]"> result,
                          qv::Hint<"str"> domain, qv::Hint<"str"> solver, qv::Hint<"dict[str, Any] | None"> provenance,
                          qv::Hint<"dict[str, dict[str, Any]] | None"> assumptions,
                          qv::Hint<"dict[str, Any] | None"> parameters, qv::Hint<"datetime.datetime | None"> timestamp,
                          qv::Hint<"str | None"> run_id) {
    qv::require(result, Kind::Dict, "result");
    qv::require(domain, Kind::Str, "domain");
    qv::require(solver, Kind::Str, "solver");
    qv::require_or_none(provenance, Kind::Dict, "provenance");
    qv::require_or_none(assumptions, Kind::Dict, "assumptions");
    qv::require_or_none(parameters, Kind::Dict, "parameters");
    qv::require_or_none(run_id, Kind::Str, "run_id");
    require_folder_name(solver);

    py::module_ usd = qv::import("pxr.Usd");
    py::module_ sdf = qv::import("pxr.Sdf");
    py::object os_path = qv::import("os").attr("path");

    py::object root_path = qv::import("pathlib").attr("Path")(usda_path);
    if (!py::bool_(root_path.attr("exists")()))
        return skipped(py::str("root USD not found: ") + py::str(root_path), py::str(""));

    // Only the product prim's name is wanted: payloads stay unloaded.
    py::object stage_type = usd.attr("Stage");
    py::object product_stage = stage_type.attr("Open")(py::str(root_path), stage_type.attr("LoadNone"));
    py::object product_prim = product_stage.attr("GetDefaultPrim")();
    if (!py::bool_(product_prim) || !py::bool_(product_prim.attr("IsValid")()))
        return skipped(py::str("root stage has no defaultPrim"), py::str(""));
    py::str product = product_prim.attr("GetName")();
    product_prim = py::none();
    product_stage = py::none();

    py::object datetime = qv::import("datetime");
    py::object instant = py::bool_(timestamp)
                             ? timestamp
                             : datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
    require_datetime(instant, "timestamp");
    py::object id = (!run_id.is_none() && py::len(run_id) > 0) ? run_id
                                                                : qv::module_attr(kModule, "_make_run_id")(domain, instant);

    py::object run_dir = qv::from_import("quenvar_platform.core.run_store", "run_dir");
    const std::string stamp = stamp_text(instant);
    // The run folder where the run store lays it out: a failed record removes
    // the folder only when it was not there before this call.
    py::object laid_out = root_path.attr("parent").attr("joinpath")("simulation_runs", solver, stamp);
    const bool folder_existed = py::bool_(os_path.attr("lexists")(laid_out));
    py::object directory = run_dir(root_path.attr("parent"), solver, py::arg("timestamp") = stamp);
    const bool made_folder = !folder_existed && directory.equal(laid_out);
    py::object run_file = directory / py::str("result.usda");
    py::str run_file_text(run_file);

    // Through the process-wide registry: a layer of this path that is open
    // elsewhere in the process is the one cleared and saved here.
    py::object layer_type = sdf.attr("Layer");
    const bool existed = py::bool_(os_path.attr("exists")(run_file));
    py::object layer = existed ? layer_type.attr("FindOrOpen")(run_file_text) : py::none();
    if (existed && layer.is_none()) return skipped(py::str("cannot open/create layer ") + run_file_text, id);
    RecordAttempt attempt(layer, run_file, directory, !existed, made_folder);
    long written = 0;
    try {
        if (!existed) {
            layer = layer_type.attr("CreateNew")(run_file_text);
            if (layer.is_none()) {
                qv::Cleanup cleanup;
                attempt.take_back(cleanup);
                cleanup.finish();
                return skipped(py::str("cannot open/create layer ") + run_file_text, id);
            }
        }
        layer.attr("Clear")();

        py::object stage = stage_type.attr("Open")(layer);
        py::object product_path = sdf.attr("Path")(py::str("/") + product);
        qv::import("pxr.UsdGeom").attr("Xform").attr("Define")(stage, product_path);
        py::object runs_path = product_path.attr("AppendChild")("SimulationRuns");
        stage.attr("DefinePrim")(runs_path, "Scope");
        py::object prim = stage.attr("DefinePrim")(runs_path.attr("AppendChild")(id), "Scope");

        const UsdTypes types = value_types();
        author(prim, py::str("quenvar:run:domain"), types.String, domain);
        author(prim, py::str("quenvar:run:solver"), types.String, solver);
        author(prim, py::str("quenvar:run:timestamp"), types.String, instant.attr("isoformat")());
        author(prim, py::str("quenvar:run:timestamp_local"), types.String,
               qv::module_attr(kModule, "local_iso")(instant));
        author(prim, py::str("quenvar:run:timestamp_zone"), types.String,
               qv::module_attr(kModule, "local_zone_name")(instant));

        py::dict fields = py::reinterpret_borrow<py::dict>(result);
        for (const auto& [key, value] : qv::items(fields)) {
            if (is_container_or_none(value)) continue;
            if (write_scalar(prim, types, key, value)) ++written;
        }
        written += write_kpis(prim, types, fields, domain);
        written += write_provenance(prim, provenance);
        if (!parameters.is_none() && py::len(parameters) > 0) {
            py::object canonical_json = qv::from_import("quenvar_platform.core.provenance", "_canonical_json");
            author(prim, py::str("quenvar:run:parameters"), types.String, canonical_json(parameters));
            ++written;
        }
        if (!assumptions.is_none() && py::len(assumptions) > 0) write_assumptions(prim, types, assumptions);

        if (!attempt.save(stage.attr("GetRootLayer")()))
            throw std::runtime_error("run record " + qv::str(run_file_text) +
                                     " was not saved: the USD layer save reported failure\n"
                                     "  check that the run folder is writable and the disk has room");
    } catch (...) {
        qv::Cleanup cleanup;
        attempt.take_back(cleanup);
        cleanup.rethrow();
    }

    py::dict out;
    out["status"] = "written";
    out["layer"] = run_file_text;
    out["run_id"] = id;
    out["attributes_written"] = written;
    return out;
}

}  // namespace

namespace runledger {

void register_run_record(py::module_& m) {
    m.def("_make_run_id", &make_run_id, py::arg("manoeuvre"), py::arg("ts_utc"),
          "'run_' followed by the instant as %Y%m%dT%H%M%S%f.", qv::exit_guard);
    m.def("write_run_record", &write_run_record, py::arg("usda_path"), py::arg("result"), py::arg("domain"),
          py::arg("solver"), py::arg("provenance") = py::none(), py::arg("assumptions") = py::none(),
          py::arg("parameters") = py::none(), py::arg("timestamp") = py::none(), py::arg("run_id") = py::none(),
          "Write one run as its own USD record file beside the product; returns a status mapping.", qv::writer_guard);
}

}  // namespace runledger

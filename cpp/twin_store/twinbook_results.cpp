// The domain results writer: a run's results for one physics domain, saved
// into one layer of the product (KPI values, status, provenance, source
// entries and the history entry), or target ranges derived from them saved
// into the design intent.
//
// The MCP server keeps layers open across saves, so a save that failed
// half-way would be written out by the next one. Everything that can fail
// (the registry, value conversions, the history entry, names and types) is
// therefore worked out before the first edit of the layer.
#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>

#include "qv/args.hpp"
#include "qv/derived_range.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/from_import.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/nested_writes.hpp"
#include "twinbook_results.hpp"

namespace twinbook {

namespace results {

namespace {

using qv::Kind;

// The layers a save may name. Anything else is refused rather than written
// into the root layer as if the product lacked that layer.
constexpr const char* kSaveTargets[] = {"design_intent", "prototype", "benchmark", "manufacturing", "twin"};

// The provenance record's keys that a results save puts on the product prim.
constexpr const char* kProvenanceKeys[] = {
    "fingerprint",    "solver_image",    "geometry",       "mesh_cache",
    "solver_version", "solver_cert",     "timestamp",      "timestamp_local",
    "timestamp_zone", "attribution_submitter", "attribution_job",
};

bool equals(py::handle a, const char* text) { return py::reinterpret_borrow<py::object>(a).equal(py::str(text)); }

py::str to_str(const std::string& utf8) {
    PyObject* text = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

double as_float(py::handle value) {
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Float(value.ptr()));
    if (!number) throw py::error_already_set();
    return PyFloat_AS_DOUBLE(number.ptr());
}

// `from quenvar_platform.core.solver import <name>`, at call time.
py::object registry_function(const char* name) { return qv::from_import("quenvar_platform.core.solver", name); }

py::object get_or(py::handle mapping, const char* key, py::object fallback) {
    return mapping.attr("get")(key, std::move(fallback));
}

py::object run_kpi(const py::dict& kpis, py::handle name) {
    PyObject* value = PyDict_GetItemWithError(kpis.ptr(), name.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value == nullptr ? py::none() : py::reinterpret_borrow<py::object>(value);
}

// The KPIs a save covers, name to declaration: the domain schema's, or,
// when the solver names the KPIs it delivers, those in the solver's order
// with attribute and direction from the schema.
py::object kpi_map_for(const py::object& schema, const py::object& solver, py::object get_solver_config) {
    py::object kpi_map = schema[py::str("kpis")];
    if (py::len(solver) == 0) return kpi_map;
    py::object config = get_solver_config(solver);
    if (!truthy(config)) config = py::dict();
    py::object spec = get_or(config, "kpi_spec", py::none());
    if (!truthy(spec)) spec = py::dict();
    py::object names = get_or(spec, "kpis", py::none());
    if (!truthy(names)) return kpi_map;
    py::dict rebuilt;
    for (py::handle name : names) {
        py::object declared = kpi_map.attr("get")(name);
        if (!truthy(declared)) declared = py::dict();
        py::dict entry;
        entry["usd_attr"] = get_or(declared, "usd_attr", to_str("quenvar:current:" + text_of(name)));
        entry["direction"] = get_or(declared, "direction", py::str("neutral"));
        rebuilt[name] = entry;
    }
    return std::move(rebuilt);
}

std::string usd_attr_of(const py::object& declaration, const py::object& kpi) {
    py::object usd_attr = declaration[py::str("usd_attr")];
    if (!PyUnicode_Check(usd_attr.ptr()))
        throw py::type_error("usd_attr of KPI " + qv::repr(kpi) + " must be str, not " + qv::type_name(usd_attr));
    return text_of(usd_attr);
}

// The origins record with the run's image appended unless it is already
// the current one.
std::string with_origin(const std::string& record, const std::string& image) {
    if (record.empty()) return image;
    const size_t bar = record.rfind('|');
    const std::string_view current = bar == std::string::npos ? std::string_view(record)
                                                              : std::string_view(record).substr(bar + 1);
    if (current == image) return record;
    return record + "|" + image;
}

struct Types {
    py::object double_type, string_type, bool_type, string_array_type;
};

Types value_types() {
    py::object names = sdf().attr("ValueTypeNames");
    return {names.attr("Double"), names.attr("String"), names.attr("Bool"), names.attr("StringArray")};
}

// What the registry says about a save: the KPIs it covers, the history
// prefix and the label recorded as each value's source.
struct SaveSchema {
    py::object kpi_map;
    py::object history_prefix;
    py::str source_label;
};

SaveSchema schema_for(const py::object& domain, const py::object& solver) {
    py::object get_domain_schema = registry_function("get_domain_schema");
    py::object get_solver_config = registry_function("get_solver_config");
    py::object schema = get_domain_schema(domain);
    if (!truthy(schema)) {
        py::object schemas = registry_function("get_domain_schemas")();
        py::list valid = qv::elements(schemas.attr("keys")());
        throw py::value_error("Unknown domain: " + qv::str(domain) + ". Valid: " + qv::str(valid));
    }
    py::object kpi_map = kpi_map_for(schema, solver, get_solver_config);
    py::object history_prefix = schema[py::str("history_prefix")];
    std::string label = text_of(schema[py::str("source_prefix")]);
    if (py::len(solver) > 0) label += ":" + text_of(solver);
    return {std::move(kpi_map), std::move(history_prefix), to_str(label)};
}

void require_save_target(const py::object& save_target) {
    const std::string target = text_of(save_target);
    for (const char* name : kSaveTargets)
        if (target == name) return;
    py::list valid;
    for (const char* name : kSaveTargets) valid.append(name);
    throw py::value_error("Unknown save target: " + qv::repr(save_target) + ". Valid: " + qv::str(valid));
}

// The run's image as an origins record names it: the provenance's
// solver_image, or the empty text for a run without one.
py::str run_image(const py::object& provenance) {
    if (provenance.is_none()) return py::str("");
    py::object image = get_or(provenance, "solver_image", py::none());
    return truthy(image) ? py::str(image) : py::str("");
}

// The bounds of the range a run's value derives that the KPI's direction
// writes, and the image appended to the KPI's origins record. False when the
// value derives no range, and nothing was planned.
bool plan_targets(SpecEdits& edits, const Types& types, const py::object& name, const py::object& declaration,
                  const py::object& value, const py::str& image) {
    const std::optional<qv::DerivedRange> range = qv::derived_range(as_float(value));
    if (!range) return false;
    py::object direction = get_or(declaration, "direction", py::str("neutral"));
    const std::string kpi = text_of(name);
    const std::string stem = "target_" + kpi;
    py::float_ low(range->min), nominal(range->nominal), high(range->max);
    if (equals(direction, "minimize")) {
        edits.set(stem + "_max", types.double_type, high);
        edits.set(stem + "_nominal", types.double_type, nominal);
    } else if (equals(direction, "maximize")) {
        edits.set(stem + "_min", types.double_type, low);
        edits.set(stem + "_nominal", types.double_type, nominal);
    } else {
        edits.set(stem + "_min", types.double_type, low);
        edits.set(stem + "_nominal", types.double_type, nominal);
        edits.set(stem + "_max", types.double_type, high);
    }

    const std::string record_name = "quenvar:target_src:" + kpi;
    py::object record = edits.value_of(record_name);
    const std::string old_record = truthy(record) ? text_of(record) : std::string();
    edits.set(record_name, types.string_type, to_str(with_origin(old_record, text_of(image))));
    return true;
}

// True when a refresh of only missing or stale targets leaves the KPI alone.
bool target_is_current(const py::object& prim_spec, const py::object& name, const py::str& image) {
    if (truthy(member("_layer_hand_set_target")(prim_spec, name))) return true;
    py::object current = member("_layer_derived_target_image")(prim_spec, name);
    return !current.is_none() && current.equal(image);
}

// Status, provenance, source entries and the history entry of a results save.
void plan_run_record(SpecEdits& edits, const Types& types, const py::object& prim_spec, const SaveSchema& schema,
                     const py::dict& kpis, const py::object& solver, const py::object& provenance,
                     const py::object& extra_meta, const py::object& parameters, const py::object& instant,
                     const py::object& now) {
    edits.set("lastUpdated", types.string_type, now);
    edits.set("lastModifiedBy", types.string_type, py::str("Quenvar"));
    edits.set("simulationStatus", types.string_type, py::str("COMPLETE"));

    if (!provenance.is_none() && py::len(provenance) > 0) {
        py::object ai_authored = get_or(provenance, "ai_authored", py::none());
        if (ai_authored.equal(py::bool_(true)) || equals(ai_authored, "true") || equals(ai_authored, "1"))
            edits.set("quenvar:aiAuthored", types.bool_type, py::bool_(true));
        for (const char* key : kProvenanceKeys) {
            py::object value = get_or(provenance, key, py::none());
            if (value.is_none() || PyDict_Check(value.ptr()) || PyList_Check(value.ptr())) continue;
            edits.set(std::string("quenvar:provenance:") + key, types.string_type, py::str(value));
        }
    }

    // Where each value came from, keyed by the short name of its attribute;
    // also for values that an unconverged run kept out of the prototype.
    py::dict sources;
    for (const auto& [name, declaration] : qv::items(schema.kpi_map)) {
        if (run_kpi(kpis, name).is_none()) continue;
        const std::string usd_attr = usd_attr_of(declaration, name);
        const size_t colon = usd_attr.rfind(':');
        sources[to_str(colon == std::string::npos ? usd_attr : usd_attr.substr(colon + 1))] = schema.source_label;
    }
    sources["last_updated"] = "derived";
    sources["last_modified_by"] = "derived";
    sources["simulation_status"] = "derived";
    edits.call([prim_spec, sources] { member("write_provenance_attrs")(prim_spec, sources); },
               provenance_writes(sources, "quenvar:provenance"));

    py::object earlier = edits.value_of("resultsHistory");
    // A list of our own: the entry is appended to it, never to the value read.
    py::list history = truthy(earlier) ? qv::elements(earlier) : py::list();
    history.append(member("_build_history_entry")(
        py::arg("now") = now, py::arg("ts_dt") = instant, py::arg("history_pfx") = schema.history_prefix,
        py::arg("kpi_map") = schema.kpi_map, py::arg("kpis") = kpis, py::arg("solver") = solver,
        py::arg("extra_meta") = extra_meta, py::arg("parameters") = parameters, py::arg("provenance") = provenance));
    edits.set("resultsHistory", types.string_array_type, history);
}

py::dict write_domain_results(qv::Hint<"str | os.PathLike[str]"> usda_path, qv::Hint<"str"> domain,
                              qv::Hint<"dict[str, Any]"> kpis_arg, qv::Hint<"str"> solver,
                              qv::Hint<"dict[str, Any] | None"> provenance,
                              qv::Hint<"dict[str, Any] | None"> assumptions,
                              qv::Hint<"dict[str, Any] | None"> extra_meta, qv::Hint<"str"> save_target,
                              qv::Hint<"dict[str, Any] | None"> parameters, qv::Hint<"bool"> only_missing_targets,
                              qv::Hint<"bool"> converged_arg, qv::Hint<"dict[str, Any] | None"> product_params) {
    qv::require(domain, Kind::Str, "domain");
    qv::require(kpis_arg, Kind::Dict, "kpis");
    qv::require(solver, Kind::Str, "solver");
    qv::require_or_none(provenance, Kind::Dict, "provenance");
    qv::require_or_none(assumptions, Kind::Dict, "assumptions");
    qv::require_or_none(extra_meta, Kind::Dict, "extra_meta");
    qv::require(save_target, Kind::Str, "save_target");
    qv::require_or_none(parameters, Kind::Dict, "parameters");
    qv::require_or_none(product_params, Kind::Dict, "product_params");
    (void)assumptions;  // accepted for the save tool's sake; nothing in it is recorded
    const bool only_missing = truthy(only_missing_targets);
    const bool converged = truthy(converged_arg);
    const py::dict kpis = py::reinterpret_borrow<py::dict>(kpis_arg);
    require_save_target(save_target);
    const std::string target = text_of(save_target);
    const bool design_intent = target == "design_intent";

    const SaveSchema schema = schema_for(domain, solver);

    py::object stage = open_stage(usda_path);
    py::object prim_path = stage.attr("GetDefaultPrim")().attr("GetPath")();
    py::object datetime = qv::import("datetime");
    py::object instant = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
    py::object now = instant.attr("isoformat")();
    py::object layer = layer_or_root(stage, target.c_str());
    py::object prim_spec = layer.attr("GetPrimAtPath")(prim_path);
    if (!truthy(prim_spec)) throw std::runtime_error("Prim " + qv::str(prim_path) + " not found in target layer");

    const Types types = value_types();
    SpecEdits edits(prim_spec);
    std::vector<py::object> missing;
    long count = 0;
    py::object image;  // worked out when a design-intent save first needs it

    for (const auto& [name, declaration] : qv::items(schema.kpi_map)) {
        py::object value = run_kpi(kpis, name);
        if (value.is_none()) {
            if (!only_missing) missing.push_back(name);
            continue;
        }
        if (design_intent) {
            if (!image) image = run_image(provenance);
            if (only_missing && (!converged || target_is_current(prim_spec, name, image))) continue;
            if (!plan_targets(edits, types, name, declaration, value, image)) continue;
        } else {
            // An unconverged run never overwrites the prototype's values.
            if (!converged && target == "prototype") continue;
            edits.set(usd_attr_of(declaration, name), types.double_type, py::float_(as_float(value)));
        }
        ++count;
    }

    if (!missing.empty() && missing.size() == py::len(schema.kpi_map) && !design_intent)
        throw py::value_error("Missing required KPI '" + qv::str(missing.front()) + "' for domain '" +
                              qv::str(domain) + "'");

    py::dict result;
    if (design_intent) {
        if (!product_params.is_none()) {
            for (const auto& [parameter, value] : qv::items(product_params)) {
                PyObject* object = value.ptr();
                if ((!PyLong_Check(object) && !PyFloat_Check(object)) || PyBool_Check(object)) continue;
                edits.set("quenvar:product:" + text_of(parameter), types.double_type, py::float_(as_float(value)));
            }
        }
        edits.commit(layer);
        result["targets_written"] = count;
        result["kpis_written"] = 0;
        return result;
    }

    plan_run_record(edits, types, prim_spec, schema, kpis, solver, provenance, extra_meta, parameters, instant, now);

    // The log line is made now: nothing may fail once the layer is saved.
    py::object product = member("product_name_from_path")(usda_path);
    std::string kpi_names;
    for (const auto& [name, value] : qv::items(kpis)) {
        if (!kpi_names.empty()) kpi_names += ", ";
        kpi_names += text_of(name);
    }
    py::object logged_solver = py::len(solver) > 0 ? py::object(solver) : py::str("unknown");
    py::str logged_kpis = to_str(kpi_names);

    edits.commit(layer);
    member("logger").attr("info")("Wrote %s results (domain=%s, KPIs=%s, solver=%s, layer=%s)", product, domain,
                                  logged_kpis, logged_solver, save_target);
    result["kpis_written"] = count;
    result["targets_written"] = 0;
    return result;
}

}  // namespace

void register_writer(py::module_& m) {
    m.def("write_domain_results", &write_domain_results, py::arg("usda_path"), py::arg("domain"), py::arg("kpis"),
          py::arg("solver") = "", py::arg("provenance") = py::none(), py::arg("assumptions") = py::none(),
          py::arg("extra_meta") = py::none(), py::arg("save_target") = "prototype",
          py::arg("parameters") = py::none(), py::arg("only_missing_targets") = false,
          py::arg("converged") = true, py::arg("product_params") = py::none(),
          "Save one domain's run results into the product layer `save_target`, or, for 'design_intent', the "
          "target ranges derived from them. Returns {'kpis_written': n, 'targets_written': m}, the count that "
          "matters first.", qv::writer_guard);
}

}  // namespace results

void register_results(py::module_& m) {
    results::register_writer(m);
    results::register_entry(m);
    results::register_targets(m);
    results::register_provenance(m);
}

}  // namespace twinbook

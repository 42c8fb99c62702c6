// The results save: every domain that finished with status "success" goes to
// the MCP server's save tool with its KPIs, provenance, metadata, the gate
// payload and the baseline request; a prototype save then fills the design
// intent. This path writes no file: the server does.
#include <pybind11/pybind11.h>

#include "qv/args.hpp"
#include "qv/from_import.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "tallywrite.hpp"

namespace tallywrite {
namespace {

using qv::Kind;

// None passes, so results and gates_payload may be left out; any other non-mapping raises
// TypeError naming the argument before any import or server call.
void require_mapping_or_none(py::handle value, const char* name) {
    if (value.is_none() || is_mapping(value)) return;
    throw py::type_error(std::string(name) + " must be a mapping or None, not " + qv::type_name(value));
}

// The domains worth saving, in the caller's order: a non-empty result whose
// status is exactly "success" ("ok" counts for the gates, not here).
py::dict successful_results(py::handle results) {
    py::dict successful;
    // None gives an empty dict, so prompt_save_usd returns False without printing anything.
    if (results.is_none()) return successful;
    for (const auto& [domain, result] : qv::items(results)) {
        // A falsy result, such as None or an empty dict, is skipped before its get is called, so
        // it is not an error.
        if (truthy(result) && result.attr("get")("status").equal(py::str("success"))) successful[domain] = result;
    }
    return successful;
}

// A provenance record for a result that came without one, fingerprinting the
// whole result as the case.
py::object built_provenance(py::handle result, py::handle solver) {
    py::object get_solver_config = qv::from_import("quenvar_platform.core.solver", "get_solver_config");
    py::object build_provenance_record = qv::from_import("quenvar_platform.core.provenance", "build_provenance_record");
    py::object config = get_solver_config(solver);
    // A solver with no configuration gives an empty image text rather than failing.
    if (!truthy(config)) config = py::dict();
    py::object image = config.attr("get")("image", "");
    // Sorted keys and fixed separators give the same text for the same result whatever its key
    // order. The default of str writes a value that JSON cannot encode as its text instead of
    // raising.
    py::object case_yaml = qv::module_attr("json", "dumps")(
        result, py::arg("sort_keys") = true, py::arg("separators") = py::make_tuple(", ", ": "),
        py::arg("ensure_ascii") = true, py::arg("default") = qv::module_attr("builtins", "str"));
    return build_provenance_record(py::arg("image") = image, py::arg("case_yaml") = case_yaml);
}

// The schema's declared extra-metadata keys that the result holds, then one
// override_<name> entry per overridden parameter; None when there is none.
py::object extra_metadata(py::handle result, py::handle schema) {
    py::dict extra;
    py::object declared = schema.attr("get")("extra_metadata");
    if (truthy(declared)) {
        // A declared key that the result lacks adds nothing.
        for (py::handle key : qv::elements(declared)) {
            if (result.contains(key)) extra[key] = result[key];
        }
    }
    py::object parameters = result.attr("get")("parameters");
    if (truthy(parameters)) {
        for (const auto& [name, parameter] : qv::items(parameters)) {
            // For example, a parameter "mesh" of {"override": True, "value": 4} adds
            // override_mesh: 4, and one whose override is false or absent adds nothing.
            if (!truthy(parameter.attr("get")("override"))) continue;
            extra[py::str("override_{}").format(name)] = parameter.attr("get")("value");
        }
    }
    // An empty collection is sent as None, not as an empty dict.
    return py::len(extra) > 0 ? py::object(extra) : py::object(py::none());
}

py::object run_id_text(py::handle result) {
    py::object run_id = result.attr("get")("run_id");
    // Only None becomes the empty text; a run_id of 0 is sent as "0".
    return run_id.is_none() ? py::str("") : py::str(run_id);
}

void print_heading(bool all_gates_passed, bool force_targets) {
    if (all_gates_passed) {
        say("\n", "All gates passed \u2014 saving ...");
    } else if (force_targets) {
        say("\n", "--set-targets \u2014 saving + updating targets ...");
    } else {
        say("\n", "Saving results ...");
    }
}

}  // namespace

qv::Hint<"bool"> prompt_save_usd(py::object product, qv::Hint<"Mapping[Any, Any] | None"> results,
                                 py::object all_gates_passed, qv::Hint<"str"> save_target, py::object force_targets,
                                 qv::Hint<"Mapping[Any, Any] | None"> gates_payload) {
    require_mapping_or_none(results, "results");
    require_mapping_or_none(gates_payload, "gates_payload");
    qv::require(save_target, Kind::Str, "save_target");

    py::object extract_kpis = qv::from_import("quenvar_platform.schema", "extract_kpis");
    py::object get_domain_schema = qv::from_import("quenvar_platform.core.solver", "get_domain_schema");

    py::dict successful = successful_results(results);
    // With no successful domain, the call returns before the heading, the client and the
    // design-intent population, even for a prototype save.
    if (py::len(successful) == 0) return py::bool_(false);

    const bool gates_passed = truthy(all_gates_passed);
    print_heading(gates_passed, truthy(force_targets));

    py::object client = qv::from_import("quenvar_platform.mcp.mcp_client", "SolverMCPClient")();
    py::object name = product_name(product);
    // Only the exact text "prototype" tags a baseline and triggers the design-intent population
    // afterwards.
    const bool to_prototype = save_target.equal(py::str("prototype"));
    bool any_saved = false;

    for (const auto& [domain, result] : qv::items(successful)) {
        py::object schema = get_domain_schema(domain);
        if (!truthy(schema)) schema = py::dict();
        py::object kpis = extract_kpis(result, schema.attr("get")("kpis", py::dict()));
        // A domain whose KPIs come out empty gets a warning and no save, and it does not count
        // toward the return value.
        if (!truthy(kpis)) {
            say("", "\u26a0 No KPIs in {} result \u2014 skipping save", {domain});
            continue;
        }

        py::object solver = solver_of(result);
        py::object provenance = result.attr("get")("provenance");
        // A provided provenance is sent as it stands; only a missing or empty one is built from
        // the whole result.
        if (!truthy(provenance)) provenance = built_provenance(result, solver);

        py::object answer = client.attr("save_results")(
            py::arg("product_name") = name, py::arg("domain") = domain, py::arg("kpis") = kpis,
            py::arg("solver") = solver, py::arg("provenance") = provenance,
            py::arg("assumptions") = result.attr("get")("assumptions"),
            py::arg("extra_meta") = extra_metadata(result, schema), py::arg("save_target") = save_target,
            py::arg("tag_baseline") = to_prototype && gates_passed, py::arg("converged") = run_converged(result),
            py::arg("gates") = gates_payload, py::arg("run_id") = run_id_text(result));
        // A non-mapping answer raises mid-loop. Domains already sent stay saved, later ones are
        // not sent, and neither the closing line nor the population runs.
        require_answer_mapping(answer);
        if (answered_ok(answer)) {
            any_saved = true;
        } else {
            say("", "\u26a0 Save failed ({}): {}", {domain, failure_text(answer)});
        }
    }

    // The closing line names the target once, not each domain; failures were reported one by one
    // above.
    if (any_saved) say("", "Results saved ({}).", {save_target});
    if (to_prototype) {
        // This runs even when every save failed. It receives only the successful results, and
        // force_targets is passed as it came, to be judged by truth there.
        own("_populate_design_intent_from_results")(product, successful, py::arg("force") = force_targets);
    }
    return py::bool_(any_saved);
}

}  // namespace tallywrite

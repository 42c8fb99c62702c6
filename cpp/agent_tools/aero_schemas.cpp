/*
 * Builds the function-calling schemas for the three aero tools. run_simulation_schema walks
 * entries and aliases in step, writing one fragment per solver for the tool description and one
 * for the solver parameter's description. It offers the aliases as the solver enum, with the first
 * named as the default. The two report tools take no parameters, so their schemas carry an empty
 * property set and no required list.
 */
#include "aero.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "tool_registry.hpp"
#include "tool_text.hpp"

namespace aero {
namespace {

using agent_tools::concat;
using agent_tools::get;
using agent_tools::join;
using agent_tools::text;

}  // namespace

py::dict run_simulation_schema(const py::list& entries, const py::list& aliases) {
    py::list run_fragments, backend_fragments;
    // Both lists are indexed with i, so aliases must be at least as long as entries and in the
    // same order.
    for (py::size_t i = 0; i < entries.size(); ++i) {
        py::handle entry = entries[i];
        py::str alias = text(aliases[i]);
        py::str name = text(entry["name"]);
        const bool gpu = qv::truthy(get(entry, "gpu"));
        py::object kind = get(entry, "kind");
        // Both kinds are compared with ==, so only the exact words "ml" and "surrogate" count.
        const bool machine_learned = agent_tools::equals(kind, "ml");
        const bool surrogate = agent_tools::equals(kind, "surrogate");
        // For example, alias "a1", name "Solver A", gpu true and kind "ml" gives "'a1' for Solver
        // A (fast GPU) (instant surrogate)".
        run_fragments.append(concat("'", alias, "' for ", name,
                                    gpu ? " (fast GPU)" : "",
                                    machine_learned ? " (instant surrogate)" : ""));
        // The accuracy tag depends only on gpu and on kind "surrogate"; the "ml" kind does not
        // suppress it.
        backend_fragments.append(concat("'", alias, "'=", name,
                                        gpu ? " (GPU, fast)" : "",
                                        machine_learned ? " (instant surrogate)" : "",
                                        !gpu && !surrogate ? " (highest accuracy)" : ""));
    }

    py::dict solver;
    solver["type"] = "string";
    solver["enum"] = qv::elements(aliases);
    solver["description"] = concat("Solver backend: ", join("; ", backend_fragments), ". Default is '",
                                   text(aliases[0]), "'.");
    py::dict steps;
    steps["type"] = "integer";
    steps["description"] =
        "Total simulation steps/iterations. Lower = faster, less converged. Default (0) uses the solver default. "
        "Use when the brief asks for fewer steps (e.g. '2000 steps', '100 iterations', 'quick run').";
    py::dict test;
    test["type"] = "string";
    test["description"] = "Named scenario test declared by the solver (see `quenvar tests list`). Omit for solver defaults.";

    py::dict properties;
    properties["solver"] = solver;
    properties["steps"] = steps;
    properties["test"] = test;
    py::list required;
    // Only solver is required in the schema; steps and test may be left out and take the defaults
    // of the bound function.
    required.append("solver");

    py::str description = concat("Run CFD simulation. Choose solver based on the brief: ", join("; ", run_fragments),
                                 ". Returns Cd, Cl, CmPitch, convergence, and timing.");
    return agent_tools::function_schema("run_simulation", description,
                                        agent_tools::object_parameters(properties, required));
}

py::dict assess_schema() {
    return agent_tools::function_schema(
        "assess_aerodynamic_targets",
        py::str("Evaluate the last simulation against design_intent targets. No parameters — reads from platform "
                "result store."),
        agent_tools::object_parameters(py::dict()));
}

py::dict range_schema() {
    return agent_tools::function_schema(
        "get_range_competitiveness",
        py::str("Analyse range competitiveness vs benchmarked competitors. No parameters — reads Cd from most recent "
                "simulation."),
        agent_tools::object_parameters(py::dict()));
}

}  // namespace aero

/*
 * Builds the vehicle-dynamics tool registry and exposes it as the Python extension module
 * dynamics. At each registration the scenario names are fetched through the module's own
 * _dynamics_manoeuvres attribute. They shape the run tool's schema: an enum plus a listing in its
 * description when any exist, and a free string otherwise. Both tool functions bind only the agent
 * context, and the run tool takes a single optional manoeuvre.
 */
#include "dynamics.hpp"

#include "qv/exit_barrier.hpp"
#include "qv/from_import.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "tool_registry.hpp"
#include "tool_text.hpp"

namespace py = pybind11;

namespace dynamics {
namespace {

using agent_tools::concat;
using agent_tools::tool_entry;

constexpr const char* kSolverRegistry = "quenvar_platform.core.solver";

// The scenarios of the first registered solver that declares any, whatever
// its domain: the registry names no dynamics solver for the agent to ask.
py::list dynamics_manoeuvres() {
    py::object all_solver_aliases = qv::from_import(kSolverRegistry, "all_solver_aliases");
    py::object get_solver_tests = qv::from_import(kSolverRegistry, "get_solver_tests");
    py::object sorted = qv::import("builtins").attr("sorted");
    // Aliases are tried in the order the registry yields them. For example, a first alias with no
    // tests and a second declaring tests y and x gives ["x", "y"].
    for (py::handle alias : py::iter(all_solver_aliases())) {
        py::object tests = get_solver_tests(alias);
        if (qv::truthy(tests)) return sorted(tests);
    }
    // When no solver declares tests the list stays empty, and the schema then has no enum.
    return py::list();
}

py::dict run_schema(const py::list& scenarios) {
    const bool offered = py::len(scenarios) > 0;
    py::dict manoeuvre;
    manoeuvre["type"] = "string";
    // An empty enum would admit no value at all, so it is left out rather than sent empty.
    if (offered) manoeuvre["enum"] = scenarios;
    manoeuvre["description"] =
        "Scenario test declared by the solver (see `quenvar tests list`). Omit for solver defaults.";
    py::dict properties;
    properties["manoeuvre"] = manoeuvre;

    // The listing joins the same sorted names the enum offers.
    py::str description = concat(
        "Run vehicle dynamics simulation in Docker. ",
        offered ? concat("Available scenarios: ", agent_tools::join(", ", scenarios), ". ") : py::str(""),
        "Returns lateral_g, yaw_rate, roll_angle, speed, and time_series data.");
    return agent_tools::function_schema("run_dynamics_simulation", description,
                                        agent_tools::object_parameters(properties));
}

py::dict assess_schema() {
    return agent_tools::function_schema(
        "assess_dynamics_targets",
        py::str("Compare vehicle dynamics results (lateral_g, yaw_rate, roll_angle) against targets from the USD "
                "digital twin."),
        agent_tools::object_parameters(py::dict()));
}

py::dict register_tools(qv::Hint<"AgentContext"> ctx) {
    // The function is looked up by name on the module rather than called directly, so whatever
    // that attribute holds at registration supplies the scenarios.
    py::list scenarios = qv::module_attr(kModule, "_dynamics_manoeuvres")();
    // The "" default means the run leaves the manoeuvre out of the simulate call.
    py::object run = agent_tools::tool_function(
        kModule, "run_dynamics_simulation",
        "Run a vehicle-dynamics simulation of the product; answers its report or an error text.",
        {{"manoeuvre", py::str("")}}, py::cpp_function(&run_dynamics_simulation, qv::exit_guard), py::make_tuple(ctx));
    py::object assess = agent_tools::tool_function(kModule, "assess_dynamics_targets",
                                                   "Judge the last dynamics run against the design-intent gates.", {},
                                                   py::cpp_function(&assess_dynamics_targets, qv::exit_guard),
                                                   py::make_tuple(ctx));
    py::dict registry;
    registry["run_dynamics_simulation"] = tool_entry(run, run_schema(scenarios));
    registry["assess_dynamics_targets"] = tool_entry(assess, assess_schema());
    return registry;
}

}  // namespace
}  // namespace dynamics

PYBIND11_MODULE(dynamics, m) {
    qv::install_exit_barrier();
    m.doc() = "Agent tools for vehicle dynamics: manoeuvre runs and gate assessment.";
    m.attr("AgentContext") = py::module_::import("quenvar_platform.core.agent").attr("AgentContext");
    m.def("register", &dynamics::register_tools, py::arg("ctx"),
          "The dynamics tool registry for one agent context.", qv::exit_guard);
    m.def("_dynamics_manoeuvres", &dynamics::dynamics_manoeuvres,
          "The scenario names offered to the model, sorted.", qv::exit_guard);
}

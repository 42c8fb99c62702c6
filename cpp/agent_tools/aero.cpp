/*
 * Builds the aerodynamics tool registry for one agent context and exposes it as the Python
 * extension module aero. register_tools reads each solver entry's alias in order and builds the
 * run_simulation schema from the entries and those aliases. It then wraps the three tool
 * implementations as Python functions bound to the context and pairs each function with its schema
 * under the tool's name. Only the run tool also binds a default solver, which is the first alias.
 */
#include "aero.hpp"

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/items.hpp"
#include "tool_registry.hpp"
#include "tool_text.hpp"

namespace py = pybind11;

namespace aero {
namespace {

using agent_tools::tool_entry;
using agent_tools::tool_function;

py::dict register_tools(qv::Hint<"AgentContext"> ctx, qv::Hint<"list[dict[str, Any]] | None"> aero_solvers) {
    // aero_solvers must be a list or None. The check runs before the empty test, so a wrong type
    // is refused rather than read as having no solvers.
    qv::require_or_none(aero_solvers, qv::Kind::List, "aero_solvers");
    py::dict registry;
    // No solvers means an empty registry and no aero tools; past this line aliases[0] exists.
    if (aero_solvers.is_none() || py::len(aero_solvers) == 0) return registry;

    py::list entries = qv::elements(aero_solvers);
    py::list aliases;
    // A missing "alias" key raises here; aliases[i] and entries[i] always describe the same
    // solver.
    for (py::handle entry : entries) aliases.append(py::object(entry["alias"]));
    py::dict run_schema = run_simulation_schema(entries, aliases);

    // The tools keep the context and the default solver, nothing else: what
    // the context holds is read afresh at every call.
    py::object run = tool_function(
        kModule, "run_simulation", "Run a CFD simulation of the product; answers its summary or an error text.",
        {{"solver", py::str("")}, {"steps", py::int_(0)}, {"test", py::str("")}},
        py::cpp_function(&run_simulation, qv::exit_guard), py::make_tuple(ctx, aliases[0]));
    // The two report tools bind only the context and take no arguments from the model.
    py::object assess = tool_function(kModule, "assess_aerodynamic_targets",
                                      "Judge the last aero run against the design-intent gates.", {},
                                      py::cpp_function(&assess_aerodynamic_targets, qv::exit_guard),
                                      py::make_tuple(ctx));
    py::object range = tool_function(kModule, "get_range_competitiveness",
                                     "Report the product's highway-range competitiveness at the last run's Cd.", {},
                                     py::cpp_function(&get_range_competitiveness, qv::exit_guard), py::make_tuple(ctx));

    registry["run_simulation"] = tool_entry(run, run_schema);
    registry["assess_aerodynamic_targets"] = tool_entry(assess, assess_schema());
    registry["get_range_competitiveness"] = tool_entry(range, range_schema());
    return registry;
}

}  // namespace
}  // namespace aero

PYBIND11_MODULE(aero, m) {
    qv::install_exit_barrier();
    m.doc() = "Agent tools for aerodynamics: CFD runs, gate assessment and range competitiveness.";
    m.attr("AgentContext") = py::module_::import("quenvar_platform.core.agent").attr("AgentContext");
    m.def("register", &aero::register_tools, py::arg("ctx"), py::arg("aero_solvers") = py::none(),
          "The aero tool registry for one agent context; empty when no aero solver is offered.", qv::exit_guard);
}

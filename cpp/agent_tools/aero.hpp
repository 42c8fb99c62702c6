// The aerodynamics tool set: run a CFD simulation on one of the aero solvers
// the agent offers, judge the last run against the product's gates, and
// report the product's highway-range competitiveness from its drag.
#pragma once
#include <pybind11/pybind11.h>

namespace aero {
namespace py = pybind11;

constexpr const char* kModule = "quenvar_platform.agent_tools.aero";

// The function-calling schemas. `entries` are the aero solver entries,
// `aliases` their aliases in the same order (the first is the default).
py::dict run_simulation_schema(const py::list& entries, const py::list& aliases);
py::dict assess_schema();
py::dict range_schema();

// The tools, over the agent context they were registered with.
py::str run_simulation(const py::object& ctx, const py::object& default_solver, const py::object& solver,
                       const py::object& steps, const py::object& test);
py::str assess_aerodynamic_targets(const py::object& ctx);
py::str get_range_competitiveness(const py::object& ctx);

}  // namespace aero

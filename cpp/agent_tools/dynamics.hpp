// The vehicle-dynamics tool set: run a dynamics manoeuvre on the product's
// own dynamics solver and judge the last run against the dynamics gates.
#pragma once
#include <pybind11/pybind11.h>

namespace dynamics {
namespace py = pybind11;

constexpr const char* kModule = "quenvar_platform.agent_tools.dynamics";

py::str run_dynamics_simulation(const py::object& ctx, const py::object& manoeuvre);
py::str assess_dynamics_targets(const py::object& ctx);

}  // namespace dynamics

/*
 * Implements the two dynamics tools over the agent context. run_dynamics_simulation has the
 * product simulate in the dynamics domain, stores the result as last_dyn_result, and writes its
 * peak values as text. assess_dynamics_targets evaluates the product's gates on that stored result
 * and keeps only the rows marked for the dynamics domain before the shared gate report writes
 * them.
 */
#include "dynamics.hpp"
#include "qv/args.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "tool_gates.hpp"
#include "tool_text.hpp"

namespace dynamics {

using agent_tools::concat;
using agent_tools::fmt;
using agent_tools::get;
using agent_tools::Lines;
using agent_tools::text;
using agent_tools::operator""_w;

namespace {

// A key every successful dynamics result carries: its absence is a KeyError.
py::object required(const py::object& result, const char* key) { return agent_tools::item(result, py::str(key)); }

}  // namespace

py::str run_dynamics_simulation(const py::object& ctx, const py::object& manoeuvre) {
    qv::require(manoeuvre, qv::Kind::Str, "manoeuvre");

    // The product object's own dispatch picks the dynamics solver: no solver
    // and no overrides are named here.
    py::dict options;
    options["domain"] = "dynamics";
    // An empty manoeuvre leaves the keyword out, so simulate falls back on its own default.
    if (py::len(manoeuvre)) options["manoeuvre"] = manoeuvre;
    py::object platform = ctx.attr("platform");
    py::object result = platform.attr("simulate")(**options);
    if (result.is_none()) return py::str("Dynamics simulation error: the solver returned no result");

    // The result is stored before the status check: a failed run replaces the previous one, and
    // the assessment then judges the failure.
    ctx.attr("last_dyn_result") = result;
    if (!agent_tools::equals(get(result, "status"), "success"))
        return concat("Dynamics simulation error: ", text(get(result, "error", py::str("unknown"))));

    py::object series = get(result, "time_series", py::dict());
    Lines lines;
    lines.add("DYNAMICS SIMULATION COMPLETE:");
    // These five values are subscripted, so a successful result without one raises KeyError;
    // converged and wall time fall back to "N/A".
    lines.add("  Manoeuvre = ", text(required(result, "manoeuvre")));
    lines.add("  Peak lateral acceleration = ", fmt(required(result, "lateral_g"), ".4f"), " g");
    lines.add("  Peak yaw rate = ", fmt(required(result, "yaw_rate_dps"), ".4f"), " deg/s");
    lines.add("  Peak roll angle = ", fmt(required(result, "roll_angle_deg"), ".4f"), " deg");
    lines.add("  Final speed = ", fmt(required(result, "speed_kmh"), ".1f"), " km/h");
    lines.add("  Converged = ", text(get(result, "converged", py::str("N/A"))));
    lines.add("  Wall time = ", text(get(result, "wall_clock_seconds", py::str("N/A"))), "s");
    // The count is the length of the series' "time" list, e.g. 501 entries gives "501 samples"; an
    // empty series omits the line.
    if (qv::truthy(series))
        lines.add("  Time-series: ", text(py::int_(py::len(get(series, "time", py::list())))), " samples");
    return lines.joined_with_final_newline();
}

py::str assess_dynamics_targets(const py::object& ctx) {
    py::object last = ctx.attr("last_dyn_result");
    if (last.is_none()) return py::str("No dynamics simulation has been run yet. Call run_dynamics_simulation first.");

    py::list kept;
    // A row without a "domain" key reads as None and is dropped.
    for (py::handle row : qv::elements(agent_tools::gate_rows(ctx, "dynamics", last)))
        if (agent_tools::equals(get(row, "domain"_w), "dynamics")) kept.append(row);
    if (py::len(kept) == 0) return py::str("No dynamics gates to report.");
    return agent_tools::gate_report(concat(text(ctx.attr("vname")), " DYNAMICS GATE RESULTS:"), kept);
}

}  // namespace dynamics

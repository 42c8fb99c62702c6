/*
 * Writes the two aero report tools, both of which read the last_aero_result that the run tool
 * stores on the agent context. assess_aerodynamic_targets has the product evaluate its gates on
 * that result and hands the rows to the shared gate report. get_range_competitiveness passes the
 * last Cd to the product's range_competitiveness and lays out the returned mapping as a ruled
 * report. When no result is stored yet, both answer an instruction to call run_simulation instead
 * of raising.
 */
#include <string>

#include "aero.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "tool_gates.hpp"
#include "tool_text.hpp"

namespace aero {

using agent_tools::concat;
using agent_tools::fmt;
using agent_tools::get;
using agent_tools::item;
using agent_tools::operator""_w;
using agent_tools::Line;
using agent_tools::Lines;
using agent_tools::text;

py::str assess_aerodynamic_targets(const py::object& ctx) {
    py::object last = ctx.attr("last_aero_result");
    // run_simulation stores any result it gets back, failed or not, so this branch is reached only
    // before a first result.
    if (last.is_none()) return py::str("No simulation has been run yet. Call run_simulation first.");

    // The rows come back unfiltered, unlike the dynamics assessment, which keeps only its own
    // domain's rows.
    py::object rows = agent_tools::gate_rows(ctx, "aero", last);
    // Without this, an empty row list would report "ALL PASS" with nothing judged.
    if (!qv::truthy(rows)) return py::str("No gates to report.");
    return agent_tools::gate_report(concat(text(ctx.attr("vname")), " GATE RESULTS:"), rows);
}

py::str get_range_competitiveness(const py::object& ctx) {
    py::object last = ctx.attr("last_aero_result");
    if (last.is_none()) return py::str("No aero simulation has been run yet. Call run_simulation first.");

    // A missing, None or zero Cd is sent as the integer 0, so a failed run without "cd" is still
    // analysed at Cd 0.
    py::object cd = agent_tools::or_zero(get(last, "cd"));
    py::object platform = ctx.attr("platform");
    py::object report = platform.attr("range_competitiveness")(cd);
    py::str vname = text(ctx.attr("vname"));
    // Fields are read by subscript, so a key the report lacks raises KeyError out of the tool
    // instead of printing a placeholder.
    auto field = [](py::handle mapping, const char* key) { return agent_tools::item(mapping, py::str(key)); };

    const py::str ruler(std::string(60, '='));
    Lines lines;
    lines.add(ruler);
    lines.add(vname, " RANGE COMPETITIVENESS ANALYSIS");
    lines.add(ruler);
    lines.add(Line() << "Assumptions: " << fmt(field(report, "battery_kwh"), ".1f") << " kWh battery, "
                     << fmt(field(report, "highway_speed_kmh"), ".0f") << " km/h highway cruise, Crr="
                     << text(field(report, "crr")) << ", aux=" << text(field(report, "aux_power_kw")) << " kW");
    lines.add("");
    lines.add(vname, ":");
    lines.add(Line() << "   Cd = " << fmt(field(report, "cd"), ".4f") << " | Aref = "
                     << text(field(report, "frontal_area")) << " m² | CdA = " << fmt(field(report, "cda"), ".3f")
                     << " m²");
    lines.add(Line() << "   Mass = " << fmt(field(report, "mass_kg"), ".0f") << " kg");
    lines.add(Line() << "   Est. highway range = " << fmt(field(report, "range_km"), ".0f") << " km");
    lines.add("");
    lines.add("COMPETITOR COMPARISON:");
    for (py::handle competitor : qv::elements(field(report, "competitors"))) {
        // Each competitor is subscripted too. delta_km uses "+.0f" so the sign always shows, e.g.
        // 8.6 prints "+9" and -12.4 prints "-12".
        lines.add(Line() << "   "_w << text(item(competitor, "name"_w)) << ": Cd="_w << text(item(competitor, "cd"_w))
                         << ", CdA="_w << fmt(item(competitor, "cda"_w), ".3f"_w) << " m², range="_w
                         << fmt(item(competitor, "range_km"_w), ".0f"_w) << " km (Δ "_w
                         << fmt(item(competitor, "delta_km"_w), "+.0f"_w) << " km vs "_w << vname << ")"_w);
    }
    lines.add("");
    lines.add("RANGE IMPACT SENSITIVITY:");
    lines.add(Line() << "   Every 0.01 Cd reduction = ~" << fmt(field(report, "sensitivity_per_0_01_cd"), ".1f")
                     << " km extra range");
    lines.add(Line() << "   Target Cd (" << text(field(report, "target_cd")) << ") would give: "
                     << fmt(field(report, "range_at_target_cd"), ".0f") << " km range");
    lines.add("");
    lines.add(Line() << "   CdA segment position: " << text(field(report, "segment_verdict")));
    lines.add("");
    lines.add(ruler);
    return lines.joined();
}

}  // namespace aero

"""The agent tools' answers, beside the same texts written in Python f-strings."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from fakes.product_object import RecordingProduct  # noqa: E402
from quenvar_platform.agent_tools import aero  # noqa: E402
from quenvar_platform.core.agent import AgentContext  # noqa: E402

STATUSES = ("PASS", "FAIL", "WARN", "NOT RUN", "INCONCLUSIVE")


def _rows(count):
    return [{"kpi": f"kpi_{i:03d}", "status": STATUSES[i % 5], "message": "above max" if i % 10 == 1 else ""}
            for i in range(count)]


def _report(competitors):
    return {
        "cd": 0.27, "cda": 0.6075, "range_km": 512.34, "battery_kwh": 82.0, "crr": 0.009, "aux_power_kw": 1.5,
        "highway_speed_kmh": 112.65, "segment_verdict": "competitive within segment", "mass_kg": 1950.0,
        "frontal_area": 2.25, "sensitivity_per_0_01_cd": 7.25, "range_at_target_cd": 525.5, "target_cd": 0.26,
        "competitors": [{"name": f"rival_{i}", "cd": 0.25 + i / 1000, "cda": 0.6 + i / 500, "range_km": 480.0 + i,
                         "delta_km": 32.3 - i} for i in range(competitors)],
    }


def _context(rows=0, competitors=0):
    ctx = AgentContext(RecordingProduct(gate_report={"gates": _rows(rows)}, range_report=_report(competitors)),
                       "Aurora")
    ctx.last_aero_result = {"status": "success", "cd": 0.27}
    return ctx


def _tools(ctx):
    return {name: entry["fn"] for name, entry in aero.register(ctx, [{"alias": "a", "name": "A"}]).items()}


def _python_gates(ctx):
    report = ctx.platform.evaluate_gates(results={"aero": ctx.last_aero_result})
    lines, passed = [f"{ctx.vname} GATE RESULTS:"], True
    for row in report.get("gates", []):
        status, kpi, message = row.get("status", "UNKNOWN"), row.get("kpi", "?"), row.get("message", "")
        if status == "PASS":
            lines.append(f"  PASS: {kpi}")
        elif status == "FAIL":
            passed = False
            lines.append(f"  {status}: {kpi}" + (f" — {message}" if message else ""))
        elif status == "NOT RUN":
            lines.append(f"  SKIP: {kpi} (not run)")
    lines.append("\nOverall: " + ("ALL PASS" if passed else "GATES FAILED"))
    return "\n".join(lines)


def _python_range(ctx):
    r = ctx.platform.range_competitiveness(ctx.last_aero_result.get("cd") or 0)
    v = ctx.vname
    lines = ["=" * 60, f"{v} RANGE COMPETITIVENESS ANALYSIS", "=" * 60,
             f"Assumptions: {r['battery_kwh']:.1f} kWh battery, {r['highway_speed_kmh']:.0f} km/h highway cruise, "
             f"Crr={r['crr']}, aux={r['aux_power_kw']} kW", "", f"{v}:",
             f"   Cd = {r['cd']:.4f} | Aref = {r['frontal_area']} m² | CdA = {r['cda']:.3f} m²",
             f"   Mass = {r['mass_kg']:.0f} kg", f"   Est. highway range = {r['range_km']:.0f} km", "",
             "COMPETITOR COMPARISON:"]
    for c in r["competitors"]:
        lines.append(f"   {c['name']}: Cd={c['cd']}, CdA={c['cda']:.3f} m², range={c['range_km']:.0f} km "
                     f"(Δ {c['delta_km']:+.0f} km vs {v})")
    lines += ["", "RANGE IMPACT SENSITIVITY:",
              f"   Every 0.01 Cd reduction = ~{r['sensitivity_per_0_01_cd']:.1f} km extra range",
              f"   Target Cd ({r['target_cd']}) would give: {r['range_at_target_cd']:.0f} km range", "",
              f"   CdA segment position: {r['segment_verdict']}", "", "=" * 60]
    return "\n".join(lines)


def _setup_gates(size):
    ctx = _context(rows=size)
    return {"ours": _tools(ctx)["assess_aerodynamic_targets"],
            "alternatives": [{"label": "the same answer in a Python loop with f-strings",
                              "run": lambda: _python_gates(ctx)}]}


def _setup_range(size):
    ctx = _context(competitors=size)
    return {"ours": _tools(ctx)["get_range_competitiveness"],
            "alternatives": [{"label": "the same report in Python f-strings", "run": lambda: _python_range(ctx)}]}


# Close to 1 is expected of both: each line is a few calls into the
# interpreter either way, and every number goes through format().
BENCHMARKS = [
    {"name": "aero gate answer", "sizes": (100, 500, 2_000), "unit": "gate rows", "setup": _setup_gates},
    {"name": "range report", "sizes": (10, 50, 200), "unit": "competitors", "setup": _setup_range},
]

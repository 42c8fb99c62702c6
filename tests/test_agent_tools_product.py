"""Both tool sets on the real product object, its gates and range model, and the stand-in MCP server."""

import pytest

from fakes.mcp import mcp_env, spawned  # noqa: F401  (fixtures)
from quenvar_platform.agent_tools import aero, dynamics
from quenvar_platform.core import serverkeeper
from quenvar_platform.core.agent import AgentContext
from quenvar_platform.core.kpijudge import GatesMixin
from quenvar_platform.core.vehiclehub import VehicleHub

COMPETITORS = """def Scope "Competitors"
{
    def Scope "rival_ev"
    {
        string quenvar:product:name = "Rival EV"
        double quenvar:current:cd = 0.229
        double quenvar:product:mass = 2010
        double quenvar:product:reference_area_m2 = 2.41
        double quenvar:product:battery_capacity_kwh = 91
    }
}"""


class Product(VehicleHub, GatesMixin):
    """The platform's product object: the hub joined with the gates."""


@pytest.fixture
def sedan(make_product, monkeypatch, mcp_env, spawned):  # noqa: F811
    root = make_product("sedan", layers={
        "prototype": {},
        "benchmark": COMPETITORS,
        "design_intent": {
            "quenvar:product:mass": ("double", 1865.0),
            "quenvar:product:frontal_area": ("double", 2.32),
            "quenvar:product:battery_capacity_kwh": ("double", 82.0),
            "quenvar:target:cd": ("double", 0.26),
            "target_cd_tol": ("double", 0.05),
            "target_max_lateral_g_min": ("double", 1.5),  # beyond any tyre's grip: this gate fails
        },
    })
    monkeypatch.setenv("QUENVAR_PRODUCTS_DIR", str(root.parent.parent))
    yield Product.load(str(root))
    serverkeeper.stop_server()


def test_run_assess_and_range_through_the_mcp_server(sedan):
    ctx = AgentContext(platform=sedan, vname="Sedan")
    fns = {name: entry["fn"] for name, entry in
           {**aero.register(ctx, [{"alias": "aero-rans", "name": "Aero RANS"}]), **dynamics.register(ctx)}.items()}

    assert fns["run_simulation"](steps=500) == (
        "Simulation error: solver 'aero-rans' declares no timesteps/iterations input \u2014 cannot honour steps=500.")
    assert ctx.last_aero_result is None

    summary = fns["run_simulation"](test="smoke")
    result = ctx.last_aero_result
    assert result["status"] == "success"
    assert summary.startswith(f"SIMULATION COMPLETE (solver: aero-rans):\n  Cd = {result['cd']:.6f}\n")
    assert summary.endswith("s\n")

    assert fns["assess_aerodynamic_targets"]() == (
        "Sedan GATE RESULTS:\n  PASS: cd\n  SKIP: max_lateral_g (not run)\n\nOverall: ALL PASS")

    report = fns["get_range_competitiveness"]().split("\n")
    assert report[1] == "Sedan RANGE COMPETITIVENESS ANALYSIS"
    assert report[6].startswith(f"   Cd = {result['cd']:.4f} | Aref = 2.32 m\u00b2 | CdA = ")
    assert report[3].startswith("Assumptions: 82.0 kWh battery, ")
    [rival] = [line for line in report if line.startswith("   Rival EV: Cd=0.229, CdA=0.552 m\u00b2, range=")]
    assert rival.endswith(" km vs Sedan)")
    assert "   Target Cd (0.26) would give: " in "\n".join(report)

    answer = fns["run_dynamics_simulation"]("lane_change")
    assert ctx.last_dyn_result["status"] == "success"
    assert answer.startswith("DYNAMICS SIMULATION COMPLETE:\n  Manoeuvre = lane_change\n")
    assert fns["assess_dynamics_targets"]() == "Sedan DYNAMICS GATE RESULTS:\n  FAIL: max_lateral_g\n\nOverall: GATES FAILED"

"""A simulation through the MCP server: the server is ensured, runs the solver, records the run, saves on request."""

TITLE = "Simulation dispatch through the MCP server"


def run(ctx):
    from pathlib import Path

    from quenvar_platform.mcp.mcp_client import SolverMCPClient

    product = ctx.state["product"]
    overrides = {"speed_kph": 120.0}
    aero = product.simulate("aero", overrides=overrides, nprocs=4, attribution={"submitter": "tour"})
    ctx.console.print(f"  the caller's overrides now hold nprocs: {overrides}")
    ctx.console.print(f"  aero ({aero['solver']}): status={aero['status']} cd={aero['cd']} cl={aero['cl']} "
                      f"cm_pitch={aero['cm_pitch']} drag_force_n={aero['drag_force_n']} "
                      f"converged={aero['converged']} timesteps={aero['timesteps_run']}")
    record = Path(aero["run_record"]).relative_to(ctx.products.parent)
    ctx.console.print(f"  run {aero['run_id']} recorded in <workspace>/{record}")
    ctx.console.print(f"  provenance {aero['provenance']['fingerprint'][:23]}… "
                      f"submitted by {aero['provenance'].get('attribution_submitter')}")

    dynamics = product.simulate("dynamics", manoeuvre="skidpad")
    ctx.console.print(f"  dynamics ({dynamics['solver']}, {dynamics['manoeuvre']}): "
                      f"lateral_g={dynamics['lateral_g']} yaw_rate_dps={dynamics['yaw_rate_dps']} "
                      f"roll_angle_deg={dynamics['roll_angle_deg']} speed_kmh={dynamics['speed_kmh']} "
                      f"({len(dynamics['time_series']['time'])} samples)")
    ctx.state["results"] = {"aero": aero, "dynamics": dynamics}

    saved = SolverMCPClient().save_results(
        product_name="aurora", domain="aero", kpis={k: aero[k] for k in ("cd", "cl", "drag_force_n")},
        solver=aero["solver"], provenance=aero["provenance"], assumptions=aero["assumptions"], extra_meta=None,
        save_target="prototype", tag_baseline=False, converged=aero["converged"], gates=None, run_id=aero["run_id"])
    ctx.console.print(f"  the server's save tool: {saved}")

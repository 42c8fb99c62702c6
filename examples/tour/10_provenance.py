"""Every run gets one fingerprint over its inputs and a provenance record."""

import datetime

TITLE = "Run provenance: fingerprint and dual timestamp"

CASE_YAML = """\
solver: aero-rans
flow:
  speed_kph: 120.0
  yaw_deg: 0
mesh:
  refinement: 2
"""


def run(ctx):
    from quenvar_platform.core.provenance import build_provenance_record, compute_run_fingerprint, _canonical_json
    from quenvar_platform.core.runledger import local_iso, local_zone_name

    parameters = {
        "speed_kph": {"value": 120.0, "default": 100.0, "path": "flow.speed_kph", "override": True},
        "yaw_deg": {"value": 0.0, "default": 0.0, "path": "flow.yaw_deg", "override": False},
    }
    record = build_provenance_record(
        "registry.quenvar.example/solvers/aero-rans:1.4",
        CASE_YAML,
        parameters=parameters,
        solver_version="1.4",
        solver_cert="verified",
        attribution={"submitter": "tour", "job": "J-100"},
    )
    ctx.state["provenance"] = record
    ctx.state["case_yaml"] = CASE_YAML
    for key, value in record.items():
        shown = value.replace("\n", "⏎") if isinstance(value, str) else value
        ctx.console.print(f"  [cyan]{key:<22}[/] {shown}")

    # The same case written in another key order and number spelling hashes the same.
    reordered = "mesh: {refinement: 2}\nflow: {yaw_deg: 0.0, speed_kph: 1.2e+2}\nsolver: aero-rans\n"
    same = compute_run_fingerprint(case_yaml=reordered, parameters=parameters, solver_version="1.4",
                                   solver_cert="verified") == compute_run_fingerprint(
        case_yaml=CASE_YAML, parameters=parameters, solver_version="1.4", solver_cert="verified")
    ctx.console.print(f"  reordered case, same fingerprint: [bold]{same}[/]")
    ctx.console.print(f"  canonical parameters: {_canonical_json(parameters)}")

    now = datetime.datetime.now(datetime.timezone.utc)
    ctx.console.print(f"  dual timestamp: {now.isoformat()} | local={local_iso(now)} | tz={local_zone_name(now)}")

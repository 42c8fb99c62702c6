"""Every completed run is kept in a USD file of its own; registered solvers carry a signed certificate."""

import datetime
import os
import stat

TITLE = "Run record file and solver registration certificate"

IMAGE = "registry.quenvar.example/solvers/aero-rans:1.4"


def run(ctx):
    show_run_record(ctx)
    show_certificate(ctx)


def show_run_record(ctx):
    from quenvar_platform.core import twinbook
    from quenvar_platform.core.runledger import write_run_record

    if not hasattr(twinbook, "write_provenance_attrs"):
        ctx.console.print("  [yellow]run record skipped: this build's twin store has no provenance write path yet")
        return

    result = {
        "cd": 0.287, "cl": 0.041, "drag_force_n": 412.5,  # the domain's KPIs, recorded twice: as fields and as KPIs
        "converged": True, "cells": 1_250_000, "wall_clock_s": 842.3, "turbulence_model": "k-omega SST",
        "residuals": [1e-3, 1e-5],  # lists are never stored in a run record
    }
    status = write_run_record(
        ctx.product, result, "aero", "aero-rans",
        provenance=ctx.state.get("provenance"),
        assumptions={"air_density": {"value": 1.225, "unit": "kg/m^3"}, "ground": {"value": "moving belt"}},
        parameters={"speed_kph": 120.0, "yaw_deg": 0.0},
        timestamp=datetime.datetime.now(datetime.timezone.utc),
    )
    ctx.state["run_record"] = status
    shown = dict(status, layer=os.path.relpath(status["layer"], ctx.product.parent))
    ctx.console.print(f"  {shown}")

    from pxr import Sdf
    from rich.markup import escape

    text = Sdf.Layer.FindOrOpen(status["layer"]).ExportToString()
    in_block = False
    for line in text.splitlines():
        if in_block:  # the case text spans many lines; the file keeps all of it
            in_block = '"""' not in line
            continue
        if line.count('"""') == 1:
            in_block, line = True, line.split('"""')[0] + '"""…"""'
        ctx.console.print(f"  [dim]│[/] {escape(line)}", no_wrap=True, overflow="ellipsis")


def show_certificate(ctx):
    from quenvar_platform.core import certseal
    from quenvar_platform.core.certseal import sign_solver_cert, verify_solver_cert

    cert = sign_solver_cert("aero-rans", IMAGE, "sha256:" + "4f" * 32, scope={"products": ["aurora"]})
    key = certseal._SIGNING_SECRET_PATH
    mode = stat.S_IMODE(os.stat(key).st_mode)
    ctx.console.print(f"  signing key: {key.name} ({os.path.getsize(key)} bytes, mode {mode:o})")
    ctx.console.print(f"  payload:     {cert['payload']}", markup=False)
    ctx.console.print(f"  signature:   {cert['signature']} ({cert['scheme']})")

    registered = {"alias": "aero-rans", "image": IMAGE, "cert": cert}
    for label, record in [
        ("registered through the platform", registered),
        ("alias changed by hand", dict(registered, alias="aero-les")),
        ("entry written by hand", {"alias": "aero-hand", "image": IMAGE}),
    ]:
        ctx.console.print(f"  {label:<34} → [bold]{verify_solver_cert(record)}")

"""The run history reads back as records, takes a peer's runs once, is cleaned by age, and a peer's layer joins last."""

import datetime

TITLE = "Product twin: run history, baseline, peer imports and cleaning"

PEER_LAYER = """#usda 1.0

over "aurora"
{
    double quenvar:current:cd = 0.301
    double quenvar:product:wheelbase_m = 2.95
}
"""


def _history_table(ctx, title):
    from rich.table import Table

    from quenvar_platform.core.twinbook import load_product_history

    table = Table(title=title, title_justify="left")
    for column in ("time (as written)", "domain", "solver", "cd", "run"):
        table.add_column(column)
    for record in load_product_history(ctx.product):
        cd = record.get("cd")
        table.add_row(record["timestamp"][:19], record["domain"], str(record.get("solver", "—")),
                      f"{cd:.3f}" if isinstance(cd, float) else "—", str(record.get("run", "—")))
    ctx.console.print(table)


def run(ctx):
    from pxr import Sdf, Usd

    from quenvar_platform.core.twinbook import (clean_history, import_history_entries, import_layer_weaker,
                                                tag_baseline)

    _history_table(ctx, "aurora's run history, oldest first")

    # A peer ran the same product: its lines arrive in the entry format and count once by their run pin.
    now = datetime.datetime.now(datetime.timezone.utc)
    recent = (now - datetime.timedelta(days=3)).isoformat()
    stale = (now - datetime.timedelta(days=400)).isoformat()
    peer_lines = [
        f"{recent}|domain=aero|local={recent}|tz=UTC|cd=2.440000e-01|solver=aero-les|run=7c1e0a9d44b2",
        f"{stale}|domain=aero|local={stale}|tz=UTC|cd=2.690000e-01|solver=aero-rans|run=0b5d2f6e1a37",
    ]
    first = import_history_entries(ctx.product, peer_lines)
    again = import_history_entries(ctx.product, peer_lines)
    ctx.console.print(f"  peer history import: {first} entries added, then {again} on the second import")

    tag_baseline(ctx.product, "aero", {"cd": 0.244, "cl": 0.058}, run="7c1e0a9d44b2")
    prototype = Sdf.Layer.FindOrOpen(str(ctx.product.parent / "layers" / "prototype.usda"))
    baseline = prototype.GetPrimAtPath("/aurora").attributes["quenvar:baseline:history"].default
    ctx.console.print(f"  baseline promotion: {baseline[-1]}")

    outcome = clean_history(ctx.product, keep_days=90)
    ctx.console.print(f"  clean_history(keep_days=90): {outcome}")
    _history_table(ctx, "after the peer import and cleaning")

    # A peer's layer joins as the weakest sublayer: it adds what aurora lacks and overrides nothing.
    added = import_layer_weaker(ctx.product, "lab bench/02", PEER_LAYER)
    refused = import_layer_weaker(ctx.product, "prototype", PEER_LAYER)
    root = Sdf.Layer.FindOrOpen(str(ctx.product))
    ctx.console.print(f"\n  peer layer 'lab bench/02' imported: {added}; a peer named 'prototype': {refused}")
    ctx.console.print(f"  sublayers, strongest first: {list(root.subLayerPaths)}")
    stage = Usd.Stage.Open(str(ctx.product))
    prim = stage.GetDefaultPrim()
    ctx.console.print(f"  composed cd {prim.GetAttribute('quenvar:current:cd').Get()} (aurora's own), "
                      f"wheelbase_m {prim.GetAttribute('quenvar:product:wheelbase_m').Get()} (from the peer)")

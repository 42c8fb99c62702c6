"""A product opens as one vehicle dict, keeps one sublayer precedence, and compares with its competitors."""

TITLE = "Product twin: vehicle dict, sublayer order, competitor diff"


def _shown(value):
    if isinstance(value, (set, frozenset)):
        return "{" + ", ".join(sorted(value)) + "}"
    if hasattr(value, "__len__") and not isinstance(value, str):
        return f"[{len(value)} entries]"
    return repr(value)


def run(ctx):
    from pathlib import Path

    from pxr import Sdf
    from rich.table import Table

    from quenvar_platform.core.twinbook import diff_against_benchmark, ensure_canonical_layer_order, load_product

    vehicle = load_product(ctx.product)
    ctx.state["vehicle"] = vehicle
    ctx.console.print("  [bold]vehicle dict[/] (current values win over targets, targets over design parameters)")
    for key, value in vehicle.items():
        shown = f"<workspace>/{Path(value).relative_to(ctx.products.parent)}" if key == "usd_file" else _shown(value)
        ctx.console.print(f"  [cyan]{key:<22}[/] {shown}")

    root = Sdf.Layer.FindOrOpen(str(ctx.product))
    changed = ensure_canonical_layer_order(ctx.product)
    ctx.console.print("\n  [bold]sublayers[/], strongest first"
                      + (" (reordered)" if changed else " (already in canonical order)"))
    for entry in root.subLayerPaths:
        ctx.console.print(f"    {entry}")

    table = Table(title="aurora against its benchmarked competitors (own − theirs)", title_justify="left")
    table.add_column("attribute")
    table.add_column("aurora", justify="right")
    diffs = {name: diff_against_benchmark(ctx.product, name) for name in ("meridian_ev", "solano_e")}
    for name in diffs:
        table.add_column(name, justify="right")
    numeric = sorted({key for diff in diffs.values() for key, row in diff.items() if row[2] is not None})
    for key in numeric:
        own = next(diff[key][0] for diff in diffs.values() if key in diff)
        cells = [f"{diff[key][1]:g} ({diff[key][2]:+.3g})" if key in diff else "—" for diff in diffs.values()]
        table.add_row(key, f"{own:g}", *cells)
    ctx.console.print(table)

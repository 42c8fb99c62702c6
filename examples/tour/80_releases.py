"""Releases: the product frozen as a named, immutable release, changed, frozen again, listed and diffed."""

TITLE = "Releases: freeze, change, freeze again, list and diff"


def run(ctx):
    from pxr import Sdf
    from rich.table import Table

    from quenvar_platform.core.releases import diff_releases, freeze_release, list_releases, render_release_diff
    from quenvar_platform.core.kpijudge import GatesMixin
    from quenvar_platform.core.tallywrite import prompt_save_usd
    from quenvar_platform.core.vehiclehub import VehicleHub

    class Product(VehicleHub, GatesMixin):
        """The product object: the product's views joined with its gates."""

    # A person sets a hand-set range for the drag coefficient: each release
    # records in one line how the latest results stood against such ranges.
    intent = Sdf.Layer.FindOrOpen(str(ctx.product.parent / "layers" / "design_intent.usda"))
    prim = intent.GetPrimAtPath("/aurora")
    for name, value in (("quenvar:target:cd_min", 0.22), ("quenvar:target:cd_max", 0.25)):
        Sdf.AttributeSpec(prim, name, Sdf.ValueTypeNames.Double).default = value
    intent.Save()

    first = freeze_release(ctx.product, "1.0", notes="first drivable prototype")
    ctx.console.print(f"  freeze 1.0 -> {first['status']}: {first['attributes_captured']} composed attributes, "
                      f"layers {first['layers_captured']}, commit {first['git_commit']}")
    again = freeze_release(ctx.product, "1.0", notes="a second try")
    ctx.console.print(f"  freeze 1.0 again -> {again['status']}: {again['error']}")

    # A new aerodynamics run (here a measured one, handed in as a result)
    # reaches the prototype layer through the one save path.
    product = Product.load("aurora")
    results = {"aero": {"status": "success", "solver": "aero-rans", "converged": True,
                        "cd": 0.262, "cl": 0.066, "drag_force_n": 414.0}}
    report = product.evaluate_gates(results)
    prompt_save_usd(product, results=results, all_gates_passed=report["all_passed"], gates_payload=report)
    second = freeze_release(ctx.product, "1.1", notes="new underbody panels")
    ctx.console.print(f"  freeze 1.1 -> {second['status']}")

    table = Table(title="releases of aurora, oldest first", title_justify="left")
    for column in ("version", "timestamp", "notes", "validation summary"):
        table.add_column(column)
    for release in list_releases(ctx.product):
        table.add_row(release["version"], release["timestamp"][:19], release["notes"], release["validation_summary"])
    ctx.console.print(table)

    text = render_release_diff(diff_releases(ctx.product, "1.0", "1.1"))
    ctx.console.print(text, markup=False, no_wrap=True, overflow="ellipsis")

"""The product object: a product loaded by name, its views, and the domains its solvers serve."""

TITLE = "Product object: load by name, views and domains"


def _show(ctx, label, mapping):
    shown = ", ".join(f"{key}={value:g}" if isinstance(value, float) else f"{key}={value!r}"
                      for key, value in mapping.items())
    ctx.console.print(f"  [bold]{label:<11}[/] {shown or '—'}")


def run(ctx):
    from rich.table import Table

    from quenvar_platform.core.vehiclehub import VehicleHub

    product = VehicleHub.load("aurora")  # by name, from the products folder
    ctx.state["product"] = product
    ctx.console.print(f"  {product!r}: name {product.name!r}, identifier {product._product_identifier()!r}, "
                      f"folder <workspace>/{product.product_dir.relative_to(ctx.products.parent)}")
    ctx.console.print(f"  banner: {product.metadata('simulate')}")

    table = Table(title="domains of the solver registry", title_justify="left")
    for column in ("domain", "KPIs", "solvers"):
        table.add_column(column)
    for record in VehicleHub.solvers():
        table.add_row(record["domain"], ", ".join(record["kpis"]), ", ".join(record["solvers"]))
    ctx.console.print(table)
    ctx.console.print(f"  aurora can run: {product.available_domains()}; "
                      f"range report offered: {product.has_range_competitiveness}")

    # Each view is computed afresh from the vehicle dict and the registry of the moment.
    _show(ctx, "targets", product.targets)
    _show(ctx, "current", product.current)
    _show(ctx, "benchmarks", product.benchmarks)

"""Judged results saved through the one save path, and the product as the MCP server left it."""

TITLE = "Saving judged results: the prototype, the design intent and the history"

_KPIS = ("cd", "cl", "drag_force_n", "max_lateral_g", "understeer_gradient")


def _number(specs, key):
    return f"{specs[key]:.4g}" if key in specs else "—"


def _targets_table(product):
    from rich.table import Table

    specs = product.specs
    table = Table(title=f"{product.name}: design-intent targets", title_justify="left")
    for column, justify in (("KPI", "left"), ("min", "right"), ("nominal", "right"), ("max", "right"),
                            ("origin", "left")):
        table.add_column(column, justify=justify)
    for kpi in _KPIS:
        bounds = [f"target_{kpi}_{bound}" for bound in ("min", "nominal", "max")]
        if any(key in specs for key in bounds):
            source = specs.get(f"quenvar_target_src_{kpi}")
            origin = "hand-set, with a tolerance" if source is None else f"derived, image {source or '—'}"
            table.add_row(kpi, *(_number(specs, key) for key in bounds), origin)
        elif f"target_{kpi}" in specs:
            table.add_row(kpi, "—", _number(specs, f"target_{kpi}"), "—", "hand-set, one value")
    return table


def run(ctx):
    from quenvar_platform.core.kpijudge import GatesMixin
    from quenvar_platform.core.tallywrite import prompt_save_usd
    from quenvar_platform.core.twinbook import load_product_history
    from quenvar_platform.core.vehiclehub import VehicleHub

    class Product(VehicleHub, GatesMixin):
        """The product object: the product's views joined with its gates."""

    product = Product.load("aurora")
    results = {"aero": product.simulate("aero"), "dynamics": product.simulate("dynamics", manoeuvre="skidpad")}
    report = product.evaluate_gates(results)
    ctx.console.print(f"  judged: {report['summary']}")

    # The command line's road: results and verdict to the save path, which sends them to the MCP server.
    saved = prompt_save_usd(product, results=results, all_gates_passed=report["all_passed"], gates_payload=report)
    ctx.console.print(f"  prompt_save_usd -> {saved}")

    product = Product.load("aurora")  # the files as the server wrote them
    ctx.console.print("  latest: " + ", ".join(f"{kpi}={product.current[kpi]:g}" for kpi in _KPIS
                                                     if kpi in product.current))
    ctx.console.print(_targets_table(product))

    history = load_product_history(str(product.usd_path))
    ctx.console.print(f"  history: {len(history)} runs; the latest:")
    for entry in history[-3:]:
        kpis = ", ".join(f"{key}={value:g}" for key, value in entry.items()
                         if isinstance(value, float) and not key.startswith("override_"))
        ctx.console.print(f"    {entry['timestamp'][11:19]}  {entry.get('solver', ''):<11}  {kpis}")
    baseline = product.specs.get("quenvar_baseline_history") or []
    if baseline:
        ctx.console.print("  baseline entry (all gates passed):")
        for field in baseline[-1].split("|")[1:]:
            ctx.console.print(f"    {field}")

"""Range gates: the simulated results judged against the product's design-intent targets."""

TITLE = "Range gates: the results against the targets"

_STYLE = {"PASS": "green", "WARN": "yellow", "FAIL": "red", "INCONCLUSIVE": "magenta", "NOT RUN": "dim",
          "SKIPPED": "dim"}


def _number(value):
    return "—" if value is None else f"{value:.4g}"


def run(ctx):
    from rich.table import Table

    from quenvar_platform.core.kpijudge import GatesMixin
    from quenvar_platform.core.vehiclehub import VehicleHub

    class Product(VehicleHub, GatesMixin):
        """The product object: the product's views joined with its gates."""

    product = Product.load("aurora")  # again: the targets as they stand after the saves above
    results = ctx.state["results"]
    ctx.console.print(f"  targets of {product.name}: "
                      + ", ".join(f"{key}={value:g}" for key, value in product.targets.items()))
    ctx.console.print(f"  judging the latest runs of: {', '.join(sorted(results))}")

    report = product.evaluate_gates(results)
    reasons = any(entry["reason"] for entry in report["coverage"])
    table = Table(title=f"{product.name}: gates", title_justify="left")
    columns = [("KPI", "left"), ("domain", "left"), ("value", "right"), ("min", "right"), ("nominal", "right"),
               ("max", "right"), ("status", "left")] + ([("why", "left")] if reasons else [])
    for column, justify in columns:
        table.add_column(column, justify=justify)
    for gate, coverage in zip(report["gates"], report["coverage"]):
        status = gate["status"]
        cells = [gate["kpi"], gate["domain"], _number(gate["value"]), _number(gate["target_min"]),
                 _number(gate["target_nominal"]), _number(gate["target_max"]), f"[{_STYLE[status]}]{status}[/]"]
        table.add_row(*cells, *([coverage["reason"]] if reasons else []))
    ctx.console.print(table)
    verdict = "[green]all gates passed[/]" if report["all_passed"] else "[red]not all gates passed[/]"
    ctx.console.print(f"  {report['summary']} — {verdict}")

    # The same judgement in the legacy shape (one message per requirement) and as an assessment.
    for gate in product.run_gates(results)["gates"]:
        ctx.console.print(f"    {gate['message']}")
    assessment = product.assess(results)
    ctx.console.print(f"  assessment: overall {assessment['overall']}, "
                      f"recommendations: {assessment['recommendations'] or 'none'}")

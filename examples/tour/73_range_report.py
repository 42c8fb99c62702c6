"""The highway-range model: the latest drag coefficient weighed against the benchmarked competitors."""

TITLE = "Highway range against the competitors"


def run(ctx):
    from rich.table import Table

    product = ctx.state["product"]
    cd = ctx.state["results"]["aero"]["cd"]
    report = product.range_competitiveness(cd)
    ctx.console.print(f"  {report['product']} at Cd {report['cd']} (CdA {report['cda']} m²), "
                      f"{report['highway_speed_kmh']} km/h, {report['battery_kwh']:g} kWh, Crr {report['crr']}, "
                      f"auxiliaries {report['aux_power_kw']} kW")
    ctx.console.print(f"  range {report['range_km']} km — {report['segment_verdict']}")
    ctx.console.print(f"  0.01 less Cd adds {report['sensitivity_per_0_01_cd']} km; "
                      f"at the target Cd {report['target_cd']}: {report['range_at_target_cd']} km")

    table = Table(title="competitors", title_justify="left")
    for column, justify in (("name", "left"), ("Cd", "right"), ("CdA m²", "right"), ("range km", "right"),
                            ("aurora − them", "right")):
        table.add_column(column, justify=justify)
    for rival in report["competitors"]:
        table.add_row(rival["name"], f"{rival['cd']:g}", f"{rival['cda']:g}", f"{rival['range_km']:g}",
                      f"{rival['delta_km']:+g}")
    ctx.console.print(table)

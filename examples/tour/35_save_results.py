"""A run's results go into the prototype layer, with one new history entry."""

TITLE = "Product twin: saving a run's results and filling targets"


def run(ctx):
    from pxr import Sdf

    from quenvar_platform.core.twinbook import write_domain_results

    provenance = ctx.state.get("provenance")
    kpis = {"cd": 0.2431, "cl": 0.058, "drag_force_n": 385.2}
    saved = write_domain_results(
        ctx.product, "aero", kpis, "aero-rans", provenance,
        extra_meta={"mesh": "fine"},
        parameters={"speed_kph": {"value": 120.0, "default": 100.0, "path": "flow.speed_kph", "override": True}},
    )
    ctx.console.print(f"  results save: {saved}")

    prototype = Sdf.Layer.FindOrOpen(str(ctx.product.parent / "layers" / "prototype.usda"))
    product = prototype.GetPrimAtPath("/aurora")
    history = list(product.attributes["resultsHistory"].default)
    ctx.console.print(f"  prototype now holds cd = {product.attributes['quenvar:current:cd'].default}, "
                      f"{len(history)} history entries; the new one:")
    for field in history[-1].split("|"):
        ctx.console.print(f"    [cyan]{field}[/]")

    # Fill design-intent targets the product lacks; the hand-set cd target stays as a person set it.
    filled = write_domain_results(ctx.product, "aero", kpis, "aero-rans", provenance,
                                  save_target="design_intent", only_missing_targets=True)
    design_intent = Sdf.Layer.FindOrOpen(str(ctx.product.parent / "layers" / "design_intent.usda"))
    intent = design_intent.GetPrimAtPath("/aurora")
    ctx.console.print(f"  design-intent fill: {filled}")
    for attribute in intent.attributes:
        if attribute.name.startswith(("target_", "quenvar:target")):
            value = attribute.default
            ctx.console.print(f"    {attribute.name} = {value:.6g}" if isinstance(value, float) else
                              f"    {attribute.name} = {value!r}")

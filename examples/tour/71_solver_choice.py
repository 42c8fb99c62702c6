"""Choosing a solver: a choice is validated against the registry and the product, and nothing is stored."""

TITLE = "Product object: solver choice"


def run(ctx):
    from rich.markup import escape

    product = ctx.state["product"]
    for domain in product.available_domains():
        ctx.console.print(f"  {domain}: dispatches to {product.resolve_dispatch_backend(domain)!r} unless told otherwise")
    ctx.console.print(f"  set_solver('aero') -> {product.set_solver('aero')}")
    ctx.console.print(f"  set_solver('aero', 'aero-rans') -> {product.set_solver('aero', 'aero-rans')}")

    for backend in ("dyn-bicycle", "lattice-boltzmann"):
        try:
            product.set_solver("aero", backend)
        except ValueError as refused:
            ctx.console.print(f"  set_solver('aero', {backend!r}) refused:")
            for line in str(refused).splitlines():
                ctx.console.print(f"    [yellow]{escape(line)}[/]")

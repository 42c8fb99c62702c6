"""The agent's tool sets on the sample product: what the model is offered, and its calls answered."""

TITLE = "Agent tools: aerodynamics and vehicle dynamics, as the model calls them"


def run(ctx):
    from quenvar_platform.agent_tools import aero, dynamics
    from quenvar_platform.core.agent import AgentContext
    from quenvar_platform.core.kpijudge import GatesMixin
    from quenvar_platform.core.serverkeeper import _is_server_running, stop_server
    from quenvar_platform.core.solver import get_solvers_for_product
    from quenvar_platform.core.vehiclehub import VehicleHub

    class Product(VehicleHub, GatesMixin):
        """The platform's product object: the hub joined with the gates."""

    product = Product.load(str(ctx.product))
    agent = AgentContext(platform=product, vname="Aurora")
    aero_solvers = [entry for entry in get_solvers_for_product(product.name) if entry["domain"] == "aero"]
    tools = {**aero.register(agent, aero_solvers), **dynamics.register(agent)}

    ctx.console.print("  [bold]offered to the model[/]")
    for name, entry in tools.items():
        ctx.console.print(f"  [cyan]{name}[/]: {entry['schema']['function']['description']}")

    calls = [
        ("run_simulation", {"solver": "aero-rans", "steps": 500}),  # a request the solver cannot honour
        ("run_simulation", {"solver": "aero-rans", "test": "smoke"}),
        ("assess_aerodynamic_targets", {}),
        ("get_range_competitiveness", {}),
        ("run_dynamics_simulation", {"manoeuvre": "lane_change"}),
        ("assess_dynamics_targets", {}),
    ]
    already_running = _is_server_running() is not None
    try:
        for name, arguments in calls:
            shown = ", ".join(f"{key}={value!r}" for key, value in arguments.items())
            ctx.console.print(f"\n  [bold]> {name}({shown})[/]")
            answer = tools[name]["fn"](**arguments)
            for line in answer.rstrip("\n").split("\n"):
                ctx.console.print(f"    {line}", markup=False, soft_wrap=True)
    finally:
        # The first run started the MCP server unless an earlier step left it up.
        if not already_running:
            ctx.console.print(f"\n  stop the MCP server this step started -> {stop_server()}")

"""Before a dispatch: what the host offers, weighed against a solver's needs."""

TITLE = "Host probe and resource gate"


def run(ctx):
    from rich.markup import escape

    from quenvar_platform.core.hostprobe import HardwareProbe, SolverRequirements, filter_overrides, gate_solver_resources

    hw = HardwareProbe.probe()
    vram = "no GPU detected" if hw.vram_mb is None else f"{hw.vram_mb} MB free"
    ctx.console.print(f"  host: {hw.ram_mb} MB RAM available, {vram}, {hw.cpu_cores} physical cores, "
                      f"{hw.arch}, {hw.disk_mb} MB free disk")

    for solver in ("aero-rans", "dyn-bicycle", "unregistered"):
        ctx.console.print(f"  [cyan]{solver}[/] needs {escape(repr(SolverRequirements.from_solver(solver)))}")
        verdict = gate_solver_resources(solver, hw=hw)
        ctx.console.print(f"    gate: [bold]{verdict.severity}[/] (run allowed: {verdict.passed})")
        for line in verdict.messages:
            ctx.console.print(f"    {escape(line)}")

    # What the same gate says on a small laptop without a GPU.
    laptop = HardwareProbe(ram_mb=7600, vram_mb=None, cpu_cores=4, arch="arm64", disk_mb=2048)
    verdict = gate_solver_resources("aero-rans", hw=laptop)
    ctx.console.print(f"  on {escape(repr(laptop))}: [bold]{verdict.severity}[/]")
    for line in verdict.messages:
        ctx.console.print(f"    {escape(line)}")

    # The solver owns its mesh size: a case that sets it loses that parameter.
    case = "flow:\n  speed_kph: 120.0\nmesh.cells: 4000000\nmesh.refinement: 2\n"
    case, warnings = filter_overrides("aero-rans", case)
    for warning in warnings:
        ctx.console.print(f"  [yellow]{escape(warning)}[/]")
    ctx.console.print("  case sent: " + escape(case.replace("\n", "⏎")))

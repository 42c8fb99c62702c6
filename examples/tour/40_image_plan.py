"""Before a solver image is pulled: which builds the registry ships, whether
this host may pull it, and how many bytes the pull will bring."""

import json
import os
import sys
import tempfile

TITLE = "Solver images: architecture decision and layer plan"

AERO = "registry.quenvar.example/solvers/aero-rans:1.4"
LEGACY = "registry.quenvar.example/solvers/legacy-fea:0.9"


def install_fake_docker(ctx):
    """Put the tour's fake docker (examples/fakes/fake_docker.py) first on PATH."""
    bin_dir = ctx.scratch / "fake-bin"
    bin_dir.mkdir(exist_ok=True)
    launcher = bin_dir / "docker"
    source = (ctx.examples / "fakes" / "fake_docker.py").read_text(encoding="utf-8")
    launcher.write_text(f"#!{sys.executable}\n{source}", encoding="utf-8")
    launcher.chmod(0o755)
    return bin_dir, ctx.scratch / "fake-docker.log"


def run(ctx):
    from quenvar_platform.core import crateworks

    bin_dir, log = install_fake_docker(ctx)
    saved = {name: os.environ.get(name) for name in ("PATH", "FAKE_DOCKER_LOG")}
    saved_tempdir = tempfile.tempdir
    os.environ["PATH"] = f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}"
    os.environ["FAKE_DOCKER_LOG"] = str(log)
    tempfile.tempdir = str(ctx.scratch)  # the anonymous docker folder stays in the scratch folder too
    try:
        show(ctx, crateworks, log)
    finally:
        tempfile.tempdir = saved_tempdir
        crateworks._ANON_CONFIG_DIR = None
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def show(ctx, crateworks, log):
    console = ctx.console
    host = crateworks.host_machine_arch()
    console.print(f"  host architecture: [bold]{host}[/]  [dim](a fake docker serves a made-up registry)[/]")

    for image in (AERO, LEGACY):
        ships = ", ".join(sorted(crateworks.registry_linux_architectures(image))) or "(unknown)"
        _flags, refusal = crateworks.resolve_pull(image)
        verdict = "[green]pull allowed[/]" if refusal is None else f"[red]refused[/]: {refusal}"
        console.print(f"  [cyan]{image}[/]\n    registry ships linux/{{{ships}}} → {verdict}")

    plan = crateworks.image_layer_plan(AERO)
    if plan is None:
        console.print("  layer plan: none (the pull would count layers as they appear)")
    else:
        count, total, ids = plan
        console.print(f"  layer plan of {AERO} for {host}: {count} layers, {total / 1e6:.1f} MB")
        console.print(f"    layer ids as the pull reports them: {', '.join(sorted(ids))}")

    anonymous = [entry for entry in map(json.loads, log.read_text().splitlines()) if entry["DOCKER_CONFIG"]]
    console.print(f"  manifest reads repeated without the refused login: {len(anonymous)}")

    flags = crateworks.platform_flags_for_local_image(AERO)
    console.print(f"  run flags for the local image: {' '.join(flags) or 'none (native)'}")
    declaration = crateworks.docker_cat(AERO, "/solver/solver.yaml")
    console.print("  /solver/solver.yaml read out of the image:")
    for line in (declaration or "(unreadable)\n").splitlines():
        console.print(f"    [dim]{line}[/]")

"""Solver images are pulled through one routine with one honest progress bar."""

import os
import sys

from rich.progress import BarColumn, Progress, TaskProgressColumn, TextColumn, TimeElapsedColumn

TITLE = "Solver images: the pull, one byte-weighted bar, foreign builds refused"

FAKE_DOCKER = "fakes/pull-docker"  # a plain fake, not Docker: see the file


def _fake_docker_on_path(ctx):
    """A scratch bin folder whose `docker` runs the tour's fake with this interpreter."""
    bin_dir = ctx.scratch / "pull-bin"
    bin_dir.mkdir(exist_ok=True)
    wrapper = bin_dir / "docker"
    wrapper.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{ctx.examples / FAKE_DOCKER}" "$@"\n')
    wrapper.chmod(0o755)
    return str(bin_dir) + os.pathsep + os.environ.get("PATH", "")


def run(ctx):
    from quenvar_platform.core.crateworks import pull_image

    saved_path = os.environ.get("PATH", "")
    os.environ["PATH"] = _fake_docker_on_path(ctx)
    try:
        image = "solvers/aero-rans:1.4"
        columns = (TextColumn("  {task.description}"), BarColumn(), TaskProgressColumn(),
                   TextColumn("{task.fields[layers]}"), TimeElapsedColumn())
        with Progress(*columns, console=ctx.console, transient=False) as bar:
            task = bar.add_task(image, total=100.0, layers="")
            # Called from the pull's reader thread; rich's Progress takes that.
            result = pull_image(
                image, timeout=30,
                on_progress=lambda pct: bar.update(task, completed=pct),
                on_layers=lambda done, total: bar.update(task, layers=f"layers {done}/{total or '?'}"),
            )
        ctx.console.print(f"  {result}")

        refused = pull_image("solvers/legacy-cfd:0.9", on_progress=lambda pct: None)
        ctx.console.print("  a single-architecture image for another processor:")
        ctx.console.print(f"  [yellow]{refused.detail}[/]")
    finally:
        os.environ["PATH"] = saved_path

"""A tour of the main road of the platform on the shipped sample product.

Each step of the tour is a module in ``examples/tour/`` whose name starts with
its place; they run in that order, numbered as they come, and share one context: a scratch workspace
holding a copy of the sample product, a scratch QUENVAR_HOME, and a console.
Nothing outside the scratch folder is written.
"""

import importlib
import importlib.util
import os
import shutil
import socket
import sys
import tempfile
from pathlib import Path
from types import SimpleNamespace

HERE = Path(__file__).resolve().parent


def _test_fake(name):
    """``tests/fakes/<name>.py``: the peers this machine lacks (a language model, ...), played as the tests play them."""
    tests = str(HERE.parent / "tests")
    sys.path.insert(0, tests)
    try:
        return importlib.import_module(f"fakes.{name}")
    finally:
        sys.path.remove(tests)


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _stop_tour_server(console):
    """Stop the MCP server a step started on the tour's port, so the tour leaves nothing running."""
    from quenvar_platform.core.serverkeeper import _is_server_running, stop_server

    if _is_server_running() is not None:
        console.print(f"  tour ends: MCP server stop -> {stop_server()}")


def main():
    scratch = Path(tempfile.mkdtemp(prefix="quenvar-tour-"))
    os.environ["QUENVAR_HOME"] = str(scratch / "home")
    os.environ["QUENVAR_ROOT"] = str(scratch / "workspace")
    (scratch / "home").mkdir()
    products = scratch / "workspace" / "products"
    shutil.copytree(HERE / "products", products)
    os.environ["QUENVAR_PRODUCTS_DIR"] = str(products)
    # A port of the tour's own, so no step ever meets a server you already run.
    os.environ["QUENVAR_MCP_PORT"] = str(_free_port())

    from rich.console import Console

    console = Console(highlight=False)
    context = SimpleNamespace(
        console=console,
        scratch=scratch,
        products=products,
        product=products / "aurora" / "aurora.usda",
        examples=HERE,
        test_fake=_test_fake,
        state={},  # what one step leaves for the next
    )
    try:
        for number, step in enumerate(sorted((HERE / "tour").glob("[0-9]*.py")), start=1):
            spec = importlib.util.spec_from_file_location(f"tour_{step.stem}", step)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            console.rule(f"[bold]{number}. {module.TITLE}")
            module.run(context)
            console.print()
    finally:
        try:
            _stop_tour_server(console)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    console.print("[bold green]Tour complete.")
    return 0


if __name__ == "__main__":
    sys.exit(main())

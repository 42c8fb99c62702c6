"""The type information the package ships: a stub beside every extension module
that says what the module is, and the marker that lets type checkers read them."""

import importlib.machinery
import importlib.metadata
import subprocess
import sys
import textwrap
from pathlib import Path

import quenvar_platform

PACKAGE = Path(quenvar_platform.__file__).parent
ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")

# usd-core ships no type information; the stubs name its classes all the same.
MYPY_CONFIG = """\
[mypy]
[mypy-pxr.*]
ignore_missing_imports = True
"""


def extension_modules():
    """Every extension module of the package as installed: {dotted name: file}."""
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    found = {}
    for path in PACKAGE.rglob("*"):
        suffix = next((s for s in suffixes if path.name.endswith(s)), None)
        if suffix is None or not path.is_file():
            continue
        parts = path.relative_to(PACKAGE.parent).parts
        found[".".join([*parts[:-1], path.name[: -len(suffix)]])] = path
    return dict(sorted(found.items()))


def test_every_extension_module_has_a_stub_beside_it():
    modules = extension_modules()
    assert "quenvar_platform.core.provenance" in modules  # the search finds them at all
    without = [name for name, path in modules.items() if not path.with_name(path.name.split(".")[0] + ".pyi").is_file()]
    assert without == []


def test_the_stubs_say_what_the_extension_modules_are(tmp_path):
    (tmp_path / "mypy.ini").write_text(MYPY_CONFIG)
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", "mypy.ini", "--allowlist", str(ALLOWLIST),
         *extension_modules()],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stdout[-20000:] + done.stderr[-5000:]


def test_the_installed_package_carries_the_typed_marker():
    files = {str(f) for f in importlib.metadata.files("quenvar") or []}
    assert "quenvar_platform/py.typed" in files
    assert (PACKAGE / "py.typed").is_file()


# A user's script, checked as its author would check it. The wrong calls
# prove that the checker sees the real types and not Any.
USER_SCRIPT = """\
from quenvar_platform.core import crateworks, hostprobe, provenance, twinbook
from quenvar_platform.llm import egress

text: str = provenance._canonical_json({"a": [1.5, None]})
name: str = twinbook.product_name_from_path("products/aurora/aurora.usda")
pulled = crateworks.PullResult(ok=False, detail="refused")
reason: str = pulled.detail
gate: hostprobe.GateResult = hostprobe.GateResult("fluid", True, "pass", [])
local: bool = egress.is_local_host("127.0.0.1")
"""

WRONG_CALLS = """\
count: int = twinbook.product_name_from_path("products/aurora/aurora.usda")
egress.is_local_host(8080)
"""


def mypy_strict(tmp_path, source):
    (tmp_path / "script.py").write_text(source)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "script.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )


def test_a_users_script_type_checks_strictly_against_the_package(tmp_path):
    done = mypy_strict(tmp_path, USER_SCRIPT)
    assert done.returncode == 0, done.stdout + done.stderr

    done = mypy_strict(tmp_path, USER_SCRIPT + WRONG_CALLS)
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert [line.rpartition("[")[2] for line in errors] == ["assignment]", "arg-type]"], done.stdout
    assert "import-untyped" not in done.stdout + done.stderr

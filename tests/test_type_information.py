"""The type information the package ships: a stub beside every extension module
that says what the module is, docstring signatures that say the same, and the
marker that lets type checkers read the stubs."""

import ast
import copy
import importlib
import importlib.machinery
import importlib.metadata
import json
import re
import subprocess
import sys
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


# stubtest cannot read the parameters of a pybind11 function (it has no
# inspectable signature), so they are held to the stub here, through the
# signature line of the docstring: names, kinds, defaults and annotations.


def _stub_functions(module):
    """{qualified name: (FunctionDef, class name or None)} of the module's stub, and its type aliases."""
    tree = ast.parse(PACKAGE.parent.joinpath(*module.split(".")).with_suffix(".pyi").read_text(encoding="utf-8"))
    aliases = {node.targets[0].id: node.value for node in tree.body
               if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name)
               and node.targets[0].id.startswith("_") and node.targets[0].id[1:2].isupper()}
    found = {}

    def walk(body, prefix, cls):
        for node in body:
            if isinstance(node, ast.FunctionDef):
                found[prefix + node.name] = (node, cls)
            elif isinstance(node, ast.ClassDef):
                walk(node.body, f"{prefix}{node.name}.", node.name)
            elif isinstance(node, ast.If):
                walk(node.body, prefix, cls)

    walk(tree.body, "", None)
    return found, aliases


class _Expand(ast.NodeTransformer):
    """An annotation as the reader of help() sees it: aliases written out, Self named, and
    names without their module (``datetime`` for ``datetime.datetime``)."""

    def __init__(self, aliases, cls):
        self.aliases, self.cls = aliases, cls

    def visit_Name(self, node):
        if node.id in self.aliases:
            return self.visit(copy.deepcopy(self.aliases[node.id]))
        return ast.Name(self.cls) if node.id == "Self" and self.cls else node

    def visit_Attribute(self, node):
        return ast.Name(node.attr)


def _parameters(args):
    """[(name, kind, default text, annotation node)] of an ast.arguments."""
    positional = [*args.posonlyargs, *args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = [(a.arg, "positional", d, a.annotation) for a, d in zip(positional, defaults)]
    out += [(args.vararg.arg, "*", None, args.vararg.annotation)] if args.vararg else []
    out += [(a.arg, "keyword", d, a.annotation) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    out += [(args.kwarg.arg, "**", None, args.kwarg.annotation)] if args.kwarg else []
    return out


def _bound(module, qualname):
    """The pybind11 function behind a stub entry, or None."""
    owner, *rest = qualname.split(".")
    found = getattr(module, owner, None)
    for part in rest:
        found = vars(found).get(part) if isinstance(found, type) else None
    found = getattr(found, "__func__", found)  # classmethod, staticmethod, instancemethod
    first_line = (getattr(found, "__doc__", None) or "").partition("\n")[0]
    if type(found).__name__ != "builtin_function_or_method" or "(" not in first_line:
        return None
    return first_line


def _shown_as(shown, stated):
    """Whether help()'s annotation agrees with the stub's: the same, the bare class of a subscripted
    one, ``object`` for ``Any``, or none at all (pybind11 shows ``**kwargs`` without one)."""
    return (None in (shown, stated) or shown == stated or stated.startswith(shown + "[")
            or (shown, stated) == ("object", "Any"))


def _signature_mismatches(module_name):
    module = importlib.import_module(module_name)
    functions, aliases = _stub_functions(module_name)
    wrong = []
    for qualname, (stub, cls) in functions.items():
        first_line = _bound(module, qualname)
        if first_line is None:
            continue
        name, paren, rest = first_line.partition("(")
        runtime = ast.parse(f"def f({rest}: ...").body[0]

        def expand(node):
            return None if node is None else ast.unparse(_Expand(aliases, cls).visit(copy.deepcopy(node)))

        shown, stated = _parameters(runtime.args), _parameters(stub.args)
        where = f"{module_name}.{qualname}"
        if [p[:2] for p in shown] != [p[:2] for p in stated]:
            wrong.append(f"{where}: parameters {[p[:2] for p in shown]} at run time, {[p[:2] for p in stated]} in the stub")
            continue
        for index, ((pname, _, default, annotation), (_, _, stub_default, stub_annotation)) in enumerate(zip(shown, stated)):
            if (default is None) != (stub_default is None) or (
                    stub_default is not None and ast.unparse(stub_default) not in ("...", ast.unparse(default))):
                wrong.append(f"{where}({pname}): default {default and ast.unparse(default)} at run time, "
                             f"{stub_default and ast.unparse(stub_default)} in the stub")
            if not (cls and index == 0) and not _shown_as(expand(annotation), expand(stub_annotation)):
                wrong.append(f"{where}({pname}): shown as {expand(annotation)}, the stub says {expand(stub_annotation)}")
        if not _shown_as(expand(runtime.returns), expand(stub.returns)):
            wrong.append(f"{where}: returns {expand(runtime.returns)}, the stub says {expand(stub.returns)}")
    return wrong


def test_the_docstring_signatures_agree_with_the_stubs():
    assert [line for module in extension_modules() for line in _signature_mismatches(module)] == []


def test_the_installed_package_carries_the_typed_marker():
    files = {str(f) for f in importlib.metadata.files("quenvar") or []}
    assert "quenvar_platform/py.typed" in files
    assert (PACKAGE / "py.typed").is_file()


# A user's script, checked as its author would check it. The wrong calls
# prove that the checker sees the real types and not Any.
USER_SCRIPT = """\
from decimal import Decimal
from fractions import Fraction

from quenvar_platform.core import crateworks, hostprobe, milereach, provenance, twinbook
from quenvar_platform.llm import egress

text: str = provenance._canonical_json({"a": [1.5, None]})
name: str = twinbook.product_name_from_path("products/aurora/aurora.usda")
pulled = crateworks.PullResult(ok=False, detail="refused")
reason: str = pulled.detail
gate: hostprobe.GateResult = hostprobe.GateResult("fluid", True, "pass", [])
local: bool = egress.is_local_host("127.0.0.1")
verdicts = [milereach._segment_verdict(cda) for cda in (0.6, 1, Fraction(3, 5), Decimal("0.6"))]
"""

WRONG_CALLS = """\
count: int = twinbook.product_name_from_path("products/aurora/aurora.usda")
egress.is_local_host(8080)
milereach._segment_verdict("0.6")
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
    assert [line.rpartition("[")[2] for line in errors] == ["assignment]", "arg-type]", "arg-type]"], done.stdout
    assert "import-untyped" not in done.stdout + done.stderr


# The README's own recipe for a product object, checked as its readers would
# check it, with mypy and with pyright's checker (basedpyright ships its own
# runtime, so it runs without a network). The wrong lines prove that both see
# the views' real types through the join and not Any.
README = Path(__file__).resolve().parents[1] / "README.md"

WRONG_VIEWS = """\
count: int = product.name
label: str = product.targets
"""


def readme_recipe():
    """The script of the README's section on using the package from one's own code."""
    section = README.read_text(encoding="utf-8").partition("\n## Using it from your own code\n")[2]
    found = re.search(r"^```python\n(.*?)^```$", section, re.S | re.M)
    assert found, "no python block in the README's section on using the package"
    return found.group(1)


def pyright(tmp_path, source):
    (tmp_path / "script.py").write_text(source)
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "standard"}))
    return subprocess.run(
        [sys.executable, "-m", "basedpyright", "--pythonpath", sys.executable, "--outputjson", "script.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )


def test_the_readme_recipe_joins_the_product_and_its_gates_under_mypy(tmp_path):
    recipe = readme_recipe()
    assert "class Product(VehicleHub, GatesMixin):" in recipe
    done = mypy_strict(tmp_path, recipe)
    assert done.returncode == 0, done.stdout + done.stderr

    done = mypy_strict(tmp_path, recipe + WRONG_VIEWS)
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert [line.rpartition("[")[2] for line in errors] == ["assignment]", "assignment]"], done.stdout


def test_the_readme_recipe_joins_the_product_and_its_gates_under_pyright(tmp_path):
    done = pyright(tmp_path, readme_recipe())
    report = json.loads(done.stdout)
    assert report["generalDiagnostics"] == [] and done.returncode == 0, done.stdout + done.stderr

    report = json.loads(pyright(tmp_path, readme_recipe() + WRONG_VIEWS).stdout)
    assert [d["rule"] for d in report["generalDiagnostics"]] == ["reportAssignmentType"] * 2, report

"""Releases of a product with thousands of attributes spread over three layers.

freeze_release against a plain pxr script that copies the same attributes
(the composed copy and each layer's own) into a new layer and saves it; and
diff_releases on two such releases against the pxr reads alone that the diff
needs (both release files opened and every attribute value read).
"""

import atexit
import itertools
import shutil
import sys
import tempfile
from pathlib import Path

from pxr import Sdf, Usd

from quenvar_platform.core.releases import diff_releases, freeze_release

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from fakes.products import write_product  # noqa: E402

_SCRATCH = Path(tempfile.mkdtemp(prefix="quenvar-bench-"))
atexit.register(shutil.rmtree, _SCRATCH, ignore_errors=True)

_LAYERS = ("prototype", "benchmark", "design_intent")
_CAPTURED = ("design_intent", "prototype", "manufacturing", "benchmark")


def _literal(i):
    kind = i % 6
    return (f"double a{i} = {i * 0.25}", f"int a{i} = {i}", f'string a{i} = "text {i}"',
            f"bool a{i} = {'true' if i % 2 else 'false'}", f"float3 a{i} = (1, 2, {i})",
            f'token a{i} = "t{i}"')[kind]


def _product(name, attributes, shift=0.0):
    """Three layers of a third of the attributes each; with `shift`, every 60th attribute holds another number."""
    per_layer = -(-attributes // 3)
    bodies = {}
    for n, layer in enumerate(_LAYERS):
        indices = range(n * per_layer, min(attributes, (n + 1) * per_layer))
        bodies[layer] = "\n".join(f"double a{i} = {i * 0.25 + shift}" if shift and i % 60 == 0 else _literal(i)
                                  for i in indices)
    root = write_product(_SCRATCH, name, layers=bodies)
    for path in (root.parent / "layers").glob("*.usda"):
        opened = Sdf.Layer.Find(str(path))
        if opened:
            opened.Reload()
    return root


_versions = itertools.count()


def _ours_freeze(product):
    result = freeze_release(product, f"v{next(_versions)}")
    return result["status"]


def _copy_attributes(source, target):
    for attribute in source.GetAttributes():
        if not attribute.HasAuthoredValue():
            continue
        value = attribute.Get()
        if value is None:
            continue
        copy = target.CreateAttribute(attribute.GetName(), attribute.GetTypeName())
        copy.Set(value)
        documentation = attribute.GetDocumentation()
        if documentation:
            copy.SetDocumentation(documentation)


def _plain_freeze(product):
    stage = Usd.Stage.Open(str(product))
    prim = stage.GetDefaultPrim()
    path = _SCRATCH / f"plain-{next(_versions)}.usda"
    layer = Sdf.Layer.CreateNew(str(path))
    release = Usd.Stage.Open(layer)
    top = release.DefinePrim(f"/{prim.GetName()}", "Xform")
    release.SetDefaultPrim(top)
    _copy_attributes(prim, top)
    for name in _CAPTURED:
        source = product.parent / "layers" / f"{name}.usda"
        if not source.exists():
            continue
        layer_stage = Usd.Stage.Open(Sdf.Layer.FindOrOpen(str(source)))
        layer_prim = layer_stage.GetPrimAtPath(prim.GetPath())
        _copy_attributes(layer_prim, release.DefinePrim(f"/{prim.GetName()}/layers/{name}", "Scope"))
    layer.Save()


def _plain_reads(product):
    for version in ("a", "b"):
        stage = Usd.Stage.Open(str(product.parent / "releases" / f"{version}.usda"))
        prim = stage.GetDefaultPrim()
        {attribute.GetName(): attribute.Get() for attribute in prim.GetAttributes()}
        for child in stage.GetPrimAtPath(prim.GetPath().AppendChild("layers")).GetChildren():
            {attribute.GetName(): attribute.Get() for attribute in child.GetAttributes()}


def _setup_freeze(size):
    product = _product(f"frozen{size}", size)
    return {"ours": lambda: _ours_freeze(product),
            "alternatives": [{"label": "a plain pxr script copying the same attributes into a new layer",
                              "run": lambda: _plain_freeze(product), "goal": 0.77,
                              "differs": "ours also records the release's metadata (version, time, source, gate "
                                         "summary); the script only copies (our release checked frozen)",
                              "same": lambda mine, theirs: mine == "frozen"}]}


def _setup_diff(size):
    name = f"diffed{size}"
    product = _product(name, size)
    freeze_release(product, "a")
    product = _product(name, size, shift=1.0)
    freeze_release(product, "b")

    def ours():
        report = diff_releases(product, "a", "b")
        return len(report["composed"])

    return {"ours": ours,
            "alternatives": [{"label": "the pxr reads alone: both release files opened, every value read",
                              "run": lambda: _plain_reads(product), "goal": 0.83,
                              "differs": "ours compares every value and reports the differences; the reads only "
                                         "read (our report checked non-empty)",
                              "same": lambda mine, theirs: mine > 0}]}


# Within 1.3x of the copying script and 1.2x of the reads are the aims.
BENCHMARKS = [
    {"name": "freeze_release, attributes in 3 layers", "sizes": (1_000, 5_000), "unit": "attributes",
     "setup": _setup_freeze, "goal_size": 5_000},
    {"name": "diff_releases of two releases", "sizes": (1_000, 5_000), "unit": "attributes",
     "setup": _setup_diff, "goal_size": 5_000},
]

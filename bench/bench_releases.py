"""Releases of a product with 5,000 attributes spread over three layers.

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


def _product(name, shift=0.0):
    """Three layers of about 1,667 attributes each; with `shift`, every 60th attribute holds another number."""
    bodies = {}
    for n, layer in enumerate(_LAYERS):
        indices = range(n * 1667, min(5000, (n + 1) * 1667))
        bodies[layer] = "\n".join(f"double a{i} = {i * 0.25 + shift}" if shift and i % 60 == 0 else _literal(i)
                                  for i in indices)
    root = write_product(_SCRATCH, name, layers=bodies)
    for path in (root.parent / "layers").glob("*.usda"):
        opened = Sdf.Layer.Find(str(path))
        if opened:
            opened.Reload()
    return root


_FREEZE_PRODUCT = _product("frozen")
_versions = itertools.count()


def _ours_freeze():
    result = freeze_release(_FREEZE_PRODUCT, f"v{next(_versions)}")
    assert result["status"] == "frozen", result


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


def _plain_freeze():
    stage = Usd.Stage.Open(str(_FREEZE_PRODUCT))
    prim = stage.GetDefaultPrim()
    path = _SCRATCH / f"plain-{next(_versions)}.usda"
    layer = Sdf.Layer.CreateNew(str(path))
    release = Usd.Stage.Open(layer)
    top = release.DefinePrim(f"/{prim.GetName()}", "Xform")
    release.SetDefaultPrim(top)
    _copy_attributes(prim, top)
    for name in _CAPTURED:
        source = _FREEZE_PRODUCT.parent / "layers" / f"{name}.usda"
        if not source.exists():
            continue
        layer_stage = Usd.Stage.Open(Sdf.Layer.FindOrOpen(str(source)))
        layer_prim = layer_stage.GetPrimAtPath(prim.GetPath())
        _copy_attributes(layer_prim, release.DefinePrim(f"/{prim.GetName()}/layers/{name}", "Scope"))
    layer.Save()


_DIFF_A = _product("diffed")
freeze_release(_DIFF_A, "a")
_DIFF_B = _product("diffed", shift=1.0)
freeze_release(_DIFF_B, "b")


def _ours_diff():
    report = diff_releases(_DIFF_A, "a", "b")
    assert report["composed"], report


def _plain_reads():
    for version in ("a", "b"):
        stage = Usd.Stage.Open(str(_DIFF_A.parent / "releases" / f"{version}.usda"))
        prim = stage.GetDefaultPrim()
        {attribute.GetName(): attribute.Get() for attribute in prim.GetAttributes()}
        for child in stage.GetPrimAtPath(prim.GetPath().AppendChild("layers")).GetChildren():
            {attribute.GetName(): attribute.Get() for attribute in child.GetAttributes()}


BENCHMARKS = [
    {
        "name": "freeze_release, 5,000 attributes in 3 layers",
        "ours": _ours_freeze,
        "alternative": _plain_freeze,
        "alternative_label": "a plain pxr script copying the same attributes into a new layer",
        "target": "within 1.3x of the script (ratio >= 0.77)",
    },
    {
        "name": "diff_releases, two 5,000-attribute releases",
        "ours": _ours_diff,
        "alternative": _plain_reads,
        "alternative_label": "the pxr reads alone: both release files opened, every value read",
        "target": "within 1.2x of the reads (ratio >= 0.83)",
    },
]

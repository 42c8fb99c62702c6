"""load_product on a product of many attributes, against reading them with a bare pxr loop.

The product spreads its attributes over a prototype and a design-intent layer
and over every key family the loader knows (results, hand-set targets with
tolerances, design parameters, provenance, bare values). Both sides open the
stage afresh and read every valued attribute of the product prim.
"""

import atexit
import shutil
import tempfile
from pathlib import Path

from pxr import Usd

from quenvar_platform.core.twinbook import load_product

def _write_product(root, attributes):
    folder = Path(root) / "bench"
    (folder / "layers").mkdir(parents=True)
    prototype, design_intent = [], []
    for i in range(attributes):
        kind = i % 6
        if kind == 0:
            prototype.append(f"double quenvar:current:kpi{i} = {i * 0.5}")
        elif kind == 1:
            design_intent.append(f"double quenvar:target:kpi{i - 1} = {i * 0.25}")
        elif kind == 2:
            design_intent.append(f"double target_kpi{i - 2}_tol = 0.01")
        elif kind == 3:
            design_intent.append(f"double quenvar:product:param{i} = {i}")
        elif kind == 4:
            prototype.append(f'string quenvar:provenance:source{i} = "aero-rans:{i}"')
        else:
            design_intent.append(f"int bare{i} = {i}")
    for name, lines in (("prototype", prototype), ("design_intent", design_intent)):
        body = "".join(f"    {line}\n" for line in lines)
        (folder / "layers" / f"{name}.usda").write_text(f'#usda 1.0\n\nover "bench"\n{{\n{body}}}\n')
    root_file = folder / "bench.usda"
    root_file.write_text('#usda 1.0\n(\n    defaultPrim = "bench"\n    subLayers = [\n'
                         '        @./layers/prototype.usda@,\n        @./layers/design_intent.usda@\n    ]\n)\n\n'
                         'def "bench"\n{\n}\n')
    return root_file


_SCRATCH = tempfile.mkdtemp(prefix="quenvar-bench-")
atexit.register(shutil.rmtree, _SCRATCH, ignore_errors=True)


def _bare_pxr_loop(root):
    stage = Usd.Stage.Open(str(root))
    prim = stage.GetDefaultPrim()
    values = {}
    for attribute in prim.GetAttributes():
        if attribute.HasValue():
            values[attribute.GetName()] = attribute.Get()
    return values


def _setup(size):
    root = _write_product(Path(_SCRATCH) / str(size), size)
    return {"ours": lambda: load_product(root),
            "alternatives": [{"label": "Usd.Stage.Open + GetAttributes/HasValue/GetName/Get loop into a dict",
                              "run": lambda: _bare_pxr_loop(root), "goal": 0.83,
                              "differs": "ours builds the vehicle dict (key families, ranges from tolerances); "
                                         "the loop keeps each attribute's raw value under its USD name"}]}


# Within 1.2x of the loop is the aim (ratio >= 0.83).
BENCHMARKS = [
    {"name": "load_product", "sizes": (1_000, 5_000, 20_000), "unit": "attributes", "setup": _setup,
     "goal_size": 5_000},
]

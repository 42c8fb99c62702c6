"""range_competitiveness on a product with many competitors, against reading the same attributes with a bare pxr loop.

Both sides open the stage afresh, read the product's eight range attributes
(canonical and legacy names) and the six attributes of every competitor; ours
also computes every range and builds the report.
"""

import atexit
import shutil
import tempfile
from pathlib import Path

from pxr import Usd

from quenvar_platform.core.vehiclehub import VehicleHub

OWN = (
    "rollingResistance", "quenvar:product:rolling_resistance", "batteryCapacity",
    "quenvar:product:battery_capacity_kwh", "quenvar:product:air_density_kgm3", "quenvar:product:highway_speed_mps",
    "quenvar:product:drivetrain_efficiency", "quenvar:product:auxiliary_power_kw",
)
THEIRS = (
    "quenvar:product:name", "quenvar:current:cd", "quenvar:product:reference_area_m2", "quenvar:product:mass",
    "quenvar:product:rolling_resistance", "quenvar:product:battery_capacity_kwh",
)


def _write_product(root, competitors):
    folder = Path(root) / "bench"
    (folder / "layers").mkdir(parents=True)
    rivals = []
    for i in range(competitors):
        rivals.append(
            f'        def Scope "rival_{i}"\n        {{\n'
            f'            string quenvar:product:name = "Rival {i}"\n'
            f"            double quenvar:current:cd = {0.22 + (i % 40) * 0.002}\n"
            f"            double quenvar:product:reference_area_m2 = {2.1 + (i % 7) * 0.05}\n"
            f"            double quenvar:product:mass = {1700 + i}\n"
            f"            double quenvar:product:rolling_resistance = 0.009\n"
            f"            double quenvar:product:battery_capacity_kwh = {70 + i % 30}\n        }}\n")
    (folder / "layers" / "benchmark.usda").write_text(
        '#usda 1.0\n\nover "bench"\n{\n    def Scope "Competitors"\n    {\n' + "".join(rivals) + "    }\n}\n")
    (folder / "layers" / "design_intent.usda").write_text(
        '#usda 1.0\n\nover "bench"\n{\n    double quenvar:product:mass = 1865\n'
        "    double quenvar:product:frontal_area = 2.32\n    double quenvar:target:cd = 0.24\n"
        "    double quenvar:product:battery_capacity_kwh = 82\n    double rollingResistance = 0.009\n}\n")
    root_file = folder / "bench.usda"
    root_file.write_text('#usda 1.0\n(\n    defaultPrim = "bench"\n    subLayers = [\n'
                         '        @./layers/benchmark.usda@,\n        @./layers/design_intent.usda@\n    ]\n)\n\n'
                         'def Xform "bench"\n{\n}\n')
    return root_file


_SCRATCH = tempfile.mkdtemp(prefix="quenvar-bench-")
atexit.register(shutil.rmtree, _SCRATCH, ignore_errors=True)


def _value(prim, name):
    attribute = prim.GetAttribute(name)
    return attribute.Get() if attribute.IsValid() and attribute.HasValue() else None


def _bare_pxr_loop(root):
    stage = Usd.Stage.Open(str(root))
    product = stage.GetDefaultPrim()
    own = [_value(product, name) for name in OWN]
    holder = stage.GetPrimAtPath(product.GetPath().AppendChild("Competitors"))
    theirs = [[_value(child, name) for name in THEIRS] for child in holder.GetChildren()]
    return own, theirs


def _setup(size):
    root = _write_product(Path(_SCRATCH) / str(size), size)
    product = VehicleHub(root, {"mass": 1865.0, "frontal_area": 2.32, "target_cd": 0.24, "name": "bench"})
    return {"ours": lambda: product.range_competitiveness(0.25),
            "alternatives": [{"label": "Usd.Stage.Open + GetAttribute/IsValid/HasValue/Get of the same attributes",
                              "run": lambda: _bare_pxr_loop(root), "goal": 0.83,
                              "differs": "ours also computes every range and builds the report; the loop only reads "
                                         "(competitor count checked)",
                              "same": lambda mine, theirs: len(mine["competitors"]) == len(theirs[1]) == size}]}


# Within 1.2x of the loop is the aim (ratio >= 0.83).
BENCHMARKS = [
    {"name": "range_competitiveness", "sizes": (50, 200, 800), "unit": "competitors", "setup": _setup,
     "goal_size": 200},
]

"""write_run_record for a result of many scalar fields, against the same record written by a plain pxr script.

Both sides open the product's stage for its prim name, reuse the run file at
one fixed instant (clear, define the three prims, write every attribute) and
save it: result fields of mixed types, 3 KPIs, 12 provenance fields, the
parameter snapshot and 4 assumptions.
"""

import atexit
import datetime
import shutil
import sys
import tempfile
from pathlib import Path

from pxr import Sdf, Usd, UsdGeom

from quenvar_platform.core import twinbook
from quenvar_platform.core.runledger import write_run_record

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from fakes.products import write_product  # noqa: E402

_SCRATCH = tempfile.mkdtemp(prefix="quenvar-bench-")
atexit.register(shutil.rmtree, _SCRATCH, ignore_errors=True)
_ROOT = write_product(_SCRATCH, "bench", layers={"prototype": {}, "design_intent": {}})
_INSTANT = datetime.datetime(2026, 4, 19, 5, 10, 10, 123456, tzinfo=datetime.timezone.utc)



def _result(fields):
    result = {"cd": 0.287, "cl": 0.041, "drag_force_n": 412.5, "residuals": [1e-3], "mesh": {"cells": 1}}
    for i in range(fields):
        result[f"field_{i}"] = (i * 0.5, i, f"text {i}", i % 2 == 0)[i % 4]
    return result


_PROVENANCE = {f"key_{i}": f"value {i}" for i in range(12)} | {"geometry": None}
_PARAMETERS = {"speed_kph": 120.0, "yaw_deg": 0.0}
_ASSUMPTIONS = {f"a{i}": {"value": 1.0 + i, "unit": "kg"} for i in range(4)}

if not hasattr(twinbook, "write_provenance_attrs"):
    # This build's twin store lacks its provenance write path: both sides use the same plain one.
    def _write_provenance_attrs(prim, kv, *, ns="quenvar:provenance"):
        for key, value in kv.items():
            prim.CreateAttribute(f"{ns}:{key}", Sdf.ValueTypeNames.String).Set(str(value))

    twinbook.write_provenance_attrs = _write_provenance_attrs


def _ours(result):
    written = write_run_record(_ROOT, result, "aero", "aero-rans", _PROVENANCE, _ASSUMPTIONS, _PARAMETERS, _INSTANT)
    return Path(written["layer"]).read_text()


def _plain_script(result):
    from quenvar_platform.core.provenance import _canonical_json
    from quenvar_platform.core.run_store import run_dir
    from quenvar_platform.core.runledger import local_iso, local_zone_name
    from quenvar_platform.core.solver import get_domain_schema
    from quenvar_platform.schema import extract_kpis

    types = Sdf.ValueTypeNames
    product_stage = Usd.Stage.Open(str(_ROOT))
    product = product_stage.GetDefaultPrim().GetName()
    stamp = _INSTANT.strftime("%Y%m%dT%H%M%S%f")
    path = str(run_dir(_ROOT.parent, "aero-rans", timestamp=stamp) / "result.usda")
    layer = Sdf.Layer.FindOrOpen(path) if Path(path).exists() else Sdf.Layer.CreateNew(path)
    layer.Clear()
    stage = Usd.Stage.Open(layer)
    UsdGeom.Xform.Define(stage, f"/{product}")
    stage.DefinePrim(f"/{product}/SimulationRuns", "Scope")
    prim = stage.DefinePrim(f"/{product}/SimulationRuns/run_{stamp}", "Scope")
    for name, value in (("domain", "aero"), ("solver", "aero-rans"), ("timestamp", _INSTANT.isoformat()),
                        ("timestamp_local", local_iso(_INSTANT)), ("timestamp_zone", local_zone_name(_INSTANT))):
        prim.CreateAttribute(f"quenvar:run:{name}", types.String).Set(value)
    for key, value in result.items():
        if value is None or isinstance(value, (dict, list)):
            continue
        kind = (types.Bool if isinstance(value, bool) else types.Int if isinstance(value, int)
                else types.Double if isinstance(value, float) else types.String)
        try:
            prim.CreateAttribute(f"quenvar:run:{key}", kind).Set(value if kind != types.String else str(value))
        except Exception:
            pass
    declarations = (get_domain_schema("aero") or {}).get("kpis") or {}
    for name, value in extract_kpis(result, declarations).items():
        prim.CreateAttribute(f"quenvar:kpi:{name}", types.Double).Set(float(value))
    flat = {k: v for k, v in _PROVENANCE.items() if v is not None and not isinstance(v, (dict, list))}
    twinbook.write_provenance_attrs(prim, flat, ns="quenvar:run:provenance")
    prim.CreateAttribute("quenvar:run:parameters", types.String).Set(_canonical_json(_PARAMETERS))
    for name, entry in _ASSUMPTIONS.items():
        prim.CreateAttribute(f"quenvar:run:assumptions:{name}:value", types.Double).Set(entry["value"])
        prim.CreateAttribute(f"quenvar:run:assumptions:{name}:unit", types.String).Set(entry["unit"])
    stage.GetRootLayer().Save()
    return Path(path).read_text()


def _setup(size):
    result = _result(size)
    # Each side must write the file itself for the comparison of their texts to mean anything.
    for side in (_ours, _plain_script):
        shutil.rmtree(Path(_ROOT).parent / "simulation_runs", ignore_errors=True)
        side(result)
    return {"ours": lambda: _ours(result),
            "alternatives": [{"label": "the same record written step by step with pxr from Python",
                              "run": lambda: _plain_script(result), "goal": 0.9}]}


# On par with the script is the aim (ratio >= 0.9): USD authoring dominates both.
# Both sides return the text of the file they wrote, which must be the same.
BENCHMARKS = [
    {"name": "write_run_record", "sizes": (30, 300, 3_000), "unit": "result fields", "setup": _setup,
     "goal_size": 300},
]

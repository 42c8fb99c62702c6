"""Canonical JSON of a large parameter snapshot, and the import time of the modules."""

import json
import random
import subprocess
import sys

from quenvar_platform.core.provenance import _canonical_json


def _snapshot(n_params=3000, seed=7):
    rng = random.Random(seed)
    snapshot = {}
    for i in range(n_params):
        name = f"group{i % 37}.param_{i:05d}"
        snapshot[name] = {
            "value": rng.uniform(-1e4, 1e4),
            "default": rng.choice([0.0, 1.5, 1e-7, 30.0, rng.random()]),
            "path": f"case.section{i % 11}.{name}",
            "override": rng.random() < 0.3,
            "samples": [rng.gauss(0, 1) for _ in range(4)],
        }
    return snapshot


SNAPSHOT = _snapshot()

_IMPORT = "import quenvar_platform.core.provenance, quenvar_platform.core.runledger"


def _import_modules():
    subprocess.run([sys.executable, "-c", _IMPORT], check=True)


def _import_python_baseline():
    subprocess.run([sys.executable, "-c", "import json, yaml, pxr.Usd, pxr.Sdf"], check=True)


BENCHMARKS = [
    {
        "name": "canonical JSON, 3000-parameter snapshot",
        "ours": lambda: _canonical_json(SNAPSHOT),
        "alternative": lambda: json.dumps(SNAPSHOT, sort_keys=True, separators=(",", ":")),
        "alternative_label": "json.dumps(sort_keys=True, separators=(',', ':'))",
        "target": "ratio >= 1 (no slower than the stdlib, which does less)",
    },
    {
        "name": "import provenance + runledger (fresh process)",
        "ours": _import_modules,
        "alternative": _import_python_baseline,
        "alternative_label": "a fresh process importing json, yaml and pxr (what the modules load)",
        "target": "close to 1: the modules add little over OpenUSD itself",
    },
]

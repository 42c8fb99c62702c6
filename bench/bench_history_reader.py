"""The run history reader on a product with many history entries.

Ours opens the product, collects the prototype's list, parses every entry
into a record (lower-cased keys, numbers as floats, the domain rules) and
sorts them by time. The alternative is the least a Python caller could do
with the same lines already in hand: split each on "|" and "=" into a dict,
with no number conversion and no sort. The product's layers stay open, as
they do in the long-lived processes that read histories.
"""

import atexit
import datetime
import random
import shutil
import sys
import tempfile
from pathlib import Path

from pxr import Sdf

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from fakes.products import write_product  # noqa: E402
from quenvar_platform.core.twinbook import load_product_history  # noqa: E402

def _entries(n, seed=2108):
    rng = random.Random(seed)
    start = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)
    entries = []
    for _ in range(n):
        moment = start + datetime.timedelta(seconds=rng.randrange(60 * 86400 * 6), microseconds=rng.randrange(10**6))
        local = moment.astimezone(datetime.timezone(datetime.timedelta(hours=1)))
        fields = [moment.isoformat(), f"domain={rng.choice(['aero', 'dynamics', 'thermal'])}",
                  f"local={local.isoformat()}", "tz=Europe/London",
                  f"cd={rng.uniform(0.2, 0.4):.6f}", f"cl={rng.uniform(-0.1, 0.1):.6f}",
                  f"drag_force_n={rng.uniform(300, 500):.6f}", f"lift_n={rng.uniform(-1e6, 1e6):.6e}",
                  f"solver={rng.choice(['aero-rans', 'aero-les'])}", "mesh=fine",
                  f"run={rng.getrandbits(48):012x}"]
        entries.append("|".join(fields))
    return entries


_SCRATCH = tempfile.mkdtemp(prefix="quenvar-bench-")
atexit.register(shutil.rmtree, _SCRATCH, ignore_errors=True)
_OPEN_LAYERS = []


def plain_parse(lines):
    records = []
    for line in lines:
        parts = line.split("|")
        record = {"raw": line, "timestamp": parts[0]}
        for part in parts[1:]:
            key, sep, value = part.partition("=")
            if sep:
                record[key.lower()] = value
        records.append(record)
    return records


def _setup(size):
    entries = _entries(size)
    product = write_product(Path(_SCRATCH) / str(size), "bench",
                            layers={"prototype": {"resultsHistory": ("string[]", entries)}})
    _OPEN_LAYERS.extend([Sdf.Layer.FindOrOpen(str(product)),
                         Sdf.Layer.FindOrOpen(str(product.parent / "layers" / "prototype.usda"))])
    return {"ours": lambda: load_product_history(product),
            "alternatives": [{"label": "Python split on '|' and '=' of the lines in memory (no numbers, no sort)",
                              "run": lambda: plain_parse(entries), "goal": 1,
                              "differs": "ours also reads the product, converts numbers, applies the domain rules "
                                         "and sorts by time; the split keeps text in file order (counts checked)",
                              "same": lambda mine, theirs: len(mine) == len(theirs) == size}]}


BENCHMARKS = [
    {"name": "load_product_history", "sizes": (1_000, 10_000, 30_000), "unit": "entries", "setup": _setup,
     "goal_size": 10_000},
]

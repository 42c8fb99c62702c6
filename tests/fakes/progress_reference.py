"""The pull progress model written plainly with ``re``: the yardstick the
native ``_LayerProgress`` is compared against (tests) and measured against
(bench/bench_pull_progress.py)."""

import re

LAYER_LINE = re.compile(
    r"^(\S+):\s+(?:Downloading|Extracting|Verifying|Download complete|Pull complete|Waiting|Already exists|Pulling fs layer)"
)
BYTES = re.compile(r"(\d+(?:\.\d+)?)\s*([KMG]?B)\s*/\s*(\d+(?:\.\d+)?)\s*([KMG]?B)")
PERCENT = re.compile(r"(\d{1,3}(?:\.\d+)?)%")
SCALE = {"B": 1.0, "KB": 1e3, "MB": 1e6, "GB": 1e9}


def pull_percent(line):
    m = PERCENT.search(line)
    if m:
        return min(float(m.group(1)), 100.0)
    m = BYTES.search(line)
    if not m:
        return None
    done = float(m.group(1)) * SCALE[m.group(2)]
    total = float(m.group(3)) * SCALE[m.group(4)]
    if total <= 0:
        return None
    return min(100.0 * done / total, 100.0)


class LayerProgress:
    def __init__(self, *, layer_count=None, total_bytes=None, layer_ids=None):
        self._layers = {}
        self._shown = 0.0
        self._known_count = 0
        self._plan_layers = layer_count if layer_count and layer_count > 0 else None
        self._plan_bytes = float(total_bytes) if total_bytes and total_bytes > 0 else None
        self._want_ids = frozenset(layer_ids) if layer_ids else frozenset()
        self._done_layers = set()

    def feed(self, line):
        m = LAYER_LINE.match(line)
        if not m:
            p = pull_percent(line)
            if p is None:
                return None
            cap = 100.0 if self._plan_bytes is not None else 99.0
            self._shown = max(self._shown, min(p, cap))
            return self._shown
        lid = m.group(1)
        b = BYTES.search(line)
        if b:
            done = float(b.group(1)) * SCALE[b.group(2)]
            total = float(b.group(3)) * SCALE[b.group(4)]
            entry = self._layers.setdefault(lid, [0.0, 0.0])
            entry[0] = max(entry[0], done)
            entry[1] = max(entry[1], total)
        elif "complete" in line.lower():
            if lid in self._layers:
                self._layers[lid][0] = self._layers[lid][1]
            self._done_layers.add(lid)
        done_sum = sum(d for d, _ in self._layers.values())
        if self._plan_bytes is not None:
            self._shown = min(100.0 * done_sum / self._plan_bytes, 100.0)
            return self._shown
        known = [(d, t) for d, t in self._layers.values() if t > 0]
        if not (len(known) >= 2 or any(d < t for d, t in known)):
            return None
        pct = min(100.0 * done_sum / sum(t for _, t in known), 99.0)
        if len(known) > self._known_count:
            self._shown = pct
        else:
            self._shown = max(self._shown, pct)
        self._known_count = len(known)
        return self._shown

    def layers(self):
        ids = self._done_layers & self._want_ids if self._want_ids else self._done_layers
        n = len(ids)
        if self._plan_layers is not None:
            n = min(n, self._plan_layers)
        return n, self._plan_layers

"""The pull progress model over a long recorded pull, against the same model written with ``re``."""

import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from fakes import progress_reference  # noqa: E402
from fakes.pulls import terminal_pull  # noqa: E402
from quenvar_platform.core.crateworks import _LayerProgress  # noqa: E402

_ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def _recorded_lines(steps):
    """A 24-layer pull drawn in `steps` redraws per layer, cleaned as the pull attempt hands it on."""
    sizes = [0.8, 31.4, 212.0, 5.2, 77.7, 1.1, 480.0, 64.0] * 3
    text, ids = terminal_pull(sizes, steps=steps)
    lines = [_ANSI.sub("", piece).strip() for piece in re.split(r"[\r\n]", text)]
    return [line for line in lines if line], (len(ids), int(sum(sizes) * 1e6), frozenset(ids))


def _feed(model_class, lines, plan):
    def run():
        seen = []
        for kwargs in ({}, dict(zip(("layer_count", "total_bytes", "layer_ids"), plan))):
            progress = model_class(**kwargs)
            feed = progress.feed
            for line in lines:
                feed(line)
            seen.append(progress.layers())
        return seen
    return run


def _setup(size):
    lines, plan = _recorded_lines(size)
    return {"ours": _feed(_LayerProgress, lines, plan),
            "alternatives": [{"label": "the same model in Python with re (tests/fakes/progress_reference.py)",
                              "run": _feed(progress_reference.LayerProgress, lines, plan), "goal": 10,
                              "same": lambda mine, theirs: [list(m) for m in mine] == [list(t) for t in theirs]}]}


BENCHMARKS = [
    {"name": "pull progress of a 24-layer pull, with and without a plan", "sizes": (10, 40, 160),
     "unit": "redraws per layer", "setup": _setup, "goal_size": 40},
]

"""The pull progress model over a long recorded pull, against the same model written with ``re``."""

import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from fakes import progress_reference  # noqa: E402
from fakes.pulls import terminal_pull  # noqa: E402
from quenvar_platform.core.crateworks import _LayerProgress  # noqa: E402

_ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def _recorded_lines():
    """A 24-layer pull drawn in 40 redraws per layer, cleaned as the pull attempt hands it on."""
    sizes = [0.8, 31.4, 212.0, 5.2, 77.7, 1.1, 480.0, 64.0] * 3
    text, ids = terminal_pull(sizes, steps=40)
    lines = [_ANSI.sub("", piece).strip() for piece in re.split(r"[\r\n]", text)]
    return [line for line in lines if line], (len(ids), int(sum(sizes) * 1e6), frozenset(ids))


LINES, PLAN = _recorded_lines()


def _feed(model_class):
    def run():
        for kwargs in ({}, dict(zip(("layer_count", "total_bytes", "layer_ids"), PLAN))):
            progress = model_class(**kwargs)
            feed = progress.feed
            for line in LINES:
                feed(line)
            progress.layers()
    return run


BENCHMARKS = [
    {
        "name": f"pull progress: feed {len(LINES)} lines, with and without a plan",
        "ours": _feed(_LayerProgress),
        "alternative": _feed(progress_reference.LayerProgress),
        "alternative_label": "the same model in Python with re (tests/fakes/progress_reference.py)",
        "target": ">= 10x",
    },
]

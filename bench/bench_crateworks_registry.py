"""Escape stripping is on the hot path of a pull: every output line goes
through it on the reader thread, one line at a time, which is where the goal
is judged; the longer texts show how each side grows."""

import re

from quenvar_platform.core import crateworks

_ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")

PULL_LINE = "\x1b[2K\x1b[1Ae3c5b4d1f2a7: Downloading [=====>      ]  12.5MB/50MB\x1b[0m\r"
PLAIN_LINE = "e3c5b4d1f2a7: Pull complete"


def _setup(line):
    def setup(size):
        text = line * size
        return {"ours": lambda: crateworks._strip_ansi(text),
                "alternatives": [{"label": "compiled re.sub", "run": lambda: _ANSI.sub("", text), "goal": 1}]}

    return setup


BENCHMARKS = [
    {"name": "crateworks._strip_ansi, progress output", "sizes": (1, 10, 100), "unit": ("line", "lines"),
     "setup": _setup(PULL_LINE), "goal_size": 1},
    {"name": "crateworks._strip_ansi, output without escape codes", "sizes": (1, 10, 100),
     "unit": ("line", "lines"), "setup": _setup(PLAIN_LINE), "goal_size": 1},
]

"""Escape stripping is on the hot path of a pull: every output line goes
through it on the reader thread."""

import re

from quenvar_platform.core import crateworks

_ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")

PULL_LINE = "\x1b[2K\x1b[1Ae3c5b4d1f2a7: Downloading [=====>      ]  12.5MB/50MB\x1b[0m\r"
PLAIN_LINE = "e3c5b4d1f2a7: Pull complete"

BENCHMARKS = [
    {
        "name": "crateworks._strip_ansi (progress line)",
        "ours": lambda: crateworks._strip_ansi(PULL_LINE),
        "alternative": lambda: _ANSI.sub("", PULL_LINE),
        "alternative_label": "compiled re.sub",
        "target": ">= 1x",
    },
    {
        "name": "crateworks._strip_ansi (no escape codes)",
        "ours": lambda: crateworks._strip_ansi(PLAIN_LINE),
        "alternative": lambda: _ANSI.sub("", PLAIN_LINE),
        "alternative_label": "compiled re.sub",
        "target": ">= 1x",
    },
]

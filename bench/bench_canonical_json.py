"""Canonical JSON of a parameter snapshot, and the import time of the modules.

Ours is ``provenance._canonical_json``. Beside it: the same rules read plainly
in Python (below; its text must equal ours), once escaping text character by
character as the escaping rule is written and once with one regular
expression as the standard library's pure-Python JSON encoder does; and, as
speed yardsticks only, ``json.dumps`` and orjson with sorted keys, which write
floats in their shortest form and so cannot give our text.
"""

import json
import random
import re
import subprocess
import sys

import orjson

from quenvar_platform.core.provenance import _canonical_json


def _snapshot(n_params, seed=7):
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


# The rules read plainly in Python.

_SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def _u_escape(ch):
    code = ord(ch)
    if code > 0xFFFF:
        code -= 0x10000
        return f"\\u{0xD800 | code >> 10:04x}\\u{0xDC00 | code & 0x3FF:04x}"
    return f"\\u{code:04x}"


def _string_by_character(text):
    out = ['"']
    for ch in text:
        if ch in _SHORT_ESCAPES:
            out.append(_SHORT_ESCAPES[ch])
        elif " " <= ch <= "~":
            out.append(ch)
        else:
            out.append(_u_escape(ch))
    out.append('"')
    return "".join(out)


_NEEDS_ESCAPE = re.compile(r'[^ -~]|["\\]')


def _escape_match(match):
    ch = match.group()
    return _SHORT_ESCAPES.get(ch) or _u_escape(ch)


def _string_by_regex(text):
    return '"' + _NEEDS_ESCAPE.sub(_escape_match, text) + '"'


def _float(value):
    if value == 0:
        return "0"
    text = format(value, ".6f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def plain_canonical_json(value, string=_string_by_character):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return _float(value)
    if isinstance(value, str):
        return string(value)
    if isinstance(value, dict):
        entries = sorted(value.items(), key=lambda item: item[0])
        return "{" + ",".join(string(str(key)) + ":" + plain_canonical_json(item, string)
                              for key, item in entries) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(plain_canonical_json(item, string) for item in value) + "]"
    return string(str(value))


def _setup_snapshot(size):
    snapshot = _snapshot(size)
    return {
        "ours": lambda: _canonical_json(snapshot),
        "alternatives": [
            {"label": "the rules in plain Python, text escaped character by character",
             "run": lambda: plain_canonical_json(snapshot), "goal": 40},
            {"label": "the rules in plain Python, text escaped by one regular expression",
             "run": lambda: plain_canonical_json(snapshot, _string_by_regex)},
            {"label": "orjson.dumps(option=OPT_SORT_KEYS)",
             "run": lambda: orjson.dumps(snapshot, option=orjson.OPT_SORT_KEYS), "goal": 0.5,
             "differs": "shortest round-trip floats (0.1, 1e-07) where ours has six decimals, "
                        "UTF-8 text unescaped, bytes"},
            {"label": "json.dumps(sort_keys=True, separators=(',', ':'))",
             "run": lambda: json.dumps(snapshot, sort_keys=True, separators=(",", ":")),
             "differs": "shortest round-trip floats (0.1, 1e-07) where ours has six decimals"},
        ],
    }


_IMPORT = "import quenvar_platform.core.provenance, quenvar_platform.core.runledger"


def _setup_import():
    return {
        "ours": lambda: subprocess.run([sys.executable, "-c", _IMPORT], check=True).returncode,
        "alternatives": [
            {"label": "a fresh process importing json, yaml and pxr (what the modules load)",
             "run": lambda: subprocess.run([sys.executable, "-c", "import json, yaml, pxr.Usd, pxr.Sdf"],
                                           check=True).returncode,
             "differs": "imports what our modules load, not the modules themselves"},
        ],
    }


BENCHMARKS = [
    {
        "name": "canonical JSON of a parameter snapshot",
        "sizes": (300, 3_000, 30_000),
        "unit": "parameters",
        "setup": _setup_snapshot,
        "goal_size": 3_000,
    },
    {
        "name": "import provenance + runledger (fresh process)",
        "setup": _setup_import,
    },
]

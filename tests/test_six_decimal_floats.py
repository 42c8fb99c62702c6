"""Six-decimal floats in canonical JSON and history entries, against the interpreter's own format().

Canonical JSON writes every float as format(x, ".6f") with trailing zeros
removed; a history entry writes a KPI as format(x, ".6e") or ".6f" by its
magnitude. Both must match the interpreter byte for byte, whatever the value:
the texts are hashed and stored. The quick table holds the hard cases; the
long differential check (`make fuzz`) adds millions of random doubles.
"""

import datetime
import math
import random
import struct

import pytest

from quenvar_platform.core import twinbook
from quenvar_platform.core.provenance import _canonical_json

_INSTANT = datetime.datetime(2026, 8, 5, 6, 48, 23, 967696, tzinfo=datetime.timezone.utc)


def canonical_expected(x):
    if x == 0:
        return "0"
    text = format(x, ".6f")
    return text.rstrip("0").rstrip(".") if "." in text else text


def history_expected(x):
    m = abs(x)
    return format(x, ".6e") if m >= 1e6 or 0 < m < 1e-3 else format(x, ".6f")


def canonical_texts(values):
    return _canonical_json(values)[1:-1].split(",")


def history_texts(values):
    kpis = {f"k{i}": value for i, value in enumerate(values)}
    entry = twinbook._build_history_entry(now="t", ts_dt=_INSTANT, history_pfx="p", kpi_map=kpis, kpis=kpis,
                                          solver="", extra_meta=None, parameters=None, provenance=None)
    return [field.split("=", 1)[1] for field in entry.split("|")[4:]]


def mismatches(values):
    """(value, what we wrote, what the interpreter writes) for every disagreement, both texts."""
    found = []
    for start in range(0, len(values), 20_000):
        chunk = values[start:start + 20_000]
        for writer, expected in ((canonical_texts, canonical_expected), (history_texts, history_expected)):
            for value, ours in zip(chunk, writer(chunk), strict=True):
                theirs = expected(value)
                if ours != theirs:
                    found.append((value, ours, theirs))
    return found


def neighbours(x, steps=2):
    """x and the doubles up to `steps` places either side of it."""
    out, below, above = [x], x, x
    for _ in range(steps):
        below, above = math.nextafter(below, -math.inf), math.nextafter(above, math.inf)
        out += [below, above]
    return out


def hard_cases():
    values = [0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf]
    # Every power of ten a double comes near, with its neighbours.
    for k in range(-323, 309):
        values += neighbours(float(f"1e{k}"))
    # The largest and smallest magnitudes: subnormals and the top of the range.
    values += neighbours(5e-324) + neighbours(2.2250738585072014e-308) + neighbours(1.7976931348623157e308)
    values += [2.5e-310, 1e-320, 4.9e-324 * 12345, math.ldexp(1, -1074) * (2**52 - 1)]
    # Where the fast paths end and the notation changes.
    for edge in (1e13, 2.0**44, 2.0**53, 1e-12, 2.0**-40, 1e6, 1e-3, 999999.9999995, 999999.99999951, 9999999.5,
                 9.9999995e-5, 9999995.0, 0.0009999995, 5e-7, 6e-7, 4.9999999999999996e-7, 0.5, 1.5, 2.5):
        values += neighbours(edge, 3)
    # Exact binary ties at the sixth decimal and at the seventh significant digit.
    values += [k / 2**n for n in range(1, 24) for k in range(1, 80, 2)]
    values += [12345675.0, 1234567.5, 123456.75, 2.0**60 + 2.0**8, 1.0000005e7, 9.9999985e8]
    values += [float(2**n) for n in range(0, 1024, 7)]
    # Decimal near-ties: x.xxxxxx5 at many scales, and the doubles either side.
    rng = random.Random(22)
    for _ in range(300):
        digits = f"{rng.randint(0, 9)}.{rng.randint(0, 999999):06d}5"
        values += neighbours(float(f"{digits}e{rng.randint(-15, 15)}"), 1)
        values += neighbours(float(f"{rng.randint(0, 99999)}.{rng.randint(0, 999999):06d}5"), 1)
    return values + [-v for v in values]


def test_hard_cases_match_the_interpreters_formatting():
    assert mismatches(hard_cases()) == []


def _random_doubles(count, seed):
    rng = random.Random(seed)
    values = []
    for _ in range(count // 4):
        # Any bit pattern: every exponent, subnormals, non-finite values.
        values.append(struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0])
        # The decades that KPIs and parameters live in.
        values.append(rng.uniform(-1, 1) * 10.0 ** rng.randint(-15, 16))
        # Seven significant digits and a half: a tie in decimal, as near as a double gets.
        values.append(float(f"{rng.randint(1000000, 9999999)}5e{rng.randint(-330, 300)}"))
        # Six decimals and a half.
        values.append(float(f"{rng.randint(-10**9, 10**9)}.{rng.randint(0, 999999):06d}5"))
    return values


@pytest.mark.fuzz
def test_millions_of_random_doubles_match_the_interpreters_formatting():
    for seed in range(4):
        found = mismatches(_random_doubles(1_000_000, seed))
        assert found == [], found[:20]

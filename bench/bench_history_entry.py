"""Building a resultsHistory entry for a run with many KPIs.

Ours: ``twinbook._build_history_entry``. The alternative builds the same
entry in Python with f-strings, calling the same local-time and zone
functions, and must give the same text.
"""

import datetime

from quenvar_platform.core import twinbook

NOW = datetime.datetime(2026, 8, 5, 6, 48, 23, 967696, tzinfo=datetime.timezone.utc)
NOW_ISO = NOW.isoformat()
# Values over every magnitude the format tells apart, some absent; the last
# ones as a solver computes them, with all seventeen digits.
_SAMPLES = [0.316, -0.012, 1234567.0, 0.0005, 42, 0.0, None, "0.25", 999999.5, -3.5e-7,
            0.28714285714285714, 4123.456789012345, 2718281.828459045, 0.000123456789]
EXTRA = {"mesh": "fine", "retries": 2}
PARAMETERS = {"inlet_velocity": {"value": 30.0, "override": True}, "yaw": {"value": 0.0, "override": False}}
PROVENANCE = {"fingerprint": "sha256:" + "3f2a9c1b7d4e" * 5 + "abcd"}


def _clean(text):
    return "".join("_" if ch == "|" or ch.splitlines() != [ch] else ch for ch in str(text))


def python_fstrings(kpi_map, kpis):
    local_iso, local_zone_name = twinbook.local_iso, twinbook.local_zone_name
    fields = [NOW_ISO, "domain=aero", f"local={local_iso(NOW)}", f"tz={local_zone_name(NOW)}"]
    for name in kpi_map:
        value = kpis.get(name)
        if value is None:
            continue
        number = float(value)
        magnitude = abs(number)
        if magnitude >= 1e6 or 0 < magnitude < 1e-3:
            fields.append(f"{name}={number:.6e}")
        else:
            fields.append(f"{name}={number:.6f}")
    fields.append(f"solver={_clean('aero-rans')}")
    for key, value in EXTRA.items():
        fields.append(f"{_clean(key)}={_clean(value)}")
    for name, snapshot in PARAMETERS.items():
        if snapshot.get("override", None):
            fields.append(f"override_{_clean(name)}={_clean(snapshot['value'])}")
    fingerprint = PROVENANCE.get("fingerprint")
    if isinstance(fingerprint, str) and fingerprint.startswith("sha256:"):
        fields.append(f"run={_clean(fingerprint.rsplit(':', 1)[1][:12])}")
    return "|".join(fields)


def _setup(size):
    kpi_map = {f"kpi_{i}": {"usd_attr": f"quenvar:current:kpi_{i}"} for i in range(size)}
    kpis = {name: _SAMPLES[i % len(_SAMPLES)] for i, name in enumerate(kpi_map)}

    def ours():
        return twinbook._build_history_entry(
            now=NOW_ISO, ts_dt=NOW, history_pfx="domain=aero", kpi_map=kpi_map, kpis=kpis, solver="aero-rans",
            extra_meta=EXTRA, parameters=PARAMETERS, provenance=PROVENANCE)

    return {
        "ours": ours,
        "alternatives": [
            {"label": "the same entry built in Python with f-strings", "run": lambda: python_fstrings(kpi_map, kpis),
             "goal": 5},
        ],
    }


BENCHMARKS = [
    {
        "name": "history entry",
        "sizes": (100, 1_000, 10_000),
        "unit": "KPIs",
        "setup": _setup,
        "goal_size": 1_000,
    },
]

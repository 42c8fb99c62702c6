import datetime

import pytest

from quenvar_platform.core import twinbook

INSTANT = datetime.datetime(2026, 8, 5, 6, 48, 23, 967696, tzinfo=datetime.timezone.utc)
FINGERPRINT = "sha256:3f2a9c1b7d4e" + "0123456789abcdef" * 3 + "0123"


@pytest.fixture(autouse=True)
def fixed_local_time(monkeypatch):
    """The entry takes local time and zone from the module's bindings, at call time."""
    seen = []

    def local_iso(ts):
        seen.append(ts)
        return "2026-08-05T07:48:23.967696+01:00"

    monkeypatch.setattr(twinbook, "local_iso", local_iso)
    monkeypatch.setattr(twinbook, "local_zone_name", lambda ts: "Europe/London")
    return seen


def entry(kpis, kpi_map=None, solver="", extra_meta=None, parameters=None, provenance=None, prefix="domain=aero"):
    return twinbook._build_history_entry(
        now=INSTANT.isoformat(), ts_dt=INSTANT, history_pfx=prefix,
        kpi_map=kpi_map if kpi_map is not None else {name: {} for name in kpis},
        kpis=kpis, solver=solver, extra_meta=extra_meta, parameters=parameters, provenance=provenance)


HEAD = "2026-08-05T06:48:23.967696+00:00|domain=aero|local=2026-08-05T07:48:23.967696+01:00|tz=Europe/London"


def test_full_entry_in_field_order(fixed_local_time):
    text = entry(
        {"cd": 0.316, "cl": -0.012},
        solver="openfoam",
        extra_meta={"mesh": "fine"},
        parameters={"inlet_velocity": {"value": 30.0, "default": 20.0, "path": "flow.u", "override": True}},
        provenance={"fingerprint": FINGERPRINT},
    )
    assert text == HEAD + "|cd=0.316000|cl=-0.012000|solver=openfoam|mesh=fine|override_inlet_velocity=30.0|run=3f2a9c1b7d4e"
    assert fixed_local_time == [INSTANT]


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (0.316, "0.316000"),
        (1234567.0, "1.234567e+06"),  # the rule: round to nearest on the float's value
        (1234567.5, "1.234568e+06"),  # a tie goes to the even digit
        (1000000, "1.000000e+06"),
        (999999.5, "999999.500000"),
        (999999.99999951, "1000000.000000"),  # below 1e6, so fixed, though it rounds up to it
        (999999.9999995, "999999.999999"),  # the float lies just below the half
        (0.0005, "5.000000e-04"),
        (0.001, "0.001000"),
        (0.0078125, "0.007812"),  # an exact tie, to even
        (-0.0001, "-1.000000e-04"),
        (-12.5, "-12.500000"),
        (0, "0.000000"),
        (-0.0, "-0.000000"),
        (3, "3.000000"),
        ("0.25", "0.250000"),
        (" 1e-7 ", "1.000000e-07"),
        (True, "1.000000"),
        (float("nan"), "nan"),
        (float("-nan"), "nan"),
        (float("inf"), "inf"),
        (float("-inf"), "-inf"),
        (-3.5e-07, "-3.500000e-07"),
        (1.234567e-05, "1.234567e-05"),
        (1.2345675e-05, "1.234567e-05"),  # the float lies just below the half
        (5e-324, "4.940656e-324"),  # subnormal: its shortest text is no rounding of it
        (2.5e-310, "2.500000e-310"),
        (1.7976931348623157e308, "1.797693e+308"),
    ],
)
def test_number_format(value, text):
    assert entry({"v": value}) == f"{HEAD}|v={text}"


def test_number_format_matches_python_formatting_across_magnitudes():
    import random

    rng = random.Random(7)
    values = [rng.uniform(-1, 1) * 10.0 ** rng.randint(-12, 12) for _ in range(5000)]
    values += [float(f"{rng.randint(1, 9999999)}e{rng.randint(-320, 300)}") for _ in range(3000)]
    values += [k / 2**n for n in range(1, 30) for k in range(1, 64, 2)]  # exact ties
    kpis = {f"k{i}": v for i, v in enumerate(values)}
    fields = entry(kpis).split("|")[4:]
    for value, field in zip(values, fields, strict=True):
        m = abs(value)
        expected = format(value, ".6e") if m >= 1e6 or 0 < m < 1e-3 else format(value, ".6f")
        assert field.split("=", 1)[1] == expected, value


def test_kpis_follow_the_map_and_skip_absent_or_none():
    kpi_map = {"cd": {}, "cl": {}, "drag": {}, "lift": {}}
    text = entry({"lift": 2, "cd": 0.3, "cl": None, "unknown": 9}, kpi_map=kpi_map)
    assert text == HEAD + "|cd=0.300000|lift=2.000000"


def test_no_solver_puts_extra_metadata_right_after_kpis():
    assert entry({"cd": 0.3}, extra_meta={"mesh": "fine", "retries": 2}) == HEAD + "|cd=0.300000|mesh=fine|retries=2"


@pytest.mark.parametrize("flag", [False, 0, None, "", "absent"])
def test_only_true_overrides_are_recorded(flag):
    snapshot = {"value": 30.0} if flag == "absent" else {"value": 30.0, "override": flag}
    parameters = {"u": snapshot, "yaw": {"value": 1e-05, "override": 1}}
    assert entry({}, parameters=parameters) == HEAD + "|override_yaw=1e-05"


@pytest.mark.parametrize(
    ("fingerprint", "pin"),
    [
        (FINGERPRINT, "|run=3f2a9c1b7d4e"),
        ("sha256:abc", "|run=abc"),
        ("sha256:x:0123456789abcdefff", "|run=0123456789ab"),  # after the last ":"
        (FINGERPRINT[len("sha256:"):], ""),
        ("", ""),
        (None, ""),
        (12345, ""),
    ],
)
def test_run_pin(fingerprint, pin):
    assert entry({}, provenance={"fingerprint": fingerprint}) == HEAD + pin


def test_empty_and_missing_optionals_add_nothing():
    assert entry({}, extra_meta={}, parameters={}, provenance={}) == HEAD


@pytest.mark.parametrize(
    ("field", "kwargs", "expected"),
    [
        ("solver", {"solver": "aero|run=000000000000"}, "|solver=aero_run=000000000000"),
        ("solver", {"solver": "aero\nrans\r\u2028x\x85y"}, "|solver=aero_rans__x_y"),
        ("metadata value", {"extra_meta": {"note": "a|b\nc"}}, "|note=a_b_c"),
        ("metadata key", {"extra_meta": {"x|run=ffffffffffff": 1}}, "|x_run=ffffffffffff=1"),
        ("override value", {"parameters": {"u": {"value": "1|run=eeeeeeeeeeee", "override": True}}},
         "|override_u=1_run=eeeeeeeeeeee"),
        ("run pin", {"provenance": {"fingerprint": "sha256:ab|cd\nef"}}, "|run=ab_cd_ef"),
    ],
)
def test_outside_text_cannot_add_fields(field, kwargs, expected):
    text = entry({}, **kwargs)
    assert text == HEAD + expected, field
    assert "\n" not in text and text.count("|") == HEAD.count("|") + 1


def test_local_time_of_another_type_is_written_as_text(monkeypatch):
    monkeypatch.setattr(twinbook, "local_zone_name", lambda ts: 3)
    assert entry({}).endswith("|tz=3")


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"kpis": {"v": "n/a"}}, ValueError),
        ({"kpis": {"v": [1]}}, TypeError),
        ({"parameters": {"u": {"override": True}}}, KeyError),
        ({"parameters": {"u": 5}}, AttributeError),
    ],
)
def test_failures_propagate(kwargs, error):
    with pytest.raises(error):
        entry(**{"kpis": {}, **kwargs})


@pytest.mark.parametrize(
    ("name", "value"),
    [("now", None), ("history_pfx", b"x"), ("kpi_map", []), ("kpis", None), ("solver", None),
     ("extra_meta", []), ("parameters", "x"), ("provenance", 1)],
)
def test_argument_types(name, value):
    arguments = dict(now="t", ts_dt=INSTANT, history_pfx="p", kpi_map={}, kpis={}, solver="", extra_meta=None,
                     parameters=None, provenance=None)
    arguments[name] = value
    with pytest.raises(TypeError, match=name):
        twinbook._build_history_entry(**arguments)


def test_arguments_are_keyword_only_and_required():
    with pytest.raises(TypeError):
        twinbook._build_history_entry("t", INSTANT, "p", {}, {}, "", None, None, None)
    with pytest.raises(TypeError):
        twinbook._build_history_entry(now="t", ts_dt=INSTANT, history_pfx="p", kpi_map={}, kpis={}, solver="")

import collections
import datetime
import decimal

import pytest
from pxr import Sdf

from fakes.clock import freeze_now
from quenvar_platform.core import twinbook

UTC = datetime.timezone.utc
BASELINE = "quenvar:baseline:history"
SEPT_1 = datetime.datetime(2026, 9, 1, 10, 0, tzinfo=UTC)


def baseline_of(usda, layer="prototype"):
    on_disk = Sdf.Layer.OpenAsAnonymous(str(usda.parent / "layers" / f"{layer}.usda" if layer else usda))
    attribute = on_disk.GetPrimAtPath(f"/{usda.parent.name}").attributes.get(BASELINE)
    return None if attribute is None else list(attribute.default)


@pytest.fixture
def product(make_product):
    return make_product(layers={"prototype": {}, "design_intent": {}})


def test_entry_ties_the_promotion_to_its_run(product):
    assert twinbook.tag_baseline(product, "aero", {"cd": 0.287, "cl": -0.01}, timestamp=SEPT_1, run="3f9a0c1b2d4e")
    assert baseline_of(product) == ["2026-09-01T10:00:00+00:00|domain=aero: cd=0.2870, cl=-0.0100|run=3f9a0c1b2d4e"]


@pytest.mark.parametrize(
    ("value", "written"),
    [(0.016, "0.0160"), (12, "12.0000"), ("0.5", "0.5000"), (" 1_0 ", "10.0000"), (-0.00001, "-0.0000"),
     (True, "1.0000"), (float("nan"), "nan"), (float("inf"), "inf"), ("-inf", "-inf"), (2**80, "1208925819614629174706176.0000")],
)
def test_kpi_values_are_written_with_four_decimals(product, value, written):
    twinbook.tag_baseline(product, "aero", {"k": value}, timestamp=SEPT_1)
    assert baseline_of(product) == [f"2026-09-01T10:00:00+00:00|domain=aero: k={written}"]


@pytest.mark.parametrize(
    ("value", "error"),
    [(None, TypeError), ("fast", ValueError), ("", ValueError), (decimal.Decimal("0.3"), TypeError), ([0.3], TypeError)],
)
def test_unconvertible_kpis_raise_and_write_nothing(product, value, error):
    twinbook.tag_baseline(product, "aero", {"cd": 0.3}, timestamp=SEPT_1)
    with pytest.raises(error, match="cd"):
        twinbook.tag_baseline(product, "aero", {"ok": 1.0, "cd": value}, timestamp=SEPT_1)
    assert len(baseline_of(product)) == 1


def test_empty_kpis_and_run_pin(product):
    twinbook.tag_baseline(product, "thermal", {}, timestamp=SEPT_1, run="")
    twinbook.tag_baseline(product, "thermal", {}, timestamp=SEPT_1, run="a-pin-of-any-length")
    assert baseline_of(product) == [
        "2026-09-01T10:00:00+00:00|domain=thermal: ",
        "2026-09-01T10:00:00+00:00|domain=thermal: |run=a-pin-of-any-length",
    ]


@pytest.mark.parametrize(
    ("timestamp", "written"),
    [
        (None, "2026-09-01T10:00:00+00:00"),  # now, whole seconds: no fraction
        (datetime.datetime(2026, 9, 1, 12, 0, 0, 5), "2026-09-01T12:00:00.000005"),  # naive: no offset
        (datetime.datetime(2026, 9, 1, 12, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
         "2026-09-01T12:00:00-05:00"),
    ],
)
def test_timestamp_forms(product, monkeypatch, timestamp, written):
    freeze_now(monkeypatch, SEPT_1)
    twinbook.tag_baseline(product, "aero", {"cd": 0.3}, timestamp=timestamp)
    assert baseline_of(product) == [f"{written}|domain=aero: cd=0.3000"]


def test_now_with_microseconds_writes_six_digits(product, monkeypatch):
    freeze_now(monkeypatch, SEPT_1.replace(microsecond=120000))
    twinbook.tag_baseline(product, "aero", {})
    assert baseline_of(product) == ["2026-09-01T10:00:00.120000+00:00|domain=aero: "]


def test_entries_append_oldest_first_without_deduplication(product):
    for _ in range(2):
        twinbook.tag_baseline(usda_path=product, domain="aero", kpis={"cd": 0.3}, timestamp=SEPT_1)
    twinbook.tag_baseline(str(product), "aero", {"cd": 0.29}, timestamp=SEPT_1)
    assert [entry[-6:] for entry in baseline_of(product)] == ["0.3000", "0.3000", "0.2900"]
    assert baseline_of(product, "design_intent") is None


@pytest.mark.parametrize("layers", [None, {"benchmark": {}}], ids=["flat", "no-prototype"])
def test_products_without_a_prototype_layer_write_their_root(make_product, layers):
    usda = make_product(layers=layers)
    assert twinbook.tag_baseline(usda, "aero", {"cd": 0.3}, timestamp=SEPT_1) is True
    assert baseline_of(usda, layer=None) == ["2026-09-01T10:00:00+00:00|domain=aero: cd=0.3000"]


def test_nothing_written_without_the_prim(make_product, tmp_path):
    usda = make_product(layers={"prototype": {}})
    (usda.parent / "layers" / "prototype.usda").write_text("#usda 1.0\n")
    assert twinbook.tag_baseline(usda, "aero", {"cd": None}) is False  # the KPIs are not even read
    bare = tmp_path / "bare.usda"
    bare.write_text('#usda 1.0\ndef "x"\n{\n}\n')
    assert twinbook.tag_baseline(bare, "aero", {}) is False
    assert "baseline" not in bare.read_text()


@pytest.mark.parametrize(
    "call",
    [
        lambda path: twinbook.tag_baseline(path, b"aero", {}),
        lambda path: twinbook.tag_baseline(path, "aero", collections.OrderedDict()),
        lambda path: twinbook.tag_baseline(path, "aero", [("cd", 1.0)]),
        lambda path: twinbook.tag_baseline(path, "aero", {}, run=None),
        lambda path: twinbook.tag_baseline(path, "aero", {}, SEPT_1),
        lambda path: twinbook.tag_baseline(path, "aero"),
    ],
)
def test_argument_types_are_checked_before_opening(tmp_path, call):
    with pytest.raises(TypeError):
        call(tmp_path / "nowhere.usda")


def test_timestamp_that_is_no_date_time_raises_and_writes_nothing(product):
    with pytest.raises(AttributeError):
        twinbook.tag_baseline(product, "aero", {"cd": 0.3}, timestamp="2026-09-01")
    assert baseline_of(product) is None


def test_failed_save_raises(product, monkeypatch):
    monkeypatch.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
    with pytest.raises(RuntimeError, match="prototype.usda"):
        twinbook.tag_baseline(product, "aero", {"cd": 0.3})

"""Loops over a caller's mapping or list while Python code they run changes it.

A key's str(), a value's float() or a snapshot's get() is the caller's code,
and may empty the very container being read. Every entry in hand stays alive;
a mapping that changes size under the loop raises RuntimeError as Python's own
loop over it does, and a list is read as it was when the call began.
"""

import datetime
import gc

import pytest
from pxr import Sdf

from quenvar_platform.core import runledger, twinbook

UTC = datetime.timezone.utc
INSTANT = datetime.datetime(2026, 8, 5, 6, 48, 23, tzinfo=UTC)
CHANGED_SIZE = "dictionary changed size during iteration"


def churn():
    """Free what the emptied container held and reuse the memory."""
    gc.collect()
    return [[object(), object()] for _ in range(1000)]


class Empties:
    """A key or value whose str() (and float()) empties `container`."""

    def __init__(self, text, container=None):
        self.text, self.container = text, container

    def __str__(self):
        self.container.clear()
        churn()
        return self.text

    def __float__(self):
        self.container.clear()
        churn()
        return 1.0


def emptied_by_its_first_key(*rest):
    """{<key whose str() empties this dict>: "v", "b": "x", ...}."""
    mapping = {}
    mapping[Empties("a", mapping)] = "v"
    for i, key in enumerate(rest):
        mapping[key] = f"x{i}"
    return mapping


class SnapshotThatEmptiesParameters(dict):
    """A parameter snapshot whose get() empties the parameters holding it."""

    def get(self, key, default=None):
        self.parameters.clear()
        churn()
        return super().get(key, default)


@pytest.fixture(autouse=True)
def fixed_local_time(monkeypatch):
    monkeypatch.setattr(twinbook, "local_iso", lambda ts: "LOCAL")
    monkeypatch.setattr(twinbook, "local_zone_name", lambda ts: "Europe/London")


def history_entry(**fields):
    arguments = dict(now=INSTANT.isoformat(), ts_dt=INSTANT, history_pfx="domain=aero", kpi_map={"cd": {}},
                     kpis={"cd": 0.3}, solver="", extra_meta=None, parameters=None, provenance=None)
    arguments.update(fields)
    return twinbook._build_history_entry(**arguments)


def entry_with_emptying_snapshot():
    snapshot = SnapshotThatEmptiesParameters(value=30.0, override=True)
    snapshot.parameters = {"u": snapshot, "v": {"value": 1.0, "override": True}}
    return history_entry(parameters=snapshot.parameters)


def entry_with_emptying_kpi_value():
    kpi_map = {"cd": {}, "cl": {}, "lift": {}}
    return history_entry(kpi_map=kpi_map, kpis={"cd": Empties("0.3", kpi_map), "cl": 0.1, "lift": 2.0})


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda: history_entry(extra_meta=emptied_by_its_first_key("b", "c")), id="extra metadata"),
        pytest.param(entry_with_emptying_snapshot, id="parameter snapshot"),
        pytest.param(entry_with_emptying_kpi_value, id="KPI value"),
    ],
)
def test_history_entry_refuses_a_mapping_changed_under_it(build):
    with pytest.raises(RuntimeError, match=CHANGED_SIZE):
        build()


def test_provenance_pairs_refuse_a_mapping_changed_under_them():
    layer = Sdf.Layer.CreateAnonymous()
    spec = Sdf.CreatePrimInLayer(layer, "/demo")
    before = layer.ExportToString()
    with pytest.raises(RuntimeError, match=CHANGED_SIZE):
        twinbook.write_provenance_attrs(spec, emptied_by_its_first_key("b", "c"))
    assert layer.ExportToString() == before


def test_baseline_promotion_refuses_a_mapping_changed_under_it(make_product):
    product = make_product(layers={"prototype": {}})
    prototype = Sdf.Layer.FindOrOpen(str(product.parent / "layers" / "prototype.usda"))
    before = prototype.ExportToString()
    kpis = {}
    kpis[Empties("cd", kpis)] = 0.3
    kpis["cl"] = 0.1
    with pytest.raises(RuntimeError, match=CHANGED_SIZE):
        twinbook.tag_baseline(product, "aero", kpis, timestamp=INSTANT)
    assert prototype.ExportToString() == before and not prototype.dirty


def test_design_parameters_refuse_a_mapping_changed_under_them(make_product, solver_registry):
    solver_registry.set_registry({"aero": {"kpis": {"cd": {"usd_attr": "quenvar:current:cd"}},
                                           "history_prefix": "domain=aero", "source_prefix": "sim:aero"}})
    product = make_product(layers={"prototype": {}, "design_intent": {}})
    params = {}
    params[Empties("mass", params)] = 1.0
    params["wheelbase"] = 2.9
    with pytest.raises(RuntimeError, match=CHANGED_SIZE):
        twinbook.write_domain_results(product, "aero", {"cd": 0.3}, save_target="design_intent",
                                      product_params=params)


def test_run_record_refuses_a_result_changed_under_it(make_product, solver_registry):
    solver_registry.set_registry(domains={"aero": {"kpis": {}}})
    product = make_product(layers={"prototype": {}})
    result = {}
    result["note"] = Empties("text", result)
    result["iterations"] = 40
    with pytest.raises(RuntimeError, match=CHANGED_SIZE):
        runledger.write_run_record(product, result, "aero", "solver-a", timestamp=INSTANT)


class HashEmpties(str):
    """A name whose hash empties the list it is in."""

    def __hash__(self):
        self.container.clear()
        churn()
        return str.__hash__(self)


def test_compared_names_are_read_as_the_caller_gave_them(monkeypatch):
    vehicles = {"a": {"cd": 0.3, "mass": 1500}, "b": {"cd": 0.25, "mass": 1400}}
    monkeypatch.setattr(twinbook, "load_product", lambda path: dict(vehicles[path]))
    first = HashEmpties("cd")
    names = [first, "mass"]
    first.container = names
    assert twinbook.diff_products("a", "b", names) == {"cd": (0.3, 0.25, 0.3 - 0.25), "mass": (1500, 1400, 100)}


def test_peer_entries_are_read_as_the_caller_gave_them(make_product):
    product = make_product(layers={"prototype": {}})
    entries = []
    second = "".join(["2026-01-02T00:00:00+00:00", "|cd=1"])
    entries += [Empties("2026-01-01T00:00:00+00:00|run=aaaaaaaaaaaa", entries), second]
    del second
    assert twinbook.import_history_entries(product, entries) == 2
    prototype = Sdf.Layer.OpenAsAnonymous(str(product.parent / "layers" / "prototype.usda"))
    assert list(prototype.GetPrimAtPath("/demo").attributes["resultsHistory"].default) == [
        "2026-01-01T00:00:00+00:00|run=aaaaaaaaaaaa", "2026-01-02T00:00:00+00:00|cd=1"]

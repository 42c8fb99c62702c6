"""Loops over a caller's mapping or list while Python code they run changes it.

A key's str(), a value's float() or a snapshot's get() is the caller's code,
and may empty the very container being read. Every entry in hand stays alive;
a mapping that changes size under the loop raises RuntimeError as Python's own
loop over it does, and a list is read as it was when the call began.

The faults these guard against read freed memory; they show for certain only
under `make sanitize`, where the interpreter's allocator is switched off.
"""

import collections.abc
import datetime
import gc

import pytest
from pxr import Sdf

from fakes.save_tool import Product, refresh_policy, save_tool  # noqa: F401
from quenvar_platform.core import certification, releases, runledger, tallywrite, twinbook, vehiclehub
from quenvar_platform.core.vehiclehub import VehicleHub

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


# ---- containers that hand out a list they keep -----------------------------


def refill(kept):
    """Clear `kept` (its item array is freed) and fill it again with its entries
    and more, so that a loop still reading the old array reads freed memory."""
    before = list(kept)
    kept.clear()
    churn()
    kept.extend(before + [(f"late_{i}", None) for i in range(64)])


class KeptItems(collections.abc.Mapping):
    """A mapping whose items() is one list that it keeps."""

    def __init__(self, *pairs):
        self.pairs = list(pairs)

    def items(self):
        return self.pairs

    def refill(self):
        refill(self.pairs)

    def __getitem__(self, key):
        return dict(self.pairs)[key]

    def __iter__(self):
        return iter(dict(self.pairs))

    def __len__(self):
        return len(self.pairs)


class KeptList(list):
    def refill(self):
        refill(self)


class Refills(dict):
    """A dict whose keys(), get(), `in` or truth first refills `owner`."""

    def __init__(self, owner, entries, *, truth=True):
        super().__init__(entries)
        self.owner, self.truth = owner, truth

    def keys(self):
        self.owner.refill()
        return super().keys()

    def __iter__(self):  # its own, so that dict(self) asks keys()
        return super().__iter__()

    def get(self, key, default=None):
        self.owner.refill()
        return super().get(key, default)

    def __contains__(self, key):
        self.owner.refill()
        return super().__contains__(key)

    def __bool__(self):
        self.owner.refill()
        return self.truth


def test_release_facts_read_the_layers_as_the_call_found_them():
    layers = KeptItems()
    layers.pairs += [("prototype", Refills(layers, {"cd": 0.3})), ("design_intent", {"mass": 1800})]
    facts = certification.release_facts({"layer_attributes": layers})
    assert facts["per_layer_values"] == {"prototype": {"cd": 0.3}, "design_intent": {"mass": 1800}}


@pytest.mark.parametrize(
    ("pair", "expected"),
    [
        (["prototype", {"cd": 0.3}], {"prototype": {"cd": 0.3}}),
        (iter(("prototype", {"cd": 0.3})), {"prototype": {"cd": 0.3}}),
        (5, TypeError("cannot unpack non-iterable int object")),
        (("prototype",), ValueError(r"not enough values to unpack \(expected 2, got 1\)")),
        (("prototype", {}, {}), ValueError(r"too many values to unpack \(expected 2\)")),
    ],
    ids=["list", "iterator", "not-iterable", "one", "three"],
)
def test_layer_items_unpack_as_a_python_loop_unpacks_them(pair, expected):
    release = {"layer_attributes": KeptItems(pair)}
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=expected.args[0]):
            certification.release_facts(release)
    else:
        assert certification.release_facts(release)["per_layer_values"] == expected


def test_the_save_path_reads_the_results_as_the_call_found_them():
    results = KeptItems()
    results.pairs += [("aero", Refills(results, {"status": "success"}, truth=False)), ("dynamics", {"status": "failed"})]
    assert tallywrite.prompt_save_usd(Product(), results=results) is False


def test_the_save_path_reads_declared_metadata_and_parameters_as_it_found_them(solver_registry, save_tool):
    declared = KeptList(["mesh", "iterations"])
    solver_registry.set_registry({"aero": {"kpis": {"cd": {}}, "extra_metadata": declared}}, {})
    parameters = KeptItems()
    parameters.pairs += [("speed_kph", Refills(parameters, {"value": 120.0, "override": True})),
                         ("yaw_deg", {"value": 1.0, "override": True})]
    result = Refills(declared, {"status": "success", "cd": 0.3, "mesh": "fine", "iterations": 400,
                                "parameters": parameters})
    assert tallywrite.prompt_save_usd(Product(), results={"aero": result}, save_target="benchmark") is True
    (call,) = save_tool.calls
    assert call["extra_meta"] == {"mesh": "fine", "iterations": 400, "override_speed_kph": 120.0,
                                  "override_yaw_deg": 1.0}


def test_the_target_refresh_reads_the_kpis_as_it_found_them(solver_registry, save_tool, refresh_policy, monkeypatch):
    from quenvar_platform import schema

    solver_registry.set_registry({"aero": {"kpis": {"cd": {}, "cl": {}}}}, {})
    refresh_policy("auto")
    kpis = KeptItems(("cd", 0.29), ("cl", 0.05))
    monkeypatch.setattr(schema, "extract_kpis", lambda result, declared: kpis)
    monkeypatch.setattr(twinbook, "target_src_current", lambda record: (kpis.refill(), "sha256:old")[1])
    specs = {"target_cd_min": 0.2, "target_cd_max": 0.3, "quenvar_target_src_cd": "sha256:old",
             "target_cl_min": 0.0, "target_cl_max": 0.1, "quenvar_target_src_cl": "sha256:old"}
    result = {"status": "success", "converged": True, "provenance": {"solver_image": "sha256:new"}}
    tallywrite._populate_design_intent_from_results(Product(specs=specs), {"aero": result})
    assert [call["kpis"] for call in save_tool.calls] == [{"cd": 0.29, "cl": 0.05}]


@pytest.mark.parametrize(
    ("view", "pairs", "expected"),
    [
        ("current", [("cd", 0.3), ("cl", 0.1), ("mass", 1800)], {"cd": 0.3, "cl": 0.1, "mass": 1800}),
        ("targets", [("target_cd", 0.3), ("target_cl_min", 0.1), ("target_cd_tol", 0.01)],
         {"cd": 0.3, "cl_min": 0.1, "target_cd_tol": 0.01}),
    ],
)
def test_the_product_views_read_the_vehicle_as_they_found_it(solver_registry, monkeypatch, view, pairs, expected):
    """The domain question is looked up when called, and here refills the vehicle."""
    solver_registry.set_registry({"aero": {"kpis": {"cd": {}}}}, {"s": {"domain": "aero"}})
    product = VehicleHub("/work/products/sedan/sedan.usda", {})
    product._vehicle = KeptItems(*pairs)
    monkeypatch.setattr(vehiclehub, "_kpi_in_domains",
                        lambda key, available: (product._vehicle.refill(), not key.startswith("late_"))[1])
    assert getattr(product, view) == expected


def test_the_answer_is_read_as_the_parser_gave_it(monkeypatch):
    """The findings come from whatever json.loads is; a text form may change them."""
    import json

    findings = []

    class Empties:
        def __str__(self):
            findings.clear()
            churn()
            return "R1"

    findings += [{"requirement": Empties(), "verdict": "met"}, {"requirement": "R2", "verdict": "not_met"}]
    monkeypatch.setattr(json, "loads", lambda text: {"findings": findings})
    assert certification._parse("{}") == [
        {"requirement": "R1", "verdict": "met", "evidence": "", "confidence": "low"},
        {"requirement": "R2", "verdict": "not_met", "evidence": "", "confidence": "low"},
    ]


class Attribute:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return True

    def HasValue(self):
        return self.value is not None

    def Get(self):
        return self.value


class DroppingPrim:
    """A product prim whose bound questions drop the history it handed out."""

    def __init__(self, history):
        self.history = history

    def IsValid(self):
        return True

    def GetAttribute(self, name):
        if name == "resultsHistory":
            return Attribute(self.history)
        self.history.clear()
        churn()
        return Attribute({"quenvar:target:cd_max": 0.3}.get(name))


class Stage:
    def __init__(self, prim):
        self.prim = prim

    def GetDefaultPrim(self):
        return self.prim


def test_the_release_summary_holds_the_history_texts_it_reads():
    history = ["".join(["domain=aero|cd=0.25|", "x" * 40]), "".join(["domain=wind|cd=0.5|", "y" * 40])]
    stage = Stage(DroppingPrim(history))
    assert releases._build_validation_summary(stage, "p.usda") == "aero 1/1 pass \u00b7 wind 0/1 pass (cd FAIL)"

import collections
import logging
import math
import shutil
import sys
import types
from pathlib import Path

import pytest
from pxr import Sdf

from quenvar_platform.core import twinbook

DOMAINS = {
    "aero": {
        "kpis": {
            "cd": {"usd_attr": "quenvar:current:cd", "direction": "minimize", "unit": "-"},
            "cl": {"usd_attr": "quenvar:current:cl"},
            "lift": {"usd_attr": "quenvar:current:lift_n", "direction": "maximize"},
        },
        "history_prefix": "domain=aero",
        "source_prefix": "sim:aero",
    },
    "thermal": {"kpis": {"t_max": {"usd_attr": "quenvar:current:t_max"}}, "history_prefix": "domain=thermal",
                "source_prefix": "sim:thermal"},
}
SOLVERS = {
    "cd-only": {"kpi_spec": {"kpis": ["cd"]}},
    "reordered": {"kpi_spec": {"kpis": {"lift": {}, "cd": {}, "extra": {}}}},
    "no-spec": {"image": "x"},
}
FINGERPRINT = "sha256:" + "9e1f" * 16
PROVENANCE = {
    "fingerprint": FINGERPRINT,
    "solver_image": "sha256:img1",
    "case_yaml": "solver: x\n",
    "mesh_cache": "none",
    "timestamp": "2026-08-05T06:48:23+00:00",
    "timestamp_local": "2026-08-05T07:48:23+01:00",
    "timestamp_zone": "Europe/London",
    "solver_cert": "verified",
    "solver_version": "1.4",
    "parameters": '{"u":1}',
    "attribution_submitter": "lab-7",
}
LAYERED = {"prototype": {}, "benchmark": {}, "design_intent": {}}


@pytest.fixture(autouse=True)
def registry(solver_registry, monkeypatch):
    solver_registry.set_registry(DOMAINS, SOLVERS)
    monkeypatch.setattr(twinbook, "local_iso", lambda ts: "LOCAL")
    monkeypatch.setattr(twinbook, "local_zone_name", lambda ts: "Europe/London")
    return solver_registry


def layer_files(root):
    return [Path(root)] + sorted(Path(root).parent.joinpath("layers").rglob("*.usda"))


def snapshot(root):
    return {path: path.read_bytes() for path in layer_files(root)}


def read(path, prim="demo"):
    """What the file on disk holds for the product prim: {name: (type, value)}."""
    layer = Sdf.Layer.OpenAsAnonymous(str(path))
    spec = layer.GetPrimAtPath(f"/{prim}")
    if not spec:
        return {}
    return {a.name: (str(a.typeName), list(a.default) if a.typeName.isArray else a.default) for a in spec.attributes}


def written(root, before):
    """The files a call changed, by name, with what each holds now."""
    return {path.stem: read(path) for path in layer_files(root) if path.read_bytes() != before.get(path)}


def save(root, kpis, **kwargs):
    return twinbook.write_domain_results(root, kwargs.pop("domain", "aero"), kpis, **kwargs)


# Results saves ----------------------------------------------------------------


def test_results_save_writes_only_the_prototype_layer(make_product):
    root = make_product(layers=LAYERED)
    before = snapshot(root)
    result = save(str(root), {"cd": 0.25, "cl": "0.05", "lift": 1200, "stray": 1.0}, solver="aero-rans",
                  provenance=PROVENANCE, extra_meta={"mesh": "fine"},
                  parameters={"u": {"value": 30.0, "override": True}})
    assert list(result.items()) == [("kpis_written", 3), ("targets_written", 0)]

    changed = written(root, before)
    assert list(changed) == ["prototype"]
    attrs = changed["prototype"]
    now = attrs["lastUpdated"][1]
    assert attrs == {
        "quenvar:current:cd": ("double", 0.25),
        "quenvar:current:cl": ("double", 0.05),
        "quenvar:current:lift_n": ("double", 1200.0),
        "lastUpdated": ("string", now),
        "lastModifiedBy": ("string", "Quenvar"),
        "simulationStatus": ("string", "COMPLETE"),
        "quenvar:provenance:fingerprint": ("string", FINGERPRINT),
        "quenvar:provenance:solver_image": ("string", "sha256:img1"),
        "quenvar:provenance:mesh_cache": ("string", "none"),
        "quenvar:provenance:solver_version": ("string", "1.4"),
        "quenvar:provenance:solver_cert": ("string", "verified"),
        "quenvar:provenance:timestamp": ("string", "2026-08-05T06:48:23+00:00"),
        "quenvar:provenance:timestamp_local": ("string", "2026-08-05T07:48:23+01:00"),
        "quenvar:provenance:timestamp_zone": ("string", "Europe/London"),
        "quenvar:provenance:attribution_submitter": ("string", "lab-7"),
        "quenvar:provenance:cd": ("string", "sim:aero:aero-rans"),
        "quenvar:provenance:cl": ("string", "sim:aero:aero-rans"),
        "quenvar:provenance:lift_n": ("string", "sim:aero:aero-rans"),
        "quenvar:provenance:last_updated": ("string", "derived"),
        "quenvar:provenance:last_modified_by": ("string", "derived"),
        "quenvar:provenance:simulation_status": ("string", "derived"),
        "resultsHistory": ("string[]", [
            f"{now}|domain=aero|local=LOCAL|tz=Europe/London|cd=0.250000|cl=0.050000|lift=1200.000000"
            "|solver=aero-rans|mesh=fine|override_u=30.0|run=9e1f9e1f9e1f"]),
    }
    assert now.endswith("+00:00")
    layer = Sdf.Layer.OpenAsAnonymous(str(root.parent / "layers/prototype.usda"))
    spec = layer.GetPrimAtPath("/demo")
    assert not any(attribute.custom for attribute in spec.attributes)


def test_history_grows_and_keeps_earlier_entries(make_product):
    root = make_product(layers={"prototype": {"resultsHistory": ("string[]", ["old|domain=aero"])}})
    save(root, {"cd": 0.3})
    save(root, {"cd": 0.2}, solver="s")
    history = read(root.parent / "layers/prototype.usda")["resultsHistory"][1]
    assert len(history) == 3 and history[0] == "old|domain=aero"
    assert history[1].endswith("|cd=0.300000") and history[2].endswith("|cd=0.200000|solver=s")


@pytest.mark.parametrize(
    ("layers", "save_target", "lands_in"),
    [
        (LAYERED, "benchmark", "benchmark"),
        (LAYERED, "twin", "demo"),  # a layer the product lacks: its root
        ({}, "prototype", "demo"),  # flat
        ({}, "benchmark", "demo"),
        ({}, "design_intent", "demo"),
        ({"prototype": {}}, "design_intent", "demo"),
    ],
)
def test_save_target_layer_or_root(make_product, layers, save_target, lands_in):
    root = make_product(layers=layers)
    before = snapshot(root)
    result = save(root, {"cd": 0.3}, save_target=save_target)
    assert sum(result.values()) == 1
    assert list(written(root, before)) == [lands_in]


def test_unconverged_run_keeps_the_prototype_values_but_records_the_rest(make_product):
    root = make_product(layers={"prototype": {"quenvar:current:cd": ("double", 0.31)}, "benchmark": {}})
    result = save(root, {"cd": 0.25}, converged=False, provenance={"fingerprint": FINGERPRINT})
    assert result == {"kpis_written": 0, "targets_written": 0}
    attrs = read(root.parent / "layers/prototype.usda")
    assert attrs["quenvar:current:cd"] == ("double", 0.31)
    assert attrs["simulationStatus"] == ("string", "COMPLETE")
    assert attrs["quenvar:provenance:cd"] == ("string", "sim:aero")
    assert attrs["quenvar:provenance:fingerprint"] == ("string", FINGERPRINT)
    assert attrs["resultsHistory"][1][0].endswith("|cd=0.250000|run=9e1f9e1f9e1f")

    assert save(root, {"cd": 0.25}, converged=False, save_target="benchmark")["kpis_written"] == 1
    assert read(root.parent / "layers/benchmark.usda")["quenvar:current:cd"] == ("double", 0.25)


def test_some_kpis_missing_is_no_error(make_product):
    root = make_product(layers=LAYERED)
    assert save(root, {"cl": 0.1, "cd": None})["kpis_written"] == 1
    attrs = read(root.parent / "layers/prototype.usda")
    assert "quenvar:current:cd" not in attrs and "quenvar:provenance:cd" not in attrs
    assert attrs["resultsHistory"][1][0].endswith("tz=Europe/London|cl=0.100000")


def test_every_kpi_missing_only_missing_targets_still_records_the_run(make_product):
    root = make_product(layers=LAYERED)
    assert save(root, {"cd": None}, only_missing_targets=True) == {"kpis_written": 0, "targets_written": 0}
    attrs = read(root.parent / "layers/prototype.usda")
    assert {name for name in attrs if name.startswith("quenvar:provenance:")} == {
        "quenvar:provenance:last_updated", "quenvar:provenance:last_modified_by",
        "quenvar:provenance:simulation_status"}
    assert attrs["resultsHistory"][1][0].endswith("|domain=aero|local=LOCAL|tz=Europe/London")


def test_solver_kpi_spec_chooses_the_kpis_and_their_order(make_product):
    root = make_product(layers=LAYERED)
    assert save(root, {"cd": 0.3, "cl": 0.1, "lift": 5}, solver="cd-only")["kpis_written"] == 1
    attrs = read(root.parent / "layers/prototype.usda")
    assert "quenvar:current:cl" not in attrs and "quenvar:provenance:cl" not in attrs
    assert attrs["resultsHistory"][1][0].endswith("|cd=0.300000|solver=cd-only")

    # Attributes still come from the schema; a KPI the schema lacks gets the default attribute.
    save(root, {"cd": 0.3, "lift": 5, "extra": 2}, solver="reordered")
    attrs = read(root.parent / "layers/prototype.usda")
    assert attrs["quenvar:current:lift_n"] == ("double", 5.0)
    assert attrs["quenvar:current:extra"] == ("double", 2.0)
    assert attrs["resultsHistory"][1][1].endswith("|lift=5.000000|cd=0.300000|extra=2.000000|solver=reordered")

    with pytest.raises(ValueError, match="^Missing required KPI 'cd' for domain 'aero'$"):
        save(root, {"cl": 0.1}, solver="cd-only")
    assert save(root, {"cd": 0.3, "cl": 0.1}, solver="no-spec")["kpis_written"] == 2


@pytest.mark.parametrize(
    ("flag", "written"),
    [(True, True), ("true", True), ("1", True), (1, True), (1.0, True),
     ("True", False), ("yes", False), (False, False), (0, False), (None, False), ("absent", False)],
)
def test_ai_authored_flag(make_product, flag, written):
    root = make_product(layers=LAYERED)
    provenance = {"solver_image": "x"} if flag == "absent" else {"ai_authored": flag}
    save(root, {"cd": 0.3}, provenance=provenance)
    attrs = read(root.parent / "layers/prototype.usda")
    assert attrs.get("quenvar:aiAuthored") == (("bool", True) if written else None)


def test_provenance_values_written_as_text_and_structures_skipped(make_product):
    root = make_product(layers=LAYERED)
    save(root, {"cd": 0.3}, provenance={"fingerprint": 0, "solver_image": "", "geometry": None, "mesh_cache": {},
                                        "solver_version": [], "solver_cert": 1.5, "case_yaml": "x",
                                        "parameters": "{}", "other": "y"})
    provenance = {name: value for name, (_, value) in read(root.parent / "layers/prototype.usda").items()
                  if name.startswith("quenvar:provenance:") and not name.endswith(("cd", "_by", "_updated", "status"))}
    assert provenance == {"quenvar:provenance:fingerprint": "0", "quenvar:provenance:solver_image": "",
                          "quenvar:provenance:solver_cert": "1.5"}


def test_existing_attribute_keeps_its_numeric_type(make_product):
    root = make_product(layers={"prototype": {"quenvar:current:cd": ("float", 0.5)}})
    save(root, {"cd": 0.25})
    assert read(root.parent / "layers/prototype.usda")["quenvar:current:cd"] == ("float", 0.25)


def test_log_line_names_every_kpi_of_the_run(make_product, caplog):
    root = make_product(layers=LAYERED)
    caplog.set_level(logging.INFO, logger="quenvar_platform.core.twinbook")
    save(root, {"cd": 0.3, 7: 1.0, "stray": 2})
    save(root, {"cd": 0.3}, solver="s", save_target="benchmark")
    save(root, {"cd": 0.3}, save_target="design_intent")
    assert [r.getMessage() for r in caplog.records] == [
        "Wrote demo results (domain=aero, KPIs=cd, 7, stray, solver=unknown, layer=prototype)",
        "Wrote demo results (domain=aero, KPIs=cd, solver=s, layer=benchmark)",
    ]
    assert "7" not in read(root.parent / "layers/prototype.usda")["resultsHistory"][1][0].split("|", 4)[4]


# Design-intent saves ------------------------------------------------------------


@pytest.mark.parametrize(
    ("kpi", "value", "targets"),
    [
        ("cd", -2.0, {"max": -1.8, "nominal": -2.0}),  # minimize; the margin uses |v|
        ("cd", 0, {"max": 0.01, "nominal": 0.0}),
        ("lift", 250, {"min": 225.0, "nominal": 250.0}),  # maximize
        ("lift", 0.0, {"min": -0.01, "nominal": 0.0}),
        ("cl", 0, {"min": -0.01, "nominal": 0.0, "max": 0.01}),  # neutral
        ("cl", "0.5", {"min": 0.45, "nominal": 0.5, "max": 0.55}),
    ],
)
def test_design_intent_ranges_by_direction(make_product, kpi, value, targets):
    root = make_product(layers={"prototype": {}, "design_intent": {f"target_{kpi}_unrelated": ("double", 1.0),
                                                                      "target_lift_max": ("double", 999.0)}})
    before = snapshot(root)
    result = save(root, {kpi: value}, save_target="design_intent", provenance={"solver_image": "img1"})
    assert list(result.items()) == [("targets_written", 1), ("kpis_written", 0)]
    changed = written(root, before)
    assert list(changed) == ["design_intent"]
    # A bound the direction does not write (lift's max) stays as it was.
    expected = {f"target_{kpi}_unrelated": ("double", 1.0), "target_lift_max": ("double", 999.0)}
    expected |= {f"target_{kpi}_{bound}": ("double", number) for bound, number in targets.items()}
    expected[f"quenvar:target_src:{kpi}"] = ("string", "img1")
    assert changed["design_intent"] == expected


def test_design_intent_records_parameters_and_nothing_else(make_product):
    root = make_product(layers=LAYERED)
    before = snapshot(root)
    result = save(root, {}, save_target="design_intent", provenance=PROVENANCE,
                  product_params={"mass": 1500, "ratio": 0.5, "active": True, "label": "x"})
    assert result == {"targets_written": 0, "kpis_written": 0}
    assert written(root, before) == {"design_intent": {"quenvar:product:mass": ("double", 1500.0),
                                                       "quenvar:product:ratio": ("double", 0.5)}}


def test_origins_record_appends_a_new_image_only(make_product):
    root = make_product(layers=LAYERED)
    records = []
    for image in ["img1", "img1", "img2", "img1", ""]:
        save(root, {"cl": 1.0}, save_target="design_intent", provenance={"solver_image": image})
        records.append(read(root.parent / "layers/design_intent.usda")["quenvar:target_src:cl"][1])
    assert records == ["img1", "img1", "img1|img2", "img1|img2|img1", "img1|img2|img1|"]


@pytest.mark.parametrize(
    ("existing", "image", "refreshed"),
    [
        ({}, "img1", True),
        ({"quenvar:target:cd": ("double", 0.24)}, "img1", False),
        ({"quenvar:target:cd_max": ("double", 0.3)}, "img1", False),
        ({"quenvar:target:cd_tolerance": ("double", 0.3)}, "img1", False),
        ({"quenvar:target:cd2": ("double", 0.3)}, "img1", True),
        ({"quenvar:target:cd_coefficient": ("double", 0.3)}, "img1", True),
        ({"quenvar:target_src:cd": ("string", "img1|img2")}, "img2", False),
        ({"quenvar:target_src:cd": ("string", "img1|img2")}, "img3", True),
        ({"quenvar:target_src:cd": ("string", "")}, "", False),
        ({"quenvar:target_src:cd": ("string", "img1")}, "", True),
    ],
)
def test_refresh_only_missing_or_stale_targets(make_product, existing, image, refreshed):
    root = make_product(layers={"prototype": {}, "design_intent": existing})
    provenance = {"solver_image": image} if image else None
    result = save(root, {"cd": 0.3}, save_target="design_intent", only_missing_targets=True, provenance=provenance)
    assert result["targets_written"] == int(refreshed)
    attrs = read(root.parent / "layers/design_intent.usda")
    assert ("target_cd_nominal" in attrs) is refreshed
    if refreshed and "quenvar:target_src:cd" in existing:
        assert attrs["quenvar:target_src:cd"][1] == existing["quenvar:target_src:cd"][1] + "|" + image


def test_refresh_without_provenance_derives_once(make_product):
    root = make_product(layers=LAYERED)
    kwargs = {"save_target": "design_intent", "only_missing_targets": True}
    assert save(root, {"cd": 0.3}, **kwargs)["targets_written"] == 1
    assert read(root.parent / "layers/design_intent.usda")["quenvar:target_src:cd"] == ("string", "")
    assert save(root, {"cd": 0.4}, **kwargs)["targets_written"] == 0


def test_unconverged_run_refreshes_nothing_unless_all_are_asked_for(make_product):
    root = make_product(layers=LAYERED)
    kpis = {"cd": 0.3, "cl": 0.1, "lift": 9}
    assert save(root, kpis, save_target="design_intent", only_missing_targets=True, converged=False) == {
        "targets_written": 0, "kpis_written": 0}
    assert save(root, kpis, save_target="design_intent", converged=False)["targets_written"] == 3


# cd has targets a designer set before (derived by img0); cl has none yet.
SET_BEFORE = {"target_cd_max": ("double", 0.3), "target_cd_nominal": ("double", 0.27),
              "quenvar:target_src:cd": ("string", "img0")}


# The largest value whose range (a tenth above it) is still finite, and the next double up.
LARGEST_WITH_A_RANGE = 1.6342664862384688e308
SMALLEST_WITHOUT = math.nextafter(LARGEST_WITH_A_RANGE, math.inf)
# Finite values with a bound that overflows, among them a solver's usual "no result" sentinel.
RANGE_OVERFLOWS = [sys.float_info.max, -sys.float_info.max, SMALLEST_WITHOUT, -SMALLEST_WITHOUT, "1.7e308"]


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, "nan", "-inf", *RANGE_OVERFLOWS], ids=repr)
@pytest.mark.parametrize(
    ("save_target", "only_missing"),
    [("design_intent", False), ("design_intent", True), ("prototype", False), ("benchmark", False)],
)
def test_a_value_with_a_bound_that_is_not_finite_derives_no_target(make_product, value, save_target,
                                                                    only_missing):
    root = make_product(layers={"prototype": {}, "benchmark": {}, "design_intent": SET_BEFORE})
    intent = root.parent / "layers/design_intent.usda"
    result = save(root, {"cd": value, "cl": value, "lift": 250}, save_target=save_target,
                  only_missing_targets=only_missing, provenance={"solver_image": "img1"})

    if save_target == "design_intent":
        # Only lift's range is derived and counted; cd's stays, cl gets none, and no record names img1.
        assert result == {"targets_written": 1, "kpis_written": 0}
        assert read(intent) == SET_BEFORE | {"target_lift_min": ("double", 225.0),
                                             "target_lift_nominal": ("double", 250.0),
                                             "quenvar:target_src:lift": ("string", "img1")}
        return
    # A results save keeps the run's values, as observed, in its layer and its history entry.
    assert result == {"kpis_written": 3, "targets_written": 0}
    assert read(intent) == SET_BEFORE
    attrs = read(root.parent / f"layers/{save_target}.usda")
    assert {name: repr(attrs[f"quenvar:current:{name}"][1]) for name in ("cd", "cl")} == {
        "cd": repr(float(value)), "cl": repr(float(value))}
    number = float(value)
    text = format(number, ".6e" if math.isfinite(number) and abs(number) >= 1e6 else ".6f")
    assert attrs["resultsHistory"][1][0].endswith(f"|cd={text}|cl={text}|lift=250.000000")


@pytest.mark.parametrize("value", RANGE_OVERFLOWS, ids=repr)
@pytest.mark.parametrize("kpi", ["cd", "lift", "cl"], ids=["minimize", "maximize", "neutral"])
@pytest.mark.parametrize("only_missing", [False, True])
def test_no_direction_derives_a_target_from_a_value_whose_range_overflows(make_product, value, kpi, only_missing):
    # A maximized value writes no max, yet its range is still the value's: the same value gives a
    # target in every direction or in none.
    root = make_product(layers={"prototype": {}, "design_intent": SET_BEFORE})
    intent = root.parent / "layers/design_intent.usda"
    held = Sdf.Layer.FindOrOpen(str(intent))
    result = save(root, {kpi: value}, save_target="design_intent", only_missing_targets=only_missing,
                  provenance={"solver_image": "img1"})
    assert result == {"targets_written": 0, "kpis_written": 0}
    assert read(intent) == SET_BEFORE
    assert not held.dirty


def derived(kpi, v):
    margin = 0.01 if v == 0 else 0.1 * abs(v)
    bounds = {"cd": ("max", "nominal"), "lift": ("min", "nominal"), "cl": ("min", "nominal", "max")}[kpi]
    numbers = {"min": v - margin, "nominal": v, "max": v + margin}
    return {f"target_{kpi}_{bound}": ("double", numbers[bound]) for bound in bounds}


@pytest.mark.parametrize(
    "value",
    [LARGEST_WITH_A_RANGE, -LARGEST_WITH_A_RANGE, 1e308, 10**300, -(10**300), "-1.5e308", 5e-324, -5e-324, 0, -0.0],
    ids=repr,
)
@pytest.mark.parametrize("kpi", ["cd", "lift", "cl"], ids=["minimize", "maximize", "neutral"])
def test_the_largest_values_whose_range_is_finite_still_derive_it(make_product, value, kpi):
    root = make_product(layers={"prototype": {}, "design_intent": {}})
    result = save(root, {kpi: value}, save_target="design_intent", provenance={"solver_image": "img1"})
    assert result == {"targets_written": 1, "kpis_written": 0}
    attrs = read(root.parent / "layers/design_intent.usda")
    assert attrs == derived(kpi, float(value)) | {f"quenvar:target_src:{kpi}": ("string", "img1")}
    assert all(math.isfinite(number) for kind, number in attrs.values() if kind == "double")


# Failures leave the layer as it was -------------------------------------------------


def failing_calls():
    return [
        ("unknown save target", {"save_target": "Prototype"}, ValueError,
         r"^Unknown save target: 'Prototype'\. Valid: \['design_intent', 'prototype', 'benchmark', "
         r"'manufacturing', 'twin'\]$"),
        ("all KPIs missing", {"kpis": {"stray": 1.0}}, ValueError, "^Missing required KPI 'cd' for domain 'aero'$"),
        ("value that is no number", {"kpis": {"cd": 0.3, "cl": "n/a"}}, ValueError, "n/a"),
        ("list as value", {"kpis": {"cd": 0.3, "cl": [1]}}, TypeError, None),
        ("unconverged, bad value", {"kpis": {"cd": "n/a"}, "converged": False}, ValueError, None),
        ("override without value", {"parameters": {"u": {"override": True}}}, KeyError, None),
        ("design intent, bad value", {"kpis": {"cd": 0.3, "cl": "x"}, "save_target": "design_intent"},
         ValueError, None),
        ("design intent, huge parameter", {"save_target": "design_intent", "product_params": {"m": 10**400}},
         OverflowError, None),
        ("design intent, parameter name", {"save_target": "design_intent", "product_params": {"a b": 1.0}},
         ValueError, "not a valid USD attribute name"),
        ("design intent, lone surrogate in a parameter name",
         {"save_target": "design_intent", "product_params": {"mass\udc80": 1.0}}, UnicodeEncodeError,
         "surrogates not allowed"),
        ("type an attribute cannot hold", {"kpis": {"cd": 0.3, "cl": 0.1}, "layer": {"quenvar:current:cl": (
            "string", "x")}}, RuntimeError, "quenvar:current:cl"),
        ("history of another type", {"layer": {"resultsHistory": ("string", "x")}}, RuntimeError, "resultsHistory"),
    ]


@pytest.mark.parametrize(("case", "kwargs", "error", "match"), failing_calls(), ids=[c[0] for c in failing_calls()])
def test_failed_save_leaves_files_and_open_layers_unchanged(make_product, case, kwargs, error, match):
    body = kwargs.pop("layer", {})
    root = make_product(layers={"prototype": dict(body), "benchmark": {}, "design_intent": dict(body)})
    before = snapshot(root)
    # Held open as the MCP server holds them across saves.
    held = [Sdf.Layer.FindOrOpen(str(path)) for path in layer_files(root)]
    texts = [layer.ExportToString() for layer in held]
    kpis = kwargs.pop("kpis", {"cd": 0.3})
    with pytest.raises(error, match=match):
        save(root, kpis, **kwargs)
    assert snapshot(root) == before
    assert [layer.ExportToString() for layer in held] == texts
    assert not any(layer.dirty for layer in held)


class KpiPairs(dict):
    """A registry's KPI declarations whose items() hands out the given pairs."""

    def __init__(self, pairs):
        super().__init__(DOMAINS["aero"]["kpis"])
        self.pairs = pairs

    def items(self):
        return self.pairs


@pytest.mark.parametrize(
    ("pair", "error", "match"),
    [
        (("cd",), ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
        (("cd", {"usd_attr": "quenvar:current:cd"}, "extra"), ValueError, r"^too many values to unpack \(expected 2\)$"),
        (7, TypeError, "^cannot unpack non-iterable int object$"),
    ],
    ids=["one item", "three items", "no pair"],
)
@pytest.mark.parametrize("save_target", ["prototype", "design_intent"])
def test_kpi_declarations_unpack_as_a_python_loop_unpacks_them(registry, make_product, pair, error, match,
                                                               save_target):
    registry.set_registry({"aero": {**DOMAINS["aero"], "kpis": KpiPairs([pair])}}, SOLVERS)
    root = make_product(layers=LAYERED)
    before = snapshot(root)
    with pytest.raises(error, match=match):
        save(root, {"cd": 0.3}, save_target=save_target)
    assert snapshot(root) == before


def test_kpi_declarations_that_unpack_are_saved(registry, make_product):
    pairs = [["cd", {"direction": "minimize"}], collections.namedtuple("Pair", "kpi declaration")("cl", {})]
    registry.set_registry({"aero": {**DOMAINS["aero"], "kpis": KpiPairs(pairs)}}, SOLVERS)
    root = make_product(layers=LAYERED)
    assert save(root, {"cd": 0.3, "cl": 0.1}, save_target="design_intent")["targets_written"] == 2
    written = read(root.parent / "layers/design_intent.usda")
    assert {name for name in written if name.startswith("target_")} == {
        "target_cd_max", "target_cd_nominal", "target_cl_min", "target_cl_nominal", "target_cl_max"}


def test_a_lone_surrogate_in_a_declared_attribute_name_is_refused_as_text_that_cannot_be_stored(registry,
                                                                                                 make_product):
    declarations = {"cd": {"usd_attr": "quenvar:current:cd\ud800"}}
    registry.set_registry({"aero": {**DOMAINS["aero"], "kpis": declarations}}, SOLVERS)
    root = make_product(layers=LAYERED)
    before = snapshot(root)
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        save(root, {"cd": 0.3})
    assert snapshot(root) == before


def test_a_step_failing_half_way_is_taken_back(make_product, monkeypatch):
    root = make_product(layers=LAYERED)
    prototype = Sdf.Layer.FindOrOpen(str(root.parent / "layers/prototype.usda"))
    save(root, {"cd": 0.3})
    text = prototype.ExportToString()
    calls = []

    def failing(prim, kv):
        calls.append(dict(kv))
        Sdf.AttributeSpec(prim, "quenvar:provenance:cl", Sdf.ValueTypeNames.String)
        raise RuntimeError("disk on fire")

    monkeypatch.setattr(twinbook, "write_provenance_attrs", failing)
    with pytest.raises(RuntimeError, match="disk on fire"):
        save(root, {"cd": 0.2, "cl": 0.1}, provenance={"ai_authored": True})
    assert calls == [{"cd": "sim:aero", "cl": "sim:aero", "last_updated": "derived",
                      "last_modified_by": "derived", "simulation_status": "derived"}]
    assert prototype.ExportToString() == text


def test_a_save_that_cannot_be_written_raises_and_takes_the_edits_back(make_product):
    root = make_product(layers={"prototype": {}})
    layers = root.parent / "layers"
    prototype = Sdf.Layer.FindOrOpen(str(layers / "prototype.usda"))
    text = prototype.ExportToString()
    shutil.rmtree(layers)
    layers.write_text("not a folder")  # the open layer can no longer be written where it lives
    with pytest.raises(RuntimeError, match="prototype.usda"):
        save(root, {"cd": 0.3})
    assert prototype.ExportToString() == text


def test_missing_product_prim_in_target_layer(make_product):
    root = make_product(layers=LAYERED)
    (root.parent / "layers/benchmark.usda").write_text('#usda 1.0\nover "other"\n{\n}\n')
    before = snapshot(root)
    with pytest.raises(RuntimeError, match="^Prim /demo not found in target layer$"):
        save(root, {"cd": 0.3}, save_target="benchmark")
    assert snapshot(root) == before


class Offline(LookupError):
    pass


def registry_module(getattr_error):
    module = types.ModuleType("quenvar_platform.core.solver")

    def __getattr__(name):
        raise getattr_error(name)

    module.__getattr__ = __getattr__
    return module


@pytest.mark.parametrize(
    ("getattr_error", "raised", "match"),
    [
        (AttributeError, ImportError, r"^cannot import name 'get_domain_schema' from 'quenvar_platform\.core\.solver'"),
        (Offline, Offline, "^get_domain_schema$"),
    ],
)
def test_the_registry_is_imported_at_call_time_as_from_import_would(monkeypatch, tmp_path, getattr_error, raised,
                                                                     match):
    monkeypatch.setitem(sys.modules, "quenvar_platform.core.solver", registry_module(getattr_error))
    with pytest.raises(raised, match=match):
        twinbook.write_domain_results(tmp_path / "nowhere.usda", "aero", {"cd": 0.3})


def test_unknown_domain_lists_the_registry_in_its_order(tmp_path):
    with pytest.raises(ValueError, match=r"^Unknown domain: acoustics\. Valid: \['aero', 'thermal'\]$"):
        twinbook.write_domain_results(tmp_path / "nowhere.usda", "acoustics", {"x": 1})


def test_schema_without_a_required_key_fails_before_any_file_is_opened(registry, tmp_path):
    registry.set_registry({"aero": {"kpis": {}, "source_prefix": "s"}}, {})
    with pytest.raises(KeyError, match="history_prefix"):
        twinbook.write_domain_results(tmp_path / "nowhere.usda", "aero", {"x": 1})


@pytest.mark.parametrize(
    ("name", "value"),
    [("domain", None), ("kpis", []), ("solver", None), ("provenance", "x"), ("assumptions", []),
     ("extra_meta", 1), ("save_target", None), ("parameters", []), ("product_params", "x")],
)
def test_argument_types_are_checked_first(tmp_path, name, value):
    arguments = {"usda_path": tmp_path / "nowhere.usda", "domain": "aero", "kpis": {"cd": 1.0}, name: value}
    with pytest.raises(TypeError, match=name):
        twinbook.write_domain_results(**arguments)


def test_argument_count():
    with pytest.raises(TypeError):
        twinbook.write_domain_results("p", "aero", {}, "", None, None, None, "prototype", None, False, True, None, 1)
    with pytest.raises(TypeError):
        twinbook.write_domain_results("p", "aero")
    with pytest.raises(TypeError):
        twinbook.write_domain_results("p", "aero", {}, layer="prototype")


def test_registry_is_imported_at_call_time(make_product, monkeypatch):
    import sys

    root = make_product(layers=LAYERED)
    before = snapshot(root)
    monkeypatch.setitem(sys.modules, "quenvar_platform.core.solver", None)
    with pytest.raises(ImportError):
        save(root, {"cd": 0.3})
    assert snapshot(root) == before

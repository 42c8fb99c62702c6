"""The product object's loading and views: targets, results, benchmarks, names and the class join."""

import enum
import math
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import pytest

from quenvar_platform.core import api, geometry_cache, milereach, solver, twinbook, vehiclehub
from quenvar_platform.core.vehiclehub import VehicleHub

DOMAINS = {
    "aero": {"kpis": {"cd": {}, "cl": {}}},
    "dynamics": {"kpis": {"max_lateral_g": {}}},
}
SOLVERS = {
    "openfoam": {"name": "OpenFOAM", "domain": "aero"},
    "vdyn": {"name": "VDyn", "domain": "dynamics", "scope": {"products": ["coupe"]}},
}
SEDAN = Path("/work/products/sedan/sedan.usda")


@pytest.fixture(autouse=True)
def registry(solver_registry):
    solver_registry.set_registry(DOMAINS, SOLVERS)
    return solver_registry


def hub(vehicle, path=SEDAN):
    return VehicleHub(path, vehicle)


@pytest.mark.parametrize(
    ("vehicle", "expected"),
    [
        ({"target_cd_min": 0.25, "target_cd_max": 0.35}, {"cd_min": 0.25, "cd_max": 0.35, "cd": 0.3}),
        ({"target_cd_min": 0.25, "target_cd_nominal": 0.29, "target_cd_max": 0.35},
         {"cd_min": 0.25, "cd_nominal": 0.29, "cd_max": 0.35, "cd": 0.29}),
        ({"target_cd_min": 0.25, "target_cd_max": 0.35, "target_cd": 0.31},
         {"cd_min": 0.25, "cd_max": 0.35, "cd": 0.31}),
        ({"target_cd_min": 0.25}, {"cd_min": 0.25}),
        ({"target_cd_tol": 0.01, "target_drag_tol": "0.5"}, {"target_cd_tol": 0.01, "target_drag_tol": 0.5}),
        ({"target_cd": None, "target_cl": 1}, {"cl": 1.0}),
        ({"target_max_lateral_g": 0.9, "target_max_lateral_g_max": 1.0, "target_unknown_min": 1.0}, {}),
        ({"target_cd": "0.3", "mass": 1800, "benchmark_cd": 0.2}, {"cd": 0.3}),
    ],
    ids=["midpoint", "nominal", "single-wins", "min-only", "tolerances-unfiltered", "none-absent",
         "other-domain-or-unknown", "numeric-text"],
)
def test_targets(vehicle, expected):
    targets = hub(vehicle).targets
    assert targets == expected
    assert all(type(value) is float for value in targets.values())


@pytest.mark.parametrize("available", [{"aero"}, {"dynamics"}, frozenset({"thermal"})])
def test_a_kpi_of_several_domains_belongs_to_each(monkeypatch, available):
    monkeypatch.setattr(solver, "get_kpi_domains", lambda kpi: {"aero", "dynamics", "thermal"} if kpi == "k" else set())
    assert vehiclehub._kpi_in_domains("k", available) is True
    assert vehiclehub._kpi_in_domains("other", available) is False
    assert vehiclehub._kpi_in_domains("k", set()) is False


def test_a_view_asks_for_the_domains_once_and_for_each_name_as_it_stands(monkeypatch):
    asked, questions = [], []
    kpi_domains, solvers_for_product = solver.get_kpi_domains, vehiclehub.get_solvers_for_product
    monkeypatch.setattr(solver, "get_kpi_domains", lambda kpi: asked.append(kpi) or kpi_domains(kpi))
    monkeypatch.setattr(vehiclehub, "get_solvers_for_product",
                        lambda name: questions.append(name) or solvers_for_product(name))
    product = hub({"target_cd_min": 0.25, "target_cd_max": 0.35, "target_cd_tol": 0.01, "cd": 0.3, "cl_max": 1.0})

    assert product.targets == {"cd_min": 0.25, "cd_max": 0.35, "cd": 0.3, "target_cd_tol": 0.01}
    assert (asked, questions) == (["cd_min", "cd_max"], ["sedan"])
    asked.clear(), questions.clear()
    assert product.current == {"cd": 0.3}
    assert (asked, questions) == (["cd"], ["sedan"])


def test_loading_binds_the_store_loader_and_the_registry_and_leaves_the_rest_to_call_time(fresh_python):
    loaded = fresh_python("import sys, quenvar_platform.core.vehiclehub\nprint(*sys.modules)")
    modules = set(loaded.stdout.split())
    assert {"quenvar_platform.core.twinbook", "quenvar_platform.core.solver"} <= modules, loaded.stderr
    assert not modules & {"quenvar_platform.core.api", "quenvar_platform.core.geometry_cache",
                          "quenvar_platform.core.milereach", "quenvar_platform.core.serverkeeper",
                          "quenvar_platform.mcp.mcp_client"}


def test_a_target_that_does_not_convert_fails_the_view():
    with pytest.raises(ValueError):
        hub({"target_cd": "low"}).targets


def test_current_keeps_latest_results_of_the_products_domains():
    vehicle = {
        "cd": 0.247, "cl": None, "max_lateral_g": 0.9, "cd_min": 0.2, "cl_nominal": 0.1, "mass": 1800,
        "usd_file": "/x.usda", "_design_keys": {"mass"}, "target_cd": 0.24, "benchmark_cd": 0.23, "product_cd": 1,
    }
    assert hub(vehicle).current == {"cd": 0.247}


class Key(enum.StrEnum):
    CD = "cd"
    TARGET_CD = "target_cd"
    BENCHMARK_CD = "benchmark_cd"


def test_keys_of_a_str_subclass_are_text_to_every_view():
    product = hub({Key.CD: 0.25, Key.TARGET_CD: 0.24, Key.BENCHMARK_CD: 0.23})
    assert (product.targets, product.current, product.benchmarks) == ({"cd": 0.24}, {"cd": 0.25}, {"cd": 0.23})
    assert type(next(iter(product.current))) is Key  # kept as stored


def test_benchmarks_keep_every_value_unfiltered():
    vehicle = {"benchmark_rival_cd": 0.229, "benchmark_note": None, "cd": 0.25, "target_cd": 0.24}
    assert hub(vehicle).benchmarks == {"rival_cd": 0.229, "note": None}


def test_views_ask_the_registry_at_every_read(registry):
    product = hub({"cd": 0.25, "max_lateral_g": 0.9, "target_max_lateral_g": 0.95})
    assert product.available_domains() == ["aero"] and product.has_range_competitiveness
    registry.set_registry(DOMAINS, {"vdyn": {"name": "VDyn", "domain": "dynamics"}})
    assert product.available_domains() == ["dynamics"] and not product.has_range_competitiveness
    assert product.current == {"max_lateral_g": 0.9}
    assert product.targets == {"max_lateral_g": 0.95}


def test_a_registry_record_without_domain_is_a_lookup_error(monkeypatch):
    monkeypatch.setattr(vehiclehub, "get_solvers_for_product", lambda name: [{"alias": "x"}])
    with pytest.raises(KeyError):
        hub({}).available_domains()


def test_specs_is_a_shallow_copy():
    nested = {"a": 1}
    product = hub({"target_cd": 0.3, "cd": 0.25, "nested": nested})
    copy = product.specs
    copy["target_cd"] = 0.5
    del copy["cd"]
    assert product.specs == {"target_cd": 0.3, "cd": 0.25, "nested": nested}
    assert product.targets == {"cd": 0.3} and product.current == {"cd": 0.25}
    assert copy["nested"] is nested


@pytest.mark.parametrize(
    ("path", "name", "identifier"),
    [
        ("products/sedan/sedan.usda", "sedan", "sedan"),
        ("/data/products/roadster/sport/roadster_sport.usda", "roadster_sport", "roadster:sport"),
        ("/data/products/a/b/c/d.usda", "d", "a:c"),
        ("/data/cars/sedan/sedan.usda", "sedan", "data:sedan"),
        ("/data/Products/sedan/sedan.usda", "sedan", "data:sedan"),
        ("/data/products/loose.usda", "loose", "products"),
        ("sedan.tar.usda", "sedan.tar", ""),
    ],
)
def test_names_and_identifiers(path, name, identifier):
    product = hub({}, path)
    assert product.name == name
    assert product._product_identifier() == identifier
    assert product.metadata("simulate") == {"product": name, "product_id": identifier, "action": "simulate"}


def test_paths_and_text_form():
    product = hub({"target_cd": 0.3})
    assert product.usd_path is SEDAN and product.product_dir == SEDAN.parent
    assert repr(product) == "Quenvar(sedan, cd_target=0.3)"
    assert repr(hub({}, "products/coupe/coupe.usda")) == "Quenvar(coupe, cd_target=None)"
    assert vars(product) == {"_usd_path": SEDAN, "_vehicle": {"target_cd": 0.3}}


def test_solvers_lists_the_registry_domains(registry, monkeypatch):
    assert VehicleHub.solvers() == registry.list_domains() == hub({}).solvers()
    monkeypatch.setattr(vehiclehub, "list_domains", lambda: ("aero",))
    with pytest.raises(TypeError, match="must answer a list"):
        VehicleHub.solvers()


def test_load_by_path_resolves_links_and_prepares_geometry_first(make_product, tmp_path, monkeypatch):
    root = make_product("sedan", layers={"design_intent": {"quenvar:target:cd": ("double", 0.28)}})
    link = tmp_path / "linked.usda"
    link.symlink_to(root)
    calls = []
    monkeypatch.setattr(geometry_cache, "resolve_product_geometry", lambda folder: calls.append(("geometry", folder)))
    monkeypatch.setattr(vehiclehub, "load_product",
                        lambda path: calls.append(("load", path)) or twinbook.load_product(path))

    product = VehicleHub.load(str(link))
    assert product.usd_path == root.resolve() and product.name == "sedan"
    assert calls == [("geometry", root.parent), ("load", str(root))]
    assert product.targets == {"cd": 0.28}


@pytest.mark.parametrize("text", ["sedan", "products/sedan/sedan.USDA", "/nowhere/sedan.usda", "sedan.usd"])
def test_load_by_name_goes_through_the_product_lookup(make_product, monkeypatch, text):
    root = make_product("sedan")
    asked = []
    monkeypatch.setattr(api, "_find_product_usd", lambda name: asked.append(name) or root)
    product = VehicleHub.load(text)
    assert asked == [text] and product.usd_path is root


def test_load_of_a_stage_without_default_prim_gives_empty_views(tmp_path):
    root = tmp_path / "bare.usda"
    root.write_text('#usda 1.0\ndef "x"\n{\n    double target_cd = 0.3\n}\n')
    product = VehicleHub.load(str(root))
    assert vars(product)["_vehicle"] == {}
    assert (product.targets, product.current, product.benchmarks) == ({}, {}, {})


def test_load_passes_lookup_failures_on(monkeypatch, quenvar_home, tmp_path):
    monkeypatch.setenv("QUENVAR_PRODUCTS_DIR", str(tmp_path))
    for text, looked_at in [("missing", tmp_path / "missing" / "missing.usda"),
                            ("/nonexistent/aurora.usda", "/nonexistent/aurora.usda"),
                            ("/nonexistent/aurora.usdc", "/nonexistent/aurora.usdc")]:
        with pytest.raises(FileNotFoundError) as raised:
            VehicleHub.load(text)
        assert str(raised.value) == f"product {text!r} not found: no {looked_at}"


class PlaceholderGates:
    """Stands in for the gates mixin: placeholders the product's own members must win over."""

    targets = {"placeholder": 1.0}
    name = "placeholder"

    def judged(self):
        return self.name, self.targets, self._vehicle


def test_the_joined_product_class(make_product):
    class Product(VehicleHub, PlaceholderGates):
        pass

    root = make_product("sedan", layers={"design_intent": {"quenvar:target:cd": ("double", 0.28)}})
    product = Product.load(str(root))
    assert type(product) is Product
    name, targets, vehicle = product.judged()
    assert (name, targets) == ("sedan", {"cd": 0.28}) and vehicle is vars(product)["_vehicle"]
    assert set(vars(product)) == {"_usd_path", "_vehicle"}


def test_members_reach_each_other_through_the_object():
    class Narrowed(VehicleHub):
        def available_domains(self):
            return ["dynamics"]

        @property
        def name(self):
            return "renamed"

    product = Narrowed(SEDAN, {"target_cd": 0.3, "target_max_lateral_g": 0.9})
    assert product.targets == {"max_lateral_g": 0.9}
    assert not product.has_range_competitiveness
    assert repr(product) == "Quenvar(renamed, cd_target=None)"
    assert product.metadata("x")["product"] == "renamed"


def test_diff_and_range_call_the_store_and_the_model(monkeypatch):
    calls = []
    monkeypatch.setattr(twinbook, "diff_products", lambda *args: calls.append(args) or {"mass": (1, 2, -1)})
    monkeypatch.setattr(milereach, "range_competitiveness", lambda *args: calls.append(args) or {"range_km": 1.0})
    vehicle = {"mass": 1}
    product, other = hub(vehicle), hub({}, Path("/work/products/coupe/coupe.usda"))

    assert product.diff(other) == {"mass": (1, 2, -1)}
    assert product.range_competitiveness(1) == {"range_km": 1.0}
    assert calls[0] == (str(SEDAN), "/work/products/coupe/coupe.usda")
    assert calls[1] == (vehicle, SEDAN, 1.0) and calls[1][0] is vehicle and type(calls[1][2]) is float
    for cd in (Fraction(1, 4), Decimal("0.25")):  # whatever float() takes as a number
        product.range_competitiveness(cd)
        assert calls[-1][2] == 0.25 and type(calls[-1][2]) is float


@pytest.mark.parametrize("cd", [math.nan, math.inf, -math.inf, Decimal("NaN")], ids=repr)
def test_range_refuses_a_drag_coefficient_that_is_not_finite_before_the_model(monkeypatch, cd):
    calls = []
    monkeypatch.setattr(milereach, "range_competitiveness", lambda *args: calls.append(args) or {"range_km": 0})
    with pytest.raises(ValueError, match=f"^cd must be a finite number, not {float(cd)!r}$"):
        hub({"mass": 1800, "frontal_area": 2.2, "target_cd": 0.24}).range_competitiveness(cd)
    assert calls == []


@pytest.mark.parametrize(
    ("call", "named"),
    [
        (lambda: VehicleHub(SEDAN, [("cd", 1)]), "vehicle"),
        (lambda: VehicleHub.load(SEDAN), "name_or_path"),
        (lambda: hub({}).metadata(None), "action"),
        (lambda: hub({}).range_competitiveness("0.25"), "cd"),
        (lambda: vehiclehub._kpi_in_domains(1, set()), "kpi_key"),
        (lambda: vehiclehub._kpi_in_domains("cd", ["aero"]), "available"),
    ],
)
def test_argument_types(call, named):
    with pytest.raises(TypeError, match=f"^{named} must be"):
        call()

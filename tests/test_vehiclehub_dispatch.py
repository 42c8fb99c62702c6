"""Solver choice and simulation dispatch of the product object."""

from pathlib import Path

import pytest
import yaml

from fakes.mcp import mcp_env, spawned  # noqa: F401  (fixtures)
from quenvar_platform.core import serverkeeper, solver, vehiclehub
from quenvar_platform.core.kpijudge import GatesMixin
from quenvar_platform.core.vehiclehub import VehicleHub
from quenvar_platform.mcp import mcp_client

DOMAINS = {"aero": {"kpis": {"cd": {}}}, "dynamics": {"kpis": {"max_lateral_g": {}}}, "thermal": {"kpis": {}}}
SOLVERS = {
    "openfoam": {"name": "OpenFOAM", "domain": "aero", "image": "img/openfoam:1"},
    "su2": {"name": "SU2", "domain": "aero", "image": "img/su2:1", "default": True,
            "scope": {"products": ["coupe", "wagon"]}},
    "bare": {"domain": "aero", "scope": {"products": ["coupe"]}},
    "hybrid": {"name": "Hybrid", "domain": "aero", "products": {"sedan": {"domain": "dynamics"}}},
    "vdyn": {"name": "VDyn", "domain": "dynamics", "image": "img/vdyn:1"},
    "imageless": {"name": "Imageless", "domain": "dynamics"},
}
SEDAN = Path("/work/products/sedan/sedan.usda")
UNKNOWN = "Unknown backend {!r} for domain {!r}. Options: ['auto', 'bare', 'hybrid', 'openfoam', 'su2']"


@pytest.fixture(autouse=True)
def registry(solver_registry):
    solver_registry.set_registry(DOMAINS, SOLVERS)
    return solver_registry


def sedan(vehicle=None):
    return VehicleHub(SEDAN, vehicle if vehicle is not None else {"mass": 1800.0, "_design_keys": {"mass"}})


@pytest.mark.parametrize(
    ("domain", "backend", "selected"),
    [("aero", "auto", "auto"), ("aero", "openfoam", "openfoam"), ("thermal", "auto", "auto")],
)
def test_valid_choices_are_answered_and_not_stored(domain, backend, selected):
    product = sedan()
    answer = product.set_solver(domain, backend) if backend != "auto" else product.set_solver(domain)
    assert answer == {"status": "selected", "domain": domain, "backend": selected, "product": "sedan"}
    assert list(answer) == ["status", "domain", "backend", "product"]
    assert set(vars(product)) == {"_usd_path", "_vehicle"}


@pytest.mark.parametrize(
    ("domain", "backend", "local", "message"),
    [
        ("aero", "vdyn", False, UNKNOWN.format("vdyn", "aero") + "\n  Solver 'vdyn' is registered (image img/vdyn:1)"
         " but not available locally — run `quenvar pull vdyn` first."),
        ("aero", "vdyn", True, UNKNOWN.format("vdyn", "aero") + "\n  Solver 'vdyn' is registered but declares no "
         "'aero' domain."),
        ("aero", "nope", False, UNKNOWN.format("nope", "aero")),
        ("dynamics", "bare", False, "Unknown backend 'bare' for domain 'dynamics'. Options: "
         "['auto', 'hybrid', 'imageless', 'vdyn']"),
        ("aero", "su2", False, "SU2 is not compatible with 'sedan'. Compatible products: coupe, wagon"),
        ("aero", "bare", False, "bare is not compatible with 'sedan'. Compatible products: coupe"),
        ("aero", "hybrid", False, "Hybrid serves 'sedan' under domain 'dynamics', not 'aero'."),
    ],
    ids=["not-pulled", "no-such-domain", "unregistered", "registered-without-image", "out-of-scope",
         "out-of-scope-unnamed", "other-domain"],
)
def test_rejected_choices(monkeypatch, domain, backend, local, message):
    monkeypatch.setattr(solver, "_image_available_locally", lambda image: local)
    with pytest.raises(ValueError) as raised:
        sedan().set_solver(domain, backend)
    assert str(raised.value) == message


def test_an_unnamed_solver_serving_another_domain_is_named_by_its_alias(registry):
    registry.set_registry(DOMAINS, {"x": {"domain": "aero", "products": {"sedan": {"domain": "dynamics"}}}})
    with pytest.raises(ValueError, match=r"^x serves 'sedan' under domain 'dynamics', not 'aero'\.$"):
        sedan().set_solver("aero", "x")


def test_domain_lists_and_valid_backends():
    assert VehicleHub._known_domains() == ["aero", "dynamics", "thermal"]
    assert VehicleHub._valid_backends_for_domain("dynamics") == {"hybrid", "vdyn", "imageless"}
    assert VehicleHub._valid_backends_for_domain("thermal") == set()
    assert VehicleHub._normalise_domain("Aero") == "Aero"


def test_the_products_own_solver_wins_over_the_domain_default():
    assert solver.default_solver_for("aero")["name"] == "su2"
    assert sedan().resolve_dispatch_backend("aero") == "openfoam"
    assert sedan().resolve_dispatch_backend("dynamics") == "hybrid"


def test_a_solver_declared_with_a_domains_list_serves_each_domain_in_every_answer(registry):
    registry.set_registry(DOMAINS, {"cht": {"name": "C", "domains": ["thermal", "aero"]},
                                    "per-product": {"domains": ["aero"], "products": {"sedan": {"domain": "thermal"}}}})
    assert solver.get_solvers_for_product("sedan") == [
        {"alias": "cht", "domain": "thermal", "name": "C"}, {"alias": "cht", "domain": "aero", "name": "C"},
        {"alias": "per-product", "domain": "thermal", "name": "per-product"}]
    assert solver.default_solver_for("aero")["name"] == "cht"

    class Product(VehicleHub, GatesMixin):
        pass

    product = Product(SEDAN, {"cd": 0.31, "target_cd_max": 0.3, "_design_keys": set()})
    assert product.available_domains() == ["aero", "thermal"] and product.has_range_competitiveness
    assert (product.targets, product.current) == ({"cd_max": 0.3}, {"cd": 0.31})
    assert repr(product) == "Quenvar(sedan, cd_target=None)"
    assert product.evaluate_gates({"aero": {"status": "success", "cd": 0.31}})["gates"][0]["status"] == "FAIL"
    assert product.set_solver("thermal", "cht")["backend"] == "cht"
    assert product.resolve_dispatch_backend("thermal") == "cht"
    assert product.resolve_dispatch_backend("aero") == "cht"


@pytest.mark.parametrize(
    ("default", "expected"),
    [
        ({"domain_alias": "rans", "name": "openfoam"}, "rans"),
        ({"domain_alias": "", "name": "openfoam"}, "openfoam"),
        (None, ValueError("No solver found for domain 'thermal'")),
        ({"domain_alias": ""}, KeyError("name")),
    ],
)
def test_the_domain_default_stands_in_for_a_missing_product_solver(monkeypatch, default, expected):
    monkeypatch.setattr(vehiclehub, "default_solver_for", lambda domain: default)
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as raised:
            sedan().resolve_dispatch_backend("thermal")
        assert raised.value.args == expected.args
    else:
        assert sedan().resolve_dispatch_backend("thermal") == expected


def test_every_product_record_must_name_its_domain(monkeypatch):
    monkeypatch.setattr(vehiclehub, "get_solvers_for_product",
                        lambda name: [{"domain": "aero", "alias": "a"}, {"alias": "b"}])
    with pytest.raises(KeyError):
        sedan().resolve_dispatch_backend("aero")


class Dispatch:
    """Records the server ensure, the case merge and the client calls; answers what the test sets."""

    def __init__(self, monkeypatch):
        self.events, self.answer = [], {"status": "success", "cd": 0.25}
        dispatch = self
        merge = solver.merge_solver_inputs
        monkeypatch.setattr(solver, "merge_solver_inputs",
                            lambda *args, **keywords: self.events.append("merge") or merge(*args, **keywords))

        class FakeClient:
            def __init__(self):
                dispatch.events.append("client")

            def simulate(self, **keywords):
                dispatch.events.append(("simulate", keywords))
                return dispatch.answer

        monkeypatch.setattr(mcp_client, "SolverMCPClient", FakeClient)
        monkeypatch.setattr(serverkeeper, "ensure_server", lambda: self.events.append("ensure") or {"status": "x"})

    @property
    def sent(self):
        return next(event[1] for event in self.events if event[0] == "simulate")


@pytest.fixture
def dispatch(monkeypatch):
    return Dispatch(monkeypatch)


class Recording(VehicleHub):
    def set_solver(self, domain, backend="auto"):
        self.__dict__.setdefault("chosen", []).append((domain, backend))
        return super().set_solver(domain=domain, backend=backend)


@pytest.mark.parametrize("options", [{}, {"solver": "auto"}, {"solver": ""}, {"solver": None}])
def test_simulate_without_a_choice_resolves_the_backend(dispatch, options):
    product = Recording(SEDAN, {})
    assert product.simulate("aero", **options) == dispatch.answer
    assert "chosen" not in vars(product)
    assert dispatch.events == ["ensure", "merge", "client", ("simulate", dispatch.sent)]
    assert dispatch.sent == {"domain": "aero", "product_name": "sedan", "solver": "openfoam", "nprocs": None,
                             "case_yaml": "{}\n", "attribution": None, "geometry": []}
    assert list(dispatch.sent) == ["domain", "product_name", "solver", "nprocs", "case_yaml", "attribution",
                                   "geometry"]


def test_an_explicit_choice_is_validated_before_the_server_is_touched(dispatch):
    product = Recording(SEDAN, {})
    product.simulate("aero", solver="openfoam", attribution={"submitter": "ana"})
    assert vars(product)["chosen"] == [("aero", "openfoam")]
    assert dispatch.sent["solver"] == "openfoam" and dispatch.sent["attribution"] == {"submitter": "ana"}

    with pytest.raises(ValueError, match="not compatible"):
        product.simulate("aero", solver="su2")
    with pytest.raises(TypeError, match="^backend must be"):
        product.simulate("aero", solver=3)
    assert dispatch.events.count("ensure") == 1


def test_overrides_receive_nprocs_and_manoeuvre(dispatch):
    caller = {"speed": 100}
    sedan().simulate("dynamics", overrides=caller, nprocs=4, manoeuvre="skidpad")
    assert caller == {"speed": 100, "nprocs": 4, "manoeuvre": "skidpad"}
    assert dispatch.sent["nprocs"] == 4

    empty = {}
    sedan().simulate("dynamics", overrides=empty, nprocs=0, manoeuvre="")
    assert empty == {}
    assert yaml.safe_load(dispatch.events[-1][1]["case_yaml"]) == {"nprocs": 0}


def test_the_case_is_merged_and_written_in_its_own_order(dispatch, monkeypatch):
    calls = []

    def merge(vehicle, backend, overrides, product_name=None, design_keys=None):
        calls.append((vehicle, backend, overrides, product_name, design_keys))
        return {"speed": 120.0, "mesh": {"cells": 2000000, "level": 3}, "nprocs": 8}

    monkeypatch.setattr(solver, "merge_solver_inputs", merge)
    monkeypatch.setattr(solver, "collect_file_inputs", lambda merged, backend, name: ["/geo/body.stl"])
    product = sedan()
    product.simulate("aero", nprocs=2)

    vehicle, backend, overrides, product_name, design_keys = calls[0]
    assert vehicle is vars(product)["_vehicle"] and backend == "openfoam" and overrides == {"nprocs": 2}
    assert (product_name, design_keys) == ("sedan", {"mass"})
    assert dispatch.sent["case_yaml"] == "speed: 120.0\nmesh:\n  cells: 2000000\n  level: 3\nnprocs: 8\n"
    assert dispatch.sent["nprocs"] == 8, "the merged case's own process count is sent"
    assert dispatch.sent["geometry"] == ["/geo/body.stl"]


@pytest.mark.parametrize(("answer", "fails"), [(None, False), ({"status": "error"}, False), ([1], True)])
def test_the_clients_answer_is_returned_or_refused(dispatch, answer, fails):
    dispatch.answer = answer
    if fails:
        with pytest.raises(TypeError, match="dict or None"):
            sedan().simulate("aero")
    else:
        assert sedan().simulate("aero") is answer


def test_a_domain_without_any_solver_fails_before_the_server(dispatch):
    with pytest.raises(ValueError, match="^No solver found for domain 'thermal'$"):
        sedan().simulate("thermal")
    assert dispatch.events == []


@pytest.mark.parametrize(
    ("call", "named"),
    [
        (lambda product: product.set_solver(1), "domain"),
        (lambda product: product.set_solver("aero", None), "backend"),
        (lambda product: product.resolve_dispatch_backend(b"aero"), "domain"),
        (lambda product: product.simulate(None), "domain"),
        (lambda product: product._valid_backends_for_domain(1), "domain"),
    ],
)
def test_argument_types(dispatch, call, named):
    with pytest.raises(TypeError, match=f"^{named} must be"):
        call(sedan())
    assert dispatch.events == []


def test_simulation_through_the_real_server(registry, make_product, monkeypatch, mcp_env, spawned, fake_commands):
    """Ensure, simulate and the run record on disk, with the stand-in server on a free loopback port."""
    registry.reset()  # the server process reads the sample registry; so does this one
    root = make_product("sedan", layers={"prototype": {}, "design_intent": {
        "quenvar:product:mass": ("double", 1800.0), "quenvar:product:frontal_area": ("double", 2.3)}})
    monkeypatch.setenv("QUENVAR_PRODUCTS_DIR", str(root.parent.parent))
    product = VehicleHub.load("sedan")
    try:
        result = product.simulate("aero", nprocs=2)
        assert result["status"] == "success" and result["solver"] == "aero-rans"
        assert result["parameters"]["frontal_area"]["value"] == 2.3
        record = Path(result["run_record"])
        assert record.is_file() and record.is_relative_to(root.parent / "simulation_runs" / "aero-rans")
        assert result["run_id"] in record.read_text()

        dynamics = product.simulate("dynamics", manoeuvre="skidpad")
        assert dynamics["manoeuvre"] == "skidpad" and dynamics["status"] == "success"
    finally:
        if spawned.pids:  # the server the first simulation started: stop it as the platform would
            fake_commands["lsof"].on("*", stdout=f"{spawned.pids[-1]}\n")
            assert serverkeeper.stop_server()["status"] == "stopped"

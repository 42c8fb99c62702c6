"""The gates joined with the product object on a product read from its USD files."""

import pytest

from quenvar_platform.core.kpijudge import GatesMixin
from quenvar_platform.core.vehiclehub import VehicleHub


class Product(VehicleHub, GatesMixin):
    pass


@pytest.fixture(autouse=True)
def registry(solver_registry):
    solver_registry.reset()  # the sample registry: aero and dynamics, both for every product
    return solver_registry


@pytest.fixture
def sedan(make_product):
    root = make_product("sedan", layers={
        "prototype": {"quenvar:current:cd": ("double", 0.305)},
        "design_intent": {
            "quenvar:target:cd": ("double", 0.3),  # with its tolerance: the range 0.29 .. 0.31
            "target_cd_tol": ("double", 0.01),
            "quenvar:target_src:cd": ("string", "aero-rans:1.3|aero-rans:1.4"),
            "quenvar:target:drag_force_n": ("double", 400.0),  # a single value: judged one-sided
            "target_max_lateral_g_min": ("double", 0.9),
            "target_cl_nominal": ("double", 0.05),  # nominal only: not gated
            "quenvar:target:understeer_gradient": ("double", 1.0),  # neutral: not gated
        },
    })
    return Product.load(str(root))


RESULTS = {
    "aero": {"status": "success", "cd": 0.305, "drag_force_n": 410.0, "converged": True},
    "dynamics": {"status": "ok", "max_lateral_g": 0.95, "understeer_gradient": 2.0, "converged": "yes"},
}


def test_the_product_object_supplies_targets_name_and_vehicle_dict(sedan):
    assert type(sedan).targets is VehicleHub.targets and type(sedan).name is VehicleHub.name
    report = sedan.evaluate_gates(RESULTS)
    assert [(g["kpi"], g["domain"], g["status"], g["passed"]) for g in report["gates"]] == [
        ("cd", "aero", "WARN", True),
        ("cl", "unknown", "SKIPPED", None),
        ("drag_force_n", "aero", "FAIL", False),
        ("max_lateral_g", "dynamics", "PASS", True),
        ("understeer_gradient", "unknown", "SKIPPED", None),
    ]
    cd = report["gates"][0]
    assert (cd["target_min"], cd["target_nominal"], cd["target_max"]) == pytest.approx((0.29, 0.3, 0.31))
    assert cd["description"] == "Drag coefficient"
    assert report["summary"] == "2 passed, 1 failed, 0 inconclusive, 0 not run, 2 skipped (5 declared)"
    assert report["all_passed"] is False


def test_the_legacy_shapes_on_the_product(sedan):
    assessment = sedan.assess(RESULTS)
    assert (assessment["product"], assessment["overall"]) == ("sedan", "FAIL")
    assert assessment["recommendations"] == ["drag_force_n=410.0000 ≤ 400.0000 (nominal 400.0000) → FAIL"]
    messages = [g["message"] for g in sedan.run_gates(None)["gates"]]
    assert messages == ["cd: not run", "nominal-only target — no range bounds", "drag_force_n: not run",
                        "max_lateral_g: not run", "understeer_gradient: not run"]


def test_a_product_without_targets_gets_the_baseline(make_product):
    root = make_product("coupe", layers={"prototype": {"quenvar:current:cd": ("double", 0.31)}})
    report = Product.load(str(root)).evaluate_gates(RESULTS)
    assert (report["gates"], report["all_passed"], report["summary"]) == (
        [], False, "Baseline — no targets yet. Results will populate design intent.")

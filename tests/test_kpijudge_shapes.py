"""Gate messages and the legacy and assessment shapes of the gate report."""

import math
import random

import pytest

from quenvar_platform.core import kpijudge
from quenvar_platform.core.kpijudge import GatesMixin

BASELINE_SUMMARY = "Baseline — no targets yet. Results will populate design intent."


class Host:
    def __init__(self, targets=None, vehicle=None, name="sedan"):
        self.targets = targets
        self._vehicle = vehicle or {}
        self.name = name


class Product(Host, GatesMixin):
    pass


@pytest.fixture(autouse=True)
def registry(solver_registry):
    solver_registry.set_registry({
        "aero": {"kpis": {"cd": {"direction": "minimize"}, "cl": {"direction": "neutral"}}},
        "dynamics": {"kpis": {"lateral_g": {"direction": "maximize"}, "roll": {"direction": "minimize"}}},
    }, {})
    return solver_registry


def row(kpi="cd", value=None, low=None, nominal=None, high=None, status="PASS", **extra):
    return {"kpi": kpi, "value": value, "target_min": low, "target_nominal": nominal, "target_max": high,
            "status": status, **extra}


@pytest.mark.parametrize("g, text", [
    (row(value=0.31, low=0.25, nominal=0.27, high=0.30, status="FAIL"),
     "cd=0.3100 range [0.2500, 0.3000] (nominal 0.2700) → FAIL"),
    (row(value=0.26, nominal=0.27, high=0.27), "cd=0.2600 ≤ 0.2700 (nominal 0.2700) → PASS"),
    (row("lateral_g", 0.8, low=0.9, nominal=0.9, status="FAIL"), "lateral_g=0.8000 ≥ 0.9000 (nominal 0.9000) → FAIL"),
    (row(value=0.5, high=0.3, status="INCONCLUSIVE"), "cd=0.5000 ≤ 0.3000 → INCONCLUSIVE"),
    (row("cl", 0.05, status="INCONCLUSIVE"), "cl=0.0500 → INCONCLUSIVE"),
    (row(value=0.0, low=0.0, nominal=0.0, high=0.0), "cd=0.0000 range [0.0000, 0.0000] (nominal 0.0000) → PASS"),
    (row(value=-0.0, high=0), "cd=-0.0000 ≤ 0.0000 → PASS"),
    (row(value=math.nan, low=0.25, high=0.3), "cd=nan range [0.2500, 0.3000] → PASS"),
    (row(value=-math.nan, high=math.inf, low=-math.inf), "cd=nan range [-inf, inf] → PASS"),
    (row(value=1e20, high=0.00005), "cd=100000000000000000000.0000 ≤ 0.0001 → PASS"),
    (row(value=3, high=True), "cd=3.0000 ≤ 1.0000 → PASS"),  # other numbers as format() writes them
    (row(value=None, status="NOT RUN"), "cd: not run"),
    (row("cl", None, nominal=0.1, status="SKIPPED", message="nominal-only target — no range bounds"),
     "nominal-only target — no range bounds"),
    (row("cl", None, status="SKIPPED", message=""), "cl: not run"),
    (row("cl", None, status="SKIPPED"), "cl: not run"),
    (row("cl", None, status="PASS", message="stray"), "cl: not run"),
])
def test_gate_message(g, text):
    assert kpijudge._gate_message(g) == text


def test_numbers_are_written_as_format_writes_them():
    rng = random.Random(20240611)
    values = [rng.uniform(-1e6, 1e6) for _ in range(300)] + [rng.random() * 10 ** rng.randint(-12, 12)
                                                               for _ in range(300)]
    values += [0.00005, 1.00005, 2.675, 0.12345, -0.00004, 1e-320, 1.7976931348623157e308]
    for value in values:
        assert kpijudge._gate_message(row(value=value)) == f"cd={format(value, '.4f')} → PASS"


def test_a_row_that_is_not_a_mapping_is_refused():
    with pytest.raises(TypeError, match="g"):
        kpijudge._gate_message([("kpi", "cd")])


TARGETS = {"cd_min": 0.25, "cd_nominal": 0.27, "cd_max": 0.30, "cl_nominal": 0.1, "lateral_g_min": 0.9,
           "roll_max": 3.0, "yaw_max": 1.0}
RESULTS = {"aero": {"status": "success", "cd": 0.28}, "dynamics": {"status": "ok", "lateral_g": 0.8,
                                                                     "converged": "no", "yaw": 0.5}}


class TestRunGates:
    def test_every_row_stays_visible_with_its_message(self):
        shape = Product(targets=TARGETS).run_gates(RESULTS)
        assert list(shape) == ["gates", "all_passed", "report", "attestation", "coverage"]
        assert shape["gates"] == [
            {"name": "KPI-CD", "passed": True, "domain": "aero",
             "message": "cd=0.2800 range [0.2500, 0.3000] (nominal 0.2700) → WARN", "status": "WARN"},
            {"name": "KPI-CL", "passed": None, "domain": "unknown", "message": "nominal-only target — no range bounds",
             "status": "SKIPPED"},
            {"name": "KPI-LATERAL_G", "passed": None, "domain": "dynamics",
             "message": "lateral_g=0.8000 ≥ 0.9000 → INCONCLUSIVE", "status": "INCONCLUSIVE"},
            {"name": "KPI-ROLL", "passed": None, "domain": "unknown", "message": "roll: not run", "status": "NOT RUN"},
            {"name": "KPI-YAW", "passed": None, "domain": "dynamics", "message": "yaw=0.5000 ≤ 1.0000 → INCONCLUSIVE",
             "status": "INCONCLUSIVE"},
        ]
        assert [list(g) for g in shape["gates"]][0] == ["name", "passed", "domain", "message", "status"]
        report = Product(targets=TARGETS).evaluate_gates(RESULTS)
        assert shape["all_passed"] is report["all_passed"] is True
        assert (shape["report"], shape["attestation"], shape["coverage"]) == (
            report["summary"], report["attestation"], report["coverage"])

    def test_without_targets(self):
        assert Product().run_gates(RESULTS) == {
            "gates": [], "all_passed": False, "report": BASELINE_SUMMARY,
            "attestation": dict.fromkeys(
                ("declared", "evaluated", "passed", "failed", "inconclusive", "not_run", "skipped"), 0),
            "coverage": []}


class TestAssess:
    def test_rows_with_a_value_are_assessed_and_the_ones_that_did_not_pass_recommended(self):
        results = {"aero": {"status": "success", "cd": 0.28}, "dynamics": {"status": "ok", "lateral_g": 0.95,
                                                                            "yaw": 1.5}, "thermal": {
            "status": "ok", "roll": 9.0, "converged": False}}
        shape = Product(targets=TARGETS | {"drag_max": 1.0}).assess(results)
        assert list(shape) == ["product", "overall", "assessment", "recommendations"]
        assert (shape["product"], shape["overall"]) == ("sedan", "FAIL")
        assert shape["assessment"] == {
            "cd": {"value": 0.28, "target_min": 0.25, "target_nominal": 0.27, "target_max": 0.3, "pass": True},
            "lateral_g": {"value": 0.95, "target_min": 0.9, "target_nominal": None, "target_max": None, "pass": True},
            "roll": {"value": 9.0, "target_min": None, "target_nominal": None, "target_max": 3.0, "pass": None},
            "yaw": {"value": 1.5, "target_min": None, "target_nominal": None, "target_max": 1.0, "pass": False},
        }
        assert list(shape["assessment"]["cd"]) == ["value", "target_min", "target_nominal", "target_max", "pass"]
        assert shape["recommendations"] == ["roll=9.0000 ≤ 3.0000 → INCONCLUSIVE", "yaw=1.5000 ≤ 1.0000 → FAIL"]

    def test_overall_pass_when_all_passed(self):
        shape = Product(targets={"cd_max": 0.3, "cl_nominal": 0.1}).assess({"aero": {"status": "ok", "cd": 0.2}})
        assert (shape["overall"], shape["recommendations"]) == ("PASS", [])

    def test_without_targets(self):
        assert Product(name="coupe").assess() == {"product": "coupe", "overall": "FAIL", "assessment": {},
                                                  "recommendations": []}


@pytest.mark.parametrize("operation", ["run_gates", "assess"])
def test_both_shapes_ask_the_objects_own_evaluation(operation):
    calls = []

    class Reporting(Product):
        def evaluate_gates(self, results=None):
            calls.append(results)
            return {"gates": [row("mass", 2000.0, high=1900.0, status="FAIL", req_id="KPI-MASS", passed=False,
                                  domain="body")],
                    "all_passed": False, "summary": "mine", "attestation": {}, "coverage": []}

    results = {"body": {}}
    shape = getattr(Reporting(targets={}), operation)(results)
    assert calls == [results] and calls[0] is results
    message = "mass=2000.0000 ≤ 1900.0000 → FAIL"
    if operation == "run_gates":
        assert shape["gates"] == [{"name": "KPI-MASS", "passed": False, "domain": "body", "message": message,
                                   "status": "FAIL"}]
        assert shape["report"] == "mine"
    else:
        assert shape["recommendations"] == [message]

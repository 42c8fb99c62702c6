"""KPI range gates: the gate report of results against a product's targets."""

import math

import pytest

from quenvar_platform.core import kpijudge
from quenvar_platform.core.kpijudge import GatesMixin

BASELINE = {
    "gates": [],
    "all_passed": False,
    "summary": "Baseline — no targets yet. Results will populate design intent.",
    "attestation": {"declared": 0, "evaluated": 0, "passed": 0, "failed": 0, "inconclusive": 0, "not_run": 0,
                    "skipped": 0},
    "coverage": [],
}

DOMAINS = {
    "aero": {"kpis": {
        "cd": {"direction": "minimize"},
        "cl": {"direction": "neutral"},
        "lift": {"direction": "MINIMIZE"},  # not one of the words: judged as neutral in ranges
    }},
    "dynamics": {"kpis": {
        "lateral_g": {"direction": "maximize"},
        "roll": {},  # no direction: neutral
        "yaw": {"direction": "sideways"},
    }},
}
SOLVERS = {"aero-x": {"domain": "aero", "kpi_spec": {"kpis": {"cd": {"display_name": "Drag coefficient"}}}}}


class Host:
    """What the product object supplies to the gates."""

    def __init__(self, targets=None, vehicle=None, name="demo"):
        self.targets = targets
        self._vehicle = {} if vehicle is None else vehicle
        self.name = name


class Product(Host, GatesMixin):
    pass


@pytest.fixture(autouse=True)
def registry(solver_registry):
    solver_registry.set_registry(DOMAINS, SOLVERS)
    return solver_registry


def ok(**kpis):
    return {"status": "success", **kpis}


def by_kpi(report):
    return {row["kpi"]: row for row in report["gates"]}


def brief(row):
    return row["status"], row["passed"], row["value"], row["domain"]


class TestTheMixin:
    def test_is_a_plain_class_whose_placeholders_give_way_to_the_joined_object(self):
        assert GatesMixin.__bases__ == (object,)
        assert GatesMixin().targets is None and GatesMixin().name is None
        assert "_vehicle" not in vars(GatesMixin)  # declared only, never a descriptor
        product = Product(targets={"cd_max": 0.3}, name="sedan")
        product._vehicle = {"target_cl": 1.0}  # instance attributes of the joined object are plain attributes
        assert (product.targets, product.name) == ({"cd_max": 0.3}, "sedan")

    def test_a_property_of_the_joined_class_wins_over_the_placeholder(self):
        class Hub:
            targets = property(lambda self: {"cd_max": 0.3})
            name = property(lambda self: "sedan")
            _vehicle = {}

        class Joined(Hub, GatesMixin):
            pass

        assert Joined().evaluate_gates({"aero": ok(cd=0.2)})["summary"].startswith("1 passed")
        assert Joined().assess()["product"] == "sedan"

    @pytest.mark.parametrize("targets", [None, {}])
    def test_no_targets_gives_the_baseline_report_whatever_the_results(self, targets):
        product = Product(targets=targets, vehicle=None)  # the vehicle dict is not even read
        product._vehicle = None
        for results in (None, {}, {"aero": ok(cd=0.3)}):
            report = product.evaluate_gates(results)
            assert report == BASELINE and list(report) == list(BASELINE)
        assert GatesMixin().evaluate_gates() == BASELINE

    @pytest.mark.parametrize("results", [[], "aero", 3, [("aero", {})]])
    @pytest.mark.parametrize("operation", ["evaluate_gates", "run_gates", "assess"])
    def test_results_that_are_not_a_mapping_are_refused_before_any_work(self, results, operation):
        product = Product(targets=None)
        with pytest.raises(TypeError, match="results"):
            getattr(product, operation)(results)

    def test_any_mapping_of_results_is_accepted(self):
        from collections import OrderedDict
        from types import MappingProxyType

        product = Product(targets=MappingProxyType({"cd_max": 0.3}), vehicle=OrderedDict(target_lateral_g=0.9))
        for results in (OrderedDict(aero=ok(cd=0.2, lateral_g=1.0)), MappingProxyType({"aero": ok(cd=0.2, lateral_g=1.0)})):
            rows = by_kpi(product.evaluate_gates(results=results))
            assert rows["cd"]["status"] == "PASS" and rows["lateral_g"]["target_min"] == 0.9

    def test_domain_names_must_be_text(self):
        with pytest.raises(TypeError, match="domain name"):
            Product(targets={"cd_max": 0.3}).evaluate_gates({1: ok(cd=0.2)})


def test_a_full_report_in_its_key_order():
    product = Product(
        targets={"cd_min": 0.25, "cd_nominal": 0.27, "cd_max": 0.30, "cd": 0.27,  # the plain entry is ignored
                 "cl_nominal": 0.05, "lateral_g_min": 0.9, "Roll_max": 3.0, "target_cd_tol": 0.01},
        vehicle={"target_yaw": 12.0, "target_roll": 2.0, "target_mass": 1800, "quenvar_target_src_cd": "img"},
    )
    results = {"dynamics": {"status": "ok", "lateral_g": 0.85, "ROLL": 9.0}, "aero": ok(cd=0.31)}
    report = product.evaluate_gates(results)
    assert list(report) == ["gates", "all_passed", "summary", "attestation", "coverage"]
    assert report["gates"] == [
        {"req_id": "KPI-ROLL", "domain": "dynamics", "kpi": "Roll", "passed": False, "value": 9.0,
         "target_min": None, "target_nominal": None, "target_max": 3.0, "description": "Roll", "status": "FAIL"},
        {"req_id": "KPI-CD", "domain": "aero", "kpi": "cd", "passed": False, "value": 0.31, "target_min": 0.25,
         "target_nominal": 0.27, "target_max": 0.3, "description": "Drag coefficient", "status": "FAIL"},
        {"req_id": "KPI-CL", "domain": "unknown", "kpi": "cl", "passed": None, "value": None, "target_min": None,
         "target_nominal": 0.05, "target_max": None, "description": "cl", "status": "SKIPPED",
         "message": "nominal-only target — no range bounds"},
        {"req_id": "KPI-LATERAL_G", "domain": "dynamics", "kpi": "lateral_g", "passed": False, "value": 0.85,
         "target_min": 0.9, "target_nominal": None, "target_max": None, "description": "lateral_g", "status": "FAIL"},
        {"req_id": "KPI-MASS", "domain": "unknown", "kpi": "mass", "passed": None, "value": None, "target_min": None,
         "target_nominal": None, "target_max": None, "description": "mass", "status": "NOT RUN"},
        {"req_id": "KPI-ROLL", "domain": "unknown", "kpi": "roll", "passed": None, "value": None, "target_min": None,
         "target_nominal": None, "target_max": None, "description": "roll", "status": "SKIPPED",
         "message": "neutral KPI — reported, not gated"},
        {"req_id": "KPI-YAW", "domain": "unknown", "kpi": "yaw", "passed": None, "value": None, "target_min": None,
         "target_nominal": None, "target_max": None, "description": "yaw", "status": "NOT RUN"},
    ]
    assert [list(row) for row in report["gates"]][1] == [
        "req_id", "domain", "kpi", "passed", "value", "target_min", "target_nominal", "target_max", "description",
        "status"]
    assert report["all_passed"] is False
    assert report["summary"] == "0 passed, 3 failed, 0 inconclusive, 2 not run, 2 skipped (7 declared)"
    assert list(report["attestation"].items()) == [
        ("declared", 7), ("evaluated", 3), ("passed", 0), ("failed", 3), ("inconclusive", 0), ("not_run", 2),
        ("skipped", 2)]
    assert report["coverage"] == [
        {"kpi": "Roll", "status": "FAIL", "reason": ""},
        {"kpi": "cd", "status": "FAIL", "reason": ""},
        {"kpi": "cl", "status": "SKIPPED", "reason": "nominal-only target — no range bounds"},
        {"kpi": "lateral_g", "status": "FAIL", "reason": ""},
        {"kpi": "mass", "status": "NOT RUN", "reason": "no matching KPI in solver results"},
        {"kpi": "roll", "status": "SKIPPED", "reason": "neutral KPI — reported, not gated"},
        {"kpi": "yaw", "status": "NOT RUN", "reason": "no matching KPI in solver results"},
    ]


class TestRangeTest:
    CASES = [
        # direction, (min, nominal, max), value, expected
        ("minimize", (0.25, 0.27, 0.30), 0.27, (True, "PASS")),
        ("minimize", (0.25, 0.27, 0.30), 0.28, (True, "WARN")),
        ("minimize", (0.25, 0.27, 0.30), 0.30, (True, "WARN")),
        ("minimize", (0.25, 0.27, 0.30), 0.3001, (False, "FAIL")),
        ("minimize", (0.25, 0.27, 0.30), 0.10, (True, "PASS")),
        ("minimize", (0.25, 0.27, None), 0.28, (False, "FAIL")),  # no watched bound: beyond nominal fails
        ("minimize", (0.25, None, None), 9.0, (True, "PASS")),
        ("maximize", (0.25, 0.27, None), 0.26, (True, "WARN")),
        ("maximize", (0.25, 0.27, None), 0.2499, (False, "FAIL")),
        ("maximize", (0.25, 0.27, 0.30), 9.0, (True, "PASS")),
        ("maximize", (None, 0.27, 0.30), 0.26, (False, "FAIL")),
        ("neutral", (0.25, 0.27, 0.30), 0.25, (True, "PASS")),
        ("neutral", (0.25, 0.27, 0.30), 0.30, (True, "PASS")),
        ("neutral", (0.25, 0.27, 0.30), 0.29, (True, "PASS")),  # the nominal plays no part
        ("neutral", (0.25, 0.27, 0.30), 0.2499, (False, "FAIL")),
        ("neutral", (0.25, 0.27, 0.30), 0.3001, (False, "FAIL")),
        ("MINIMIZE", (0.25, 0.27, 0.30), 0.29, (True, "PASS")),  # letter case counts: neutral
        ("sideways", (0.25, 0.27, 0.30), 0.31, (False, "FAIL")),
        ("maximize", (0.0, None, None), -0.1, (False, "FAIL")),  # a bound of 0 is present
        ("minimize", (None, 0.0, 1.0), 0.5, (True, "WARN")),
        # NaN compares false everywhere: a NaN value or a NaN bound or nominal, even one the
        # direction does not watch, never passes
        ("minimize", (0.25, 0.27, 0.30), math.nan, (False, "FAIL")),
        ("maximize", (0.25, 0.27, 0.30), math.nan, (False, "FAIL")),
        ("neutral", (0.25, 0.27, 0.30), math.nan, (False, "FAIL")),
        ("minimize", (None, None, math.nan), 0.1, (False, "FAIL")),
        ("minimize", (None, math.nan, 0.30), 0.1, (False, "FAIL")),
        ("minimize", (math.nan, math.inf, math.inf), 0.1, (False, "FAIL")),
        ("maximize", (math.nan, None, None), 9.0, (False, "FAIL")),
        ("neutral", (0.25, None, math.nan), 0.27, (False, "FAIL")),
        ("minimize", (None, None, math.inf), 1e300, (True, "PASS")),  # infinities are numbers
        ("minimize", (1, 2, 3), 2, (True, "PASS")),  # integers are numbers
    ]

    @pytest.mark.parametrize("direction, bounds, value, expected", CASES)
    def test_range_test(self, direction, bounds, value, expected):
        assert kpijudge._evaluate_range(value, *bounds, direction) == expected

    @pytest.mark.parametrize("args, name", [
        (("0.3", 0.25, None, 0.3, "minimize"), "value"),
        ((0.3, "0.25", None, 0.3, "minimize"), "t_min"),
        ((0.3, 0.25, None, 0.3, None), "direction"),
    ])
    def test_wrong_types_are_refused(self, args, name):
        with pytest.raises(TypeError, match=name):
            kpijudge._evaluate_range(*args)


class TestValueSource:
    TARGETS = {"cd_max": 0.3}

    @pytest.mark.parametrize("results, expected", [
        ({"thermal": ok(cd=0.1), "aero": ok(cd=0.2)}, ("PASS", True, 0.2, "aero")),  # sorted, not mapping order
        ({"b": ok(cd=0.4), "a": {"status": "ok", "cd": 0.2}}, ("PASS", True, 0.2, "a")),
        ({"a": {"status": "failed", "cd": 0.2}, "b": ok(cd=0.4)}, ("FAIL", False, 0.4, "b")),
        ({"a": {"cd": 0.2}, "b": ok(cd=0.4)}, ("FAIL", False, 0.4, "b")),  # no status: not usable
        ({"a": {"status": "Success", "cd": 0.2}, "b": ok(cd=0.4)}, ("FAIL", False, 0.4, "b")),
        ({"a": {}, "b": None, "c": ok(cd=0.2)}, ("PASS", True, 0.2, "c")),
        ({"a": ok(drag=1.0), "b": ok(CD=0.2)}, ("PASS", True, 0.2, "b")),  # found without regard to case
        ({"a": ok(cd="0.2")}, ("PASS", True, 0.2, "a")),  # text that spells a number
        ({"a": ok(cd=True)}, ("FAIL", False, 1.0, "a")),
        ({"a": ok(cd=None), "b": ok(cd=0.2)}, ("PASS", True, 0.2, "b")),
        ({"a": ok(cd=0.2, converged=False), "b": ok(cd=0.1)}, ("INCONCLUSIVE", None, 0.2, "a")),  # first wins
        ({}, ("NOT RUN", None, None, "unknown")),
        (None, ("NOT RUN", None, None, "unknown")),
        ({"a": {"status": "error", "cd": 0.2}}, ("NOT RUN", None, None, "unknown")),
    ])
    def test_the_first_usable_domain_in_sorted_order_gives_the_value(self, results, expected):
        row = by_kpi(Product(targets=self.TARGETS).evaluate_gates(results))["cd"]
        assert brief(row) == expected
        assert type(row["value"]) is (float if expected[2] is not None else type(None))

    @pytest.mark.parametrize("converged, judged", [
        ("yes", True), ("Converged", True), ("TRUE", True), ("1", True), (" yes", False), ("no", False),
        ("", False), (True, True), (1, True), (False, False), (0, False), (None, False), ([], False), ([0], True),
    ])
    def test_convergence(self, converged, judged):
        row = by_kpi(Product(targets=self.TARGETS).evaluate_gates({"aero": ok(cd=0.35, converged=converged)}))["cd"]
        if judged:
            assert brief(row) == ("FAIL", False, 0.35, "aero")
        else:
            assert brief(row) == ("INCONCLUSIVE", None, 0.35, "aero")
            assert (row["target_max"], "message" in row) == (0.3, False)

    def test_a_value_that_is_not_a_number_fails_the_evaluation(self):
        with pytest.raises(ValueError):
            Product(targets=self.TARGETS).evaluate_gates({"aero": ok(cd="fast", converged=False)})

    def test_a_non_empty_result_that_is_not_a_mapping_fails_the_evaluation(self):
        with pytest.raises(AttributeError):
            Product(targets=self.TARGETS).evaluate_gates({"aero": ["cd", 0.2]})

    def test_the_lookup_and_the_display_names_are_the_modules_own_at_call_time(self, monkeypatch):
        asked = []

        def lookup(result, kpi):
            asked.append((result["status"], kpi))
            return 0.1

        monkeypatch.setattr(kpijudge, "_get_kpi", lookup)
        monkeypatch.setattr(kpijudge, "get_kpi_display_name", lambda kpi: {"text": kpi})
        report = Product(targets=self.TARGETS).evaluate_gates({"b": {"status": "ok"}, "a": {"status": "bad"}})
        assert asked == [("ok", "cd")]
        assert report["gates"][0]["description"] == {"text": "cd"}

    def test_errors_of_the_lookup_reach_the_caller(self, monkeypatch):
        def lookup(result, kpi):
            raise KeyError("broken schema")

        monkeypatch.setattr(kpijudge, "_get_kpi", lookup)
        with pytest.raises(KeyError, match="broken schema"):
            Product(targets=self.TARGETS).evaluate_gates({"aero": ok()})


class TestSingleValueTargets:
    @pytest.mark.parametrize("key, value, results, expected", [
        ("target_cd", 0.3, ok(cd=0.3), ("PASS", True, (None, 0.3, 0.3))),  # minimize: met exactly
        ("target_cd", 0.3, ok(cd=0.31), ("FAIL", False, (None, 0.3, 0.3))),
        ("quenvar_target_cd", 0.3, ok(cd=0.2), ("PASS", True, (None, 0.3, 0.3))),
        ("target_lateral_g", 0.9, ok(lateral_g=0.9), ("PASS", True, (0.9, 0.9, None))),  # maximize: met exactly
        ("target_lateral_g", 0.9, ok(lateral_g=0.8), ("FAIL", False, (0.9, 0.9, None))),
        ("target_yaw", 5, ok(yaw=6), ("PASS", True, (5.0, 5.0, None))),  # unknown direction: as maximize
        ("target_lift", 1.0, ok(lift=0.5), ("FAIL", False, (1.0, 1.0, None))),  # upper-case text: as maximize
        ("target_undeclared", 1.0, ok(undeclared=2.0), ("SKIPPED", None, (None, None, None))),  # neutral
        ("target_cl", 0.1, ok(cl=0.05), ("SKIPPED", None, (None, None, None))),
        ("target_cl", 0.1, ok(), ("NOT RUN", None, (None, None, None))),  # looked for before the direction
        ("target_cl", 0.1, ok(cl=0.05, converged="no"), ("INCONCLUSIVE", None, (None, None, None))),
        ("target_cd", 0.3, ok(cd=math.nan), ("FAIL", False, (None, 0.3, 0.3))),  # NaN fails one-sided tests
        ("target_lateral_g", 0.9, ok(lateral_g="nan"), ("FAIL", False, (0.9, 0.9, None))),
        ("target_cd", True, ok(cd=0.5), ("PASS", True, (None, 1.0, 1.0))),  # a boolean is the integer 1
        ("target_lateral_g", 0, ok(lateral_g=-0.0), ("PASS", True, (0.0, 0.0, None))),
    ])
    def test_judged_one_sided_by_direction(self, key, value, results, expected):
        report = Product(targets={"other_max": 1.0}, vehicle={key: value}).evaluate_gates({"aero": results})
        kpi = key.removeprefix("quenvar_").removeprefix("target_")
        row = by_kpi(report)[kpi]
        assert (row["status"], row["passed"], (row["target_min"], row["target_nominal"], row["target_max"])) == expected
        if expected[0] == "SKIPPED":
            assert row["message"] == "neutral KPI — reported, not gated"

    def test_which_vehicle_entries_are_single_value_targets(self):
        vehicle = {
            "target_cd": 0.5,  # the range below wins
            "target_lateral_g": 1.0, "quenvar_target_lateral_g": 2.0,  # the later entry wins
            "quenvar_target_src_b": 3.0, "target_c_tol": 0.1, "target_c_tolerance": 0.1, "target_c_min": 1.0,
            "target_d_nominal": 1.0, "target_d_max": 2.0, "target_": 1.0, "quenvar_target_": 1.0,
            "target_e": None, "target_f": "0.3", "target_g": [1.0], "cl": 0.2, "mass": 1800, 7: 1.0,
            "target_yaw": 4,
        }
        targets = {"cd_min": 0.1, "cd_max": 0.3}
        report = Product(targets=targets, vehicle=vehicle).evaluate_gates({"a": ok(lateral_g=1.5, yaw=5)})
        rows = by_kpi(report)
        assert list(rows) == ["cd", "lateral_g", "yaw"]
        assert (rows["cd"]["status"], rows["cd"]["target_min"], rows["cd"]["target_max"]) == ("NOT RUN", 0.1, 0.3)
        assert (rows["lateral_g"]["status"], rows["lateral_g"]["target_min"]) == ("FAIL", 2.0)
        assert (rows["yaw"]["status"], rows["yaw"]["target_min"]) == ("PASS", 4.0)

    def test_a_target_that_overflows_a_float_fails_the_evaluation(self):
        with pytest.raises(OverflowError):
            Product(targets={"x_max": 1.0}, vehicle={"target_cd": 10**400}).evaluate_gates()

    def test_a_vehicle_dict_of_none_fails_with_an_attribute_error(self):
        product = Product(targets={"cd_max": 0.3})
        product._vehicle = None
        with pytest.raises(AttributeError):
            product.evaluate_gates()


class TestNotANumber:
    @pytest.mark.parametrize("targets, vehicle, value, message", [
        ({"cd_min": 0.2, "cd_max": 0.3}, {}, math.nan, "value is not a number"),
        ({"cd_min": 0.2, "cd_max": 0.3}, {}, "nan", "value is not a number"),
        ({"cd_max": math.nan}, {}, 0.25, "target cd_max is not a number"),
        ({"cd_min": math.nan, "cd_nominal": math.inf, "cd_max": math.inf}, {}, 0.25,
         "target cd_min is not a number"),
        ({"x_max": 1.0}, {"target_cd": 0.3}, math.nan, "value is not a number"),
        ({"x_max": 1.0}, {"target_cd": math.nan}, 0.25, "target cd is not a number"),
    ])
    def test_a_nan_value_or_bound_fails_its_gate_and_says_why(self, targets, vehicle, value, message):
        report = Product(targets=targets, vehicle=vehicle).evaluate_gates({"aero": ok(cd=value)})
        row = by_kpi(report)["cd"]
        assert (row["status"], row["passed"], row["message"]) == ("FAIL", False, message)
        assert report["all_passed"] is False
        assert report["attestation"]["failed"] == 1
        assert [entry["reason"] for entry in report["coverage"] if entry["kpi"] == "cd"] == [message]
        assert kpijudge._coverage_reason(row) == message

    def test_rows_that_can_be_judged_carry_no_message(self):
        report = Product(targets={"cd_max": 0.3, "cl_max": 0.1}).evaluate_gates({"aero": ok(cd=0.4, cl=0.05)})
        assert [("message" in row, row["status"]) for row in report["gates"]] == [(False, "FAIL"), (False, "PASS")]

    def test_an_unconverged_nan_stays_inconclusive(self):
        row = Product(targets={"cd_max": 0.3}).evaluate_gates({"aero": ok(cd=math.nan, converged=False)})["gates"][0]
        assert (row["status"], row["passed"], "message" in row) == ("INCONCLUSIVE", None, False)


class TestReport:
    def test_rows_follow_character_code_order(self):
        targets = {f"{kpi}_max": 1.0 for kpi in ("beta", "Zeta", "alpha", "_x", "Alpha", "é")}
        report = Product(targets=targets).evaluate_gates()
        assert [row["kpi"] for row in report["gates"]] == ["Alpha", "Zeta", "_x", "alpha", "beta", "é"]
        assert [row["req_id"] for row in report["gates"]][-1] == "KPI-É"

    @pytest.mark.parametrize("targets, results, all_passed", [
        ({"cd_max": 0.3, "lateral_g_min": 0.9}, {"a": ok(cd=0.28)}, True),  # one pass, one not run
        ({"cd_max": 0.3, "cd_nominal": 0.2}, {"a": ok(cd=0.25)}, True),  # WARN only
        ({"cd_max": 0.3, "lateral_g_min": 0.9}, {"a": ok(cd=0.28, lateral_g=0.8)}, False),
        ({"cd_max": 0.3}, {"a": ok(cd=0.28, converged="no")}, False),  # INCONCLUSIVE only
        ({"cd_max": 0.3, "cl_nominal": 0.1}, {}, False),  # NOT RUN and SKIPPED only
    ])
    def test_all_passed_needs_a_passing_row_and_no_failing_one(self, targets, results, all_passed):
        assert Product(targets=targets).evaluate_gates(results)["all_passed"] is all_passed

    def test_counts_of_every_status(self):
        targets = {"cd_max": 0.3, "cd_nominal": 0.25, "lateral_g_min": 0.9, "yaw_max": 1.0, "roll_max": 1.0,
                   "cl_nominal": 0.1, "drag_min": 5.0}
        results = {"a": ok(cd=0.27, lateral_g=0.95, yaw=2.0), "b": ok(roll=0.5, converged="no")}
        report = Product(targets=targets).evaluate_gates(results)
        assert [brief(row)[0] for row in report["gates"]] == ["WARN", "SKIPPED", "NOT RUN", "PASS", "INCONCLUSIVE",
                                                                 "FAIL"]
        assert report["summary"] == "2 passed, 1 failed, 1 inconclusive, 1 not run, 1 skipped (6 declared)"
        assert report["attestation"] == {"declared": 6, "evaluated": 4, "passed": 2, "failed": 1, "inconclusive": 1,
                                         "not_run": 1, "skipped": 1}
        assert [entry["reason"] for entry in report["coverage"]] == [
            "", "nominal-only target — no range bounds", "no matching KPI in solver results", "",
            "run not converged — results not gateable", ""]

    def test_range_rows_keep_their_bounds_on_every_status(self):
        targets = {"cd_min": 0, "cd_nominal": 1, "cd_max": 2}  # integers are converted
        for results in (None, {"a": ok(cd=1.5, converged=0)}, {"a": ok(cd=1.5)}):
            row = Product(targets=targets).evaluate_gates(results)["gates"][0]
            assert (row["target_min"], row["target_nominal"], row["target_max"]) == (0.0, 1.0, 2.0)
            assert all(type(row[key]) is float for key in ("target_min", "target_nominal", "target_max"))

    @pytest.mark.parametrize("targets", [{"cd_max": "0.3"}, {"cd_nominal": [0.3]}, {"cd_min": 0.1, "cd_max": b"1"}])
    def test_a_target_that_is_not_a_number_is_refused(self, targets):
        with pytest.raises(TypeError, match="cd"):
            Product(targets=targets).evaluate_gates({"a": ok(cd=0.2)})

    def test_target_entries_that_are_none_count_as_absent(self):
        row = Product(targets={"cd_min": None, "cd_max": None, "cd_nominal": 0.3}).evaluate_gates()["gates"][0]
        assert (row["status"], row["target_min"], row["target_nominal"]) == ("SKIPPED", None, 0.3)

    def test_a_null_direction_is_refused_on_a_range_kpi(self, registry):
        registry.set_registry({"aero": {"kpis": {"cd": {"direction": None}}}}, SOLVERS)
        with pytest.raises(TypeError, match="direction"):
            Product(targets={"cd_max": 0.3}).evaluate_gates({"a": ok(cd=0.2)})
        # a single-value target of such a KPI is judged as any other direction would be: higher is better
        row = Product(targets={"x_max": 1}, vehicle={"target_cd": 0.3}).evaluate_gates({"a": ok(cd=0.2)})["gates"][0]
        assert (row["kpi"], row["status"]) == ("cd", "FAIL")


class ItemsOnly:
    """A declaration table that is no mapping but answers items() with what it is given."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


def pairs_then_failure(*pairs):
    yield from pairs
    raise LookupError("registry went away mid-walk")


class TestDirections:
    def test_last_schema_wins_and_a_declaration_that_is_no_mapping_keeps_the_earlier(self, registry):
        registry.set_registry({
            "aero": {"kpis": {"cd": {"direction": "minimize"}, "cl": {"direction": "maximize"}}},
            "thermal": {"kpis": {}},
            "empty": {},
            "body": {"kpis": {"cd": {"direction": "maximize"}, "cl": "minimize", "mass": {}}},
        }, {})
        assert Product()._kpi_directions() == {"cd": "maximize", "cl": "maximize", "mass": "neutral"}

    def test_a_failing_registry_leaves_what_was_read(self, registry, monkeypatch):
        registry.set_registry({"aero": {"kpis": {"cd": {"direction": "minimize"}}}, "broken": {"kpis": [1, 2]},
                               "late": {"kpis": {"cl": {"direction": "maximize"}}}}, {})
        assert Product()._kpi_directions() == {"cd": "minimize"}

        def down():
            raise RuntimeError("registry unavailable")

        monkeypatch.setattr(registry, "get_domain_schemas", down)
        assert Product()._kpi_directions() == {}
        row = Product(targets={"cd_max": 0.3, "cd_nominal": 0.2}).evaluate_gates({"a": ok(cd=0.25)})["gates"][0]
        assert row["status"] == "PASS"  # neutral: no WARN

    @pytest.mark.parametrize("broken, read", [
        (["kpis"], {}),  # a schema that is no mapping
        ({"kpis": "cd"}, {}),  # declarations that are no mapping
        ({"kpis": ItemsOnly([("cl", {"direction": "maximize"}, "extra")])}, {}),  # items that are not pairs
        ({"kpis": ItemsOnly([("cl",)])}, {}),
        ({"kpis": ItemsOnly(None)}, {}),
        # what came before the item that breaks the walk stays read
        ({"kpis": ItemsOnly([("cl", {"direction": "maximize"}), ("lift",), ("yaw", {})])}, {"cl": "maximize"}),
        ({"kpis": ItemsOnly(pairs_then_failure(("cl", {"direction": "maximize"})))}, {"cl": "maximize"}),
    ])
    def test_a_schema_of_the_wrong_shape_ends_the_walk_quietly(self, registry, broken, read):
        registry.set_registry({"aero": {"kpis": {"cd": {"direction": "minimize"}}}, "broken": broken,
                               "late": {"kpis": {"drag": {"direction": "maximize"}}}}, {})
        assert Product()._kpi_directions() == {"cd": "minimize"} | read

    def test_a_declaration_is_read_no_further_than_unpacking_reads_it(self, registry):
        taken = []

        def pair():
            for element in ("cl", {"direction": "maximize"}, "extra", "more"):
                taken.append(element)
                yield element

        registry.set_registry({"aero": {"kpis": ItemsOnly([pair()])}}, {})
        assert Product()._kpi_directions() == {}
        assert taken == ["cl", {"direction": "maximize"}, "extra"]

    def test_an_interrupt_is_not_absorbed(self, registry, monkeypatch):
        def interrupted():
            raise KeyboardInterrupt

        monkeypatch.setattr(registry, "get_domain_schemas", interrupted)
        with pytest.raises(KeyboardInterrupt):
            Product()._kpi_directions()

    def test_a_registry_without_schemas_cannot_be_hidden(self, registry, monkeypatch):
        monkeypatch.delattr(registry, "get_domain_schemas")
        with pytest.raises(ImportError):
            Product(targets={"cd_max": 0.3}).evaluate_gates()

    def test_the_joined_class_may_bring_its_own_directions(self):
        class Flipped(Product):
            def _kpi_directions(self):
                return {"cd": "maximize"}

        row = Flipped(targets={"cd_min": 0.2, "cd_nominal": 0.3}).evaluate_gates({"a": ok(cd=0.25)})["gates"][0]
        assert row["status"] == "WARN"


class TestRowBuilder:
    def test_key_order_and_conversions(self):
        row = kpijudge._make_gate("cd", "aero", 0.3, True, t_min=0, t_nom=None, t_max=1, status="PASS")
        assert list(row.items()) == [
            ("req_id", "KPI-CD"), ("domain", "aero"), ("kpi", "cd"), ("passed", True), ("value", 0.3),
            ("target_min", 0.0), ("target_nominal", None), ("target_max", 1.0), ("description", "Drag coefficient"),
            ("status", "PASS")]
        assert type(row["target_min"]) is float

    @pytest.mark.parametrize("message, present", [(None, False), ("", False), ("why", True)])
    def test_message_only_when_not_empty(self, message, present):
        row = kpijudge._make_gate("x", "unknown", None, None, t_min=None, t_nom=None, t_max=None, status="SKIPPED",
                                  message=message)
        assert ("message" in row) is present and list(row)[-1] == ("message" if present else "status")

    @pytest.mark.parametrize("change, name", [
        ({"kpi_key": 1}, "kpi_key"), ({"domain": None}, "domain"), ({"value": "0.3"}, "value"),
        ({"passed": 1}, "passed"), ({"t_max": "1"}, "t_max"), ({"status": None}, "status"),
        ({"message": 3}, "message"),
    ])
    def test_wrong_types_are_refused(self, change, name):
        positional = {"kpi_key": "cd", "domain": "aero", "value": 0.3, "passed": True}
        keywords = {"t_min": None, "t_nom": None, "t_max": None, "status": "PASS", "message": None}
        for key, value in change.items():
            (positional if key in positional else keywords)[key] = value
        with pytest.raises(TypeError, match=name):
            kpijudge._make_gate(*positional.values(), **keywords)

    @pytest.mark.parametrize("row, reason", [
        ({"status": "SKIPPED", "message": "why"}, "why"),
        ({"status": "NOT RUN"}, "no matching KPI in solver results"),
        ({"status": "INCONCLUSIVE"}, "run not converged — results not gateable"),
        ({"status": "PASS"}, ""), ({"status": "WARN"}, ""), ({"status": "FAIL"}, ""),
    ])
    def test_coverage_reason(self, row, reason):
        assert kpijudge._coverage_reason(row) == reason

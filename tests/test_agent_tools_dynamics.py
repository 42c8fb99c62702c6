import sys

import pytest

from fakes.product_object import RecordingProduct
from quenvar_platform.agent_tools import dynamics
from quenvar_platform.core.agent import AgentContext

RUN_HEAD = "Run vehicle dynamics simulation in Docker. "
RUN_TAIL = "Returns lateral_g, yaw_rate, roll_angle, speed, and time_series data."
MANOEUVRE_TEXT = "Scenario test declared by the solver (see `quenvar tests list`). Omit for solver defaults."


def context(product=None, vname="Aurora"):
    return AgentContext(platform=product if product is not None else RecordingProduct(), vname=vname)


def tools(ctx):
    return {name: entry["fn"] for name, entry in dynamics.register(ctx).items()}


@pytest.fixture
def solvers(solver_registry):
    """Declare solvers as alias -> their tests (None: no tests)."""
    def declare(**tests_by_alias):
        solver_registry.set_registry(solvers={
            alias: {"name": alias, "domain": "aero", **({"tests": tests} if tests is not None else {})}
            for alias, tests in tests_by_alias.items()})

    return declare


# ---- registration and schemas ---------------------------------------------------

@pytest.mark.parametrize(("declared", "scenarios"), [
    ({"a": None, "b": {}}, []),
    ({"first": {"b": {}, "a": {}}, "second": {"c": {}, "d": {}, "e": {}}}, ["a", "b"]),
    ({"none": {}, "later": {"skidpad": {"radius_m": 40}, "lane_change": None}}, ["lane_change", "skidpad"]),
])
def test_scenarios_come_from_the_first_solver_that_declares_tests(solvers, declared, scenarios):
    solvers(**declared)
    assert dynamics._dynamics_manoeuvres() == scenarios
    registry = dynamics.register(context())
    assert list(registry) == ["run_dynamics_simulation", "assess_dynamics_targets"]

    run = registry["run_dynamics_simulation"]["schema"]
    sentence = f"Available scenarios: {', '.join(scenarios)}. " if scenarios else ""
    manoeuvre = {"type": "string", **({"enum": scenarios} if scenarios else {}), "description": MANOEUVRE_TEXT}
    assert run == {"type": "function", "function": {
        "name": "run_dynamics_simulation",
        "description": RUN_HEAD + sentence + RUN_TAIL,
        "parameters": {"type": "object", "properties": {"manoeuvre": manoeuvre}}}}
    assert list(run["function"]["parameters"]["properties"]["manoeuvre"]) == list(manoeuvre)


def test_assess_schema_word_for_word_and_entry_shape(solvers):
    solvers()
    registry = dynamics.register(context())
    for name, entry in registry.items():
        assert list(entry) == ["fn", "schema"]
        assert list(entry["schema"]["function"]) == ["name", "description", "parameters"]
        assert entry["schema"]["function"]["name"] == name
    assert registry["assess_dynamics_targets"]["schema"] == {"type": "function", "function": {
        "name": "assess_dynamics_targets",
        "description": "Compare vehicle dynamics results (lateral_g, yaw_rate, roll_angle) against targets "
                       "from the USD digital twin.",
        "parameters": {"type": "object", "properties": {}}}}
    run_params = registry["run_dynamics_simulation"]["schema"]["function"]["parameters"]
    assert registry["assess_dynamics_targets"]["schema"]["function"]["parameters"] is not run_params


def test_register_takes_exactly_the_context(solvers):
    solvers()
    ctx = context()
    assert list(dynamics.register(ctx=ctx)) == ["run_dynamics_simulation", "assess_dynamics_targets"]
    for args, kwargs in (((), {}), ((ctx, None), {}), ((), {"context": ctx})):
        with pytest.raises(TypeError):
            dynamics.register(*args, **kwargs)


def test_scenarios_are_fixed_at_registration_and_registry_errors_propagate(solvers, monkeypatch):
    solvers(first={"a": {}})
    registry = dynamics.register(context())
    solvers(first={"a": {}, "b": {}})
    assert registry["run_dynamics_simulation"]["schema"]["function"]["parameters"]["properties"]["manoeuvre"][
        "enum"] == ["a"]

    from quenvar_platform.core import solver

    def broken():
        raise OSError("registry unreadable")

    monkeypatch.setattr(solver, "all_solver_aliases", broken)
    with pytest.raises(OSError, match="unreadable"):
        dynamics.register(context())


# ---- run_dynamics_simulation ---------------------------------------------------------

SUCCESS = {"status": "success", "manoeuvre": "skidpad", "lateral_g": 0.93, "yaw_rate_dps": 21.5,
           "roll_angle_deg": 3.25, "speed_kmh": 60.0}


@pytest.mark.parametrize(("args", "kwargs", "options"), [
    ((), {}, {}),
    (("",), {}, {}),
    ((), {"manoeuvre": ""}, {}),
    (("lane_change",), {}, {"manoeuvre": "lane_change"}),
    ((), {"manoeuvre": "not offered"}, {"manoeuvre": "not offered"}),
])
def test_run_passes_only_domain_and_manoeuvre(solvers, args, kwargs, options):
    solvers()
    product = RecordingProduct(simulate_results=[SUCCESS])
    tools(context(product))["run_dynamics_simulation"](*args, **kwargs)
    assert product.calls == [("simulate", (), {"domain": "dynamics", **options})]


@pytest.mark.parametrize(("args", "kwargs", "named"), [
    ((None,), {}, "manoeuvre"),
    ((), {"manoeuvre": 3}, "manoeuvre"),
    (("a", "b"), {}, None),
    ((), {"scenario": "a"}, None),
])
def test_bad_run_arguments_are_type_errors_before_any_call(solvers, args, kwargs, named):
    solvers()
    product = RecordingProduct()
    fns = tools(context(product))
    with pytest.raises(TypeError, match=named):
        fns["run_dynamics_simulation"](*args, **kwargs)
    with pytest.raises(TypeError):
        fns["assess_dynamics_targets"]("x")
    assert product.calls == []


def report(**changes):
    """A successful result with `changes`; a change to ... drops that key."""
    result = dict(SUCCESS, **changes)
    return {key: value for key, value in result.items() if value is not ...}


@pytest.mark.parametrize(("result", "tail"), [
    (report(), ["  Converged = N/A", "  Wall time = N/As"]),
    (report(converged=True, wall_clock_seconds=12.5, time_series=None),
     ["  Converged = True", "  Wall time = 12.5s"]),
    (report(converged=None, wall_clock_seconds=3, time_series={}), ["  Converged = None", "  Wall time = 3s"]),
    (report(time_series={"lateral_g": [0.1, 0.2]}), ["  Converged = N/A", "  Wall time = N/As",
                                                      "  Time-series: 0 samples"]),
    (report(converged="yes", time_series={"time": [i / 100 for i in range(501)]}),
     ["  Converged = yes", "  Wall time = N/As", "  Time-series: 501 samples"]),
])
def test_success_report(solvers, result, tail):
    solvers()
    product = RecordingProduct(simulate_results=[result])
    ctx = context(product)
    answer = tools(ctx)["run_dynamics_simulation"]()
    assert answer == "\n".join([
        "DYNAMICS SIMULATION COMPLETE:",
        "  Manoeuvre = skidpad",
        "  Peak lateral acceleration = 0.9300 g",
        "  Peak yaw rate = 21.5000 deg/s",
        "  Peak roll angle = 3.2500 deg",
        "  Final speed = 60.0 km/h",
        *tail,
    ]) + "\n"
    assert ctx.last_dyn_result is result


def test_peak_values_are_formatted_as_python_does(solvers):
    solvers()
    result = report(lateral_g=0.5, yaw_rate_dps=1, roll_angle_deg=-0.00004, speed_kmh=79.96)
    answer = tools(context(RecordingProduct(simulate_results=[result])))["run_dynamics_simulation"]()
    assert "  Peak lateral acceleration = 0.5000 g\n" in answer
    assert "  Peak yaw rate = 1.0000 deg/s\n" in answer
    assert "  Peak roll angle = -0.0000 deg\n" in answer
    assert "  Final speed = 80.0 km/h\n" in answer


@pytest.mark.parametrize(("result", "answer"), [
    ({"status": "error", "error": "docker unavailable"}, "Dynamics simulation error: docker unavailable"),
    ({"status": "error"}, "Dynamics simulation error: unknown"),
    (dict(SUCCESS, status="ok"), "Dynamics simulation error: unknown"),
    ({}, "Dynamics simulation error: unknown"),
])
def test_failed_runs_are_reported_and_kept(solvers, result, answer):
    solvers()
    ctx = context(RecordingProduct(simulate_results=[result]))
    assert tools(ctx)["run_dynamics_simulation"]() == answer
    assert ctx.last_dyn_result is result


@pytest.mark.parametrize("missing", ["manoeuvre", "lateral_g", "yaw_rate_dps", "roll_angle_deg", "speed_kmh"])
def test_success_without_a_required_key_fails_after_it_is_kept(solvers, missing):
    solvers()
    result = report(**{missing: ...})
    ctx = context(RecordingProduct(simulate_results=[result]))
    with pytest.raises(KeyError, match=missing):
        tools(ctx)["run_dynamics_simulation"]()
    assert ctx.last_dyn_result is result


def test_no_result_and_simulate_failures_keep_the_earlier_result(solvers):
    solvers()
    product = RecordingProduct(simulate_results=[None, ValueError("No solver found for domain 'dynamics'")])
    ctx = context(product)
    ctx.last_dyn_result = earlier = {"status": "error"}
    run = tools(ctx)["run_dynamics_simulation"]
    assert run() == "Dynamics simulation error: the solver returned no result"
    with pytest.raises(ValueError, match="No solver found"):
        run()
    assert ctx.last_dyn_result is earlier


def test_tools_need_no_solver_registry_once_registered(solvers, monkeypatch):
    solvers()
    fns = tools(context(RecordingProduct(simulate_results=[{"status": "error"}])))
    monkeypatch.setitem(sys.modules, "quenvar_platform.core.solver", None)
    assert fns["run_dynamics_simulation"]() == "Dynamics simulation error: unknown"
    assert fns["assess_dynamics_targets"]() == "No dynamics gates to report."


def test_tools_use_the_platform_on_the_context_at_call_time(solvers):
    solvers()
    ctx = context()
    fns = tools(ctx)
    ctx.platform = later = RecordingProduct(simulate_results=[SUCCESS])
    fns["run_dynamics_simulation"]()
    fns["assess_dynamics_targets"]()
    assert [name for name, _, _ in later.calls] == ["simulate", "evaluate_gates"]


# ---- assess_dynamics_targets ---------------------------------------------------------

def gate(status, kpi, domain="dynamics", **extra):
    return {"req_id": f"KPI-{kpi.upper()}", "domain": domain, "kpi": kpi, "status": status, **extra}


@pytest.mark.parametrize(("rows", "answer"), [
    ([gate("PASS", "lateral_g"), gate("FAIL", "roll_angle_deg")],
     "Aurora DYNAMICS GATE RESULTS:\n  PASS: lateral_g\n  FAIL: roll_angle_deg\n\nOverall: GATES FAILED"),
    ([gate("WARN", "lateral_g"), gate("INCONCLUSIVE", "yaw_rate_dps")],
     "Aurora DYNAMICS GATE RESULTS:\n\nOverall: ALL PASS"),
    ([gate("FAIL", "cd", domain="aero"), gate("NOT RUN", "understeer", domain="unknown"),
      gate("SKIPPED", "mass", domain="unknown", message="nominal only"), gate("PASS", "lateral_g"),
      gate("FAIL", "yaw_rate_dps", message="above 30")],
     "Aurora DYNAMICS GATE RESULTS:\n  PASS: lateral_g\n  FAIL: yaw_rate_dps \u2014 above 30\n\nOverall: GATES FAILED"),
    ([{"domain": "dynamics"}, gate("NOT RUN", "lateral_g")],
     "Aurora DYNAMICS GATE RESULTS:\n  SKIP: lateral_g (not run)\n\nOverall: ALL PASS"),
])
def test_gate_lines_for_dynamics_rows(solvers, rows, answer):
    solvers()
    last = {"status": "ok"}
    product = RecordingProduct(gate_report={"gates": rows, "all_passed": False})
    ctx = context(product)
    ctx.last_dyn_result = last
    assert tools(ctx)["assess_dynamics_targets"]() == answer
    assert product.calls == [("evaluate_gates", (), {"results": {"dynamics": last}})]


@pytest.mark.parametrize("gate_report", [
    {"gates": [gate("NOT RUN", "lateral_g", domain="unknown"), gate("SKIPPED", "x", domain="unknown")]},
    {"gates": []},
    {},
])
def test_no_dynamics_rows_to_report(solvers, gate_report):
    solvers()
    ctx = context(RecordingProduct(gate_report=gate_report))
    ctx.last_dyn_result = {"status": "error", "error": "diverged"}
    assert tools(ctx)["assess_dynamics_targets"]() == "No dynamics gates to report."


def test_assess_before_any_run_and_gate_failures(solvers):
    solvers()
    product = RecordingProduct(gate_report=RuntimeError("targets unreadable"))
    ctx = context(product)
    assess = tools(ctx)["assess_dynamics_targets"]
    assert assess() == "No dynamics simulation has been run yet. Call run_dynamics_simulation first."
    assert product.calls == []
    ctx.last_dyn_result = {"status": "success"}
    with pytest.raises(RuntimeError, match="unreadable"):
        assess()

import sys
from decimal import Decimal

import pytest

from fakes.product_object import RecordingProduct
from quenvar_platform.agent_tools import aero
from quenvar_platform.core import solver as solver_registry
from quenvar_platform.core.agent import AgentContext

SOLVERS = [
    {"alias": "aero-rans", "name": "Aero RANS"},
    {"alias": "aero-lbm", "name": "Lattice GPU", "gpu": True},
    {"alias": "aero-ml", "name": "Drag net", "kind": "ml", "extra": "ignored"},
]

SOLVER_ERROR = "Simulation error: "


def context(product=None, vname="Aurora"):
    return AgentContext(platform=product if product is not None else RecordingProduct(), vname=vname)


def tools(ctx, solvers=SOLVERS):
    registry = aero.register(ctx, solvers)
    return {name: entry["fn"] for name, entry in registry.items()}


class Registry:
    """Recording fakes of the two solver-registry calls the run tool makes."""

    def __init__(self, monkeypatch, inputs=None, preset=({}, None)):
        self.calls = []
        self.inputs, self.preset = inputs, preset
        monkeypatch.setattr(solver_registry, "get_solver_inputs", self.get_solver_inputs)
        monkeypatch.setattr(solver_registry, "resolve_test_preset", self.resolve_test_preset)

    def get_solver_inputs(self, alias, product_name=None):
        self.calls.append(("get_solver_inputs", alias, product_name))
        return self.inputs

    def resolve_test_preset(self, alias, test, product_name=None):
        self.calls.append(("resolve_test_preset", alias, test, product_name))
        return self.preset


@pytest.fixture
def registry(monkeypatch):
    return Registry(monkeypatch)


# ---- registration and schemas ---------------------------------------------------

@pytest.mark.parametrize("solvers", [None, []])
def test_no_aero_solver_offers_no_tool(solvers):
    assert aero.register(context(), solvers) == {}
    assert aero.register(context()) == {}


@pytest.mark.parametrize("solvers", [(), {"alias": "a", "name": "A"}, "aero-rans"])
def test_solvers_other_than_a_list_are_refused(solvers):
    with pytest.raises(TypeError, match="aero_solvers"):
        aero.register(context(), solvers)


@pytest.mark.parametrize(("solvers", "missing"), [
    ([{"alias": "a", "name": "A"}, {"name": "B"}], "'alias'"),
    ([{"alias": "a", "name": "A"}, {"alias": "b"}], "'name'"),
    ([{"name": "A"}, {"alias": "b"}], "'alias'"),  # every alias is read before any name
])
def test_entry_without_alias_or_name_is_a_key_error(solvers, missing):
    with pytest.raises(KeyError, match=missing):
        aero.register(context(), solvers)


def test_registry_shape_order_and_run_schema():
    registry = aero.register(context(), SOLVERS)
    assert list(registry) == ["run_simulation", "assess_aerodynamic_targets", "get_range_competitiveness"]
    for name, entry in registry.items():
        assert list(entry) == ["fn", "schema"]
        assert list(entry["schema"]) == ["type", "function"]
        assert list(entry["schema"]["function"]) == ["name", "description", "parameters"]
        assert entry["schema"]["function"]["name"] == name
        assert callable(entry["fn"])

    run = registry["run_simulation"]["schema"]
    assert run == {
        "type": "function",
        "function": {
            "name": "run_simulation",
            "description": "Run CFD simulation. Choose solver based on the brief: 'aero-rans' for Aero RANS; "
                           "'aero-lbm' for Lattice GPU (fast GPU); 'aero-ml' for Drag net (instant surrogate). "
                           "Returns Cd, Cl, CmPitch, convergence, and timing.",
            "parameters": {
                "type": "object",
                "properties": {
                    "solver": {
                        "type": "string",
                        "enum": ["aero-rans", "aero-lbm", "aero-ml"],
                        "description": "Solver backend: 'aero-rans'=Aero RANS (highest accuracy); "
                                       "'aero-lbm'=Lattice GPU (GPU, fast); "
                                       "'aero-ml'=Drag net (instant surrogate) (highest accuracy). "
                                       "Default is 'aero-rans'.",
                    },
                    "steps": {
                        "type": "integer",
                        "description": "Total simulation steps/iterations. Lower = faster, less converged. "
                                       "Default (0) uses the solver default. Use when the brief asks for fewer "
                                       "steps (e.g. '2000 steps', '100 iterations', 'quick run').",
                    },
                    "test": {
                        "type": "string",
                        "description": "Named scenario test declared by the solver (see `quenvar tests list`). "
                                       "Omit for solver defaults.",
                    },
                },
                "required": ["solver"],
            },
        },
    }
    parameters = run["function"]["parameters"]
    assert list(parameters) == ["type", "properties", "required"]
    assert list(parameters["properties"]) == ["solver", "steps", "test"]
    assert list(parameters["properties"]["solver"]) == ["type", "enum", "description"]


def test_parameterless_schemas_word_for_word_and_never_shared():
    registry = aero.register(context(), SOLVERS)
    assess = registry["assess_aerodynamic_targets"]["schema"]
    rng = registry["get_range_competitiveness"]["schema"]
    assert assess == {"type": "function", "function": {
        "name": "assess_aerodynamic_targets",
        "description": "Evaluate the last simulation against design_intent targets. "
                       "No parameters \u2014 reads from platform result store.",
        "parameters": {"type": "object", "properties": {}}}}
    assert rng == {"type": "function", "function": {
        "name": "get_range_competitiveness",
        "description": "Analyse range competitiveness vs benchmarked competitors. "
                       "No parameters \u2014 reads Cd from most recent simulation.",
        "parameters": {"type": "object", "properties": {}}}}

    # An agent that edits one schema must not change another, nor the next registry's.
    assess["function"]["parameters"]["properties"]["x"] = {}
    assert rng["function"]["parameters"]["properties"] == {}
    assert assess["function"]["parameters"] is not rng["function"]["parameters"]
    registry["run_simulation"]["schema"]["function"]["parameters"]["properties"]["solver"]["enum"].clear()
    again = aero.register(context(), SOLVERS)
    assert again["run_simulation"]["schema"]["function"]["parameters"]["properties"]["solver"]["enum"] == [
        "aero-rans", "aero-lbm", "aero-ml"]
    assert again["assess_aerodynamic_targets"]["schema"]["function"]["parameters"]["properties"] == {}


@pytest.mark.parametrize(("entry", "run_fragment", "backend_fragment"), [
    ({}, "'s' for S", "'s'=S (highest accuracy)"),
    ({"gpu": True}, "'s' for S (fast GPU)", "'s'=S (GPU, fast)"),
    ({"gpu": "a100"}, "'s' for S (fast GPU)", "'s'=S (GPU, fast)"),
    ({"gpu": 0, "kind": None}, "'s' for S", "'s'=S (highest accuracy)"),
    ({"kind": "ml"}, "'s' for S (instant surrogate)", "'s'=S (instant surrogate) (highest accuracy)"),
    ({"kind": "ml", "gpu": True}, "'s' for S (fast GPU) (instant surrogate)", "'s'=S (GPU, fast) (instant surrogate)"),
    ({"kind": "surrogate"}, "'s' for S", "'s'=S"),
    ({"kind": "surrogate", "gpu": 1}, "'s' for S (fast GPU)", "'s'=S (GPU, fast)"),
    ({"kind": "ML"}, "'s' for S", "'s'=S (highest accuracy)"),
])
def test_solver_tags_in_descriptions(entry, run_fragment, backend_fragment):
    registry = aero.register(context(), [{"alias": "s", "name": "S", **entry}])
    function = registry["run_simulation"]["schema"]["function"]
    assert function["description"] == (
        f"Run CFD simulation. Choose solver based on the brief: {run_fragment}. "
        "Returns Cd, Cl, CmPitch, convergence, and timing.")
    assert function["parameters"]["properties"]["solver"]["description"] == (
        f"Solver backend: {backend_fragment}. Default is 's'.")


# ---- run_simulation: arguments ----------------------------------------------------

@pytest.mark.parametrize(("args", "kwargs", "named"), [
    ((None,), {}, "solver"),
    ((3,), {}, "solver"),
    ((), {"steps": "500"}, "steps"),
    ((), {"steps": None}, "steps"),
    ((), {"steps": 2j}, "steps"),
    ((), {"steps": float("nan")}, "steps"),
    ((), {"steps": float("inf")}, "steps"),
    ((), {"steps": float("-inf")}, "steps"),
    ((), {"steps": Decimal("NaN")}, "steps"),
    ((), {"test": None}, "test"),
    ((), {"test": b"smoke"}, "test"),
    (("aero-rans", 0, "", "extra"), {}, None),
    ((), {"solvr": "aero-rans"}, None),
    (("aero-rans",), {"solver": "aero-lbm"}, None),
])
def test_bad_run_arguments_are_type_errors_before_any_call(registry, args, kwargs, named):
    product = RecordingProduct()
    run = tools(context(product))["run_simulation"]
    with pytest.raises(TypeError, match=named):
        run(*args, **kwargs)
    assert product.calls == [] and registry.calls == []


@pytest.mark.parametrize("tool", ["assess_aerodynamic_targets", "get_range_competitiveness"])
def test_parameterless_tools_take_no_argument(tool):
    product = RecordingProduct()
    fn = tools(context(product))[tool]
    for args, kwargs in (((1,), {}), ((), {"solver": "aero-rans"})):
        with pytest.raises(TypeError):
            fn(*args, **kwargs)
    assert product.calls == []


# ---- run_simulation: what reaches the product ----------------------------------------

SUCCESS = {"status": "success", "cd": 0.3}


@pytest.mark.parametrize(("call", "inputs", "preset", "backend", "registry_calls", "overrides"), [
    ({}, None, None, "aero-rans", [], None),
    ({"solver": "aero-lbm"}, None, None, "aero-lbm", [], None),
    (("aero-ml", 0, ""), None, None, "aero-ml", [], None),
    ({"steps": -5}, None, None, "aero-rans", [], None),
    ({"steps": 500}, {"timesteps": {}, "iterations": {}}, None, "aero-rans",
     [("get_solver_inputs", "aero-rans", "aurora")], {"timesteps": 500, "iterations": 500}),
    ({"solver": "aero-lbm", "steps": 250.9}, {"iterations": {"default": 10}, "speed": {}}, None, "aero-lbm",
     [("get_solver_inputs", "aero-lbm", "aurora")], {"iterations": 250}),
    ({"steps": 500, "test": "smoke"}, {"timesteps": {}}, ({"timesteps": 50, "speed_kph": 60.0}, None), "aero-rans",
     [("get_solver_inputs", "aero-rans", "aurora"), ("resolve_test_preset", "aero-rans", "smoke", "aurora")],
     {"timesteps": 50, "speed_kph": 60.0}),
    ({"test": "smoke"}, None, ({}, None), "aero-rans",
     [("resolve_test_preset", "aero-rans", "smoke", "aurora")], None),
    ({"test": "smoke"}, None, (None, ""), "aero-rans",
     [("resolve_test_preset", "aero-rans", "smoke", "aurora")], None),
])
def test_steps_tests_and_presets_reach_simulate(monkeypatch, call, inputs, preset, backend, registry_calls,
                                                 overrides):
    registry = Registry(monkeypatch, inputs=inputs, preset=preset)
    product = RecordingProduct(simulate_results=[SUCCESS])
    run = tools(context(product))["run_simulation"]
    run(*call) if isinstance(call, tuple) else run(**call)

    expected_options = {"solver": backend, "domain": "aero"}
    if overrides is not None:
        expected_options["overrides"] = overrides
    assert product.calls[0] == ("set_solver", (), {"domain": "aero", "backend": backend})
    assert product.calls_to("simulate") == [((), expected_options)]
    assert list(product.calls_to("simulate")[0][1]) == list(expected_options)
    assert registry.calls == registry_calls


def test_product_without_name_is_asked_for_as_empty_text(monkeypatch):
    registry = Registry(monkeypatch, inputs={"timesteps": {}})
    product = RecordingProduct(name=None, simulate_results=[SUCCESS])
    tools(context(product))["run_simulation"](steps=10)
    assert registry.calls == [("get_solver_inputs", "aero-rans", "")]


@pytest.mark.parametrize(("call", "inputs", "preset", "answer"), [
    ({"steps": 500}, {"speed_kph": {}}, None,
     "Simulation error: solver 'aero-rans' declares no timesteps/iterations input \u2014 cannot honour steps=500."),
    ({"steps": 7.9, "solver": "aero-ml"}, None, None,
     "Simulation error: solver 'aero-ml' declares no timesteps/iterations input \u2014 cannot honour steps=7."),
    ({"test": "nope"}, None, ({}, "solver 'aero-rans' declares no test 'nope'"),
     "Simulation error: solver 'aero-rans' declares no test 'nope'"),
    ({"test": "nope"}, None, ({"timesteps": 1}, ValueError("bad preset")), "Simulation error: bad preset"),
])
def test_requests_the_solver_cannot_honour_simulate_nothing(monkeypatch, call, inputs, preset, answer):
    Registry(monkeypatch, inputs=inputs, preset=preset)
    product = RecordingProduct()
    ctx = context(product)
    ctx.last_aero_result = earlier = {"status": "success", "cd": 0.25}
    assert tools(ctx)["run_simulation"](**call) == answer
    assert product.calls_to("simulate") == []
    assert ctx.last_aero_result is earlier


@pytest.mark.parametrize(("preset", "error"), [
    (None, TypeError),
    (({}, None, None), ValueError),
    ((None,), ValueError),
])
def test_preset_answer_that_is_not_a_pair_propagates(monkeypatch, preset, error):
    Registry(monkeypatch, preset=preset)
    product = RecordingProduct()
    with pytest.raises(error, match="unpack"):
        tools(context(product))["run_simulation"](test="smoke")
    assert product.calls_to("simulate") == []


def test_solver_registry_is_imported_only_when_steps_or_a_test_need_it(monkeypatch):
    monkeypatch.setitem(sys.modules, "quenvar_platform.core.solver", None)
    product = RecordingProduct(simulate_results=[SUCCESS])
    run = tools(context(product))["run_simulation"]
    assert run().startswith("SIMULATION COMPLETE")
    for call in ({"steps": 1}, {"test": "smoke"}):
        with pytest.raises(ImportError):
            run(**call)
    assert len(product.calls_to("simulate")) == 1


def test_set_solver_refusal_propagates_and_keeps_the_last_result(registry):
    product = RecordingProduct(refused_backends={"other"})
    ctx = context(product)
    with pytest.raises(ValueError, match="Unknown backend 'other'"):
        tools(ctx)["run_simulation"]("other", 500, "smoke")
    assert product.calls_to("simulate") == [] and registry.calls == []
    assert ctx.last_aero_result is None


# ---- run_simulation: answers ---------------------------------------------------------

@pytest.mark.parametrize(("result", "answer"), [
    ({"status": "error", "error": "docker unavailable"}, "Simulation error: docker unavailable"),
    ({"status": "failed"}, "Simulation error: unknown"),
    ({"error": None}, "Simulation error: None"),
    ({"status": "ok", "cd": 0.3}, "Simulation error: unknown"),
    ({"status": "success"}, "SIMULATION COMPLETE (solver: aero-rans):\n  Cd = 0.000000\n  Cl = 0.000000\n"),
    ({"status": "success", "cd": None, "cl": 0, "cm_pitch": None, "converged": None, "timesteps_run": None,
      "wall_clock_seconds": None},
     "SIMULATION COMPLETE (solver: aero-rans):\n  Cd = 0.000000\n  Cl = 0.000000\n"),
    ({"status": "success", "solver": "Aero RANS 1.4", "cd": 0.28547, "cl": -0.0512, "cm_pitch": "0.0123",
      "converged": False, "timesteps_run": 2000, "wall_clock_seconds": 12.345},
     "SIMULATION COMPLETE (solver: Aero RANS 1.4):\n"
     "  Cd = 0.285470\n  Cl = -0.051200\n  CmPitch = 0.012300\n  Converged = False\n"
     "  Timesteps run = 2000\n  Wall time = 12.3s\n"),
    ({"status": "success", "solver": None, "cd": 1, "cl": 2, "cm_pitch": 1, "converged": "yes",
      "wall_clock_seconds": 6.55},
     "SIMULATION COMPLETE (solver: None):\n"
     "  Cd = 1.000000\n  Cl = 2.000000\n  CmPitch = 1.000000\n  Converged = yes\n  Wall time = 6.5s\n"),
])
def test_run_answers_and_keeps_every_result(result, answer):
    product = RecordingProduct(simulate_results=[result])
    ctx = context(product)
    assert tools(ctx)["run_simulation"]() == answer
    assert ctx.last_aero_result is result


def test_no_result_from_the_solver_is_reported_and_keeps_the_last_result():
    product = RecordingProduct(simulate_results=[None])
    ctx = context(product)
    ctx.last_aero_result = earlier = {"status": "success"}
    assert tools(ctx)["run_simulation"]() == "Simulation error: the solver returned no result"
    assert ctx.last_aero_result is earlier


def test_failures_of_simulate_propagate_before_anything_is_kept():
    product = RecordingProduct(simulate_results=[RuntimeError("MCP server did not start")])
    ctx = context(product)
    with pytest.raises(RuntimeError, match="did not start"):
        tools(ctx)["run_simulation"]()
    assert ctx.last_aero_result is None


def test_pitch_moment_that_is_no_number_fails_after_the_result_is_kept():
    result = {"status": "success", "cd": 0.3, "cm_pitch": "n/a"}
    ctx = context(RecordingProduct(simulate_results=[result]))
    with pytest.raises(ValueError):
        tools(ctx)["run_simulation"]()
    assert ctx.last_aero_result is result


def test_tools_read_the_context_at_each_call():
    ctx = context()
    run = tools(ctx)["run_simulation"]
    ctx.platform = later = RecordingProduct(simulate_results=[SUCCESS])
    run()
    assert later.calls_to("simulate")


# ---- assess_aerodynamic_targets -------------------------------------------------------

def row(status=None, kpi=None, message=None, **extra):
    fields = {"status": status, "kpi": kpi, "message": message, **extra}
    return {key: value for key, value in fields.items() if value is not None}


@pytest.mark.parametrize(("rows", "answer"), [
    ([row("PASS", "cd"), row("FAIL", "cl", "above 0.1"), row("FAIL", "drag_force_n"), row("NOT RUN", "cm")],
     "Aurora GATE RESULTS:\n  PASS: cd\n  FAIL: cl \u2014 above 0.1\n  FAIL: drag_force_n\n  SKIP: cm (not run)\n"
     "\nOverall: GATES FAILED"),
    ([row("NOT RUN", "cd"), row("NOT RUN", "cl")],
     "Aurora GATE RESULTS:\n  SKIP: cd (not run)\n  SKIP: cl (not run)\n\nOverall: ALL PASS"),
    ([row("WARN", "cd"), row("INCONCLUSIVE", "cl"), row("SKIPPED", "x", "neutral KPI"), row(kpi="y")],
     "Aurora GATE RESULTS:\n\nOverall: ALL PASS"),
    ([row("PASS"), row("FAIL", message="")], "Aurora GATE RESULTS:\n  PASS: ?\n  FAIL: ?\n\nOverall: GATES FAILED"),
])
def test_gate_lines_and_verdict(rows, answer):
    last = {"status": "error"}
    product = RecordingProduct(gate_report={"gates": rows, "all_passed": True})
    ctx = context(product)
    ctx.last_aero_result = last
    assert tools(ctx)["assess_aerodynamic_targets"]() == answer
    assert product.calls == [("evaluate_gates", (), {"results": {"aero": last}})]
    assert product.calls[0][2]["results"]["aero"] is last


@pytest.mark.parametrize("report", [{"gates": []}, {}, {"all_passed": False, "gates": None}])
def test_no_rows_to_report(report):
    ctx = context(RecordingProduct(gate_report=report))
    ctx.last_aero_result = {"status": "success"}
    assert tools(ctx)["assess_aerodynamic_targets"]() == "No gates to report."


def test_assess_and_range_before_any_run():
    product = RecordingProduct()
    fns = tools(context(product))
    assert fns["assess_aerodynamic_targets"]() == "No simulation has been run yet. Call run_simulation first."
    assert fns["get_range_competitiveness"]() == "No aero simulation has been run yet. Call run_simulation first."
    assert product.calls == []


def test_gate_evaluation_failure_propagates():
    ctx = context(RecordingProduct(gate_report=LookupError("no targets layer")))
    ctx.last_aero_result = {"status": "success"}
    with pytest.raises(LookupError):
        tools(ctx)["assess_aerodynamic_targets"]()


# ---- get_range_competitiveness ------------------------------------------------------

def range_report(**changes):
    report = {
        "product": "aurora", "cd": 0.27, "cda": 0.6075, "range_km": 512.34, "battery_kwh": 82.0, "crr": 0.009,
        "aux_power_kw": 1.5, "highway_speed_kmh": 112.65, "segment_verdict": "competitive within segment",
        "mass_kg": 1950.0, "frontal_area": 2.25,
        "competitors": [
            {"name": "meridian_ev", "cd": 0.29, "cda": 0.6815, "range_km": 480.04, "delta_km": 32.3},
            {"name": "solano_e", "cd": 0.24, "cda": 0.5520, "range_km": 530.5, "delta_km": -18.2},
        ],
        "sensitivity_per_0_01_cd": 7.25, "range_at_target_cd": 525.5, "target_cd": 0.26,
    }
    report.update(changes)
    return report


RULER = "=" * 60


def test_range_report_word_for_word():
    product = RecordingProduct(range_report=range_report())
    ctx = context(product)
    ctx.last_aero_result = {"status": "success", "cd": 0.27}
    assert tools(ctx)["get_range_competitiveness"]() == "\n".join([
        RULER,
        "Aurora RANGE COMPETITIVENESS ANALYSIS",
        RULER,
        "Assumptions: 82.0 kWh battery, 113 km/h highway cruise, Crr=0.009, aux=1.5 kW",
        "",
        "Aurora:",
        "   Cd = 0.2700 | Aref = 2.25 m\u00b2 | CdA = 0.608 m\u00b2",
        "   Mass = 1950 kg",
        "   Est. highway range = 512 km",
        "",
        "COMPETITOR COMPARISON:",
        "   meridian_ev: Cd=0.29, CdA=0.681 m\u00b2, range=480 km (\u0394 +32 km vs Aurora)",
        "   solano_e: Cd=0.24, CdA=0.552 m\u00b2, range=530 km (\u0394 -18 km vs Aurora)",
        "",
        "RANGE IMPACT SENSITIVITY:",
        "   Every 0.01 Cd reduction = ~7.2 km extra range",
        "   Target Cd (0.26) would give: 526 km range",
        "",
        "   CdA segment position: competitive within segment",
        "",
        RULER,
    ])
    assert product.calls == [("range_competitiveness", (0.27,), {})]


@pytest.mark.parametrize("last", [{"status": "error", "error": "diverged"}, {"status": "success", "cd": None}])
def test_range_after_a_run_without_cd_is_asked_at_zero(last):
    product = RecordingProduct(range_report=range_report(cd=0.0, competitors=[]))
    ctx = context(product)
    ctx.last_aero_result = last
    lines = tools(ctx)["get_range_competitiveness"]().split("\n")
    assert product.calls == [("range_competitiveness", (0,), {})]
    assert lines[lines.index("COMPETITOR COMPARISON:") + 1] == ""
    assert "   Cd = 0.0000 | Aref = 2.25 m\u00b2 | CdA = 0.608 m\u00b2" in lines


def test_range_model_errors_and_missing_fields_propagate():
    missing = ValueError("Product missing required parameters for the range model: mass")
    ctx = context(RecordingProduct(range_report=missing))
    ctx.last_aero_result = {"status": "success", "cd": 0.3}
    with pytest.raises(ValueError, match="missing required parameters"):
        tools(ctx)["get_range_competitiveness"]()

    incomplete = range_report()
    del incomplete["cda"], incomplete["target_cd"]
    ctx.platform = RecordingProduct(range_report=incomplete)
    with pytest.raises(KeyError, match="cda"):  # the first missing field in reading order
        tools(ctx)["get_range_competitiveness"]()

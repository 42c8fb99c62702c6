"""Design-intent target population: which KPIs are sent, the refresh policy and its question, the closing line."""

import builtins
import math
import sys

import pytest

from fakes.save_tool import Product, refresh_policy, save_tool, wide_console  # noqa: F401

DOMAINS = {
    "aero": {"kpis": {"cd": {}, "cl": {}, "drag": {}}, "history_prefix": "domain=aero", "source_prefix": "sim:aero"},
    "dynamics": {"kpis": {"max_lateral_g": {}, "cd": {}}, "history_prefix": "domain=dynamics",
                 "source_prefix": "sim:dynamics"},
    "thermal": {"kpis": {"peak_temp_c": {}}, "history_prefix": "domain=thermal", "source_prefix": "sim:thermal"},
}
OLD = "sha256:" + "1" * 64
NEW = "sha256:" + "2" * 64


@pytest.fixture(autouse=True)
def registry(solver_registry, refresh_policy):  # noqa: F811
    solver_registry.set_registry(DOMAINS, {})
    refresh_policy("auto")


@pytest.fixture
def answers(monkeypatch):
    """Scripted answers of the question (text, or an exception to raise); the prompts asked are kept."""
    script = []
    prompts = []

    def ask(prompt=""):
        prompts.append(prompt)
        answer = script.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    monkeypatch.setattr(builtins, "input", ask)
    return script, prompts


def populate(product, results, **kwargs):
    from quenvar_platform.core.tallywrite import _populate_design_intent_from_results

    return _populate_design_intent_from_results(product, results, **kwargs)


def ranged(*kpis, record=OLD):
    """Specs with a derived range for each KPI, its record naming `record` (None: no record)."""
    specs = {}
    for kpi in kpis:
        specs[f"target_{kpi}_min"] = 0.1
        specs[f"target_{kpi}_max"] = 0.3
        if record is not None:
            specs[f"quenvar_target_src_{kpi}"] = record
    return specs


def aero(**changes):
    result = {"status": "success", "cd": 0.29, "cl": 0.05, "drag": 410.0, "executor_id": "aero-rans",
              "provenance": {"solver_image": NEW, "fingerprint": "sha256:" + "f" * 64}}
    result.update(changes)
    return result


def test_each_domain_is_sent_with_the_seven_keywords(save_tool):
    dynamics = {"status": "success", "max_lateral_g": 0.93, "solver": "dyn-bicycle"}
    assert populate(Product(), {"aero": aero(), "dynamics": dynamics}) is None
    assert [list(call) for call in save_tool.calls] == [
        ["product_name", "domain", "kpis", "solver", "provenance", "save_target", "only_missing_targets"]
    ] * 2
    assert save_tool.calls == [
        {"product_name": "aurora", "domain": "aero", "kpis": {"cd": 0.29, "cl": 0.05, "drag": 410.0},
         "solver": "aero-rans", "provenance": aero()["provenance"], "save_target": "design_intent",
         "only_missing_targets": True},
        {"product_name": "aurora", "domain": "dynamics", "kpis": {"max_lateral_g": 0.93}, "solver": "dyn-bicycle",
         "provenance": {}, "save_target": "design_intent", "only_missing_targets": True},
    ]
    assert save_tool.clients == 1


def test_no_results_builds_the_client_and_sends_nothing(save_tool, capsys):
    assert populate(Product(), {}) is None
    assert save_tool.clients == 1
    assert save_tool.calls == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    ("converged", "sent"),
    [
        (..., True),
        (True, True),
        ("Converged", True),
        ("yes", True),
        ("1", True),
        (False, False),
        (0, False),
        (None, False),
        ("", False),
        # Texts are read as the gates read them: a non-empty word is not enough.
        ("false", False),
        ("no", False),
        ("not converged", False),
    ],
)
def test_unconverged_domains_are_skipped_unless_forced(save_tool, converged, sent):
    result = aero() if converged is ... else aero(converged=converged)
    populate(Product(), {"aero": result})
    assert len(save_tool.calls) == int(sent)
    populate(Product(), {"aero": result}, force=True)
    assert save_tool.calls[-1]["only_missing_targets"] is False


def test_a_domain_without_schema_or_kpis_is_skipped(save_tool):
    populate(Product(), {"acoustics": {"cd": 0.3}, "thermal": {"status": "success"}, "aero": aero()})
    assert [call["domain"] for call in save_tool.calls] == ["aero"]


@pytest.mark.parametrize(
    ("specs", "policy", "provenance", "sent"),
    [
        # no range of its own: always sent
        ({"target_cd_tol": 0.02}, "keep", ..., ["cd", "cl", "drag"]),
        ({"target_cd": 0.3}, "keep", ..., ["cd", "cl", "drag"]),
        ({"target_drag_force_max": 500.0, "quenvar_target_src_drag_force": OLD}, "keep", ..., ["cd", "cl", "drag"]),
        ({"target_cdx_min": 0.1}, "keep", ..., ["cd", "cl", "drag"]),
        # a range without a record was set by hand (or before records existed)
        (ranged("cd", record=None), "auto", ..., ["cl", "drag"]),
        ({"target_cd_nominal": 0.3}, "auto", ..., ["cl", "drag"]),
        ({"target_cd_nominal": 0.3, "quenvar_target_src_cd": None}, "auto", ..., ["cl", "drag"]),
        # a range this image derived already
        (ranged("cd", record=f"{OLD}|{NEW}"), "auto", ..., ["cl", "drag"]),
        # a range another image derived: by the policy
        (ranged("cd", "cl"), "auto", ..., ["cd", "cl", "drag"]),
        (ranged("cd", "cl"), "whatever", ..., ["cd", "cl", "drag"]),
        (ranged("cd", "cl"), "keep", ..., ["drag"]),
        # without a run image, an empty record matches and any image differs
        (ranged("cd", record="") | ranged("cl"), "auto", None, ["cl", "drag"]),
        (ranged("cd", record="") | ranged("cl"), "auto", {"fingerprint": "sha256:x"}, ["cl", "drag"]),
    ],
)
def test_the_refresh_filter(save_tool, refresh_policy, specs, policy, provenance, sent):  # noqa: F811
    refresh_policy(policy)
    result = aero() if provenance is ... else aero(provenance=provenance)
    populate(Product(specs=specs), {"aero": result})
    (call,) = save_tool.calls
    assert list(call["kpis"]) == sent


@pytest.mark.parametrize("force", [False, True])
def test_values_that_are_not_finite_derive_no_target_and_raise_no_question(
    save_tool, refresh_policy, answers, wide_console, capsys, force  # noqa: F811
):
    refresh_policy("ask")  # the range of cd that another image derived would be asked about
    thermal = {"status": "success", "peak_temp_c": math.inf}
    populate(Product(specs=ranged("cd")), {"aero": aero(cd=math.nan, cl=-math.inf), "thermal": thermal}, force=force)
    assert [(call["domain"], call["kpis"]) for call in save_tool.calls] == [("aero", {"drag": 410.0})]
    assert answers[1] == []
    assert capsys.readouterr().out == "  │ Design intent targets set (aero: 1 KPI).\n"


# The largest value whose range is finite, and the next double up, whose range overflows.
LARGEST_WITH_A_RANGE = 1.6342664862384688e308
SMALLEST_WITHOUT = math.nextafter(LARGEST_WITH_A_RANGE, math.inf)


@pytest.mark.parametrize(
    ("cd", "asked"),
    [
        (sys.float_info.max, False),
        (-sys.float_info.max, False),
        (SMALLEST_WITHOUT, False),
        (-SMALLEST_WITHOUT, False),
        (LARGEST_WITH_A_RANGE, True),
        (-LARGEST_WITH_A_RANGE, True),
        (5e-324, True),
        (-0.0, True),
        (10**300, True),
        ("-1.5e308", True),
        ("1.7e308", False),
    ],
    ids=repr,
)
def test_only_a_value_that_derives_a_range_is_sent_and_asked_about(save_tool, refresh_policy, answers, cd, asked):  # noqa: F811
    refresh_policy("ask")  # the range of cd that another image derived would be asked about
    answers[0].append("y")
    populate(Product(specs=ranged("cd")), {"aero": aero(cd=cd)})
    (call,) = save_tool.calls
    assert ("cd" in call["kpis"]) is asked
    assert len(answers[1]) == int(asked)


def test_keep_sends_nothing_for_a_domain_whose_kpis_all_have_ranges(save_tool, refresh_policy, wide_console, capsys):  # noqa: F811
    refresh_policy("keep")
    thermal = {"status": "success", "peak_temp_c": 81.0, "provenance": {"solver_image": NEW}}
    populate(Product(specs=ranged("cd", "cl", "drag")), {"aero": aero(), "thermal": thermal})
    assert [call["domain"] for call in save_tool.calls] == ["thermal"]
    assert capsys.readouterr().out == "  │ Design intent targets set (thermal: 1 KPI).\n"


def test_forced_sends_every_kpi_without_reading_policy_or_records(save_tool, refresh_policy, answers):  # noqa: F811
    refresh_policy("ask")
    specs = ranged("cd", "cl", "drag") | {"quenvar:target:cd": 0.3, "quenvar_target_src_cl": 42}
    populate(Product(specs=specs), {"aero": aero(converged=False)}, force=True)
    (call,) = save_tool.calls
    assert call["kpis"] == {"cd": 0.29, "cl": 0.05, "drag": 410.0}
    assert call["only_missing_targets"] is False
    assert answers[1] == []


QUESTION = "  Solver image changed for {} - refresh derived target from this run? [Y/n] "


@pytest.mark.parametrize(
    ("answer", "refresh"),
    [("", True), ("y", True), ("Y", True), ("  yes \n", True), ("YES", True),
     ("n", False), ("no", False), ("yess", False), ("sure", False), ("y es", False)],
)
def test_ask_refreshes_on_yes(save_tool, refresh_policy, answers, capsys, answer, refresh):  # noqa: F811
    refresh_policy("ask")
    answers[0].append(answer)
    populate(Product(specs=ranged("cd")), {"aero": aero()})
    assert answers[1] == [QUESTION.format("cd")]
    assert list(save_tool.calls[0]["kpis"]) == (["cd", "cl", "drag"] if refresh else ["cl", "drag"])


def test_ask_is_asked_only_about_ranges_another_image_derived(save_tool, refresh_policy, answers):  # noqa: F811
    refresh_policy("ask")
    specs = ranged("cd", record=None) | ranged("cl", record=f"{OLD}|{NEW}") | {"target_drag_tol": 5.0}
    populate(Product(specs=specs), {"aero": aero()})
    assert answers[1] == []
    assert list(save_tool.calls[0]["kpis"]) == ["drag"]


@pytest.mark.parametrize("interruption", [EOFError(), KeyboardInterrupt(), OSError("no terminal")])
def test_an_answer_that_cannot_be_had_is_no_and_a_fresh_line(
    save_tool, refresh_policy, answers, wide_console, capsys, interruption  # noqa: F811
):
    refresh_policy("ask")
    answers[0].extend([interruption, "y"])
    populate(Product(specs=ranged("cd", "cl")), {"aero": aero()})
    assert answers[1] == [QUESTION.format("cd"), QUESTION.format("cl")]
    assert list(save_tool.calls[0]["kpis"]) == ["cl", "drag"]
    assert capsys.readouterr().out == "\n  │ Design intent targets set (aero: 2 KPIs).\n"


def test_another_failure_of_the_question_reaches_the_caller(save_tool, refresh_policy, answers):  # noqa: F811
    refresh_policy("ask")
    answers[0].append(RuntimeError("terminal gone wrong"))
    with pytest.raises(RuntimeError, match="terminal gone wrong"):
        populate(Product(specs=ranged("cd")), {"aero": aero()})
    assert save_tool.calls == []


def test_a_kpi_two_domains_report_is_asked_about_twice(save_tool, refresh_policy, answers):  # noqa: F811
    refresh_policy("ask")
    answers[0].extend(["n", "y"])
    dynamics = {"max_lateral_g": 0.9, "cd": 0.31, "provenance": {"solver_image": NEW}}
    populate(Product(specs=ranged("cd")), {"aero": aero(), "dynamics": dynamics})
    assert answers[1] == [QUESTION.format("cd")] * 2
    assert [list(call["kpis"]) for call in save_tool.calls] == [["cl", "drag"], ["max_lateral_g", "cd"]]


def test_ranges_are_those_of_the_product_as_loaded(save_tool):
    product = Product()
    dynamics = {"max_lateral_g": 0.9, "cd": 0.31}
    populate(product, {"aero": aero(), "dynamics": dynamics})
    assert [list(call["kpis"]) for call in save_tool.calls] == [["cd", "cl", "drag"], ["max_lateral_g", "cd"]]
    assert product.specs_reads == 1


@pytest.mark.parametrize(
    ("written", "line"),
    [
        ({"thermal": 1, "aero": 3, "dynamics": 2},
         "  │ Design intent targets set (aero: 3 KPIs, dynamics: 2 KPIs, thermal: 1 KPI).\n"),
        ({"thermal": 0, "aero": "2", "dynamics": None}, "  │ Design intent targets set (aero: 2 KPIs).\n"),
        ({"thermal": 0, "aero": 0, "dynamics": ...}, ""),
        # the integer value of what the server answered, whatever its type
        ({"thermal": True, "aero": 2.9, "dynamics": 0}, "  │ Design intent targets set (aero: 2 KPIs, thermal: 1 KPI).\n"),
    ],
)
def test_the_closing_line_names_the_domains_with_targets_written_in_order(
    save_tool, wide_console, capsys, written, line
):
    def answer(kwargs):
        count = written[kwargs["domain"]]
        return {"status": "ok"} if count is ... else {"status": "ok", "written": count}

    save_tool.answer = answer
    results = {"thermal": {"peak_temp_c": 80.0}, "dynamics": {"max_lateral_g": 0.9}, "aero": aero()}
    populate(Product(), results)
    assert capsys.readouterr().out == line


@pytest.mark.parametrize(
    ("answer", "shown"),
    [
        ({"status": "error", "error": "layer locked", "written": 0}, "layer locked"),
        ({"status": "error", "message": "no design intent layer"}, "no design intent layer"),
        ({}, "unknown error"),
        (None, "unknown error"),
        ({"status": "error", "error": "[/] at [red]"}, "[/] at [red]"),
        ({"status": "error", "error": "no layer :x: for a:b:c"}, "no layer :x: for a:b:c"),
    ],
)
def test_a_failed_save_is_reported_and_counts_nothing(save_tool, wide_console, capsys, answer, shown):
    save_tool.answer = lambda kwargs: answer if kwargs["domain"] == "aero" else {"status": "ok", "written": 1}
    populate(Product(), {"aero": aero(), "thermal": {"peak_temp_c": 80.0}})
    assert capsys.readouterr().out == (
        f"  │ ⚠ Save failed (aero): {shown}\n"
        "  │ Design intent targets set (thermal: 1 KPI).\n"
    )


def test_domain_names_in_the_closing_line_are_printed_as_they_stand(save_tool, solver_registry, wide_console, capsys):
    # "[x" and "y]" are harmless alone, but together they would read as one tag; ":ok:" is no emoji code here.
    names = ["[/]a", "[x", "y]", ":ok:"]
    solver_registry.set_registry({name: DOMAINS["thermal"] for name in names}, {})
    populate(Product(), {name: {"peak_temp_c": 1.0} for name in names})
    assert capsys.readouterr().out == "  │ Design intent targets set (:ok:: 1 KPI, [/]a: 1 KPI, [x: 1 KPI, y]: 1 KPI).\n"


def test_an_exception_of_the_save_tool_ends_the_call(save_tool, wide_console, capsys):
    def answer(kwargs):
        if kwargs["domain"] == "dynamics":
            raise ConnectionError("server went away")
        return {"status": "ok", "written": 2}

    save_tool.answer = answer
    with pytest.raises(ConnectionError):
        populate(Product(), {"aero": aero(), "dynamics": {"max_lateral_g": 0.9}, "thermal": {"peak_temp_c": 1.0}})
    assert [call["domain"] for call in save_tool.calls] == ["aero", "dynamics"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("results", [None, [("aero", {})], "aero"])
def test_results_must_be_a_dict(save_tool, results):
    with pytest.raises(TypeError, match="results_by_domain"):
        populate(Product(), results)
    assert save_tool.clients == 0


def test_force_is_keyword_only(save_tool):
    from quenvar_platform.core.tallywrite import _populate_design_intent_from_results

    with pytest.raises(TypeError):
        _populate_design_intent_from_results(Product(), {}, True)
    assert _populate_design_intent_from_results(product=Product(), results_by_domain={}) is None

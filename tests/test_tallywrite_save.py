"""The results save: what goes to the save tool, what the console shows, and when targets follow."""

import json
from pathlib import Path

import pytest

from fakes.save_tool import Product, refresh_policy, save_tool, wide_console  # noqa: F401

DOMAINS = {
    "aero": {
        "kpis": {
            "cd": {"usd_attr": "quenvar:current:cd", "direction": "minimize"},
            "cl": {"usd_attr": "quenvar:current:cl"},
        },
        "history_prefix": "domain=aero",
        "source_prefix": "sim:aero",
        "extra_metadata": ["mesh", "iterations"],
    },
    "dynamics": {
        "kpis": {"max_lateral_g": {"usd_attr": "quenvar:current:max_lateral_g", "direction": "maximize"}},
        "history_prefix": "domain=dynamics",
        "source_prefix": "sim:dynamics",
    },
}
SOLVERS = {"aero-rans": {"domain": "aero", "image": "registry.example/aero-rans:1.4"}}
PROVENANCE = {"fingerprint": "sha256:" + "ab" * 32, "solver_image": "sha256:" + "cd" * 32}


def aero_result(**changes):
    result = {
        "status": "success",
        "cd": 0.29,
        "cl": 0.05,
        "executor_id": "aero-rans",
        "solver": "aero-rans-legacy",
        "provenance": dict(PROVENANCE),
        "assumptions": {"steady": True},
        "mesh": "fine",
        "parameters": {
            "speed_kph": {"value": 120.0, "override": True},
            "yaw_deg": {"value": 0.0, "override": False},
            "rho": {"value": 1.2},
            "ride_height": {"value": 0.11, "override": 1},
        },
        "converged": True,
        "run_id": 42,
    }
    result.update(changes)
    return {key: value for key, value in result.items() if value is not ...}


@pytest.fixture(autouse=True)
def registry(solver_registry, refresh_policy):  # noqa: F811
    solver_registry.set_registry(DOMAINS, SOLVERS)
    refresh_policy("auto")


@pytest.fixture
def populations(monkeypatch):
    """Calls of the target population, recorded instead of run."""
    from quenvar_platform.core import tallywrite

    calls = []
    monkeypatch.setattr(tallywrite, "_populate_design_intent_from_results",
                        lambda product, results, *, force=False: calls.append((product, results, force)))
    return calls


def save(product=None, **kwargs):
    from quenvar_platform.core.tallywrite import prompt_save_usd

    return prompt_save_usd(product or Product(), **kwargs)


def console_lines(capsys):
    return capsys.readouterr().out.split("\n")


def test_a_prototype_save_with_all_gates_passed_sends_the_twelve_keywords(save_tool, populations):
    gates = {"rows": [{"kpi": "cd", "status": "PASS"}]}
    assert save(results={"aero": aero_result()}, all_gates_passed=True, gates_payload=gates) is True

    (call,) = save_tool.by_target("prototype")
    assert list(call) == ["product_name", "domain", "kpis", "solver", "provenance", "assumptions", "extra_meta",
                          "save_target", "tag_baseline", "converged", "gates", "run_id"]
    assert call == {
        "product_name": "aurora",
        "domain": "aero",
        "kpis": {"cd": 0.29, "cl": 0.05},
        "solver": "aero-rans",
        "provenance": PROVENANCE,
        "assumptions": {"steady": True},
        "extra_meta": {"mesh": "fine", "override_speed_kph": 120.0, "override_ride_height": 0.11},
        "save_target": "prototype",
        "tag_baseline": True,
        "converged": True,
        "gates": gates,
        "run_id": "42",
    }
    assert list(call["extra_meta"]) == ["mesh", "override_speed_kph", "override_ride_height"]
    assert call["gates"] is gates
    assert save_tool.clients == 1


@pytest.mark.parametrize(
    ("changes", "expected"),
    [
        ({"executor_id": "", "solver": ...}, {"solver": ""}),
        ({"executor_id": None}, {"solver": "aero-rans-legacy"}),
        ({"assumptions": ...}, {"assumptions": None}),
        ({"mesh": ..., "parameters": {"yaw_deg": {"value": 1.0, "override": False}}}, {"extra_meta": None}),
        ({"mesh": ..., "parameters": None}, {"extra_meta": None}),
        ({"iterations": 400, "parameters": {}}, {"extra_meta": {"mesh": "fine", "iterations": 400}}),
        ({"run_id": ...}, {"run_id": ""}),
        ({"run_id": None}, {"run_id": ""}),
        ({"run_id": "r-7"}, {"run_id": "r-7"}),
        ({"converged": ...}, {"converged": True}),
        ({"converged": 0}, {"converged": False}),
        ({"converged": None}, {"converged": False}),
        ({"converged": "Converged"}, {"converged": True}),
        ({"converged": "YES"}, {"converged": True}),
        ({"converged": "1"}, {"converged": True}),
        # A text is read as the gates read it, not by its truth as a non-empty text.
        ({"converged": "false"}, {"converged": False}),
        ({"converged": "no"}, {"converged": False}),
        ({"converged": "diverged"}, {"converged": False}),
    ],
)
def test_keywords_follow_the_result(save_tool, populations, changes, expected):
    save(results={"aero": aero_result(**changes)})
    (call,) = save_tool.calls
    assert {key: call[key] for key in expected} == expected
    assert type(call["converged"]) is bool


@pytest.mark.parametrize(
    ("save_target", "all_gates_passed", "tag_baseline", "populates"),
    [
        ("prototype", True, True, True),
        ("prototype", False, False, True),
        ("benchmark", True, False, False),
        ("design_intent", True, False, False),
    ],
)
def test_the_baseline_request_and_the_population_follow_the_save_target(
    save_tool, populations, save_target, all_gates_passed, tag_baseline, populates
):
    product = Product()
    save(product, results={"aero": aero_result()}, save_target=save_target, all_gates_passed=all_gates_passed,
         force_targets=True)
    (call,) = save_tool.calls
    assert call["save_target"] == save_target
    assert call["tag_baseline"] is tag_baseline
    assert populations == ([(product, {"aero": aero_result()}, True)] if populates else [])


def test_only_successful_domains_are_saved_and_all_of_them_reach_the_population(save_tool, populations):
    results = {
        "aero": aero_result(),
        "thermal": {"status": "failed", "peak_temp_c": 80.0},
        "noise": {"status": "ok", "cd": 0.3},  # the gates accept "ok"; the save path does not
        "empty": {},
        "dynamics": {"status": "success", "solver": "dyn-bicycle", "provenance": PROVENANCE},  # no KPI values
    }
    assert save(results=results) is True
    assert [call["domain"] for call in save_tool.calls] == ["aero"]
    (_, handed_on, force) = populations[0]
    assert list(handed_on) == ["aero", "dynamics"]
    assert force is False


@pytest.mark.parametrize("results", [None, {}, {"aero": {"status": "failed", "cd": 0.3}}, {"aero": {"status": "ok"}}])
def test_nothing_successful_returns_false_silently(save_tool, populations, capsys, results):
    assert save(results=results, all_gates_passed=True) is False
    assert capsys.readouterr().out == ""
    assert save_tool.clients == 0
    assert populations == []


@pytest.mark.parametrize(
    ("all_gates_passed", "force_targets", "heading"),
    [
        (True, True, "All gates passed — saving ..."),
        (True, False, "All gates passed — saving ..."),
        (False, True, "--set-targets — saving + updating targets ..."),
        (False, False, "Saving results ..."),
    ],
)
def test_console_lines(save_tool, populations, wide_console, capsys, all_gates_passed, force_targets, heading):
    results = {
        "dynamics": {"status": "success", "solver": "dyn-bicycle", "provenance": PROVENANCE},
        "aero": aero_result(),
    }
    save(results=results, all_gates_passed=all_gates_passed, force_targets=force_targets)
    assert console_lines(capsys) == [
        "",
        f"  │ {heading}",
        "  │ ⚠ No KPIs in dynamics result — skipping save",
        "  │ Results saved (prototype).",
        "",
    ]


def test_the_console_is_made_without_highlighting_and_styles_the_bar():
    from rich.console import Console

    from quenvar_platform import ui
    from quenvar_platform.core import tallywrite

    assert type(tallywrite._console) is Console
    assert tallywrite._console._highlight is False
    assert tallywrite.STYLE_HEADER == ui.STYLE_HEADER


def test_the_bar_is_drawn_in_the_header_style(save_tool, populations, monkeypatch, capsys):
    from rich.console import Console

    from quenvar_platform.core import tallywrite

    monkeypatch.setattr(tallywrite, "_console", Console(highlight=False, width=300, force_terminal=True,
                                                        color_system="standard"))
    monkeypatch.setattr(tallywrite, "STYLE_HEADER", "red")
    save(results={"aero": aero_result()})
    out = capsys.readouterr().out
    assert "\x1b[31m│\x1b[0m Saving results ..." in out


@pytest.mark.parametrize(
    ("answer", "shown"),
    [
        ({"status": "error", "error": "disk full", "message": "ignored"}, "disk full"),
        ({"status": "error", "error": "", "message": "layer is locked"}, "layer is locked"),
        ({"status": "failed"}, "unknown error"),
        ({}, "unknown error"),
        ({"status": "error", "error": "bad [bold]markup[/] and [/]"}, "bad [bold]markup[/] and [/]"),
        ({"status": "error", "error": "KeyError: 'a:b:c' at :x:"}, "KeyError: 'a:b:c' at :x:"),  # no emoji codes
        # terminal control sequences are shown, not obeyed
        ({"status": "error", "error": "\x1b[31mred\x1b[0m\x1b[2J\tcol\r\x07\x00\x7f\x9b1A"},
         "\\x1b[31mred\\x1b[0m\\x1b[2J\\tcol\\r\\x07\\x00\\x7f\\x9b1A"),
        ({"status": "error", "error": "first\nsecond"}, "first\nsecond"),  # the line feed is kept
    ],
)
def test_a_failed_save_is_reported_and_the_next_domain_still_goes(
    save_tool, populations, wide_console, capsys, answer, shown
):
    save_tool.answer = lambda kwargs: answer if kwargs["domain"] == "aero" else {"status": "ok"}
    results = {"aero": aero_result(), "dynamics": {"status": "success", "max_lateral_g": 0.9}}
    assert save(results=results) is True
    assert console_lines(capsys)[1:] == [
        "  │ Saving results ...",
        *f"  │ ⚠ Save failed (aero): {shown}".split("\n"),
        "  │ Results saved (prototype).",
        "",
    ]
    assert len(populations) == 1


def test_when_every_save_fails_false_is_returned_and_targets_are_still_populated(
    save_tool, populations, wide_console, capsys
):
    save_tool.answer = lambda kwargs: {"status": "error", "error": "read-only"}
    assert save(results={"aero": aero_result()}) is False
    assert "Results saved" not in capsys.readouterr().out
    assert len(populations) == 1


def test_an_exception_of_the_client_ends_the_call(save_tool, populations, wide_console, capsys):
    def refuse(kwargs):
        raise ConnectionError("server went away")

    save_tool.answer = refuse
    with pytest.raises(ConnectionError, match="went away"):
        save(results={"aero": aero_result(), "dynamics": {"status": "success", "max_lateral_g": 0.9}})
    assert len(save_tool.calls) == 1
    assert "Results saved" not in capsys.readouterr().out
    assert populations == []


@pytest.mark.parametrize("answer", [None, "ok", ["status", "ok"]])
def test_an_answer_that_is_no_mapping_is_refused(save_tool, populations, answer):
    save_tool.answer = lambda kwargs: answer
    with pytest.raises(TypeError, match="not a mapping"):
        save(results={"aero": aero_result()})
    assert populations == []


def test_markup_in_names_and_messages_is_printed_as_it_stands(
    save_tool, populations, solver_registry, wide_console, capsys
):
    solver_registry.set_registry(DOMAINS | {"[b": DOMAINS["dynamics"]}, SOLVERS)
    messages = {"aero": "[/] no such layer [red]x", "[b": "oops]", "dynamics": "C:\\temp\\"}
    save_tool.answer = lambda kwargs: {"status": "error", "error": messages[kwargs["domain"]]}
    lift = {"status": "success", "max_lateral_g": 0.9}
    results = {"[/]odd": {"status": "success"}, "aero": aero_result(), "[b": lift, "dynamics": lift}
    save(results=results, save_target="[/bold]")
    save_tool.answer = lambda kwargs: {"status": "ok"}
    save(results=results, save_target="[/bold]")
    assert console_lines(capsys) == [
        "", "  │ Saving results ...",
        "  │ ⚠ No KPIs in [/]odd result — skipping save",
        "  │ ⚠ Save failed (aero): [/] no such layer [red]x",
        "  │ ⚠ Save failed ([b): oops]",
        "  │ ⚠ Save failed (dynamics): C:\\temp\\",
        "", "  │ Saving results ...",
        "  │ ⚠ No KPIs in [/]odd result — skipping save",
        "  │ Results saved ([/bold]).",
        "",
    ]


def test_a_result_without_provenance_gets_a_record_of_its_own(save_tool, populations, monkeypatch):
    from quenvar_platform.core import provenance

    built = []

    def record(**kwargs):
        built.append(kwargs)
        return {"fingerprint": "sha256:" + "0" * 64, "solver_image": "unknown"}

    monkeypatch.setattr(provenance, "build_provenance_record", record)
    result = aero_result(provenance={}, note="Zürich", path=Path("/case/mesh"), nested={"b": 1, "a": [2]})
    save(results={"aero": result})
    assert built == [{
        "image": "registry.example/aero-rans:1.4",
        "case_yaml": json.dumps(result, sort_keys=True, default=str),
    }]
    assert '"note": "Z\\u00fcrich"' in built[0]["case_yaml"]
    assert '"path": "/case/mesh"' in built[0]["case_yaml"]
    assert save_tool.calls[0]["provenance"] == {"fingerprint": "sha256:" + "0" * 64, "solver_image": "unknown"}


def test_a_built_record_for_an_unknown_solver_has_no_image(save_tool, populations, no_docker):
    save(results={"aero": aero_result(provenance=None, executor_id="", solver=...)})
    (call,) = save_tool.calls
    record = call["provenance"]
    assert call["solver"] == ""
    assert list(record) == ["fingerprint", "solver_image", "case_yaml", "mesh_cache", "timestamp",
                            "timestamp_local", "timestamp_zone", "solver_cert"]
    assert record["solver_image"] == "unknown"
    assert record["fingerprint"].startswith("sha256:")


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"results": [("aero", {})]}, "results"),
        ({"results": {}, "gates_payload": ["PASS"]}, "gates_payload"),
        ({"results": {}, "save_target": None}, "save_target"),
        ({"results": {}, "save_target": b"prototype"}, "save_target"),
    ],
)
def test_arguments_of_the_wrong_type_are_refused(save_tool, kwargs, message):
    with pytest.raises(TypeError, match=message):
        save(**kwargs)
    assert save_tool.clients == 0


def test_only_the_product_is_positional():
    from quenvar_platform.core.tallywrite import prompt_save_usd

    with pytest.raises(TypeError):
        prompt_save_usd(Product(), {"aero": aero_result()})
    with pytest.raises(TypeError):
        prompt_save_usd()
    assert prompt_save_usd(product=Product()) is False


def test_any_mapping_is_accepted_for_results_and_gates(save_tool, populations):
    from types import MappingProxyType

    gates = MappingProxyType({"passed": True})
    assert save(results=MappingProxyType({"aero": aero_result()}), gates_payload=gates) is True
    assert save_tool.calls[0]["gates"] is gates

"""The save path end to end: simulate, judge, save and reload through the real stand-in MCP server."""

import math
import sys
from pathlib import Path

import pytest
from pxr import Sdf

from fakes.mcp import mcp_env, spawned  # noqa: F401  (fixtures)
from fakes.save_tool import refresh_policy, wide_console  # noqa: F401  (fixtures)
from fakes.products import write_product
from quenvar_platform.core import serverkeeper
from quenvar_platform.core.kpijudge import GatesMixin
from quenvar_platform.core.tallywrite import prompt_save_usd
from quenvar_platform.core.twinbook import load_product_history
from quenvar_platform.core.vehiclehub import VehicleHub


class Product(VehicleHub, GatesMixin):
    pass


def image_digest(fake_docker, digest):
    """The digest that the server's provenance lookup finds for every solver image."""
    fake_docker.reset()
    fake_docker.on("image", "inspect", "*", "--format", "{{index .RepoDigests 0}}",
                   stdout=f"registry.quenvar.example/solvers/any@{digest}\n")


def layer_values(root, name):
    layer = Sdf.Layer.FindOrOpen(str(root.parent / "layers" / f"{name}.usda"))
    layer.Reload()
    return {attribute.name: attribute.default for attribute in layer.GetPrimAtPath("/sedan").attributes}


def design_intent(root):
    return layer_values(root, "design_intent")


def designer_cl_targets(root):
    """Sets a designer's range and origin for `cl` in the design intent, in its layer as opened here,
    which the caller keeps open; returns what was set and the layer."""
    layer = Sdf.Layer.FindOrOpen(str(root.parent / "layers" / "design_intent.usda"))
    prim = layer.GetPrimAtPath("/sedan")
    set_before = {"target_cl_min": -0.1, "target_cl_nominal": 0.0, "target_cl_max": 0.1,
                  "quenvar:target_src:cl": "img0"}
    for name, value in set_before.items():
        kind = Sdf.ValueTypeNames.String if isinstance(value, str) else Sdf.ValueTypeNames.Double
        Sdf.AttributeSpec(prim, name, kind).default = value
    assert layer.Save()
    return set_before, layer


SEDAN_LAYERS = {"prototype": {}, "design_intent": {
    "quenvar:product:mass": ("double", 1800.0),
    "quenvar:product:frontal_area": ("double", 2.3),
    "quenvar:target:cd": ("double", 0.30),
}}


@pytest.fixture
def sedan(make_product, monkeypatch, solver_registry, mcp_env, spawned, fake_commands):  # noqa: F811
    """A product in the products folder, and the server a simulation starts, stopped at the end."""
    solver_registry.reset()  # the server process reads the sample registry; so does this one
    root = make_product("sedan", layers=SEDAN_LAYERS)
    monkeypatch.setenv("QUENVAR_PRODUCTS_DIR", str(root.parent.parent))
    yield root
    if spawned.pids:  # stop the server as the platform would
        fake_commands["lsof"].on("*", stdout=f"{spawned.pids[-1]}\n")
        assert serverkeeper.stop_server()["status"] == "stopped"


def simulate_and_save(root):
    product = Product.load(str(root))
    results = {"aero": product.simulate("aero"), "dynamics": product.simulate("dynamics", manoeuvre="skidpad")}
    report = product.evaluate_gates(results)
    saved = prompt_save_usd(product, results=results, all_gates_passed=report["all_passed"], gates_payload=report)
    return results, report, saved


def test_results_and_derived_targets_reach_the_product(sedan, fake_docker, refresh_policy, wide_console, capsys):  # noqa: F811
    first_image, second_image = "sha256:" + "a" * 64, "sha256:" + "b" * 64
    refresh_policy("auto")
    image_digest(fake_docker, first_image)
    results, report, saved = simulate_and_save(sedan)
    aero, dynamics = results["aero"], results["dynamics"]
    assert aero["provenance"]["solver_image"].endswith(first_image)
    assert saved is True
    assert report["all_passed"] is True  # cd under its hand-set target

    out = capsys.readouterr().out
    assert "  │ All gates passed — saving ...\n  │ Results saved (prototype).\n" in out
    # cd has a hand-set target, which no run ever replaces
    assert "  │ Design intent targets set (aero: 2 KPIs, dynamics: 2 KPIs).\n" in out

    product = Product.load(str(sedan))
    for kpi in ("cd", "cl", "drag_force_n"):
        assert product.current[kpi] == aero[kpi]
    assert product.current["max_lateral_g"] == dynamics["max_lateral_g"]

    intent = design_intent(sedan)
    assert intent["quenvar:target:cd"] == 0.30
    assert not any(name.startswith("target_cd_") for name in intent)
    assert intent["target_drag_force_n_nominal"] == aero["drag_force_n"]
    assert intent["target_drag_force_n_max"] == pytest.approx(aero["drag_force_n"] * 1.1)
    assert intent["target_max_lateral_g_min"] == pytest.approx(dynamics["max_lateral_g"] * 0.9)
    assert {intent[f"quenvar:target_src:{kpi}"] for kpi in ("cl", "drag_force_n", "max_lateral_g")} == {
        aero["provenance"]["solver_image"]}
    specs = product.specs
    assert specs["target_cl_min"] < aero["cl"] < specs["target_cl_max"]

    history = load_product_history(str(sedan))
    assert [entry.get("domain") for entry in history][-2:] == ["aero", "dynamics"]

    # A new solver image: "keep" leaves the derived targets as they are ...
    image_digest(fake_docker, second_image)
    refresh_policy("keep")
    results, _, saved = simulate_and_save(sedan)
    assert saved is True
    assert "Design intent targets set" not in capsys.readouterr().out
    assert design_intent(sedan)["quenvar:target_src:cl"] == aero["provenance"]["solver_image"]

    # ... and "auto" derives them again from the new image, which the record adds to the old one.
    refresh_policy("auto")
    results, _, _ = simulate_and_save(sedan)
    assert "  │ Design intent targets set (aero: 2 KPIs, dynamics: 2 KPIs).\n" in capsys.readouterr().out
    new_image = results["aero"]["provenance"]["solver_image"]
    assert new_image.endswith(second_image)
    assert design_intent(sedan)["quenvar:target_src:cl"] == f"{aero['provenance']['solver_image']}|{new_image}"


def product_files(root):
    """Every file of a product folder with its bytes."""
    return {path: path.read_bytes() for path in root.parent.rglob("*") if path.is_file()}


def test_one_server_works_on_the_products_of_each_calling_scripts_own_folder(
        sedan, tmp_path, monkeypatch, spawned, fake_docker, wide_console):  # noqa: F811
    image_digest(fake_docker, "sha256:" + "f" * 64)

    def script_run():
        product = Product.load("sedan")
        results = {"aero": product.simulate("aero")}
        report = product.evaluate_gates(results)
        assert prompt_save_usd(product, results=results, all_gates_passed=report["all_passed"],
                               gates_payload=report) is True
        return Path(results["aero"]["run_record"])

    def fresh_env():
        for name in ("QUENVAR_PRODUCTS_DIR", "QUENVAR_ROOT"):
            monkeypatch.delenv(name, raising=False)

    # Folder A (the fixture's product in tmp_path/products): its script starts the server.
    fresh_env()
    monkeypatch.chdir(tmp_path)
    assert script_run().is_relative_to(sedan.parent / "simulation_runs")
    server_pids = list(spawned.pids)
    folder_a = product_files(sedan)

    # Scripts in other folders, each holding its own sedan, resolve their products folder each one way.
    def from_working_folder(folder):
        monkeypatch.chdir(folder)

    def from_workspace_root(folder):
        monkeypatch.setenv("QUENVAR_ROOT", str(folder))  # the working folder stays A's

    def from_relative_products_dir(folder):
        monkeypatch.chdir(folder)
        monkeypatch.setenv("QUENVAR_PRODUCTS_DIR", "products")

    for resolve in (from_working_folder, from_workspace_root, from_relative_products_dir):
        folder = tmp_path / resolve.__name__
        own = write_product(folder / "products", "sedan", layers=SEDAN_LAYERS)
        fresh_env()
        resolve(folder)
        record = script_run()

        assert record.is_relative_to(own.parent / "simulation_runs"), resolve.__name__
        assert "quenvar:current:cd" in layer_values(own, "prototype"), resolve.__name__
        assert "target_cl_nominal" in design_intent(own), resolve.__name__
        assert product_files(sedan) == folder_a, resolve.__name__
    assert spawned.pids == server_pids, "every script used the one server"


def test_a_nan_result_fails_its_gate_and_leaves_no_baseline_and_no_target(sedan, fake_docker, refresh_policy,  # noqa: F811
                                                                          wide_console, capsys):
    refresh_policy("auto")
    image_digest(fake_docker, "sha256:" + "c" * 64)
    layer = Sdf.Layer.FindOrOpen(str(sedan.parent / "layers" / "design_intent.usda"))
    prim = layer.GetPrimAtPath("/sedan")
    for name, value in (("quenvar:target:cd_min", 0.2), ("quenvar:target:cd_max", 0.35)):
        Sdf.AttributeSpec(prim, name, Sdf.ValueTypeNames.Double).default = value
    assert layer.Save()

    product = Product.load(str(sedan))
    # A frontal area that is not a number makes the stand-in solver answer NaN for every KPI.
    results = {"aero": product.simulate("aero", overrides={"frontal_area": float("nan")})}
    assert results["aero"]["status"] == "success" and math.isnan(results["aero"]["cd"])
    report = product.evaluate_gates(results)
    [row] = report["gates"]
    assert (row["kpi"], row["status"], row["message"]) == ("cd", "FAIL", "value is not a number")
    assert report["all_passed"] is False

    assert prompt_save_usd(product, results=results, all_gates_passed=report["all_passed"],
                           gates_payload=report) is True
    out = capsys.readouterr().out
    assert "  │ Saving results ...\n  │ Results saved (prototype).\n" in out
    assert "Design intent targets set" not in out

    saved = Product.load(str(sedan))
    assert math.isnan(saved.current["cd"])  # the observed value is still the run's current value
    assert "quenvar:baseline:history" not in layer_values(sedan, "prototype")
    intent = design_intent(sedan)
    assert not [name for name in intent if name.startswith("target_")], intent
    assert not any(isinstance(value, float) and not math.isfinite(value) for value in intent.values())
    assert [entry.get("domain") for entry in load_product_history(str(sedan))][-1:] == ["aero"]


def test_a_nan_result_saved_into_the_design_intent_keeps_the_targets_set_before(sedan, fake_docker,  # noqa: F811
                                                                               wide_console):
    image_digest(fake_docker, "sha256:" + "d" * 64)
    set_before, _held_open = designer_cl_targets(sedan)

    product = Product.load(str(sedan))
    results = {"aero": product.simulate("aero", overrides={"frontal_area": float("nan")})}
    assert math.isnan(results["aero"]["cl"])
    assert prompt_save_usd(product, results=results, save_target="design_intent") is True

    intent = design_intent(sedan)
    assert {name: intent[name] for name in set_before} == set_before
    assert [name for name in intent if name.startswith(("target_", "quenvar:target_src:"))] == list(set_before)


@pytest.mark.parametrize("sentinel", [sys.float_info.max, -sys.float_info.max], ids=repr)
def test_a_no_result_sentinel_saved_into_the_design_intent_keeps_the_targets_set_before(
        sedan, fake_docker, wide_console, sentinel):  # noqa: F811
    image_digest(fake_docker, "sha256:" + "e" * 64)
    set_before, _held_open = designer_cl_targets(sedan)

    product = Product.load(str(sedan))
    results = {"aero": product.simulate("aero")}
    results["aero"]["cl"] = sentinel
    assert prompt_save_usd(product, results=results, save_target="design_intent") is True

    intent = design_intent(sedan)
    assert {name: intent[name] for name in set_before} == set_before
    # The run's other KPIs still derive their ranges, all of them finite.
    assert intent["target_cd_nominal"] == results["aero"]["cd"]
    assert "target_drag_force_n_max" in intent
    assert all(math.isfinite(value) for value in intent.values() if isinstance(value, float))

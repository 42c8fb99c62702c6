"""The stand-in MCP server's solver tools and the client that calls them."""

import os

import httpx
import pytest
from pxr import Sdf

from fakes.mcp import mcp_env, spawned  # noqa: F401  (fixtures)
from fakes.products import write_product
from quenvar_platform.core import serverkeeper
from quenvar_platform.mcp import mcp_client, solver_tools

AERO_CASE = "speed_kph: 120.0\nfrontal_area: 2.32\n"


@pytest.fixture
def products(make_product, monkeypatch, quenvar_home):
    root = make_product("sedan", layers={"prototype": {}, "design_intent": {
        "quenvar:product:mass": ("double", 1800.0), "quenvar:product:frontal_area": ("double", 2.32)}})
    monkeypatch.setenv("QUENVAR_PRODUCTS_DIR", str(root.parent.parent))
    return root


def simulate_args(**changes):
    args = {"domain": "aero", "product_name": "sedan", "solver": "aero-rans", "nprocs": None,
            "case_yaml": AERO_CASE, "attribution": None, "geometry": None}
    return {**args, **changes}


def run_prim(record_path):
    """(run prim name, attribute name -> value) of a run record file."""
    layer = Sdf.Layer.FindOrOpen(record_path)
    [run] = layer.GetPrimAtPath("/sedan/SimulationRuns").nameChildren
    return run.name, {attribute.name: attribute.default for attribute in run.attributes}


def test_simulate_answers_the_result_and_writes_the_run_record(products):
    result = solver_tools.simulate(simulate_args(nprocs=4, attribution={"submitter": "ana"}))

    assert result["status"] == "success" and result["converged"] is True
    assert (result["solver"], result["executor_id"], result["nprocs"]) == ("aero-rans", "aero-rans", 4)
    for key in ("cd", "cl", "cm_pitch", "drag_force_n", "timesteps_run", "wall_clock_seconds"):
        assert isinstance(result[key], (int, float)), key
    assert result["parameters"]["speed_kph"] == {"value": 120.0, "default": 120.0, "path": "flow.speed_kph",
                                                 "override": False}
    assert result["assumptions"]["air_density"] == {"value": 1.225, "unit": "kg/m3"}
    assert result["provenance"]["fingerprint"].startswith("sha256:")
    assert result["provenance"]["attribution_submitter"] == "ana"

    name, attributes = run_prim(result["run_record"])
    assert name == result["run_id"]
    assert attributes["quenvar:kpi:cd"] == result["cd"]
    assert attributes["quenvar:run:solver"] == "aero-rans"

    again = solver_tools.simulate(simulate_args())
    assert [again[k] for k in ("cd", "cl", "drag_force_n")] == [result[k] for k in ("cd", "cl", "drag_force_n")]
    faster = solver_tools.simulate(simulate_args(case_yaml="speed_kph: 160.0\nfrontal_area: 2.32\n"))
    assert faster["cd"] < result["cd"] and faster["drag_force_n"] > result["drag_force_n"]


def test_dynamics_result_carries_the_manoeuvre_and_its_time_series(products):
    result = solver_tools.simulate(simulate_args(domain="dynamics", solver="dyn-bicycle",
                                                 case_yaml="mass: 1800.0\nmanoeuvre: lane_change\n"))
    assert result["status"] == "success"
    assert result["manoeuvre"] == "lane_change"
    assert result["speed_kmh"] == 100.0, "the solver's preset for the manoeuvre fills what the case lacks"
    for key in ("lateral_g", "yaw_rate_dps", "roll_angle_deg", "max_lateral_g", "understeer_gradient"):
        assert isinstance(result[key], float), key
    series = result["time_series"]
    assert len(series["time"]) == len(series["lateral_g"]) > 1


@pytest.mark.parametrize(
    ("changes", "error"),
    [
        ({"domain": "thermal"}, "no stand-in solver for domain 'thermal'"),
        ({"case_yaml": "speed_kph: 0\n"}, "speed_kph and frontal_area must be positive"),
    ],
)
def test_a_run_the_model_cannot_make_is_an_error_result(products, changes, error):
    result = solver_tools.simulate(simulate_args(**changes))
    assert result["status"] == "error" and error in result["error"]
    assert not (products.parent / "simulation_runs").exists()


@pytest.mark.parametrize(
    ("changes", "exception"),
    [
        ({"product_name": "../sedan"}, ValueError),
        ({"product_name": "missing"}, FileNotFoundError),
        ({"products_dir": "products"}, ValueError),
        ({"products_dir": ""}, ValueError),
        ({"products_dir": 7}, ValueError),
        ({"products_dir": "/tmp/\0products"}, ValueError),
        ({"unexpected": 1}, TypeError),
        ({"case_yaml": "- a list\n"}, TypeError),
    ],
)
def test_requests_the_tool_cannot_carry_out_raise(products, changes, exception):
    with pytest.raises(exception):
        solver_tools.simulate(simulate_args(**changes))


def test_a_folder_other_than_the_servers_own_is_worked_in_only_when_the_servers_account_owns_it(
        products, tmp_path, monkeypatch):
    other = write_product(tmp_path / "elsewhere" / "products", "sedan", layers={"prototype": {}})
    other_dir, own_dir = str(other.parent.parent), str(products.parent.parent)
    save = {"product_name": "sedan", "domain": "aero", "kpis": {"cd": 0.25}, "solver": "aero-rans", "provenance": {}}
    before = {path: path.read_bytes() for path in other.parent.rglob("*") if path.is_file()}

    with monkeypatch.context() as patched:
        patched.setattr(os, "getuid", lambda: other.stat().st_uid + 1)  # the files are another account's
        with pytest.raises(PermissionError, match=r"sedan belongs to uid \d+, not to the account that runs"):
            solver_tools.simulate(simulate_args(products_dir=other_dir))
        failed = solver_tools.save_results({**save, "products_dir": other_dir})
        assert failed["status"] == "error" and failed["error"].startswith("PermissionError: ")
        assert {path: path.read_bytes() for path in other.parent.rglob("*") if path.is_file()} == before

        # the server's own folder is worked in as before, whoever owns it and whether or not it is named
        for named in ({}, {"products_dir": own_dir}):
            assert solver_tools.simulate(simulate_args(**named))["status"] == "success"
            assert solver_tools.save_results({**save, **named})["status"] == "ok"

    result = solver_tools.simulate(simulate_args(products_dir=other_dir))
    assert result["run_record"].startswith(str(other.parent / "simulation_runs"))
    assert solver_tools.save_results({**save, "products_dir": other_dir}) == {"status": "ok", "written": 1}


def test_save_writes_results_tags_the_baseline_and_fills_targets(products):
    provenance = {"fingerprint": "sha256:" + "ab12" * 16}
    answer = solver_tools.save_results({
        "product_name": "sedan", "domain": "aero", "kpis": {"cd": 0.25, "cl": 0.06}, "solver": "aero-rans",
        "provenance": provenance, "tag_baseline": True, "run_id": "run_1", "gates": [{"kpi": "cd"}]})
    assert answer == {"status": "ok", "written": 2, "baseline_tagged": True}

    layer = Sdf.Layer.FindOrOpen(str(products.parent / "layers" / "prototype.usda"))
    prototype = layer.GetPrimAtPath("/sedan")
    assert prototype.attributes["quenvar:current:cd"].default == 0.25
    [baseline] = prototype.attributes["quenvar:baseline:history"].default
    assert baseline.endswith("|domain=aero: cd=0.2500, cl=0.0600|run=ab12ab12ab12")

    filled = solver_tools.save_results({"product_name": "sedan", "domain": "aero", "kpis": {"cd": 0.25},
                                        "solver": "aero-rans", "provenance": {}, "save_target": "design_intent",
                                        "only_missing_targets": True})
    assert filled == {"status": "ok", "written": 1}

    failed = solver_tools.save_results({"product_name": "sedan", "domain": "no-such-domain", "kpis": {"cd": 1}})
    assert failed["status"] == "error" and "no-such-domain" in failed["error"]


def prototype_values(root):
    layer = Sdf.Layer.FindOrOpen(str(root.parent / "layers" / "prototype.usda"))
    layer.Reload()
    return {attribute.name: attribute.default for attribute in layer.GetPrimAtPath("/sedan").attributes}


def untaggable(*args, **kwargs):
    raise OSError("baseline history is read-only")


@pytest.mark.parametrize("tag_baseline", [untaggable, lambda *args, **kwargs: False], ids=["raises", "declines"])
def test_results_and_their_baseline_tag_land_together_or_not_at_all(products, monkeypatch, tag_baseline):
    from quenvar_platform.core import twinbook

    request = {"product_name": "sedan", "domain": "aero", "kpis": {"cd": 0.25, "cl": 0.06}, "solver": "aero-rans",
               "provenance": {}, "tag_baseline": True, "run_id": "run_1"}
    before = prototype_values(products)
    with monkeypatch.context() as patched:
        patched.setattr(twinbook, "tag_baseline", tag_baseline)
        answer = solver_tools.save_results(request)
    assert answer["status"] == "error" and answer["error"].startswith("baseline not tagged, results not saved: ")
    assert prototype_values(products) == before
    assert twinbook.load_product_history(str(products)) == []

    # a retry once tagging works again saves the run once
    assert solver_tools.save_results(request) == {"status": "ok", "written": 2, "baseline_tagged": True}
    assert len(twinbook.load_product_history(str(products))) == 1
    assert len(prototype_values(products)["quenvar:baseline:history"]) == 1


def test_client_and_server_end_to_end(products, mcp_env, spawned, fake_commands):
    """The client reaches the real stand-in server, which runs, records and saves in its own process."""
    ensured = serverkeeper.ensure_server()
    assert ensured["status"] == "started"
    fake_commands["lsof"].on("*", stdout=f"{ensured['pid']}\n")
    try:
        client = mcp_client.SolverMCPClient()
        result = client.simulate(domain="aero", product_name="sedan", solver="aero-rans", nprocs=2,
                                 case_yaml=AERO_CASE, attribution=None, geometry=[])
        assert result["status"] == "success" and result["nprocs"] == 2
        assert run_prim(result["run_record"])[0] == result["run_id"]
        assert result["run_record"].startswith(str(products.parent / "simulation_runs" / "aero-rans"))

        saved = client.save_results(product_name="sedan", domain="aero", kpis={"cd": result["cd"]},
                                    solver="aero-rans", provenance=result["provenance"], assumptions=None,
                                    extra_meta=None, save_target="prototype", tag_baseline=False,
                                    converged=True, gates=None, run_id=result["run_id"])
        assert saved == {"status": "ok", "written": 1}

        with pytest.raises(mcp_client.MCPToolError, match="not a plain folder name"):
            client.simulate(domain="aero", product_name="../x", solver="aero-rans", case_yaml=AERO_CASE)
        with pytest.raises(TypeError):
            client.save_results(product_name="sedan", domain="aero", kpis={}, unknown=True)
    finally:
        assert serverkeeper.stop_server()["status"] == "stopped"
    with pytest.raises(httpx.ConnectError):
        mcp_client.SolverMCPClient().simulate(domain="aero", product_name="sedan", solver="aero-rans",
                                              case_yaml=AERO_CASE)


# Refusals of the client's arguments name a server of another build; any
# other refusal of a call, even one that speaks of arguments, comes as it is.
REFUSALS = {
    "unexpected arguments: products_dir": True,
    "missing arguments: geometry": True,
    "product name '../x' is not a plain folder name": False,
    "the case's arguments: speed_kph must be a number": False,
}


@pytest.mark.parametrize(("message", "another_build"), REFUSALS.items(), ids=list(REFUSALS))
def test_a_server_of_another_build_is_named_with_how_to_replace_it(mcp_env, monkeypatch, message, another_build):
    from quenvar_platform.core import hostconfig
    from fakes.http_server import LoopbackServer

    refusal = {"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": message}}
    with LoopbackServer({"/mcp/": (200, refusal)}) as server:
        monkeypatch.setenv("QUENVAR_MCP_PORT", str(server.port))
        hostconfig.hostconfig.cache_clear()
        with pytest.raises(mcp_client.MCPToolError) as raised:
            mcp_client.SolverMCPClient().simulate(domain="aero", product_name="sedan", solver="aero-rans",
                                                  case_yaml=AERO_CASE)
    if not another_build:
        assert str(raised.value) == f"MCP tool 'simulate' failed: {message}"
        return
    assert str(raised.value).startswith(f"MCP tool 'simulate' failed: {message}\n  The MCP server on port "
                                        f"{server.port} takes other arguments")
    assert "serverkeeper.stop_server()" in str(raised.value)

"""Stand-in for the MCP server's solver tools: ``simulate`` and ``save_results``.

The server registers both in its ``TOOLS`` table; a tool takes the call's
arguments (a dict) and answers a JSON-serialisable dict. Arguments are those
``mcp_client.SolverMCPClient`` sends, by name; a missing or unknown one, or a
product name that is not a plain folder name, is refused (the caller gets a
JSON-RPC error).

Both tools work on ``<products_dir>/<product_name>/<product_name>.usda``,
``products_dir`` being the caller's products folder as the client resolved
it (an absolute path); a caller that sends none gets the server's own. One
server serves every script that reaches its port, whichever folder started
it, so the folder must come from the caller. The server answers anyone who
reaches the port and writes with its own account's rights: in a folder other
than its own it works only on a product whose folder and root file belong to
that account. A caller can thus reach this account's products, as it could
reach those of the server's own folder before, but not files that another
account laid out for the server to write through.

``simulate`` runs no container. Before the run it applies the host's
resource gate and strips the overrides the solver owns, as the real server
does; then a small deterministic model of the domain computes the solver's
fields from the case (the same case always gives the same KPIs), the run gets
its provenance record and its run record file beside the product, and the
answer is the result dictionary: ``status`` "success" (or "error" with
``error`` when the model cannot run the case), ``solver``, ``executor_id``,
the model's fields and KPIs, ``parameters``, ``assumptions``, ``provenance``,
``run_id`` and ``run_record``.

``save_results`` writes one domain's KPIs through the twin store's
``write_domain_results`` into the layer ``save_target`` names (the
design-intent save when that is "design_intent"), tags the baseline when
asked, and answers ``{"status": "ok", "written": n}`` (with
``"baseline_tagged": True`` when tagged) or ``{"status": "error", "error":
text}``. Results and their baseline tag land together or not at all. The
gate payload is accepted and not stored.

Every write of USD layers goes through one lock: the server answers on
several threads, and a layer is shared by the whole process.
"""

import math
import os
import threading
import time
from datetime import datetime, timezone
from pathlib import Path

_USD_LOCK = threading.Lock()

_SIMULATE_ARGUMENTS = ("domain", "product_name", "solver", "nprocs", "case_yaml", "attribution", "geometry")
_SAVE_REQUIRED = ("product_name", "domain", "kpis")
_SIMULATE_OPTIONAL = {"products_dir": None}
_SAVE_OPTIONAL = {
    "products_dir": None,
    "solver": "",
    "provenance": None,
    "assumptions": None,
    "extra_meta": None,
    "save_target": "prototype",
    "tag_baseline": False,
    "converged": True,
    "gates": None,
    "run_id": "",
    "only_missing_targets": False,
}

_AIR_DENSITY = 1.225
_GRAVITY = 9.81


# --- argument handling -------------------------------------------------------


def _take(arguments, required, optional=None):
    optional = optional or {}
    unknown = set(arguments) - set(required) - set(optional)
    if unknown:
        raise TypeError(f"unexpected arguments: {', '.join(sorted(unknown))}")
    missing = [name for name in required if name not in arguments]
    if missing:
        raise TypeError(f"missing arguments: {', '.join(missing)}")
    return {**optional, **arguments}


def _product_usd(product_name, products_dir):
    """The root file of a product of the caller's products folder; a name must not lead out of that folder."""
    from quenvar_platform.core.api import _find_product_usd, _products_dir

    if not isinstance(product_name, str) or product_name in ("", ".", "..") or any(c in product_name for c in "/\\\0"):
        raise ValueError(f"product name {product_name!r} is not a plain folder name")
    if products_dir is None:
        return _find_product_usd(product_name)
    if not isinstance(products_dir, str) or "\0" in products_dir or not os.path.isabs(products_dir):
        raise ValueError(f"products folder {products_dir!r} is not an absolute path")
    root = _find_product_usd(product_name, products_dir)
    foreign = _owned_by_another_account(root.parent, root)
    if foreign and Path(products_dir).resolve() != _products_dir().resolve():
        path, owner = foreign
        raise PermissionError(
            f"{path} belongs to uid {owner}, not to the account that runs the MCP server (uid {os.getuid()})\n"
            f"  Set QUENVAR_MCP_PORT to a free port: the server that this script then starts works in its folder.")
    return root


def _owned_by_another_account(*paths):
    """(path, owner's uid) of the first of ``paths`` that this process's account does not own, else None."""
    if not hasattr(os, "getuid"):  # no numeric accounts to compare (Windows)
        return None
    for path in paths:
        owner = path.stat().st_uid
        if owner != os.getuid():
            return path, owner
    return None


# --- the stand-in solver models ----------------------------------------------


def _number(case, key, default):
    value = case.get(key)
    return float(default if value is None else value)


def _aero_model(case):
    """Drag from frontal area and speed: a bluffer body at lower speed drags more."""
    speed_kph = _number(case, "speed_kph", 120.0)
    area = _number(case, "frontal_area", 2.2)
    if speed_kph <= 0 or area <= 0:
        raise ValueError(f"speed_kph and frontal_area must be positive (got {speed_kph}, {area})")
    cd = round((0.22 + 0.012 * area) * (120.0 / speed_kph) ** 0.03, 4)
    cl = round(0.24 * cd, 4)
    speed = speed_kph / 3.6
    fields = {
        "cd": cd,
        "cl": cl,
        "cm_pitch": round(-0.18 * cl, 4),
        "drag_force_n": round(0.5 * _AIR_DENSITY * cd * area * speed**2, 1),
        "converged": True,
        "timesteps_run": int(_number(case, "timesteps", 2000)),
    }
    assumptions = {
        "air_density": {"value": _AIR_DENSITY, "unit": "kg/m3"},
        "speed": {"value": speed_kph, "unit": "km/h"},
    }
    return fields, assumptions


def _dynamics_model(case):
    """Steady cornering on a circle: lateral acceleration v²/r, capped by the tyres' grip."""
    manoeuvre = str(case.get("manoeuvre") or "skidpad")
    speed_kmh = _number(case, "speed_kmh", 80.0)
    radius = _number(case, "radius_m", 40.0)
    mass = _number(case, "mass", 1800.0)
    if speed_kmh <= 0 or radius <= 0 or mass <= 0:
        raise ValueError(f"speed_kmh, radius_m and mass must be positive (got {speed_kmh}, {radius}, {mass})")
    speed = speed_kmh / 3.6
    grip = 1.05 - mass / 20000.0
    lateral_g = round(min(speed**2 / (radius * _GRAVITY), grip), 3)
    times = [round(0.1 * i, 1) for i in range(21)]
    fields = {
        "manoeuvre": manoeuvre,
        "lateral_g": lateral_g,
        "max_lateral_g": lateral_g,
        "yaw_rate_dps": round(math.degrees(lateral_g * _GRAVITY / speed), 2),
        "roll_angle_deg": round(3.4 * lateral_g, 2),
        "understeer_gradient": round(0.6 + mass / 1500.0, 3),
        "speed_kmh": speed_kmh,
        "converged": True,
        "time_series": {
            "time": times,
            "lateral_g": [round(lateral_g * (1.0 - math.exp(-t / 0.3)), 4) for t in times],
        },
    }
    assumptions = {"tyre_grip": {"value": round(grip, 4), "unit": "g"}, "radius": {"value": radius, "unit": "m"}}
    return fields, assumptions


# The stand-in solver of each domain; a domain without one answers an error result.
MODELS = {"aero": _aero_model, "dynamics": _dynamics_model}


def _parameter_snapshot(declared, case):
    """name -> {value, default, path, override} for every input the solver declares."""
    snapshot = {}
    for name, spec in declared.items():
        spec = spec or {}
        default = spec.get("default")
        value = case.get(name, default)
        snapshot[name] = {"value": value, "default": default, "path": spec.get("path", ""),
                          "override": name in case and default is not None and value != default}
    return snapshot


# --- the tools -----------------------------------------------------------------


def simulate(arguments):
    import yaml

    from quenvar_platform.core import hostprobe, provenance, runledger
    from quenvar_platform.core import solver as registry

    args = _take(arguments, _SIMULATE_ARGUMENTS, _SIMULATE_OPTIONAL)
    domain, alias, case_yaml = args["domain"], args["solver"], args["case_yaml"]
    if not isinstance(case_yaml, str):
        raise TypeError("case_yaml must be text")
    root = _product_usd(args["product_name"], args["products_dir"])
    config = registry.get_solver_config(alias) or {}

    gate = hostprobe.gate_solver_resources(alias)
    case_yaml, stripped = hostprobe.filter_overrides(alias, case_yaml)
    case = yaml.safe_load(case_yaml) or {}
    if not isinstance(case, dict):
        raise TypeError("case_yaml must hold a mapping")
    manoeuvre = case.get("manoeuvre")
    if manoeuvre:
        preset, _ = registry.resolve_test_preset(alias, manoeuvre)
        case = {**preset, **case}

    result = {"status": "success", "solver": alias, "executor_id": alias, "domain": domain}
    started = time.perf_counter()
    model = MODELS.get(domain)
    try:
        if model is None:
            raise LookupError(f"no stand-in solver for domain {domain!r}")
        fields, assumptions = model(case)
    except (ArithmeticError, LookupError, TypeError, ValueError) as error:
        return {**result, "status": "error", "error": str(error), "converged": False}
    result.update(fields)
    result["wall_clock_seconds"] = round(time.perf_counter() - started, 6)
    if args["nprocs"] is not None:
        result["nprocs"] = args["nprocs"]
    parameters = _parameter_snapshot(registry.get_solver_inputs(alias, product_name=args["product_name"]), case)
    geometry = [str(path) for path in args["geometry"] or []]
    result["parameters"] = parameters
    result["assumptions"] = assumptions
    result["provenance"] = provenance.build_provenance_record(
        config.get("image", ""), case_yaml, geometry or None, parameters=parameters,
        solver_version=str(config.get("version", "")), attribution=args["attribution"] or None)
    warnings = list(stripped) + (list(gate.messages) if gate.severity != "pass" else [])
    if warnings:
        result["warnings"] = warnings

    instant = datetime.now(timezone.utc)
    result["run_id"] = runledger._make_run_id(domain, instant)
    with _USD_LOCK:
        record = runledger.write_run_record(root, result, domain, alias, result["provenance"], assumptions,
                                            parameters, timestamp=instant, run_id=result["run_id"])
    result["run_record"] = record["layer"]
    return result


def _run_pin(provenance, run_id):
    """The run's pin as its history entry carries it (fingerprint digits), else its run id."""
    fingerprint = (provenance or {}).get("fingerprint")
    if isinstance(fingerprint, str) and fingerprint.startswith("sha256:"):
        return fingerprint.rsplit(":", 1)[1][:12]
    return run_id or ""


class _LayerUndo:
    """The product's layers as they were, put back if a save that must land whole fails part-way.

    The stage is held open for the save, so the twin store edits these very
    layers (the layer registry hands out one layer per file in the process).
    """

    def __init__(self, root):
        from pxr import Sdf, Usd

        self._stage = Usd.Stage.Open(str(root))
        self._saved = []
        for layer in self._stage.GetLayerStack(includeSessionLayers=False):
            if layer.anonymous:
                continue
            copy = Sdf.Layer.CreateAnonymous()
            copy.TransferContent(layer)
            self._saved.append((layer, copy))

    def restore(self):
        for layer, copy in self._saved:
            if layer.ExportToString() != copy.ExportToString():
                layer.TransferContent(copy)
                if not layer.Save():
                    raise OSError(f"could not restore layer {layer.realPath or layer.identifier}")


def save_results(arguments):
    from quenvar_platform.core import twinbook

    args = _take(arguments, _SAVE_REQUIRED, _SAVE_OPTIONAL)
    try:
        root = _product_usd(args["product_name"], args["products_dir"])
        design_intent = args["save_target"] == "design_intent"
        tag = bool(args["tag_baseline"]) and not design_intent
        with _USD_LOCK:
            # The results and their baseline tag are one save: a tag that fails
            # takes the written results (and their history entry) back with it,
            # so that the caller's report and a retry see nothing half-done.
            undo = _LayerUndo(root) if tag else None
            saved = twinbook.write_domain_results(
                root, args["domain"], args["kpis"], args["solver"], args["provenance"], args["assumptions"],
                args["extra_meta"], args["save_target"],
                only_missing_targets=bool(args["only_missing_targets"]), converged=bool(args["converged"]))
            written = saved["targets_written"] if design_intent else saved["kpis_written"]
            answer = {"status": "ok", "written": written}
            if tag:
                try:
                    tagged = twinbook.tag_baseline(
                        root, args["domain"], args["kpis"], run=_run_pin(args["provenance"], args["run_id"]))
                    if not tagged:
                        raise LookupError("the prototype layer holds no product prim to tag")
                except Exception as error:
                    try:
                        undo.restore()
                    except Exception as undo_error:
                        return {"status": "error", "error": f"baseline not tagged ({type(error).__name__}: "
                                f"{error}), and the results written could not be taken back "
                                f"({type(undo_error).__name__}: {undo_error})"}
                    return {"status": "error", "error": f"baseline not tagged, results not saved: "
                            f"{type(error).__name__}: {error}"}
                answer["baseline_tagged"] = True
    except Exception as error:  # the caller reports a failed save; the server stays up
        return {"status": "error", "error": f"{type(error).__name__}: {error}"}
    return answer


TOOLS = {"simulate": simulate, "save_results": save_results}

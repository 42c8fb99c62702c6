"""evaluate_gates on many ranged targets with results in three domains, against a plain Python reading.

The product declares its KPIs with range targets (most with minimum,
nominal and maximum; some one-sided, some nominal-only), split over three
domains whose schemas give minimize, maximize and neutral directions. The
results come from three domains: the first in sorted order failed and is
passed over, the second carries every KPI, the third is never reached. Values
fall on every side of the bounds, so PASS, WARN, FAIL and SKIPPED rows occur.

Both sides ask the same registry (directions, display names) and the same KPI
lookup the same questions, and their reports are checked equal before anything
is timed. The Python reading follows the rules step by step as they are written
(each KPI walks the results in sorted order, passing over unusable ones). Those questions cost both sides alike, so they only narrow the
ratio: the first benchmark's registry holds the domain schemas alone (the
display name of a KPI is then its name), the second adds a solver declaration
that names every KPI, whose lookup (a walk over the solver declarations for
each row) is then most of the time of ours.
"""

from contextlib import contextmanager

from quenvar_platform.core import solver
from quenvar_platform.core.kpijudge import GatesMixin
from quenvar_platform.schema import _get_kpi

DOMAINS = ("aero", "dynamics", "thermal")
DIRECTIONS = ("minimize", "maximize", "neutral")


def _kpi(i):
    return f"kpi_{i:04d}"


def _build(kpis):
    schemas = {domain: {"kpis": {}} for domain in DOMAINS}
    display = {}
    targets, values = {}, {}
    for i in range(kpis):
        kpi = _kpi(i)
        schemas[DOMAINS[i % 3]]["kpis"][kpi] = {"direction": DIRECTIONS[i // 3 % 3], "unit": "-"}
        display[kpi] = {"display_name": f"KPI number {i}"}
        low, nominal, high = 1.0 + i, 1.5 + i, 2.0 + i
        shape = i % 10
        if shape != 7:
            targets[f"{kpi}_min"] = low
        if shape != 8:
            targets[f"{kpi}_max"] = high
        targets[f"{kpi}_nominal"] = nominal
        if shape == 9:
            del targets[f"{kpi}_min"], targets[f"{kpi}_max"]  # nominal only: skipped
        values[kpi] = (0.8, 1.2, 1.7, 2.5)[i % 4] + i
    solvers = {"bench-solver": {"domain": "aero", "kpi_spec": {"kpis": display}}}
    results = {
        "thermal": {"status": "success", **{kpi: value + 0.1 for kpi, value in values.items()}},
        "dynamics": {"status": "ok", "converged": "Converged", **values},
        "aero": {"status": "failed", **values},
    }
    return schemas, solvers, targets, results




class _Host:
    def __init__(self, targets):
        self.targets = targets
        self._vehicle = {"usd_file": "bench.usda", "mass": 1800.0, "quenvar_target_src_kpi_0001": "img",
                         "target_kpi_0002_tol": 0.1}
        self.name = "bench"


class _Product(_Host, GatesMixin):
    pass


@contextmanager
def _registry(schemas, solvers):
    """The bench registry for the call, the registry as it was afterwards."""
    saved = solver._domains, solver._solvers
    solver._domains, solver._solvers = schemas, solvers
    try:
        yield
    finally:
        solver._domains, solver._solvers = saved


# The gate rules, read plainly in Python.

_RANGE = ("_min", "_nominal", "_max")
_NOT_SINGLE = ("_min", "_nominal", "_max", "_tol", "_tolerance")


def _directions():
    directions = {}
    try:
        for schema in solver.get_domain_schemas().values():
            for kpi, declaration in (schema.get("kpis") or {}).items():
                if isinstance(declaration, dict):
                    directions[kpi] = declaration.get("direction", "neutral")
    except Exception:
        pass
    return directions


def _make_gate(kpi_key, domain, value, passed, *, t_min, t_nom, t_max, status, message=None):
    gate = {
        "req_id": f"KPI-{kpi_key.upper()}",
        "domain": domain,
        "kpi": kpi_key,
        "passed": passed,
        "value": value,
        "target_min": None if t_min is None else float(t_min),
        "target_nominal": None if t_nom is None else float(t_nom),
        "target_max": None if t_max is None else float(t_max),
        "description": solver.get_kpi_display_name(kpi_key),
        "status": status,
    }
    if message:
        gate["message"] = message
    return gate


def _evaluate_range(value, t_min, t_nom, t_max, direction):
    if direction == "minimize":
        if t_max is not None and value > t_max:
            return False, "FAIL"
        if t_nom is not None and value > t_nom:
            return (True, "WARN") if t_max is not None else (False, "FAIL")
        return True, "PASS"
    if direction == "maximize":
        if t_min is not None and value < t_min:
            return False, "FAIL"
        if t_nom is not None and value < t_nom:
            return (True, "WARN") if t_min is not None else (False, "FAIL")
        return True, "PASS"
    if t_min is not None and value < t_min:
        return False, "FAIL"
    if t_max is not None and value > t_max:
        return False, "FAIL"
    return True, "PASS"


def _coverage_reason(gate):
    status = gate["status"]
    if status == "SKIPPED":
        return gate.get("message", "")
    if status == "NOT RUN":
        return "no matching KPI in solver results"
    if status == "INCONCLUSIVE":
        return "run not converged — results not gateable"
    return ""


def _converged(result):
    flag = result.get("converged", True)
    if isinstance(flag, str):
        return flag.lower() in ("yes", "true", "1", "converged")
    return bool(flag)


def _python_evaluate_gates(product, results=None):
    targets = product.targets
    if not targets:
        return {"gates": [], "all_passed": False,
                "summary": "Baseline — no targets yet. Results will populate design intent.",
                "attestation": dict.fromkeys(("declared", "evaluated", "passed", "failed", "inconclusive",
                                              "not_run", "skipped"), 0),
                "coverage": []}
    directions = _directions()
    ranged = {key.rsplit("_", 1)[0] for key in targets if key.endswith(_RANGE)}
    singles = {}
    for key, value in product._vehicle.items():
        if value is None or not isinstance(value, (int, float)) or key.endswith(_NOT_SINGLE):
            continue
        if key.startswith("target_"):
            kpi = key[len("target_"):]
        elif key.startswith("quenvar_target_") and not key.startswith("quenvar_target_src_"):
            kpi = key[len("quenvar_target_"):]
        else:
            continue
        if kpi and kpi not in ranged:
            singles[kpi] = float(value)
    declared = sorted(ranged | set(singles))

    gates = []
    for kpi in declared:
        vmin, vnom, vmax = (targets.get(kpi + suffix) for suffix in _RANGE)
        if kpi in ranged and vmin is None and vmax is None:
            continue
        found = None
        for domain in sorted(results or {}):
            result = results[domain]
            if not result or result.get("status", "") not in ("success", "ok"):
                continue
            value = _get_kpi(result, kpi)
            if value is not None:
                found = domain, value, result
                break
        if found is None:
            gates.append(_make_gate(kpi, "unknown", None, None, t_min=vmin, t_nom=vnom, t_max=vmax, status="NOT RUN"))
            continue
        domain, value, result = found
        value = float(value)
        if not _converged(result):
            gates.append(_make_gate(kpi, domain, value, None, t_min=vmin, t_nom=vnom, t_max=vmax,
                                    status="INCONCLUSIVE"))
            continue
        direction = directions.get(kpi, "neutral")
        if kpi not in ranged:
            target = singles[kpi]
            if direction == "neutral":
                continue
            if direction == "minimize":
                passed, bounds = value <= target, (None, target, target)
            else:
                passed, bounds = value >= target, (target, target, None)
            gates.append(_make_gate(kpi, domain, value, passed, t_min=bounds[0], t_nom=bounds[1], t_max=bounds[2],
                                    status="PASS" if passed else "FAIL"))
            continue
        passed, status = _evaluate_range(value, vmin, vnom, vmax, direction)
        gates.append(_make_gate(kpi, domain, value, passed, t_min=vmin, t_nom=vnom, t_max=vmax, status=status))

    all_passed = any(g["passed"] is True for g in gates) and not any(g["passed"] is False for g in gates)
    gated = {g["kpi"] for g in gates}
    for kpi in declared:
        if kpi not in gated:
            reason = "nominal-only target — no range bounds" if kpi in ranged else "neutral KPI — reported, not gated"
            gates.append(_make_gate(kpi, "unknown", None, None, t_min=targets.get(kpi + "_min"),
                                    t_nom=targets.get(kpi + "_nominal"), t_max=targets.get(kpi + "_max"),
                                    status="SKIPPED", message=reason))
    gates.sort(key=lambda g: g["kpi"])

    passed = sum(1 for g in gates if g["passed"] is True)
    failed = sum(1 for g in gates if g["passed"] is False)
    inconclusive = sum(1 for g in gates if g["status"] == "INCONCLUSIVE")
    not_run = sum(1 for g in gates if g["status"] == "NOT RUN")
    skipped = sum(1 for g in gates if g["status"] == "SKIPPED")
    return {
        "gates": gates,
        "all_passed": all_passed,
        "summary": f"{passed} passed, {failed} failed, {inconclusive} inconclusive, {not_run} not run, "
                   f"{skipped} skipped ({len(gates)} declared)",
        "attestation": {"declared": len(gates), "evaluated": len(gates) - not_run - skipped, "passed": passed,
                        "failed": failed, "inconclusive": inconclusive, "not_run": not_run, "skipped": skipped},
        "coverage": [{"kpi": g["kpi"], "status": g["status"], "reason": _coverage_reason(g)} for g in gates],
    }


def _same_report(mine, theirs):
    """Equal reports, each gate's keys in the same order."""
    return mine == theirs and [list(g) for g in mine["gates"]] == [list(g) for g in theirs["gates"]]


def _setup(named):
    def setup(size):
        schemas, solvers, targets, results = _build(size)
        registry = solvers if named else {}
        product = _Product(targets)

        def ours():
            with _registry(schemas, registry):
                return product.evaluate_gates(results)

        def alternative():
            with _registry(schemas, registry):
                return _python_evaluate_gates(product, results)

        statuses = {g["status"] for g in ours()["gates"]}
        assert statuses == {"PASS", "WARN", "FAIL", "SKIPPED"}, statuses
        return {"ours": ours,
                "alternatives": [{"label": "the same gate rules read plainly in Python (same registry and KPI lookup)",
                                  "run": alternative, "same": _same_report, "goal": None if named else 3}]}

    return setup


BENCHMARKS = [
    {"name": "evaluate_gates, ranged targets", "sizes": (100, 1_000, 5_000), "unit": "KPIs",
     "setup": _setup(named=False), "goal_size": 1_000},
    {"name": "evaluate_gates, ranged targets, every KPI named by a solver declaration", "sizes": (100, 1_000, 5_000),
     "unit": "KPIs", "setup": _setup(named=True)},
]

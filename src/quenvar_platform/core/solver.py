"""Stand-in for the platform's solver registry.

The registry is data: domain schemas and solver declarations (``solver.yaml``
as parsed). It comes from the folder named by ``QUENVAR_SOLVER_REGISTRY``
(``domains.yaml``: domain -> schema; ``solvers.yaml``: alias -> declaration)
or, without it, from the built-in sample below. Tests replace it with
``set_registry(...)`` and restore it with ``reset()``.

Two uses of one name differ between callers and both are served: a solver
declaration's ``name`` is its display name, while the record that
``default_solver_for`` answers names the solver by its alias (the name a
dispatch takes). ``_all_solvers()`` and ``_all_enriched()`` map alias to
declaration; both records also carry the ``alias``.
"""

import copy
import os
from pathlib import Path

import yaml

_SAMPLE_DOMAINS = {
    "aero": {
        "kpis": {
            "cd": {"usd_attr": "quenvar:current:cd", "direction": "minimize", "unit": "-"},
            "cl": {"usd_attr": "quenvar:current:cl", "direction": "neutral", "unit": "-"},
            "drag_force_n": {"usd_attr": "quenvar:current:drag_force_n", "direction": "minimize", "unit": "N"},
        },
        "history_prefix": "domain=aero",
        "source_prefix": "sim:aero",
    },
    "dynamics": {
        "kpis": {
            "max_lateral_g": {"usd_attr": "quenvar:current:max_lateral_g", "direction": "maximize", "unit": "g"},
            "understeer_gradient": {"usd_attr": "quenvar:current:understeer_gradient", "unit": "deg/g"},
        },
        "history_prefix": "domain=dynamics",
        "source_prefix": "sim:dynamics",
    },
}

_SAMPLE_SOLVERS = {
    "aero-rans": {
        "name": "Aero RANS",
        "domain": "aero",
        "image": "registry.quenvar.example/solvers/aero-rans:1.4",
        "version": "1.4",
        "kpi_spec": {"kpis": {"cd": {"display_name": "Drag coefficient"}, "cl": {}, "drag_force_n": {}}},
        "compute": {"requirements": {"min_ram_mb": 8192, "min_disk_mb": 4096, "arch": ["amd64", "arm64"]}},
        "overrides": {"reject": ["mesh.cells", "solver.threads"]},
        "inputs": {
            "speed_kph": {"default": 120.0, "path": "flow.speed_kph"},
            "frontal_area": {"default": 2.2, "path": "geometry.frontal_area_m2"},
        },
        "tests": {"smoke": {"speed_kph": 60.0}},
    },
    "dyn-bicycle": {
        "name": "Bicycle model",
        "domain": "dynamics",
        "image": "registry.quenvar.example/solvers/dyn-bicycle:0.9",
        "version": "0.9",
        "kpi_spec": {"kpis": ["max_lateral_g", "understeer_gradient"]},
        "compute": {"requirements": {"min_ram_mb": 512}},
        "overrides": {"reject": []},
        "inputs": {
            "mass": {"default": 1800.0, "path": "vehicle.mass"},
            "speed_kmh": {"default": 80.0, "path": "manoeuvre.speed_kmh"},
        },
        "tests": {"skidpad": {"radius_m": 40.0}, "lane_change": {"radius_m": 120.0, "speed_kmh": 100.0}},
    },
}

_domains = None
_solvers = None


def _load():
    global _domains, _solvers
    if _domains is None:
        folder = os.environ.get("QUENVAR_SOLVER_REGISTRY")
        if folder:
            _domains = _read_yaml(Path(folder) / "domains.yaml")
            _solvers = _read_yaml(Path(folder) / "solvers.yaml")
        else:
            _domains, _solvers = copy.deepcopy(_SAMPLE_DOMAINS), copy.deepcopy(_SAMPLE_SOLVERS)
    return _domains, _solvers


def _read_yaml(path):
    with open(path, encoding="utf-8") as handle:
        return yaml.safe_load(handle) or {}


def set_registry(domains=None, solvers=None):
    """Replace the registry's answers (test hook)."""
    global _domains, _solvers
    _domains = dict(domains or {})
    _solvers = dict(solvers or {})


def reset():
    """Forget replaced answers; the next call reads the registry again."""
    global _domains, _solvers
    _domains = _solvers = None


def get_domain_schemas():
    return _load()[0]


def get_domain_schema(domain):
    return _load()[0].get(domain)


def list_domains():
    """One display record per domain: its name, declared KPIs and the aliases of its solvers."""
    enriched = _all_enriched()
    return [
        {
            "domain": domain,
            "kpis": list((schema or {}).get("kpis") or {}),
            "solvers": [alias for alias, config in enriched.items() if domain in config["domains"]],
        }
        for domain, schema in _load()[0].items()
    ]


def get_solver_config(alias):
    if alias == "auto":
        return None
    return _load()[1].get(alias)


def all_solver_aliases():
    return list(_load()[1])


def _all_solvers():
    """Alias -> declaration of every registered solver."""
    return {alias: dict(config, alias=alias) for alias, config in _load()[1].items()}


def _all_enriched():
    """Alias -> declaration with ``domains`` (every domain it serves, any product) and ``kpis``."""
    enriched = _all_solvers()
    for record in enriched.values():
        record["kpis"] = list(_kpi_names(record))
        record["domains"] = _domains_served(record)
    return enriched


def _declared_domains(config):
    """The domains a solver declares for any product: its ``domains`` list, then its ``domain``."""
    domains = []
    for domain in list(config.get("domains") or []) + [config.get("domain")]:
        if domain and domain not in domains:
            domains.append(domain)
    return domains


def _domains_served(config):
    domains = _declared_domains(config)
    for domain in [p.get("domain") for p in (config.get("products") or {}).values() if p]:
        if domain and domain not in domains:
            domains.append(domain)
    return domains


def _kpi_names(config):
    kpis = (config.get("kpi_spec") or {}).get("kpis") or {}
    return list(kpis)


def _in_scope(config, product):
    products = (config.get("scope") or {}).get("products")
    return not products or product in products


def _domains_for_product(config, product):
    """The domains a solver serves for ``product``: the product's own entry decides, else the declared ones."""
    per_product = (config.get("products") or {}).get(product) or {}
    if per_product.get("domain"):
        return [per_product["domain"]]
    return _declared_domains(config)


def get_solvers_for_product(name):
    """One record per (solver, domain) that serves the product, in registry order."""
    return [
        {"alias": alias, "domain": domain, "name": config.get("name", alias)}
        for alias, config in _load()[1].items()
        if _in_scope(config, name)
        for domain in _domains_for_product(config, name)
    ]


def default_solver_for(domain):
    """The domain's default solver: the first declared with ``default: true``, else the first of the domain."""
    candidates = [(alias, config) for alias, config in _load()[1].items() if domain in _declared_domains(config)]
    if not candidates:
        return None
    alias, config = sorted(candidates, key=lambda item: not item[1].get("default"))[0]
    return {"name": alias, "domain_alias": config.get("domain_alias", ""), "domain": domain}


_RANGE_SUFFIXES = ("_min", "_nominal", "_max")


def get_kpi_domains(kpi):
    """The domains that declare ``kpi`` (a range name such as cd_min counts as its KPI), as a set.

    A KPI belongs to the domains whose schema declares it and to every domain
    of a solver whose ``kpi_spec`` lists it.
    """
    domains_schemas, solvers = _load()
    names = {kpi}
    for suffix in _RANGE_SUFFIXES:
        if kpi.endswith(suffix) and len(kpi) > len(suffix):
            names.add(kpi[: -len(suffix)])
    found = {domain for domain, schema in domains_schemas.items() if names & set((schema or {}).get("kpis") or {})}
    for config in solvers.values():
        if names & set(_kpi_names(config)):
            found.update(_domains_served(config))
    return found


def get_kpi_display_name(kpi):
    for config in _load()[1].values():
        kpis = (config.get("kpi_spec") or {}).get("kpis")
        if isinstance(kpis, dict) and isinstance(kpis.get(kpi), dict) and kpis[kpi].get("display_name"):
            return kpis[kpi]["display_name"]
    return kpi


def _image_available_locally(image):
    return False


def get_solver_inputs(alias, product_name=None):
    config = get_solver_config(alias) or {}
    return dict(config.get("inputs") or {})


def get_solver_tests(alias):
    config = get_solver_config(alias) or {}
    return dict(config.get("tests") or {})


def resolve_test_preset(alias, test, product_name=None):
    """(inputs of the named test, None), or ({}, why the test cannot be used)."""
    tests = get_solver_tests(alias)
    if test in tests:
        return dict(tests[test] or {}), None
    declared = ", ".join(sorted(map(str, tests))) or "none"
    return {}, f"solver {alias!r} declares no test {test!r} (declared tests: {declared})"


def merge_solver_inputs(vehicle, backend, overrides, product_name=None, design_keys=None):
    """The case as a flat mapping: declared inputs from the vehicle (or their defaults), then overrides."""
    merged = {}
    for key, spec in get_solver_inputs(backend, product_name=product_name).items():
        spec = spec or {}
        if key in (vehicle or {}):
            merged[key] = vehicle[key]
        elif "default" in spec:
            merged[key] = spec["default"]
    merged.update(overrides or {})
    return merged


def collect_file_inputs(merged, backend, product_name):
    """File inputs of a case: the values that name existing files."""
    return [value for value in (merged or {}).values() if isinstance(value, str) and os.path.isfile(value)]

"""The product twin store: the one reader and writer of a product's layered USD files."""

import logging
import os
from datetime import datetime
from typing import Any

from pxr import Sdf as Sdf, Usd as Usd

_Path = str | os.PathLike[str]

logger: logging.Logger
_CANONICAL_SUBLAYER_ORDER: tuple[str, str, str, str, str]

def local_iso(ts_utc: datetime) -> str: ...
def local_zone_name(ts_utc: datetime | None = None) -> str: ...

# Reading
def _scan_prim_attributes(prim: Usd.Prim) -> dict[str, Any]: ...
def load_product(usda_path: _Path) -> dict[str, Any]: ...
def _design_intent_keys(usda_path: _Path) -> set[str]: ...
def ensure_canonical_layer_order(usda_path: _Path) -> bool: ...
def load_product_history(usda_path: _Path) -> list[dict[str, Any]]: ...

# Saving results
def write_domain_results(
    usda_path: _Path,
    domain: str,
    kpis: dict[str, Any],
    solver: str = "",
    provenance: dict[str, Any] | None = None,
    assumptions: dict[str, Any] | None = None,
    extra_meta: dict[str, Any] | None = None,
    save_target: str = "prototype",
    parameters: dict[str, Any] | None = None,
    only_missing_targets: bool = False,
    converged: bool = True,
    product_params: dict[str, Any] | None = None,
) -> dict[str, Any]: ...
def _build_history_entry(
    *,
    now: str,
    ts_dt: datetime,
    history_pfx: str,
    kpi_map: dict[str, Any],
    kpis: dict[str, Any],
    solver: str,
    extra_meta: dict[str, Any] | None,
    parameters: dict[str, Any] | None,
    provenance: dict[str, Any] | None,
) -> str: ...
def _layer_hand_set_target(prim_spec: Sdf.PrimSpec, kpi_key: str) -> bool: ...
def target_src_current(record: str | None) -> str: ...
def _layer_derived_target_image(prim_spec: Sdf.PrimSpec, kpi_key: str) -> str | None: ...
def write_provenance_attrs(
    prim: Sdf.PrimSpec | Usd.Prim, kv: dict[str, Any], *, ns: str = "quenvar:provenance"
) -> Any: ...

# History maintenance
def clean_history(usda_path: _Path, keep_days: int = 90) -> dict[str, Any]: ...
def tag_baseline(
    usda_path: _Path, domain: str, kpis: dict[str, Any], *, timestamp: datetime | None = None, run: str = ""
) -> bool: ...

# Layers
def _find_layer_by_name(stage: Usd.Stage, name: str) -> Sdf.Layer | None: ...
def _save_layer(layer: Sdf.Layer) -> None: ...
def product_name_from_path(usda_path: _Path) -> str: ...
def import_layer_weaker(usda_path: _Path, name: str, usda_text: str) -> bool: ...
def import_history_entries(usda_path: _Path, raw_entries: list[Any]) -> int: ...

# Diffs
def diff_products(
    path_a: _Path, path_b: _Path, attrs: list[str] | None = None
) -> dict[str, tuple[Any, Any, int | float | None]]: ...
def diff_against_benchmark(usda_path: _Path, competitor_name: str) -> dict[str, tuple[Any, Any, int | float | None]]: ...

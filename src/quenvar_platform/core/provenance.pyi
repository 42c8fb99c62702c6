"""Run provenance: canonical JSON, the run fingerprint and the provenance record."""

import os
from datetime import datetime
from typing import Any

def local_iso(ts_utc: datetime) -> str: ...
def local_zone_name(ts_utc: datetime | None = None) -> str: ...
def _canonical_json(obj: Any) -> str: ...
def _canonicalise(obj: Any) -> Any: ...
def _emit(obj: Any) -> str: ...
def _sha256(data: bytes) -> str: ...
def _sha256_file(path: str | os.PathLike[str]) -> str | None: ...
def get_image_digest(image: str) -> str | None: ...
def compute_run_fingerprint(
    *,
    image_digest: str | None = None,
    solver_version: str = "",
    solver_cert: str = "",
    case_yaml: str = "",
    parameters: dict[str, Any] | None = None,
    geometry_hash: str | None = None,
    mesh_cache: str = "none",
) -> str: ...
def build_provenance_record(
    image: str,
    case_yaml: str,
    geometry_files: list[str | os.PathLike[str]] | None = None,
    *,
    parameters: dict[str, Any] | None = None,
    solver_version: str = "",
    solver_cert: str = "missing",
    mesh_cache: str = "none",
    attribution: dict[str, Any] | None = None,
) -> dict[str, str]: ...
def with_attribution(
    provenance: dict[str, str] | None,
    attribution: dict[str, Any] | None,
    *,
    image: str = "",
    case_yaml: str = "",
) -> dict[str, str]: ...

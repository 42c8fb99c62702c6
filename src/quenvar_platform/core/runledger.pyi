import datetime
import os
from typing import Any

_ETC_TIMEZONE: str
_ETC_LOCALTIME: str

def local_iso(ts_utc: datetime.datetime) -> str: ...
def local_zone_name(ts_utc: datetime.datetime | None = None) -> str: ...
def _make_run_id(manoeuvre: str, ts_utc: datetime.datetime) -> str: ...
def write_run_record(
    usda_path: str | os.PathLike[str],
    result: dict[str, Any],
    domain: str,
    solver: str,
    provenance: dict[str, Any] | None = None,
    assumptions: dict[str, dict[str, Any]] | None = None,
    parameters: dict[str, Any] | None = None,
    timestamp: datetime.datetime | None = None,
    run_id: str | None = None,
) -> dict[str, Any]: ...

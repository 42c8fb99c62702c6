"""Stand-in for the platform's run store: where a run's files go."""

from datetime import datetime, timezone
from pathlib import Path


def _check_folder_name(solver):
    if not isinstance(solver, str) or solver in ("", ".", "..") or any(c in solver for c in "/\\\0"):
        raise ValueError(f"solver name {solver!r} cannot be used as a folder name")


def run_dir(product_dir, solver, timestamp=None):
    """``product_dir/simulation_runs/<solver>/<timestamp>/``, created."""
    _check_folder_name(solver)
    if timestamp is None:
        timestamp = datetime.now(timezone.utc).strftime("%Y%m%dT%H%M%S%fZ")
    _check_folder_name(str(timestamp))
    path = Path(product_dir) / "simulation_runs" / solver / str(timestamp)
    path.mkdir(parents=True, exist_ok=True)
    return path

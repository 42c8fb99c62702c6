"""Releases: freezing a product's state into an immutable release file, reading, listing and diffing them."""

import os
from collections.abc import Callable
from datetime import datetime
from pathlib import Path
from typing import Any

from pxr import Sdf as Sdf, Usd as Usd

_Path = str | os.PathLike[str]

workspace_root: Callable[[], Path]

# Versions and sources
def _sanitise_version(version: str) -> str: ...
def _read_git_commit(cwd: _Path | None = None) -> str | None: ...

# Freezing
def _build_validation_summary(stage: Usd.Stage, usda_path: _Path) -> str: ...
def freeze_release(
    usda_path: _Path, version: str, notes: str = "", timestamp: datetime | None = None
) -> dict[str, Any]: ...

# Reading
def _read_release_metadata(release_path: _Path) -> dict[str, Any]: ...
def read_release(usda_path: _Path, version: str) -> dict[str, Any]: ...
def list_releases(usda_path: _Path) -> list[dict[str, Any]]: ...

# Diffing
def diff_releases(usda_path: _Path, version_a: str, version_b: str) -> dict[str, Any]: ...
def render_release_diff(report: dict[str, Any]) -> str: ...

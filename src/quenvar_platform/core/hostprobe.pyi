"""Host hardware probe, resource gate and case override filter."""

import os
from dataclasses import dataclass
from typing import Any, Self

_Workspace = str | os.PathLike[str] | None

_MARGINAL_THRESHOLD: float

def get_solver_config(alias: str) -> Any: ...

@dataclass
class HardwareProbe:
    ram_mb: int
    vram_mb: int | None
    cpu_cores: int
    arch: str
    disk_mb: int
    @classmethod
    def probe(cls, workspace: _Workspace = None) -> Self: ...

@dataclass
class SolverRequirements:
    min_ram_mb: int | None = None
    min_vram_mb: int | None = None
    min_disk_mb: int | None = None
    arch: list[str] | None = None
    gpu_required: bool = False
    @classmethod
    def from_solver(cls, solver: str) -> Self | None: ...

@dataclass
class GateResult:
    solver: str
    passed: bool
    severity: str
    messages: list[str]

def physical_cores() -> int: ...
def gate_solver_resources(solver: str, workspace: _Workspace = None, hw: HardwareProbe | None = None) -> GateResult: ...
def filter_overrides(solver: str, case_yaml: str) -> tuple[str, list[str]]: ...

def _lscpu_text() -> str | None: ...
def _cores_from_lscpu() -> int | None: ...
def _threads_per_core() -> int: ...
def _parse_meminfo(text: str) -> int | None: ...
def _ram_from_sysctl() -> int | None: ...
def _probe_ram() -> int: ...
def _probe_vram() -> int | None: ...
def _probe_arch() -> str: ...
def _probe_disk(workspace: _Workspace = None) -> int: ...
def _check_resource(
    resource_name: str, available: float | None, required: float | None, unit: str = "MB"
) -> tuple[str, str]: ...

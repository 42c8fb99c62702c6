"""Settings of the MCP server."""

from functools import _lru_cache_wrapper
from pathlib import Path

from pydantic import BaseModel

QUENVAR_HOME: Path

class HostConfig(BaseModel):
    """MCP server configuration — all paths and thresholds in one place."""

    port: int
    host: str
    log_dir: Path
    work_root: Path
    products_dir: Path
    stall_timeout: int
    cpu_idle_threshold: float
    max_run_seconds: int
    circuit_breaker_failure_threshold: int
    circuit_breaker_reset_seconds: int
    target_refresh: str
    @property
    def dispatch_log(self) -> Path: ...
    @property
    def server_log(self) -> Path: ...

hostconfig: _lru_cache_wrapper[HostConfig]

def _env(name: str, legacy: str, default: str) -> str: ...
def _resolve_products_dir() -> Path: ...
def _resolve_target_refresh() -> str: ...

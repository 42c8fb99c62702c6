"""Solver container images: registry reads, architecture decisions and the image pull."""

import re
import subprocess
from dataclasses import dataclass
from collections.abc import Callable
from typing import Any, Final

# --- docker helpers, registry reads, architecture decisions, file reads ---

_ANSI: Final[re.Pattern[str]]
_CREDENTIAL_ERROR_MARKERS: Final[tuple[str, ...]]
_REJECTED_CREDENTIAL_MARKERS: Final[tuple[str, ...]]
_ANON_CONFIG_DIR: str | None

def _strip_ansi(text: str) -> str: ...
def credential_helper_hint(stderr: str) -> str | None: ...
def _anonymous_docker_config() -> str | None: ...
def run_manifest_inspect(image: str, *, verbose: Any = False, timeout: int = 30) -> subprocess.CompletedProcess[str]: ...
def host_machine_arch() -> str: ...
def local_image_arch(image: str) -> str | None: ...
def platform_flags_for_local_image(image: str) -> list[str]: ...
def registry_linux_architectures(image: str) -> set[str]: ...
def resolve_pull(image: str) -> tuple[list[str], str | None]: ...
def image_layer_plan(image: str, arch: str | None = None) -> tuple[int, int, frozenset[str]] | None: ...
def docker_cat(image: str, path: str, timeout: int = 15) -> str | None: ...

# --- the pull: progress model, one attempt, the image pull ---

_LAYER_LINE: Final[re.Pattern[str]]
_HAVE_PTY: Final[bool]

def _pull_percent(line: str) -> float | None: ...

class _LayerProgress:
    _BYTES: Final[re.Pattern[str]]
    _SCALE: Final[dict[str, float]]
    def __init__(
        self, *, layer_count: int | None = None, total_bytes: int | None = None, layer_ids: frozenset[str] | None = None
    ) -> None: ...
    def feed(self, line: str, /) -> float | None: ...
    def layers(self) -> tuple[int, int | None]: ...
    @property
    def _layers(self) -> dict[str, list[float]]: ...
    @property
    def _shown(self) -> float: ...
    @property
    def _known_count(self) -> int: ...
    @property
    def _plan_layers(self) -> int | None: ...
    @property
    def _plan_bytes(self) -> float | None: ...
    @property
    def _want_ids(self) -> frozenset[str]: ...
    @property
    def _done_layers(self) -> set[str]: ...

@dataclass(frozen=True)
class PullResult:
    """The outcome of one image pull, with the reason when it failed."""

    ok: bool
    detail: str = ""

def _pull_once(
    argv: list[str],
    *,
    timeout: int,
    on_progress: Callable[[float], object] | None,
    echo: Any,
    on_layers: Callable[[int, int | None], object] | None = None,
    plan: tuple[int, int, frozenset[str]] | tuple[()] | None = None,
    env: dict[str, str] | None = None,
) -> PullResult: ...
def pull_image(
    image: str,
    *,
    timeout: float = 900,
    on_progress: Callable[[float], object] | None = None,
    on_layers: Callable[[int, int | None], object] | None = None,
    echo: Any = False,
) -> PullResult: ...

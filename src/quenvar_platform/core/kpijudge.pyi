"""KPI range gates: simulation results judged against a product's design-intent targets."""

from collections.abc import Callable, Mapping
from typing import Any

_Row = dict[str, Any]
_Results = Mapping[str, Mapping[str, Any]] | None

# Bound when the module loads.
_get_kpi: Callable[[Any, str], Any]
get_kpi_display_name: Callable[[str], Any]

class GatesMixin:
    """Range gates of KPI results against the design-intent targets of the object it is joined into."""

    # Placeholders that yield None; the joined object's own members win. Read
    # only, so that a product class's properties (VehicleHub's `targets` and
    # `name`) may stand in for them in `class Product(VehicleHub, GatesMixin)`.
    @property
    def targets(self) -> Mapping[str, float] | None: ...
    @property
    def name(self) -> str | None: ...
    # Supplied by the joined object (declared only).
    _vehicle: dict[str, Any]
    def evaluate_gates(self, results: _Results = None) -> dict[str, Any]: ...
    def _kpi_directions(self) -> dict[str, Any]: ...
    def run_gates(self, results: _Results = None) -> dict[str, Any]: ...
    def assess(self, results: _Results = None) -> dict[str, Any]: ...

def _make_gate(
    kpi_key: str,
    domain: str,
    value: float | None,
    passed: bool | None,
    *,
    t_min: float | None,
    t_nom: float | None,
    t_max: float | None,
    status: str,
    message: str | None = None,
) -> _Row: ...
def _evaluate_range(
    value: float, t_min: float | None, t_nom: float | None, t_max: float | None, direction: str
) -> tuple[bool, str]: ...
def _coverage_reason(g: Mapping[str, Any]) -> str: ...
def _gate_message(g: Mapping[str, Any]) -> str: ...

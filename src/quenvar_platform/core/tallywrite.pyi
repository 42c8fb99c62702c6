"""The single save path of run results, with design-intent target population and the baseline request."""

from collections.abc import Mapping
from typing import Any

from rich.console import Console

_console: Console
STYLE_HEADER: str

def prompt_save_usd(
    product: Any,
    *,
    results: Mapping[Any, Any] | None = None,
    all_gates_passed: object = False,
    save_target: str = "prototype",
    force_targets: object = False,
    gates_payload: Mapping[Any, Any] | None = None,
) -> bool: ...
def _populate_design_intent_from_results(
    product: Any, results_by_domain: dict[Any, Any], *, force: object = False
) -> None: ...

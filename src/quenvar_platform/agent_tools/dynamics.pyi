"""Agent tools for vehicle dynamics: manoeuvre runs and gate assessment."""

from typing import Any

from quenvar_platform.core.agent import AgentContext as AgentContext

def register(ctx: AgentContext) -> dict[str, dict[str, Any]]: ...
def _dynamics_manoeuvres() -> list[str]: ...

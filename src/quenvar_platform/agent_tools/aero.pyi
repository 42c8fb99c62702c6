"""Agent tools for aerodynamics: CFD runs, gate assessment and range competitiveness."""

from typing import Any

from quenvar_platform.core.agent import AgentContext as AgentContext

def register(ctx: AgentContext, aero_solvers: list[dict[str, Any]] | None = None) -> dict[str, dict[str, Any]]: ...

"""A recording stand-in for the MCP client's save tool (import the fixtures into a test module).

``save_tool``: installs a fake ``quenvar_platform.mcp.mcp_client`` whose
``SolverMCPClient`` records every ``save_results`` call's keywords (in
order) and answers with ``save_tool.answer(kwargs)``, by default
``{"status": "ok", "written": len(kpis)}``. ``wide_console``: the save path's
console replaced by one 300 columns wide, so no line wraps. ``Product``: a
product object with only what the save path reads.
"""

import sys
import types
from pathlib import Path

import pytest


class Product:
    """``usd_path`` and ``specs`` (a fresh shallow copy on every access)."""

    def __init__(self, usd_path="/work/products/aurora/aurora.usda", specs=None):
        self.usd_path = Path(usd_path)
        self._specs = dict(specs or {})
        self.specs_reads = 0

    @property
    def specs(self):
        self.specs_reads += 1
        return dict(self._specs)


class SaveTool:
    def __init__(self):
        self.calls = []
        self.clients = 0
        self.answer = lambda kwargs: {"status": "ok", "written": len(kwargs["kpis"])}

    def client_class(self):
        tool = self

        class SolverMCPClient:
            def __init__(self):
                tool.clients += 1

            def save_results(self, **kwargs):
                tool.calls.append(kwargs)
                return tool.answer(kwargs)

        return SolverMCPClient

    def by_target(self, target):
        return [call for call in self.calls if call["save_target"] == target]


@pytest.fixture
def save_tool(monkeypatch):
    tool = SaveTool()
    fake = types.ModuleType("quenvar_platform.mcp.mcp_client")
    fake.SolverMCPClient = tool.client_class()
    monkeypatch.setitem(sys.modules, "quenvar_platform.mcp.mcp_client", fake)
    return tool


@pytest.fixture
def wide_console(monkeypatch):
    from rich.console import Console

    from quenvar_platform.core import tallywrite

    monkeypatch.setattr(tallywrite, "_console", Console(highlight=False, width=300))


@pytest.fixture
def refresh_policy(monkeypatch):
    """``refresh_policy("ask")`` sets the target-refresh policy for this test."""
    from quenvar_platform.core.hostconfig import hostconfig

    def choose(word):
        monkeypatch.setenv("QUENVAR_TARGET_REFRESH", word)
        hostconfig.cache_clear()

    yield choose
    hostconfig.cache_clear()

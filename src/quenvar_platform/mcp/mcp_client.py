"""Stand-in for the platform's MCP client: the solver tools of the local MCP server.

``SolverMCPClient()`` speaks to the stand-in server (``mcp_server``) on the
loopback address at the configured port (``QUENVAR_MCP_PORT``). A tool call
is one JSON-RPC request POSTed to ``/mcp/``::

    {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
     "params": {"name": "simulate", "arguments": {...}}}

and the tool's answer comes back as the reply's ``result``. The server's
tools are ``simulate`` and ``save_results`` (see ``solver_tools``). Both
carry, besides the product's name, ``products_dir``: the products folder
this process finds products in (``QUENVAR_PRODUCTS_DIR``, else
``$QUENVAR_ROOT/products``, else ``products`` in the working folder), made
absolute, so that a server started from another folder works on this
script's product and not on its own folder's namesake. A run
that fails inside the solver, and a save that fails, are answers (``status``
other than "success"/"ok", with ``error``); a request the server cannot
carry out at all comes back as a JSON-RPC ``error`` and raises
``MCPToolError``. A server that does not answer raises the HTTP client's
error. Nothing is caught for the caller.
"""

import itertools
import json
import os

import httpx

_CONNECT_TIMEOUT_S = 5.0
_SAVE_TIMEOUT_S = 300.0


class MCPToolError(RuntimeError):
    """The MCP server refused or could not carry out a tool call."""


def _jsonable(value):
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if isinstance(value, (set, frozenset, tuple)):
        return list(value)
    raise TypeError(f"{type(value).__name__} cannot be sent to the MCP server")


def _callers_products_dir():
    """Absolute, since the server would read a relative folder from its own working folder."""
    from quenvar_platform.core.api import _products_dir

    return str(_products_dir().absolute())


class SolverMCPClient:
    """One connection's worth of state: the request counter."""

    def __init__(self):
        self._ids = itertools.count(1)

    def simulate(self, *, domain, product_name, solver, case_yaml, nprocs=None, attribution=None, geometry=None):
        """Run one simulation; answers the solver's result dictionary."""
        from quenvar_platform.core.hostconfig import hostconfig

        arguments = {
            "domain": domain,
            "product_name": product_name,
            "products_dir": _callers_products_dir(),
            "solver": solver,
            "nprocs": nprocs,
            "case_yaml": case_yaml,
            "attribution": attribution,
            "geometry": geometry,
        }
        # The server bounds a run by max_run_seconds itself; wait a little longer than that.
        return self._call("simulate", arguments, read_timeout=hostconfig().max_run_seconds + 60.0)

    def save_results(
        self,
        *,
        product_name,
        domain,
        kpis,
        solver="",
        provenance=None,
        assumptions=None,
        extra_meta=None,
        save_target="prototype",
        tag_baseline=False,
        converged=True,
        gates=None,
        run_id="",
        only_missing_targets=False,
    ):
        """Write one domain's results (or derive design-intent targets); answers {"status", "written", ...}."""
        arguments = {
            "product_name": product_name,
            "products_dir": _callers_products_dir(),
            "domain": domain,
            "kpis": kpis,
            "solver": solver,
            "provenance": provenance,
            "assumptions": assumptions,
            "extra_meta": extra_meta,
            "save_target": save_target,
            "tag_baseline": tag_baseline,
            "converged": converged,
            "gates": gates,
            "run_id": run_id,
            "only_missing_targets": only_missing_targets,
        }
        return self._call("save_results", arguments, read_timeout=_SAVE_TIMEOUT_S)

    def _call(self, tool, arguments, read_timeout):
        from quenvar_platform.core.serverkeeper import _server_port

        request = {
            "jsonrpc": "2.0",
            "id": next(self._ids),
            "method": "tools/call",
            "params": {"name": tool, "arguments": arguments},
        }
        body = json.dumps(request, default=_jsonable)
        timeout = httpx.Timeout(read_timeout, connect=_CONNECT_TIMEOUT_S)
        # The server listens on loopback only; a proxy setting must never see these requests.
        response = httpx.post(
            f"http://127.0.0.1:{_server_port()}/mcp/",
            content=body,
            headers={"Content-Type": "application/json"},
            timeout=timeout,
            trust_env=False,
        )
        response.raise_for_status()
        reply = response.json()
        if "error" in reply:
            error = reply["error"] or {}
            message = error.get("message", error) if isinstance(error, dict) else error
            hint = ""
            if isinstance(message, str) and message.startswith(("unexpected arguments", "missing arguments")):
                # A server started before an upgrade, whose version number did not change, is reused.
                hint = (f"\n  The MCP server on port {_server_port()} takes other arguments than this client sends:"
                        " it runs another build of the package. Stop it after upgrading (serverkeeper.stop_server());"
                        " the next simulation starts a current one.")
            raise MCPToolError(f"MCP tool {tool!r} failed: {message}{hint}")
        return reply.get("result")

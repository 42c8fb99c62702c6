"""Stand-in for the platform's MCP server program.

``python -m quenvar_platform.mcp.mcp_server --port P --host H`` serves HTTP
until it is terminated (SIGTERM). ``GET /health`` tells who runs it and which
version it started with; ``/mcp/`` takes JSON-RPC ``tools/list`` and
``tools/call`` requests by POST for the tools registered in ``TOOLS``.
Everything it prints goes to the log that its starter gave it.
"""

import argparse
import getpass
import json
import os
import signal
import socket
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import metadata


def _installed_version():
    try:
        return metadata.version("quenvar")
    except metadata.PackageNotFoundError:
        return "unknown"


# The version of the code this process runs, fixed when it starts: an upgrade
# on disk afterwards must show up as a difference.
VERSION = _installed_version()

# Tool name -> callable taking the call's arguments (a dict) and returning a
# JSON-serialisable result. The simulate and save tools register here.
TOOLS = {}

# The solver tools: simulate and save_results (see solver_tools).
from quenvar_platform.mcp.solver_tools import TOOLS as _SOLVER_TOOLS  # noqa: E402

TOOLS.update(_SOLVER_TOOLS)


def _user_name():
    try:
        return getpass.getuser()
    except (OSError, KeyError):
        return ""


def owner():
    """Who runs this server: interpreter, account and QUENVAR_HOME."""
    from quenvar_platform.core.paths import QUENVAR_HOME

    record = {"executable": sys.executable}
    if hasattr(os, "getuid"):
        record["uid"] = os.getuid()
    record["user"] = _user_name()
    record["home"] = str(QUENVAR_HOME)
    return record


def health():
    return {"status": "healthy", "version": VERSION, "owner": owner()}


def _rpc(request):
    method, params = request.get("method"), request.get("params") or {}
    if method == "tools/list":
        return {"tools": [{"name": name} for name in TOOLS]}
    if method == "tools/call":
        tool = TOOLS.get(params.get("name"))
        if tool is None:
            raise LookupError(f"unknown tool: {params.get('name')!r}")
        return tool(params.get("arguments") or {})
    raise LookupError(f"unknown method: {method!r}")


class _Handler(BaseHTTPRequestHandler):
    server_version = "quenvar-mcp"

    def _answer(self, status, document):
        body = json.dumps(document).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/health":
            self._answer(200, health())
        elif self.path.rstrip("/") == "/mcp":
            self._answer(405, {"error": "POST JSON-RPC requests to /mcp/"})
        else:
            self._answer(404, {"error": f"no such path: {self.path}"})

    def do_POST(self):
        if self.path.rstrip("/") != "/mcp":
            self._answer(404, {"error": f"no such path: {self.path}"})
            return
        length = int(self.headers.get("Content-Length") or 0)
        try:
            request = json.loads(self.rfile.read(length) or b"{}")
            reply = {"jsonrpc": "2.0", "id": request.get("id"), "result": _rpc(request)}
        except Exception as error:  # a failed tool answers the caller; the server stays up
            reply = {"jsonrpc": "2.0", "id": None, "error": {"code": -32000, "message": str(error)}}
        self._answer(200, reply)


class _Server(ThreadingHTTPServer):
    daemon_threads = True


class _Server6(_Server):
    address_family = socket.AF_INET6


def main(argv=None):
    parser = argparse.ArgumentParser(prog="mcp_server", description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args(argv)

    server_class = _Server6 if ":" in args.host else _Server
    try:
        server = server_class((args.host, args.port), _Handler)
    except (OSError, OverflowError) as error:
        print(f"MCP server cannot listen on {args.host}:{args.port}: {error}", file=sys.stderr, flush=True)
        return 1
    # Terminate cleanly: leave serve_forever through SystemExit and close the socket.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"MCP server {VERSION} listening on {args.host}:{args.port} (pid {os.getpid()})", flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
        print(f"MCP server (pid {os.getpid()}) stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

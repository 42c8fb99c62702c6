"""Ensuring the MCP server before a dispatch: reuse, refuse, restart or start, with status lines."""

from importlib import metadata

import pytest

from fakes.http_server import LoopbackServer
from fakes.mcp import mcp_env, our_owner, spawned, wait_for_health  # noqa: F401  (fixtures)
from quenvar_platform.core import serverkeeper as sk

PORT = 8123
STARTED = {"status": "started", "port": PORT, "pid": 77, "log": "/h/logs/mcp-server.log"}
RUNNING = {"status": "already_running", "port": PORT, "pid": 78}
FAILED = {"status": "error", "error": "MCP server failed to start (check /h/logs/mcp-server.log)\nboom"}
CONFLICT = "the MCP server on port 8123 is owned by bob (uid 1001), not you (uid 1000). Stop it as that user, ..."


@pytest.mark.parametrize("probe, conflict, stale, stop, start, lines, result, calls", [
    (4242, CONFLICT, None, None, None,
     [f"Could not use the MCP server: {CONFLICT}"], {"status": "error", "error": CONFLICT}, []),
    (-1, None, None, None, None, [], {"status": "already_running", "port": PORT}, []),
    (4242, None, "0.0.9", {"status": "stopped", "pid": 4242}, STARTED,
     ["MCP server was running 0.0.9, this CLI is newer — restarting it ...", f"MCP server ready on port {PORT}."],
     STARTED, ["stop", "start"]),
    (4242, None, "0.0.9", {"status": "not_running"}, RUNNING,
     ["MCP server was running 0.0.9, this CLI is newer — restarting it ...", f"MCP server ready on port {PORT}."],
     RUNNING, ["stop", "start"]),
    (4242, None, "0.0.9", {"status": "stopped", "pid": 4242}, FAILED,
     ["MCP server was running 0.0.9, this CLI is newer — restarting it ..."], FAILED, ["stop", "start"]),
    (4242, None, "0.0.9", {"status": "error", "error": "Cannot kill PID 4242"}, RUNNING,
     ["MCP server was running 0.0.9, this CLI is newer — restarting it ...",
      "Could not restart the MCP server: Cannot kill PID 4242"],
     {"status": "error", "error": "Cannot kill PID 4242"}, ["stop"]),
    (None, None, None, None, STARTED,
     [f"MCP server not running — starting it on port {PORT} ...",
      "MCP server ready (pid 77, log /h/logs/mcp-server.log). Running in the background."], STARTED, ["start"]),
    (None, None, None, None, RUNNING,
     [f"MCP server not running — starting it on port {PORT} ...", f"MCP server active on port {PORT}"],
     RUNNING, ["start"]),
    (None, None, None, None, FAILED,
     [f"MCP server not running — starting it on port {PORT} ...",
      *f"Could not start the MCP server: {FAILED['error']}".splitlines(),
      "Start it manually with: quenvar mcp start"], FAILED, ["start"]),
], ids=["conflict", "current", "stale-restarted", "stale-gone-meanwhile", "stale-start-fails", "stale-stop-fails",
        "started", "raced", "start-fails"])
def test_ensure(monkeypatch, capsys, probe, conflict, stale, stop, start, lines, result, calls):
    made = []
    monkeypatch.setattr(sk, "_server_port", lambda: PORT)
    monkeypatch.setattr(sk, "_is_server_running", lambda: probe)
    monkeypatch.setattr(sk, "_server_owner_conflict", lambda port: conflict)
    monkeypatch.setattr(sk, "_stale_server_version", lambda port: stale)
    monkeypatch.setattr(sk, "stop_server", lambda: made.append("stop") or stop)
    monkeypatch.setattr(sk, "start_server", lambda: made.append("start") or start)
    assert sk.ensure_server() == result
    assert capsys.readouterr().out.splitlines() == lines
    assert made == calls


@pytest.mark.parametrize("installed, answer, expected", [
    ("1.2.0", (200, {"version": "1.2"}), "1.2"),
    ("1.2.0", (200, {"version": "1.2.0"}), None),
    ("1.2.0", (200, {"version": "1.3.0"}), "1.3.0"),
    ("1.2.0", (200, {"version": "unknown"}), None),
    ("1.2.0", (200, {"version": None}), None),
    ("1.2.0", (200, {"version": ""}), None),
    ("1.2.0", (200, {"version": 1.2}), "1.2"),
    ("1.2.0", (500, {"version": "1.1.0"}), "1.1.0"),
    ("1.2.0", (200, None), None),
    ("1.2.0", (200, ["1.1.0"]), None),
    ("1.2.0", (200, "not json"), None),
    (None, (200, {"version": "1.1.0"}), None),
], ids=["exact-text", "same", "newer", "unknown", "null", "empty", "number", "status-500", "null-body", "list",
        "not-json", "no-metadata"])
def test_stale_version(mcp_env, monkeypatch, installed, answer, expected):
    def version(name):
        assert name == "quenvar"
        if installed is None:
            raise metadata.PackageNotFoundError(name)
        return installed

    monkeypatch.setattr(metadata, "version", version)
    with LoopbackServer({"/health": answer}, port=mcp_env.port):
        assert sk._stale_server_version(mcp_env.port) == expected
    assert sk._stale_server_version(mcp_env.port) is None, "no answer"


def test_ensure_starts_reuses_and_restarts_a_real_server(mcp_env, spawned, fake_commands, capsys):
    lsof = fake_commands["lsof"]
    stale = spawned.scripted_server(
        mcp_env.port, {"/health": [200, {"status": "healthy", "version": "0.0.1",
                                         "owner": our_owner(mcp_env.home)}]})
    lsof.on("*", stdout=f"{stale.pid}\n")

    result = sk.ensure_server()
    assert result["status"] == "started" and result["pid"] == spawned.pids[-1]
    assert capsys.readouterr().out.splitlines() == [
        "MCP server was running 0.0.1, this CLI is newer — restarting it ...",
        f"MCP server ready on port {mcp_env.port}.",
    ]
    assert stale.poll() is not None, "the stale server was stopped"
    assert wait_for_health(mcp_env.port).json()["version"] == metadata.version("quenvar")

    lsof.reset()
    lsof.on("*", stdout=f"{result['pid']}\n")
    assert sk.ensure_server() == {"status": "already_running", "port": mcp_env.port}
    assert capsys.readouterr().out == ""
    assert sk.stop_server() == {"status": "stopped", "pid": result["pid"]}

    first = sk.ensure_server()
    assert first["status"] == "started"
    assert capsys.readouterr().out.splitlines() == [
        f"MCP server not running — starting it on port {mcp_env.port} ...",
        f"MCP server ready (pid {first['pid']}, log {mcp_env.log}). Running in the background.",
    ]
    lsof.reset()
    lsof.on("*", stdout=f"{first['pid']}\n")
    assert sk.stop_server() == {"status": "stopped", "pid": first["pid"]}


def test_a_stale_server_that_is_not_ours_is_not_restarted(mcp_env, spawned, fake_commands, capsys):
    squatter = spawned.sleeper()
    fake_commands["lsof"].on("*", stdout=f"{squatter.pid}\n")
    with LoopbackServer({"/health": (200, {"version": "0.0.1"})}, port=mcp_env.port):
        result = sk.ensure_server()
    assert result["status"] == "error"
    assert result["error"].startswith(f"port {mcp_env.port} is held by PID {squatter.pid} (sleep 60)")
    printed = capsys.readouterr().out.splitlines()
    assert printed[-2:] == f"Could not restart the MCP server: {result['error']}".splitlines()
    assert squatter.poll() is None and spawned.pids == [squatter.pid]

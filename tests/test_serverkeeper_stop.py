"""Stopping the MCP server (only ever our own) and the running solver containers."""

import os
import signal
import subprocess
import sys

import pytest

from fakes.http_server import LoopbackServer
from fakes.mcp import mcp_env, our_owner, spawned  # noqa: F401  (fixtures)
from quenvar_platform.core import serverkeeper as sk


@pytest.fixture
def lsof(fake_commands):
    return fake_commands["lsof"]


@pytest.fixture
def kills(monkeypatch):
    """Records every os.kill the keeper sends, and sends it."""
    sent = []
    real = os.kill

    def kill(pid, sig):
        sent.append((pid, sig))
        return real(pid, sig)

    monkeypatch.setattr(os, "kill", kill)
    return sent


@pytest.fixture
def short_waits(monkeypatch):
    monkeypatch.setattr(sk, "_STOP_GRACE_S", 0.6)
    monkeypatch.setattr(sk, "_KILL_WAIT_S", 0.6)
    monkeypatch.setattr(sk, "_STOP_POLL_S", 0.05)


def gone_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_nothing_running(mcp_env, kills):
    assert sk.stop_server() == {"status": "not_running"}
    assert kills == []


def test_unknown_pid_is_never_signalled(mcp_env, lsof, kills):
    lsof.on("*", returncode=1)
    with LoopbackServer({"/health": (200, {})}, port=mcp_env.port):
        assert sk.stop_server() == {"status": "error", "error": "MCP server running but PID unknown"}
    assert kills == []


def test_a_process_that_is_not_our_server_is_left_alone(mcp_env, spawned, lsof, kills):
    victim = spawned.sleeper()
    lsof.on("*", stdout=f"{victim.pid}\n")
    # An older server publishes no owner; its command line is not ours either.
    with LoopbackServer({"/health": (200, {"status": "healthy"})}, port=mcp_env.port):
        result = sk.stop_server()
    assert result == {"status": "error", "error": (
        f"port {mcp_env.port} is held by PID {victim.pid} (sleep 60), which is not an MCP server of this quenvar "
        "install and account; it was left running.\n"
        "  Stop that process yourself, or set QUENVAR_MCP_PORT to a free port.")}
    assert kills == [] and victim.poll() is None


@pytest.mark.parametrize("owner_change", [
    {"uid": os.getuid() + 1}, {"executable": "/opt/other/python"}, {"uid": "nobody"},
])
def test_an_owner_of_another_account_or_install_is_not_confirmation(mcp_env, spawned, lsof, kills, owner_change):
    victim = spawned.sleeper()
    lsof.on("*", stdout=f"{victim.pid}\n")
    owner = {**our_owner(mcp_env.home), **owner_change}
    with LoopbackServer({"/health": (200, {"owner": owner})}, port=mcp_env.port):
        assert sk.stop_server()["status"] == "error"
    assert kills == []


@pytest.mark.parametrize("owner_change", [{"uid": os.getuid() + 1}, {"executable": "/opt/other/python"}])
def test_a_named_owner_that_is_not_us_outweighs_a_server_command_line(mcp_env, spawned, lsof, kills, monkeypatch,
                                                                      owner_change):
    # Another interpreter's server runs the same module; only a server that names no owner is judged by it.
    victim = spawned.sleeper()
    lsof.on("*", stdout=f"{victim.pid}\n")
    monkeypatch.setattr(sk, "_process_command_line",
                        lambda pid: ["/opt/other/python", "-m", "quenvar_platform.mcp.mcp_server", "--port", "1"])
    owner = {**our_owner(mcp_env.home), **owner_change}
    with LoopbackServer({"/health": (200, {"owner": owner})}, port=mcp_env.port):
        assert sk.stop_server()["status"] == "error"
    assert kills == [] and victim.poll() is None


def test_our_command_line_is_confirmation(mcp_env, spawned, lsof, kills, monkeypatch):
    # The victim is our own child: once it exits it must be reaped, not counted
    # alive as a zombie through the whole grace period; and once reaped, its
    # PID is free for any new process, so it is never signalled again.
    victim = spawned.sleeper()
    lsof.on("*", stdout=f"{victim.pid}\n")
    monkeypatch.setattr(sk, "_process_command_line",
                        lambda pid: [sys.executable, "-m", "quenvar_platform.mcp.mcp_server", "--port", "1"])
    missed = []
    recording = os.kill

    def kill(pid, sig):
        try:
            return recording(pid, sig)
        except ProcessLookupError:
            missed.append((pid, sig))
            raise

    monkeypatch.setattr(os, "kill", kill)
    with LoopbackServer({"/health": (200, {"status": "healthy"})}, port=mcp_env.port):
        assert sk.stop_server() == {"status": "stopped", "pid": victim.pid}
    assert kills[0] == (victim.pid, signal.SIGTERM)
    assert missed == [], "a signal went to the PID after its process was reaped"


def test_the_command_line_of_a_process(spawned):
    victim = spawned.sleeper()
    assert sk._process_command_line(victim.pid) == ["sleep", "60"]
    assert sk._process_command_line(gone_pid()) is None


def test_a_server_that_ignores_sigterm_is_killed(mcp_env, spawned, lsof, short_waits, monkeypatch):
    server = spawned.scripted_server(mcp_env.port, {"/health": [200, {"owner": our_owner(mcp_env.home)}]},
                                     ignore_sigterm=True)
    lsof.on("*", stdout=f"{server.pid}\n")
    monkeypatch.setattr(sk, "_KILL_WAIT_S", 30.0)  # ends as soon as it is gone, however loaded the machine
    forced = []
    real = sk._force_kill
    monkeypatch.setattr(sk, "_force_kill", lambda pid: forced.append(pid) or real(pid))
    assert sk.stop_server() == {"status": "stopped", "pid": server.pid}
    assert forced == [server.pid]


def test_a_server_that_survives_both_is_reported(mcp_env, spawned, lsof, short_waits, monkeypatch):
    server = spawned.scripted_server(mcp_env.port, {"/health": [200, {"owner": our_owner(mcp_env.home)}]},
                                     ignore_sigterm=True)
    lsof.on("*", stdout=f"{server.pid}\n")

    def failing_kill(pid):
        raise OSError("no kill today")

    monkeypatch.setattr(sk, "_force_kill", failing_kill)
    assert sk.stop_server() == {
        "status": "error", "error": f"MCP server (PID {server.pid}) did not exit after SIGTERM and force-kill"}
    assert server.poll() is None


def test_a_process_gone_before_the_signal_is_not_running(mcp_env, lsof):
    lsof.on("*", stdout=f"{gone_pid()}\n")
    with LoopbackServer({"/health": (200, {"owner": our_owner(mcp_env.home)})}, port=mcp_env.port):
        assert sk.stop_server() == {"status": "not_running"}


def test_a_server_gone_before_it_could_be_confirmed_is_not_running(mcp_env, monkeypatch, kills):
    # It exited after the probe: neither its health nor its command line can be read now.
    probes = iter([gone_pid()])
    monkeypatch.setattr(sk, "_is_server_running", lambda: next(probes, None))
    assert sk.stop_server() == {"status": "not_running"}
    assert kills == []


def test_a_refused_signal_is_reported_without_a_kill(mcp_env, lsof, monkeypatch):
    pid = gone_pid()
    lsof.on("*", stdout=f"{pid}\n")
    forced = []
    monkeypatch.setattr(sk, "_force_kill", forced.append)

    def refuse(pid, sig):
        raise PermissionError(1, "Operation not permitted")

    monkeypatch.setattr(os, "kill", refuse)
    with LoopbackServer({"/health": (200, {"owner": our_owner(mcp_env.home)})}, port=mcp_env.port):
        assert sk.stop_server() == {"status": "error", "error": f"Cannot kill PID {pid}"}
    assert forced == []


def test_force_kill(fake_commands, monkeypatch, kills, spawned):
    victim = spawned.sleeper()
    sk._force_kill(victim.pid)
    assert kills == [(victim.pid, signal.SIGKILL)]
    assert victim.wait(timeout=5) == -signal.SIGKILL

    monkeypatch.setattr("platform.system", lambda: "Windows")
    fake_commands["taskkill"].on("/F", stdout="SUCCESS\n", returncode=128)
    assert sk._force_kill(4242) is None
    assert fake_commands["taskkill"].calls == [["/F", "/PID", "4242"]]
    with pytest.raises(TypeError, match="pid must be int, not str"):
        sk._force_kill("4242")


# ---- solver containers ------------------------------------------------------

PS = ["ps", "--filter", "name=quenvar-solver", "--format", "{{.Names}}", "--no-trunc"]


@pytest.mark.parametrize("listing, names", [
    ("", []),
    ("\n  \n", []),
    ("quenvar-solver-aero-1\r\nquenvar-solver-dyn-2\r\n", ["quenvar-solver-aero-1", "quenvar-solver-dyn-2"]),
])
def test_running_solvers_are_stopped_in_one_command(fake_docker, listing, names):
    fake_docker.on("ps", stdout=listing, returncode=1)
    fake_docker.on("stop", returncode=1, stderr="partly failed\n")
    assert sk.stop_running_solvers() == names
    expected = [PS] + ([["stop", "--time", "5", *names]] if names else [])
    assert fake_docker.calls == expected


def test_solver_stop_without_docker_is_empty(no_docker):
    assert sk.stop_running_solvers() == []

"""Starting the MCP server: detached, logged, waited for, and reported."""

import json
import os
import subprocess
import sys
import time
from importlib import metadata

import httpx
import pytest

from fakes.http_server import LoopbackServer
from fakes.mcp import mcp_env, spawned  # noqa: F401  (fixtures)
from quenvar_platform.core import serverkeeper as sk


@pytest.fixture
def lsof(fake_commands):
    return fake_commands["lsof"]


def test_a_real_start_serves_health_and_is_found_again(mcp_env, spawned, lsof, monkeypatch):
    monkeypatch.setenv("QUENVAR_LOG_DIR", str(mcp_env.home / "elsewhere"))
    result = sk.start_server()
    assert list(result) == ["status", "port", "pid", "log"]
    assert result == {"status": "started", "port": mcp_env.port, "pid": spawned.pids[0], "log": str(mcp_env.log)}
    pid = result["pid"]
    assert os.getsid(pid) == pid, "the server leads a session of its own"

    health = httpx.get(f"http://127.0.0.1:{mcp_env.port}/health", trust_env=False)
    assert health.status_code == 200
    assert health.json() == {
        "status": "healthy",
        "version": metadata.version("quenvar"),
        "owner": {"executable": sys.executable, "uid": os.getuid(), "user": health.json()["owner"]["user"],
                  "home": str(mcp_env.home)},
    }
    assert httpx.get(f"http://127.0.0.1:{mcp_env.port}/mcp/", trust_env=False).status_code == 405
    assert sk._server_owner_conflict(mcp_env.port) is None

    lsof.on(f"-tiTCP:{mcp_env.port}", stdout=f"{pid}\n")
    assert sk.start_server() == {"status": "already_running", "port": mcp_env.port, "pid": pid}
    assert len(spawned.children) == 1

    assert sk.stop_server() == {"status": "stopped", "pid": pid}
    assert sk._is_server_running() is None
    log = mcp_env.log.read_text(encoding="utf-8")
    assert f"listening on 127.0.0.1:{mcp_env.port} (pid {pid})" in log
    assert f"(pid {pid}) stopped" in log


FAKE_INTERPRETER = """#!{python}
import json, os, sys
open_fds = []
for fd in range(3, 1024):
    try:
        os.fstat(fd)
        open_fds.append(fd)
    except OSError:
        pass
report = {{"argv": sys.argv[1:], "root": os.environ.get("QUENVAR_ROOT"), "sid": os.getsid(0),
          "pid": os.getpid(), "fds": open_fds}}
with open({report!r}, "w") as handle:
    json.dump(report, handle)
for number in range({lines}):
    print(f"line {{number + 1}}")
sys.exit(3)
"""


@pytest.fixture
def fake_interpreter(tmp_path, monkeypatch):
    """Point sys.executable at a script that reports how it was started, prints lines and exits."""
    report = tmp_path / "child.json"

    def install(lines):
        script = tmp_path / "fake-python"
        script.write_text(FAKE_INTERPRETER.format(python=sys.executable, report=str(report), lines=lines))
        script.chmod(0o755)
        monkeypatch.setattr(sys, "executable", str(script))
        return lambda: json.loads(report.read_text())

    return install


@pytest.fixture
def counted_probes(monkeypatch):
    calls = []
    real = sk._is_server_running

    def probe():
        calls.append(1)
        return real()

    monkeypatch.setattr(sk, "_is_server_running", probe)
    return calls


@pytest.mark.parametrize("lines, tail", [
    (0, ""),
    (3, "\nline 1\nline 2\nline 3"),
    (20, "\n" + "\n".join(f"line {n}" for n in range(6, 21))),
])
def test_a_child_that_exits_at_once(mcp_env, spawned, fake_interpreter, counted_probes, monkeypatch, lines, tail):
    child_report = fake_interpreter(lines)
    # The first pause lasts until the child has exited, however slowly it
    # starts on a loaded machine, so the wait must end with that attempt.
    real_sleep, deadline = time.sleep, time.monotonic() + 60

    def pause(seconds):
        while spawned.children[-1].poll() is None and time.monotonic() < deadline:
            real_sleep(0.01)

    monkeypatch.setattr(time, "sleep", pause)
    monkeypatch.delenv("QUENVAR_ROOT", raising=False)
    monkeypatch.setenv("QUENVAR_MCP_HOST", "0.0.0.0")
    leak_r, leak_w = os.pipe()
    os.set_inheritable(leak_r, True)
    os.set_inheritable(leak_w, True)
    try:
        result = sk.start_server()
    finally:
        os.close(leak_r)
        os.close(leak_w)
    assert result == {"status": "error", "error": f"MCP server failed to start (check {mcp_env.log}){tail}"}
    assert len(counted_probes) == 2, "one probe before the start and one attempt"

    seen = child_report()
    from quenvar_platform.core.workspace import workspace_root
    assert seen["argv"] == ["-m", "quenvar_platform.mcp.mcp_server", "--port", str(mcp_env.port),
                            "--host", "0.0.0.0"]
    assert seen["root"] == str(workspace_root())
    assert seen["sid"] == seen["pid"] != os.getsid(0)
    assert seen["fds"] == [], "the server holds none of the caller's descriptors"


def test_an_empty_quenvar_root_is_passed_on(mcp_env, spawned, fake_interpreter, monkeypatch):
    child_report = fake_interpreter(0)
    monkeypatch.setenv("QUENVAR_ROOT", "")
    from quenvar_platform.core import workspace

    calls = []
    monkeypatch.setattr(workspace, "workspace_root", lambda: calls.append(1) or mcp_env.home)
    sk.start_server()
    assert child_report()["root"] == "" and calls == [1]


def test_a_full_log_is_rotated_before_the_start(mcp_env, spawned, fake_interpreter):
    fake_interpreter(1)
    mcp_env.log.parent.mkdir(parents=True)
    mcp_env.log.write_text("old run\n")
    os.truncate(mcp_env.log, 20 * 1024 * 1024)
    result = sk.start_server()
    assert result["error"].endswith("\nline 1")
    assert mcp_env.log.read_text() == "line 1\n"
    assert (mcp_env.log.parent / "mcp-server.log.1").stat().st_size == 20 * 1024 * 1024


@pytest.mark.parametrize("lsof_answer, pid", [({"stdout": "4242\n"}, 4242), ({"returncode": 1}, -1)])
def test_a_server_already_answering_is_reused(mcp_env, spawned, lsof, lsof_answer, pid):
    lsof.on("*", **lsof_answer)
    with LoopbackServer({"/health": (200, {"status": "healthy"})}, port=mcp_env.port):
        assert sk.start_server() == {"status": "already_running", "port": mcp_env.port, "pid": pid}
    assert spawned.calls == [] and not (mcp_env.home / "logs").exists()


def test_a_server_of_another_install_is_refused(mcp_env, spawned, lsof):
    lsof.on("*", stdout="4242\n")
    owner = {"executable": "/opt/other/bin/python", "uid": os.getuid()}
    with LoopbackServer({"/health": (200, {"owner": owner})}, port=mcp_env.port):
        result = sk.start_server()
    assert result["status"] == "error"
    assert result["error"].startswith(f"the MCP server on port {mcp_env.port} was started by a DIFFERENT quenvar")
    assert spawned.calls == []


def test_a_server_bound_where_the_probes_cannot_reach_is_given_up(mcp_env, spawned, monkeypatch):
    monkeypatch.setattr(sk, "_START_ATTEMPTS", 3)
    monkeypatch.setattr(sk, "_START_POLL_S", 0.2)
    monkeypatch.setenv("QUENVAR_MCP_HOST", "127.0.0.2")
    result = sk.start_server()
    assert result["status"] == "error"
    assert result["error"].startswith(f"MCP server failed to start (check {mcp_env.log})")
    assert spawned.children[0].poll() is None, "the child is left running"


class FakeChild:
    pid = 31337

    def poll(self):
        return 1


@pytest.mark.parametrize("system", ["Windows", "Linux", "Darwin"])
def test_detachment_options_per_platform(mcp_env, monkeypatch, system):
    calls = []
    monkeypatch.setattr("platform.system", lambda: system)
    monkeypatch.setattr(subprocess, "Popen", lambda argv, **kw: calls.append((argv, kw)) or FakeChild())
    monkeypatch.setattr(sk, "_is_server_running", lambda: None)
    assert sk.start_server()["status"] == "error"
    (argv, options), = calls
    assert argv[0] == sys.executable and argv[1:3] == ["-m", "quenvar_platform.mcp.mcp_server"]
    assert options["stderr"] == subprocess.STDOUT and options["close_fds"] is True
    assert options["stdout"].closed, "our handle on the log is closed once the child exists"
    if system == "Windows":
        assert options["creationflags"] == 0x00000008 | 0x00000200 and "start_new_session" not in options
    else:
        assert options["start_new_session"] is True and "creationflags" not in options

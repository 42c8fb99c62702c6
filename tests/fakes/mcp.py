"""Fixtures for the MCP server keeper tests (import them into a test module).

``mcp_env``: a fresh QUENVAR_HOME bound into the settings and keeper modules,
a free loopback port as QUENVAR_MCP_PORT, and the settings cache cleared
around the test. ``spawned``: every child started through subprocess.Popen
during the test is recorded and killed at the end if it still runs;
``spawned.scripted_server(routes)`` starts a scripted HTTP server process of
its own on the test's port.
"""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import httpx
import pytest

from fakes.http_server import free_port

_SCRIPTED = Path(__file__).with_name("http_server.py")


@pytest.fixture
def mcp_env(quenvar_home, monkeypatch):
    from quenvar_platform.core import hostconfig, serverkeeper

    monkeypatch.setattr(hostconfig, "QUENVAR_HOME", quenvar_home)
    monkeypatch.setattr(serverkeeper, "QUENVAR_HOME", quenvar_home)
    for name in ("QUENVAR_GATEWAY_PORT", "QUENVAR_MCP_HOST", "QUENVAR_GATEWAY_HOST", "QUENVAR_LOG_DIR"):
        monkeypatch.delenv(name, raising=False)
    port = free_port()
    monkeypatch.setenv("QUENVAR_MCP_PORT", str(port))
    hostconfig.hostconfig.cache_clear()
    yield SimpleNamespace(home=quenvar_home, port=port, log=quenvar_home / "logs" / "mcp-server.log")
    hostconfig.hostconfig.cache_clear()


def our_owner(home):
    return {"executable": sys.executable, "uid": os.getuid(), "user": "me", "home": str(home)}


class Spawned:
    def __init__(self, monkeypatch):
        self.children = []
        self.calls = []
        real = subprocess.Popen

        def recording_popen(*args, **kwargs):
            self.calls.append((args, kwargs))
            child = real(*args, **kwargs)
            self.children.append(child)
            return child

        monkeypatch.setattr(subprocess, "Popen", recording_popen)
        self._real = real

    @property
    def pids(self):
        return [child.pid for child in self.children]

    def scripted_server(self, port, routes, ignore_sigterm=False):
        """A scripted HTTP server in a process of its own, answering once this returns."""
        argv = [sys.executable, str(_SCRIPTED), str(port), __import__("json").dumps(routes)]
        if ignore_sigterm:
            argv.append("--ignore-sigterm")
        child = self._real(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.children.append(child)
        assert child.stdout.readline().strip() == "ready"
        child.stdout.close()
        return child

    def sleeper(self):
        """A `sleep 60` child, returned once it runs sleep (not the forked copy of us)."""
        child = self._real(["sleep", "60"])
        self.children.append(child)
        cmdline = Path(f"/proc/{child.pid}/cmdline")
        deadline = time.monotonic() + 10
        while not cmdline.read_bytes().startswith(b"sleep") and time.monotonic() < deadline:
            time.sleep(0.01)
        return child

    def finish(self):
        for child in self.children:
            if child.poll() is None:  # still our live child: safe to kill by PID
                child.send_signal(signal.SIGKILL)
                child.wait(timeout=10)


@pytest.fixture
def spawned(monkeypatch):
    tracker = Spawned(monkeypatch)
    yield tracker
    tracker.finish()


def wait_for_health(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return httpx.get(f"http://127.0.0.1:{port}/health", timeout=1.0, trust_env=False)
        except httpx.HTTPError:
            time.sleep(0.05)
    raise AssertionError(f"nothing answers on port {port}")

import os
import shutil
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from fakes.commands import FakeCommands  # noqa: E402
from fakes.products import write_product  # noqa: E402

# Everything the session writes outside the platform's own temporary folders
# lives under one folder: the tests' tmp_path folders and the scratch home.
# A passing run removes it; a failing one keeps it, with the folders of the
# failed tests, to look at.
_SESSION_ROOT = Path(tempfile.mkdtemp(prefix="quenvar-tests-"))

# Nothing a test does may touch the user's real home: point QUENVAR_HOME at a
# scratch folder before any platform module fixes it at import.
_SESSION_HOME = _SESSION_ROOT / "home"
_SESSION_HOME.mkdir()
os.environ["QUENVAR_HOME"] = str(_SESSION_HOME)


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    if config.option.basetemp is None:
        config.option.basetemp = str(_SESSION_ROOT / "tmp")


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    if exitstatus in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED):
        shutil.rmtree(_SESSION_ROOT, ignore_errors=True)


@pytest.fixture
def quenvar_home(tmp_path, monkeypatch):
    """A fresh QUENVAR_HOME for this test (environment and the paths module)."""
    from quenvar_platform.core import paths

    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("QUENVAR_HOME", str(home))
    monkeypatch.setattr(paths, "QUENVAR_HOME", home)
    return home


@pytest.fixture
def fake_commands(tmp_path, monkeypatch):
    """Fake programs first on PATH: ``fake_commands["docker"].on("image", "inspect", stdout=...)``."""
    fakes = FakeCommands(tmp_path / "fake-bin")
    monkeypatch.setenv("PATH", fakes.path_with_fakes())
    return fakes


@pytest.fixture
def fake_docker(fake_commands):
    """The fake ``docker`` program (no scripted answers yet: every call fails)."""
    return fake_commands["docker"]


@pytest.fixture
def no_docker(tmp_path, monkeypatch):
    """A PATH on which no ``docker`` can be found."""
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))


@pytest.fixture
def make_product(tmp_path):
    """Write a small layered product; returns its root .usda path (see fakes/products.py)."""
    def make(name="demo", **kwargs):
        return write_product(tmp_path / "products", name, **kwargs)

    return make


@pytest.fixture
def solver_registry():
    """The stand-in solver registry, restored after the test."""
    from quenvar_platform.core import solver

    yield solver
    solver.reset()


def run_python(code, env=None, timeout=60):
    """Run ``code`` in a fresh interpreter (for what a module binds at import)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=timeout
    )


@pytest.fixture
def fresh_python():
    return run_python


@pytest.fixture
def scripted_model():
    """A scripted language model on loopback, stopped after the test (see fakes/llm_server.py).

    Set ``scripted_model.models`` and ``scripted_model.replies`` before the
    requests that should see them; ``scripted_model.url`` is its base address.
    """
    from fakes.llm_server import ScriptedModel

    with ScriptedModel() as model:
        yield model


@pytest.fixture
def names(monkeypatch):
    """Names of the test's own, resolved to the socket addresses it gives:
    ``names["several.test"] = [sockaddr, ...]``; every other name as usual."""
    table = {}
    resolve = socket.getaddrinfo

    def getaddrinfo(host, port, *args, **kwargs):
        if host in table:
            return [(socket.AF_INET6 if len(address) == 4 else socket.AF_INET, socket.SOCK_STREAM,
                     socket.IPPROTO_TCP, "", address) for address in table[host]]
        return resolve(host, port, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    return table


_PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


@pytest.fixture
def no_proxies(monkeypatch):
    """No proxy variable set, in either case, whatever the machine running the tests sets."""
    for name in _PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)


@pytest.fixture
def proxy(no_proxies, monkeypatch):
    """A loopback proxy of the test's own, named by HTTP_PROXY, HTTPS_PROXY and
    ALL_PROXY (NO_PROXY unset): it answers nothing useful and keeps in
    ``proxy.requests`` every request that reached it."""
    from fakes.http_server import LoopbackServer

    with LoopbackServer() as server:
        for name in _PROXY_VARIABLES[:3]:
            monkeypatch.setenv(name, server.url)
        yield server

"""Finding the MCP server on its port, its listening process, and whose it is."""

import os
import sys

import pytest

from fakes.http_server import LoopbackServer
from fakes.mcp import mcp_env, our_owner  # noqa: F401  (fixture)
from quenvar_platform.core import serverkeeper as sk


@pytest.fixture
def lsof(fake_commands):
    return fake_commands["lsof"]


def test_the_port_comes_from_the_settings(mcp_env):
    assert sk._server_port() == mcp_env.port


def test_nothing_listening_is_none_and_runs_no_command(mcp_env, lsof):
    assert sk._is_server_running() is None
    assert lsof.calls == []


@pytest.mark.parametrize("routes", [
    {"/health": (503, {"status": "starting"})},
    {"/health": (404, "")},
    {"/health": (200, "<html>not json</html>")},
    {"/health": "drop", "/mcp/": (405, "")},
], ids=["503", "404", "not-json", "mcp-fallback"])
def test_any_http_answer_counts_and_the_listener_is_looked_up(mcp_env, lsof, routes):
    lsof.on(f"-tiTCP:{mcp_env.port}", "-sTCP:LISTEN", stdout="4242\n")
    with LoopbackServer(routes, port=mcp_env.port):
        assert sk._is_server_running() == 4242
    assert lsof.calls == [[f"-tiTCP:{mcp_env.port}", "-sTCP:LISTEN"]]


def test_both_paths_failing_is_none(mcp_env, lsof):
    with LoopbackServer({"/health": "drop", "/mcp/": "drop"}, port=mcp_env.port):
        assert sk._is_server_running() is None
    assert lsof.calls == []


def test_probes_go_to_loopback_whatever_the_bind_address(mcp_env, lsof, monkeypatch):
    monkeypatch.setenv("QUENVAR_MCP_HOST", "10.255.255.1")
    monkeypatch.setenv("HTTP_PROXY", "http://127.0.0.1:9")  # a proxy must never answer for the server
    monkeypatch.setenv("ALL_PROXY", "http://127.0.0.1:9")
    lsof.on("*", stdout="77\n")
    with LoopbackServer({"/health": (200, {})}, port=mcp_env.port):
        assert sk._is_server_running() == 77


def test_a_proxy_answer_never_passes_for_the_server(mcp_env, lsof, monkeypatch):
    # A proxy sees the absolute URL as the request path.
    health = (200, {"version": "0.0.1", "owner": {"executable": "/opt/other/python"}})
    with LoopbackServer({f"http://127.0.0.1:{mcp_env.port}/health": health}) as proxy:
        for name in ("HTTP_PROXY", "http_proxy", "ALL_PROXY"):
            monkeypatch.setenv(name, f"http://127.0.0.1:{proxy.port}")
        assert sk._is_server_running() is None
        assert sk._server_owner_conflict(mcp_env.port) is None
        assert sk._stale_server_version(mcp_env.port) is None


@pytest.mark.parametrize("answer, expected", [
    ({"stdout": "", "returncode": 1}, -1),
    ({"stdout": "  \n\t\n"}, -1),
    ({"stdout": "4242\n5151\n"}, 4242),
    ({"stdout": "4242\n", "returncode": 2}, -1),
    ({"stdout": "pid?\n"}, -1),
    ({"stdout": "0\n"}, -1),
    ({"stdout_b64": "/zQyNDIK"}, -1),
], ids=["exit-1", "blank", "two-ids", "nonzero", "not-a-number", "zero", "undecodable"])
def test_lsof_answers(mcp_env, lsof, answer, expected):
    lsof.on("*", **answer)
    with LoopbackServer({"/health": (200, {})}, port=mcp_env.port):
        assert sk._is_server_running() == expected


def test_lsof_missing_is_unknown(mcp_env, fake_commands, monkeypatch):
    monkeypatch.setenv("PATH", str(fake_commands.bin))
    with LoopbackServer({"/health": (200, {})}, port=mcp_env.port):
        assert sk._is_server_running() == -1


def test_windows_reads_the_listening_line_of_netstat(mcp_env, fake_commands, monkeypatch):
    monkeypatch.setattr("platform.system", lambda: "Windows")
    port = mcp_env.port
    fake_commands["netstat"].on("-ano", returncode=1, stdout="\r\n".join([
        "Active Connections",
        "  Proto  Local Address          Foreign Address        State           PID",
        f"  TCP    0.0.0.0:{port}0         0.0.0.0:0              LISTENING       1111",
        f"  TCP    127.0.0.1:{port}        127.0.0.1:50000        TIME_WAIT       0",
        f"  UDP    0.0.0.0:{port}          *:*                                    2222",
        f"  TCP    0.0.0.0:{port}          0.0.0.0:0              LISTENING       4242",
        f"  TCP    [::]:{port}             [::]:0                 LISTENING       5353",
    ]) + "\r\n")
    with LoopbackServer({"/health": (200, {})}, port=port):
        assert sk._is_server_running() == 4242
        fake_commands["netstat"].reset()
        fake_commands["netstat"].on("-ano", stdout=f"  TCP    0.0.0.0:{port}0    0.0.0.0:0    LISTENING    1111\n")
        assert sk._is_server_running() == -1
    assert fake_commands["netstat"].calls == [["-ano"]]


# ---- owner check ----------------------------------------------------------

MINE = os.getuid()


def message(kind, port, **values):
    tail = {
        1: "was started by a DIFFERENT quenvar install ({theirs}), not this one ({mine}). "
           "Stop it with that install, or set QUENVAR_MCP_PORT to a free port.",
        2: "is owned by {who} (uid {their_uid}), not you (uid {my_uid}). "
           "Stop it as that user, or set QUENVAR_MCP_PORT to a free port.",
        3: "is owned by {who} (home {their_home}), not you (home {my_home}). "
           "Stop it as that user, or set QUENVAR_MCP_PORT to a free port.",
    }[kind]
    return f"the MCP server on port {port} " + tail.format(**values)


def owner_cases(home, tmp_path):
    link = tmp_path / "python-link"
    link.symlink_to(sys.executable)
    ours = our_owner(home)
    return [
        ("status-500", (500, {"owner": {**ours, "uid": MINE + 1}}), None),
        ("no-owner", (200, {"status": "healthy"}), None),
        ("null-body", (200, None), None),
        ("owner-not-object", (200, {"owner": "someone"}), None),
        ("not-json", (200, "{"), None),
        ("symlinked-interpreter", (200, {"owner": {**ours, "executable": str(link)}}), None),
        ("same-uid-other-home", (200, {"owner": {**ours, "home": "/elsewhere"}}), None),
        ("other-install-first", (200, {"owner": {**ours, "executable": "/opt/other/python", "uid": MINE + 1}}),
         (1, {"theirs": "/opt/other/python", "mine": sys.executable})),
        ("other-uid-no-user", (200, {"owner": {"uid": 1001 if MINE != 1001 else 1002}}),
         (2, {"who": f"uid {1001 if MINE != 1001 else 1002}", "their_uid": 1001 if MINE != 1001 else 1002,
              "my_uid": MINE})),
        ("other-uid-named", (200, {"owner": {**ours, "uid": MINE + 5, "user": "bob"}}),
         (2, {"who": "bob", "their_uid": MINE + 5, "my_uid": MINE})),
        ("uid-text-equal", (200, {"owner": {**ours, "uid": str(MINE)}}), None),
        ("uid-not-a-number", (200, {"owner": {**ours, "uid": "root"}}),
         (2, {"who": "me", "their_uid": "root", "my_uid": MINE})),
        ("no-uid-other-home", (200, {"owner": {"executable": sys.executable, "home": "/h/bob", "user": "bob"}}),
         (3, {"who": "bob", "their_home": "/h/bob", "my_home": str(home)})),
    ]


def test_owner_conflicts(mcp_env, tmp_path):
    with LoopbackServer(port=mcp_env.port) as server:
        for name, answer, expected in owner_cases(mcp_env.home, tmp_path):
            server.routes["/health"] = answer
            want = None if expected is None else message(expected[0], mcp_env.port, **expected[1])
            assert sk._server_owner_conflict(mcp_env.port) == want, name


def test_no_answer_is_no_conflict(mcp_env):
    assert sk._server_owner_conflict(mcp_env.port) is None


def test_windows_compares_homes(mcp_env, monkeypatch):
    monkeypatch.setattr("platform.system", lambda: "Windows")
    owner = {"executable": sys.executable, "uid": MINE + 1, "home": r"C:\Users\Other\.quenvar"}
    with LoopbackServer({"/health": (200, {"owner": owner})}, port=mcp_env.port):
        assert sk._server_owner_conflict(mcp_env.port) == message(
            3, mcp_env.port, who="another account", their_home=owner["home"], my_home=str(mcp_env.home))


def test_port_argument(mcp_env):
    owner = {"executable": "/opt/other/python"}
    with LoopbackServer({"/health": (200, {"owner": owner})}, port=mcp_env.port):
        found = sk._server_owner_conflict(port=mcp_env.port + 0.75)
    assert found.startswith(f"the MCP server on port {mcp_env.port} was started by a DIFFERENT")
    for bad in ("8100", None, True):
        with pytest.raises(TypeError, match="port must be int"):
            sk._server_owner_conflict(bad)

"""The MCP server that dispatches solver runs: ensured before work, checked, stopped."""

import os
import socket

TITLE = "MCP server: ensure, health, stop"


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run(ctx):
    import httpx

    from quenvar_platform.core.hostconfig import hostconfig
    from quenvar_platform.core.serverkeeper import ensure_server, stop_server

    # A port of its own, so the tour never meets a server you already run.
    os.environ["QUENVAR_MCP_PORT"] = str(_free_port())
    hostconfig.cache_clear()
    config = hostconfig()
    ctx.console.print(f"  settings: port={config.port} host={config.host} stall_timeout={config.stall_timeout}s "
                      f"target_refresh={config.target_refresh}")

    started = ensure_server()  # prints its own status lines
    ctx.console.print(f"  ensure -> {started}")
    ctx.console.print(f"  ensure again -> {ensure_server()}")

    health = httpx.get(f"http://127.0.0.1:{config.port}/health", timeout=3, trust_env=False).json()
    owner = health["owner"]
    ctx.console.print(f"  /health: status={health['status']} version={health['version']}")
    ctx.console.print(f"           owner user={owner.get('user')} uid={owner.get('uid')} home={owner['home']}")

    stopped = stop_server()
    ctx.console.print(f"  stop -> {stopped}")
    ctx.console.print(f"  stop again -> {stop_server()}")

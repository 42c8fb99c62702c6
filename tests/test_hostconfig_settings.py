"""The MCP server settings: a pydantic model fed by QUENVAR_* variables, built once per process."""

from pathlib import Path

import pydantic
import pytest

from quenvar_platform.core import hostconfig as hc

VARIABLES = [
    "QUENVAR_MCP_PORT", "QUENVAR_GATEWAY_PORT", "QUENVAR_MCP_HOST", "QUENVAR_GATEWAY_HOST", "QUENVAR_LOG_DIR",
    "QUENVAR_WORK_ROOT", "QUENVAR_PRODUCTS_DIR", "QUENVAR_ROOT", "QUENVAR_STALL_TIMEOUT",
    "QUENVAR_CPU_IDLE_THRESHOLD", "QUENVAR_MAX_RUN_SECONDS", "QUENVAR_CIRCUIT_BREAKER_FAILURES",
    "QUENVAR_CIRCUIT_BREAKER_RESET_S", "QUENVAR_TARGET_REFRESH",
]


@pytest.fixture
def env(quenvar_home, monkeypatch, tmp_path):
    """A clean environment, a fresh home bound into the module, cwd in a scratch folder."""
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(hc, "QUENVAR_HOME", quenvar_home)
    work = tmp_path / "cwd"
    work.mkdir()
    monkeypatch.chdir(work)
    hc.hostconfig.cache_clear()
    yield monkeypatch
    hc.hostconfig.cache_clear()


FIELDS = [
    # name, annotation, bounds, description
    ("port", int, {}, "MCP server HTTP port"),
    ("host", str, {}, "MCP server bind address"),
    ("log_dir", Path, {}, "MCP server and dispatch log directory"),
    ("work_root", Path, {}, "Per-product solver work directories (mesh caches, field output)"),
    ("products_dir", Path, {}, "Product USD directory (products/{name}/{name}.usda)"),
    ("stall_timeout", int, {"ge": 1}, "Seconds with no solver output before checking CPU usage"),
    ("cpu_idle_threshold", float, {"ge": 0.0, "le": 100.0}, "CPU % below which a stalled solver is killed"),
    ("max_run_seconds", int, {"ge": 1},
     "Absolute ceiling on a single solver run. A run that exceeds it always ends as a typed timeout rather than "
     "hanging until the MCP read ceiling (12 h default; raise for genuinely long solves)"),
    ("circuit_breaker_failure_threshold", int, {"ge": 1}, "Consecutive solver failures before the circuit opens"),
    ("circuit_breaker_reset_seconds", int, {"ge": 1}, "Seconds to wait before probing a tripped solver"),
    ("target_refresh", str, {},
     "How derived design-intent targets react to a new solver image: auto (refresh on image change), "
     "keep (never refresh), ask (prompt on image change)"),
]


def test_the_model_is_a_plain_pydantic_model_with_the_declared_fields():
    model = hc.HostConfig
    assert model.__bases__ == (pydantic.BaseModel,)
    assert model.__doc__ == "MCP server configuration — all paths and thresholds in one place."
    assert list(model.model_fields) == [name for name, *_ in FIELDS]
    for name, annotation, bounds, description in FIELDS:
        field = model.model_fields[name]
        assert field.annotation is annotation, name
        assert field.description == description, name
        assert field.default_factory is not None, name
        found = {}
        for item in field.metadata:
            found.update({key: getattr(item, key) for key in ("ge", "le") if hasattr(item, key)})
        assert found == bounds, name
    assert model.dispatch_log.__doc__ == "Path to the structured dispatch log (JSONL)."
    assert model.server_log.__doc__ == "Path to the MCP server process log."


def test_defaults_without_environment_or_configuration(env, quenvar_home):
    config = hc.HostConfig()
    assert config.model_dump() == {
        "port": 8100, "host": "127.0.0.1", "log_dir": quenvar_home / "logs", "work_root": quenvar_home / "work",
        "products_dir": Path.cwd().resolve() / "products", "stall_timeout": 600, "cpu_idle_threshold": 1.0,
        "max_run_seconds": 43200, "circuit_breaker_failure_threshold": 3, "circuit_breaker_reset_seconds": 300,
        "target_refresh": "auto",
    }
    assert config.dispatch_log == quenvar_home / "logs" / "dispatch.jsonl"
    assert config.server_log == quenvar_home / "logs" / "mcp-server.log"


def test_the_working_directory_default_resolves_links(env, tmp_path):
    target = tmp_path / "real"
    target.mkdir()
    (tmp_path / "link").symlink_to(target)
    env.chdir(tmp_path / "link")
    assert hc.HostConfig().products_dir == target.resolve() / "products"


@pytest.mark.parametrize("settings, field, expected", [
    ({"QUENVAR_MCP_PORT": "", "QUENVAR_GATEWAY_PORT": "9000"}, "port", 9000),
    ({"QUENVAR_MCP_PORT": "9100", "QUENVAR_GATEWAY_PORT": "9000"}, "port", 9100),
    ({"QUENVAR_MCP_PORT": " 9200 "}, "port", 9200),
    ({"QUENVAR_GATEWAY_HOST": "0.0.0.0"}, "host", "0.0.0.0"),
    ({"QUENVAR_MCP_HOST": "::1", "QUENVAR_GATEWAY_HOST": "0.0.0.0"}, "host", "::1"),
    ({"QUENVAR_LOG_DIR": ""}, "log_dir", Path(".")),
    ({"QUENVAR_LOG_DIR": "~/logs"}, "log_dir", Path("~/logs")),
    ({"QUENVAR_WORK_ROOT": "rel/work"}, "work_root", Path("rel/work")),
    ({"QUENVAR_PRODUCTS_DIR": "", "QUENVAR_ROOT": "ws"}, "products_dir", Path("ws/products")),
    ({"QUENVAR_PRODUCTS_DIR": "p", "QUENVAR_ROOT": "ws"}, "products_dir", Path("p")),
    ({"QUENVAR_CPU_IDLE_THRESHOLD": "2.5e1"}, "cpu_idle_threshold", 25.0),
    ({"QUENVAR_CIRCUIT_BREAKER_FAILURES": "+7"}, "circuit_breaker_failure_threshold", 7),
    ({"QUENVAR_CIRCUIT_BREAKER_RESET_S": "60"}, "circuit_breaker_reset_seconds", 60),
    ({"QUENVAR_TARGET_REFRESH": "  Keep "}, "target_refresh", "keep"),
    ({"QUENVAR_TARGET_REFRESH": "   "}, "target_refresh", "auto"),
    ({"QUENVAR_TARGET_REFRESH": "Sometimes"}, "target_refresh", "sometimes"),
])
def test_environment_values(env, settings, field, expected):
    for name, value in settings.items():
        env.setenv(name, value)
    assert getattr(hc.HostConfig(), field) == expected


def test_relative_log_dir_gives_relative_log_paths(env):
    env.setenv("QUENVAR_LOG_DIR", "")
    config = hc.HostConfig()
    assert config.dispatch_log == Path("dispatch.jsonl")
    env.setenv("QUENVAR_LOG_DIR", "/elsewhere")
    assert config.server_log == Path("mcp-server.log"), "the path follows the record, not the environment"


@pytest.mark.parametrize("configured, variable, expected", [
    ("target_refresh: ASK\n", None, "ask"),
    ("target_refresh: ''\n", None, "auto"),
    ("other: 1\n", None, "auto"),
    (None, None, "auto"),
    ("target_refresh: ask\n", "keep", "keep"),
    ("target_refresh: ask\n", "  ", "auto"),
    ("target_refresh: 0\n", None, "auto"),
])
def test_target_refresh_from_the_user_configuration(env, quenvar_home, configured, variable, expected):
    if configured is not None:
        (quenvar_home / "config.yaml").write_text(configured, encoding="utf-8")
    if variable is not None:
        env.setenv("QUENVAR_TARGET_REFRESH", variable)
    assert hc.HostConfig().target_refresh == expected


@pytest.mark.parametrize("variable, value, words", [
    ("QUENVAR_MCP_PORT", "eighty", ["QUENVAR_MCP_PORT", "not an integer"]),
    ("QUENVAR_GATEWAY_PORT", "80.5", ["QUENVAR_GATEWAY_PORT", "not an integer"]),
    ("QUENVAR_STALL_TIMEOUT", "", ["QUENVAR_STALL_TIMEOUT", "not an integer"]),
    ("QUENVAR_STALL_TIMEOUT", "0", ["QUENVAR_STALL_TIMEOUT", "at least 1"]),
    ("QUENVAR_MAX_RUN_SECONDS", "-5", ["QUENVAR_MAX_RUN_SECONDS", "at least 1"]),
    ("QUENVAR_CIRCUIT_BREAKER_RESET_S", "0", ["QUENVAR_CIRCUIT_BREAKER_RESET_S"]),
    ("QUENVAR_CPU_IDLE_THRESHOLD", "100.5", ["QUENVAR_CPU_IDLE_THRESHOLD", "between 0.0 and 100.0"]),
    ("QUENVAR_CPU_IDLE_THRESHOLD", "nan", ["QUENVAR_CPU_IDLE_THRESHOLD", "between"]),
    ("QUENVAR_CPU_IDLE_THRESHOLD", "idle", ["QUENVAR_CPU_IDLE_THRESHOLD", "not a number"]),
])
def test_bad_environment_values_fail_the_build_naming_the_variable(env, variable, value, words):
    env.setenv(variable, value)
    with pytest.raises(ValueError) as caught:
        hc.hostconfig()
    assert all(word in str(caught.value) for word in words), str(caught.value)
    env.delenv(variable)
    assert isinstance(hc.hostconfig(), hc.HostConfig), "a failed build is not kept"


def test_explicit_values_are_converted_and_bounded_by_the_model(env):
    assert hc.HostConfig(port="9001").port == 9001
    for bad in ({"stall_timeout": 0}, {"cpu_idle_threshold": 101}, {"port": "x"}):
        with pytest.raises(pydantic.ValidationError):
            hc.HostConfig(**bad)


def test_the_accessor_builds_once_until_cleared(env):
    first = hc.hostconfig()
    env.setenv("QUENVAR_MCP_PORT", "9300")
    assert hc.hostconfig() is first and first.port == 8100
    hc.hostconfig.cache_clear()
    second = hc.hostconfig()
    assert second is not first and second.port == 9300


def test_env_alias_rule(env):
    env.setenv("A_CANON", "")
    env.setenv("A_LEGACY", "old")
    assert hc._env("A_CANON", "A_LEGACY", "dflt") == "old"
    assert hc._env("A_UNSET", "A_UNSET_TOO", "dflt") == "dflt"
    with pytest.raises(TypeError, match="legacy must be str, not int"):
        hc._env("A_CANON", 3, "dflt")


def test_quenvar_home_is_bound_when_the_module_loads(fresh_python, tmp_path):
    code = (
        "import os\n"
        "os.environ.pop('QUENVAR_LOG_DIR', None)\n"
        "from pathlib import Path\n"
        "from quenvar_platform.core import paths, hostconfig\n"
        "paths.QUENVAR_HOME = Path('/moved')\n"
        "print(hostconfig.HostConfig().log_dir)\n"
    )
    done = fresh_python(code, env={"QUENVAR_HOME": str(tmp_path / "h")})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(tmp_path / "h" / "logs")

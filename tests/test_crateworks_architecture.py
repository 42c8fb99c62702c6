"""Architecture decisions: the host's and a local image's architecture, the
platform flags, the Linux builds a registry ships and the pull decision."""

import json
import platform
import subprocess

import pytest

from fakes.registry import index, linux, verbose_entry
from quenvar_platform.core import crateworks

IMAGE = "registry.example/solvers/aero:1.0"


@pytest.fixture
def host(monkeypatch):
    """Set the machine name the host reports."""
    def set_machine(name):
        monkeypatch.setattr(platform, "machine", lambda: name)

    return set_machine


@pytest.fixture(autouse=True)
def no_stored_login(monkeypatch):
    monkeypatch.delenv("DOCKER_CONFIG", raising=False)


@pytest.mark.parametrize(
    "machine, arch",
    [("x86_64", "amd64"), ("AMD64", "amd64"), ("amd64", "amd64"), ("aarch64", "arm64"), ("ARM64", "arm64"),
     ("armv7l", "armv7l"), ("S390X", "s390x"), ("", "")],
)
def test_host_machine_arch_maps_the_machine_name_at_call_time(host, machine, arch):
    host(machine)
    assert crateworks.host_machine_arch() == arch


def test_local_image_arch_reads_the_inspected_architecture(fake_docker):
    fake_docker.on("image", "inspect", IMAGE, stdout=" AMD64\n", returncode=0)
    assert crateworks.local_image_arch(IMAGE) == "amd64"
    assert fake_docker.calls == [["image", "inspect", IMAGE, "--format", "{{.Architecture}}"]]


@pytest.mark.parametrize(
    "rule",
    [
        {"stdout": "", "stderr": "Error: No such image\n", "returncode": 1},  # absent locally
        {"stdout": " \n"},
    ],
)
def test_local_image_arch_is_none_without_text(fake_docker, rule):
    fake_docker.on("image", "inspect", **rule)
    assert crateworks.local_image_arch(IMAGE) is None


def test_local_image_arch_decides_on_the_text_alone(fake_docker):
    fake_docker.on("image", "inspect", stdout="arm64\n", returncode=3)
    assert crateworks.local_image_arch(IMAGE) == "arm64"


@pytest.mark.parametrize(
    "machine, inspected, flags",
    [
        ("aarch64", "amd64\n", ["--platform", "linux/amd64"]),
        ("aarch64", "arm64\n", []),
        ("x86_64", "amd64\n", []),
        ("x86_64", "", []),
    ],
)
def test_platform_flags_for_local_image(fake_docker, host, machine, inspected, flags):
    host(machine)
    fake_docker.on("image", "inspect", stdout=inspected)
    assert crateworks.platform_flags_for_local_image(IMAGE) == flags


# --- registry_linux_architectures ------------------------------------------------

WRONG_SHAPES = json.dumps([
    5, "text", None, [1, 2],
    {"manifests": ["x", 3, None, {"platform": "linux/amd64"}, {"platform": None}, {"platform": []},
                   {"platform": {"os": "linux", "architecture": "ARM64"}}]},
    {"platform": "linux/s390x"},
    {"Descriptor": "not an object"},
    {"Descriptor": {"platform": ["linux", "ppc64le"]}},
    {"Descriptor": {"platform": {"os": "linux", "architecture": 386}}},
    {"platform": {"os": "linux", "architecture": None}},
    {"platform": {"os": "linux"}},
    {"platform": {"os": ["linux"], "architecture": "mips"}},
])


@pytest.mark.parametrize(
    "stdout, arches",
    [
        (index(linux("amd64"), linux("arm64", variant="v8"), {"os": "unknown", "architecture": "unknown"}),
         {"amd64", "arm64"}),
        (index(linux("arm", variant="v7"), {"os": "windows", "architecture": "amd64"}), {"arm"}),
        (json.dumps({"schemaVersion": 2, "config": {}, "layers": [{"digest": "sha256:ab", "size": 3}]}), set()),
        (json.dumps([verbose_entry("amd64", []), verbose_entry("RISCV64", [], where="entry")]), {"amd64", "riscv64"}),
        (json.dumps({"platform": {"os": "linux", "architecture": "amd64"},
                     "Descriptor": {"platform": {"os": "linux", "architecture": "arm64"}}}), {"amd64"}),
        (json.dumps({"platform": {}, "Descriptor": {"platform": {"os": "linux", "architecture": "arm64"}}}),
         {"arm64"}),
        (json.dumps({"manifests": {"platform": {"os": "linux", "architecture": "amd64"}},
                     "platform": {"os": "linux", "architecture": "arm64"}}), {"arm64"}),
        (WRONG_SHAPES, {"arm64", "386"}),
        (json.dumps([]), set()),
        ("not json at all", set()),
        ("[" * 100_000, set()),
    ],
)
def test_registry_linux_architectures(fake_docker, stdout, arches):
    fake_docker.on("manifest", "inspect", IMAGE, stdout=stdout)
    assert crateworks.registry_linux_architectures(IMAGE) == arches
    assert fake_docker.calls == [["manifest", "inspect", IMAGE]]


def test_registry_architectures_are_empty_when_the_read_fails(fake_docker):
    fake_docker.on("manifest", "inspect", IMAGE, stdout=index(linux("amd64")), returncode=1)
    assert crateworks.registry_linux_architectures(IMAGE) == set()


def test_registry_architectures_are_empty_without_docker(no_docker):
    assert crateworks.registry_linux_architectures(IMAGE) == set()


@pytest.mark.parametrize(
    "error", [subprocess.TimeoutExpired(["docker"], 30), TypeError("stdout is None"), FileNotFoundError("docker")]
)
def test_registry_architectures_are_empty_when_the_reader_fails(monkeypatch, error):
    def read(image):
        raise error

    monkeypatch.setattr(crateworks, "run_manifest_inspect", read)
    assert crateworks.registry_linux_architectures(IMAGE) == set()


def test_other_errors_of_the_reader_reach_the_caller(monkeypatch):
    def read(image):
        raise PermissionError("docker is not executable")

    monkeypatch.setattr(crateworks, "run_manifest_inspect", read)
    with pytest.raises(PermissionError):
        crateworks.registry_linux_architectures(IMAGE)


def test_registry_architectures_come_from_the_anonymous_read_after_a_refusal(fake_docker, tmp_path, monkeypatch):
    monkeypatch.setattr(crateworks, "_ANON_CONFIG_DIR", None)
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    fake_docker.on("manifest", "inspect", IMAGE, returncode=1, stderr="unauthorized: authentication required\n",
                   times=1)
    fake_docker.on("manifest", "inspect", IMAGE, stdout=index(linux("amd64"), linux("arm64")))
    assert crateworks.registry_linux_architectures(IMAGE) == {"amd64", "arm64"}
    assert fake_docker.log[1]["env"]["DOCKER_CONFIG"] == crateworks._ANON_CONFIG_DIR


# --- resolve_pull ----------------------------------------------------------------


@pytest.mark.parametrize(
    "machine, shipped, refusal",
    [
        ("aarch64", [linux("amd64")],
         f"{IMAGE} has no arm64 build. The registry ships: amd64. Quenvar does not run a foreign architecture, "
         "so the pull is refused."),
        ("x86_64", [linux("s390x"), linux("arm64")],
         f"{IMAGE} has no amd64 build. The registry ships: arm64, s390x. Quenvar does not run a foreign "
         "architecture, so the pull is refused."),
        ("armv7l", [linux("arm", variant="v7")],
         f"{IMAGE} has no armv7l build. The registry ships: arm. Quenvar does not run a foreign architecture, "
         "so the pull is refused."),
        ("aarch64", [linux("amd64"), linux("arm64", variant="v8")], None),
        ("x86_64", [{"os": "windows", "architecture": "arm64"}], None),  # no Linux build listed: no decision
    ],
)
def test_resolve_pull(fake_docker, host, machine, shipped, refusal):
    host(machine)
    fake_docker.on("manifest", "inspect", IMAGE, stdout=index(*shipped))
    flags, reason = crateworks.resolve_pull(IMAGE)
    assert flags == []
    assert reason == refusal


def test_without_docker_the_pull_goes_ahead_undecided(no_docker, host):
    host("aarch64")
    assert crateworks.host_machine_arch() == "arm64"
    assert crateworks.local_image_arch(IMAGE) is None
    assert crateworks.platform_flags_for_local_image(IMAGE) == []
    assert crateworks.registry_linux_architectures(IMAGE) == set()
    assert crateworks.resolve_pull(IMAGE) == ([], None)


@pytest.mark.parametrize("image", ["", "-", "--privileged"])
def test_references_that_read_as_options_never_reach_docker(fake_docker, image):
    fake_docker.on("image", "inspect", stdout="amd64\n")
    assert crateworks.local_image_arch(image) is None
    assert crateworks.platform_flags_for_local_image(image) == []
    assert crateworks.registry_linux_architectures(image) == set()
    assert crateworks.resolve_pull(image) == ([], None)
    assert crateworks.image_layer_plan(image) is None
    assert fake_docker.calls == []


@pytest.mark.parametrize(
    "name", ["local_image_arch", "platform_flags_for_local_image", "registry_linux_architectures", "resolve_pull",
             "image_layer_plan"],
)
@pytest.mark.parametrize("image", [None, b"img", 3])
def test_an_image_that_is_not_a_string_is_refused(fake_docker, name, image):
    with pytest.raises(TypeError, match="image"):
        getattr(crateworks, name)(image)
    assert fake_docker.calls == []

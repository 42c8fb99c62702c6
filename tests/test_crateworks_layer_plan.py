"""The layer plan read from the verbose registry manifest."""

import json
import platform

import pytest

from fakes.registry import digest, verbose_entry
from quenvar_platform.core import crateworks

IMAGE = "registry.example/solvers/aero:1.0"

AMD64_LAYERS = [(digest(1), 100), (digest(2), 200)]
ARM64_LAYERS = [(digest(3), 300), (digest(4), 400), (digest(5), 500)]
TWO_BUILDS = [verbose_entry("amd64", AMD64_LAYERS), verbose_entry("arm64", ARM64_LAYERS)]


def ids(layers):
    return frozenset(d.split(":", 1)[1][:12] for d, _ in layers)


AMD64_PLAN = (2, 300, ids(AMD64_LAYERS))
ARM64_PLAN = (3, 1200, ids(ARM64_LAYERS))


@pytest.fixture
def manifest(fake_docker, monkeypatch):
    """Serve ``value`` (JSON-encoded unless text) as the verbose manifest of IMAGE."""
    monkeypatch.delenv("DOCKER_CONFIG", raising=False)

    def serve(value, **rule):
        stdout = value if isinstance(value, str) else json.dumps(value)
        fake_docker.on("manifest", "inspect", "--verbose", IMAGE, stdout=stdout, **rule)

    return serve


@pytest.mark.parametrize(
    "machine, arch, plan",
    [
        ("aarch64", None, ARM64_PLAN),
        ("x86_64", None, AMD64_PLAN),
        ("x86_64", "ARM64", ARM64_PLAN),
        ("x86_64", "", AMD64_PLAN),  # an empty arch means the host's
        ("aarch64", "s390x", AMD64_PLAN),  # no such build: the first entry's layers
        ("aarch64", "x86_64", AMD64_PLAN),  # an explicit name is not translated
    ],
)
def test_plan_of_the_build_for_the_wanted_architecture(manifest, fake_docker, monkeypatch, machine, arch, plan):
    monkeypatch.setattr(platform, "machine", lambda: machine)
    manifest(TWO_BUILDS)
    assert crateworks.image_layer_plan(IMAGE, arch) == plan
    assert fake_docker.calls == [["manifest", "inspect", "--verbose", IMAGE]]


def test_entry_platform_comes_from_descriptor_before_the_entry(manifest, monkeypatch):
    monkeypatch.setattr(platform, "machine", lambda: "aarch64")
    first = verbose_entry("amd64", AMD64_LAYERS)
    first["platform"] = {"os": "linux", "architecture": "arm64"}  # loses to the Descriptor's amd64
    second = verbose_entry("arm64", ARM64_LAYERS, where="entry")
    manifest([first, second])
    assert crateworks.image_layer_plan(IMAGE) == ARM64_PLAN


def test_single_entry_without_platform_gives_its_plan(manifest, monkeypatch):
    monkeypatch.setattr(platform, "machine", lambda: "aarch64")
    manifest(verbose_entry("amd64", AMD64_LAYERS, where="nowhere"))
    assert crateworks.image_layer_plan(IMAGE) == AMD64_PLAN


def test_a_match_whose_layers_are_not_under_ocimanifest_gives_none(manifest):
    matched = verbose_entry("arm64", [])
    del matched["OCIManifest"]
    matched["SchemaV2Manifest"] = {"layers": [{"digest": digest(3), "size": 3}]}
    manifest([matched, verbose_entry("amd64", AMD64_LAYERS)])
    assert crateworks.image_layer_plan(IMAGE, "arm64") is None


def test_only_the_first_entry_is_a_fallback(manifest):
    first = verbose_entry("amd64", [])
    manifest([first, verbose_entry("arm64", ARM64_LAYERS)])
    assert crateworks.image_layer_plan(IMAGE, "s390x") is None


def test_layer_count_total_and_ids(manifest):
    layers = [
        {"digest": "sha256:" + "a" * 64, "size": 100},
        {"digest": "sha256:" + "b" * 64, "size": None},
        {"size": 5},
        "not a layer",
        {"digest": "sha256:" + "a" * 64},  # the same layer twice: one id
        {"digest": "nocolonhere0123456789", "size": "7"},
        {"digest": "", "size": 0},
    ]
    entry = verbose_entry("amd64", [])
    entry["OCIManifest"]["layers"] = layers
    manifest(entry)
    assert crateworks.image_layer_plan(IMAGE, "amd64") == (
        6,
        112,
        frozenset({"a" * 12, "b" * 12, "nocolonhere0"}),
    )


@pytest.mark.parametrize(
    "value",
    [
        [],
        ["a", "b"],
        "not json",
        {"OCIManifest": {"layers": []}},
        {"OCIManifest": {"layers": ["x", 1]}},
        {"OCIManifest": {"layers": {"digest": "sha256:ab"}}},
        {"OCIManifest": "layers"},
        {"Descriptor": "x", "platform": 5, "OCIManifest": None},
        [None, verbose_entry("amd64", AMD64_LAYERS)],  # a first entry that is not an object is no fallback
    ],
)
def test_no_plan_from_manifests_without_usable_layers(manifest, value):
    manifest(value)
    assert crateworks.image_layer_plan(IMAGE, "s390x") is None


@pytest.mark.parametrize("size", ["12 MB", [3], {"n": 1}, 1e400])
def test_a_size_that_is_no_number_gives_no_plan(manifest, size):
    entry = verbose_entry("amd64", AMD64_LAYERS)
    entry["OCIManifest"]["layers"][0]["size"] = size
    manifest(entry)
    assert crateworks.image_layer_plan(IMAGE, "amd64") is None


def test_a_total_beyond_any_float_gives_no_plan(manifest):
    manifest(verbose_entry("amd64", [(digest(1), 10**400), (digest(2), 200)]))  # a legal 401-digit size
    assert crateworks.image_layer_plan(IMAGE, "amd64") is None


def test_no_plan_when_the_registry_cannot_be_read(manifest, fake_docker):
    manifest(TWO_BUILDS, returncode=1)
    assert crateworks.image_layer_plan(IMAGE, "amd64") is None


def test_no_plan_without_docker(no_docker):
    assert crateworks.image_layer_plan(IMAGE) is None


def test_plan_is_read_anonymously_after_a_refused_login(fake_docker, tmp_path, monkeypatch):
    monkeypatch.setattr(crateworks, "_ANON_CONFIG_DIR", None)
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    fake_docker.on("manifest", "inspect", "--verbose", IMAGE, returncode=1, stderr="denied: requested access\n",
                   times=1)
    fake_docker.on("manifest", "inspect", "--verbose", IMAGE, stdout=json.dumps(TWO_BUILDS))
    assert crateworks.image_layer_plan(IMAGE, "arm64") == ARM64_PLAN
    assert fake_docker.log[1]["docker_config_json"] == "{}"


def test_arch_of_the_wrong_type_is_refused(fake_docker):
    with pytest.raises(TypeError, match="arch"):
        crateworks.image_layer_plan(IMAGE, 64)
    assert fake_docker.calls == []

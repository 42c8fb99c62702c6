import hashlib
import os
import signal
import sys

import pytest

from quenvar_platform.core import provenance
from quenvar_platform.core.provenance import _canonical_json, _sha256, _sha256_file, compute_run_fingerprint


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


DEFAULT_PAYLOAD = (
    '{"case":{},"geometry":"","image":"","mesh_cache":"none","parameters":{},"solver_cert":"","solver_version":""}'
)


def test_defaults_hash_the_documented_payload():
    assert compute_run_fingerprint() == sha(DEFAULT_PAYLOAD)


@pytest.mark.parametrize(
    ("case_yaml", "section"),
    [
        ("a: 1.0\nb: 2\n", '{"a":1,"b":2}'),
        ("b: 2\na: 1\n", '{"a":1,"b":2}'),
        ("   ", '{"case":null}'),
        ("# only a comment\n", '{"case":null}'),
        ("- 1\n- 2\n", '{"case":[1,2]}'),
        ("42", '{"case":42}'),
        ("a: [", '{"raw_case_yaml":"a: ["}'),
    ],
)
def test_case_section(case_yaml, section):
    expected = DEFAULT_PAYLOAD.replace('"case":{}', f'"case":{section}')
    assert compute_run_fingerprint(case_yaml=case_yaml) == sha(expected)


def test_fingerprint_goes_through_the_module_canonical_json_and_digest(monkeypatch):
    texts = []
    monkeypatch.setattr(provenance, "_canonical_json", lambda obj: texts.append(_canonical_json(obj)) or "TEXT")
    monkeypatch.setattr(provenance, "_sha256", lambda data: f"digest of {data!r}")
    assert compute_run_fingerprint() == "digest of b'TEXT'"
    assert texts == [DEFAULT_PAYLOAD]


def test_case_is_hashed_raw_without_the_yaml_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "yaml", None)  # import now fails
    expected = DEFAULT_PAYLOAD.replace('"case":{}', '"case":{"raw_case_yaml":"a: 1\\n"}')
    assert compute_run_fingerprint(case_yaml="a: 1\n") == sha(expected)


@pytest.mark.parametrize(
    ("one", "other"),
    [
        ({"image_digest": None}, {"image_digest": ""}),
        ({"parameters": None}, {"parameters": {}}),
        ({"geometry_hash": None}, {"geometry_hash": ""}),
        ({"mesh_cache": ""}, {"mesh_cache": "none"}),
        ({"case_yaml": "x: 1.5e-05"}, {"case_yaml": "x: 0.000015"}),
        ({"parameters": {"b": 1, "a": 2.0}}, {"parameters": {"a": 2, "b": 1.0}}),
    ],
)
def test_fallbacks_and_spellings_that_mean_the_same(one, other):
    assert compute_run_fingerprint(**one) == compute_run_fingerprint(**other)


def test_every_member_changes_the_fingerprint():
    base = compute_run_fingerprint()
    variants = [
        {"image_digest": "sha256:" + "a" * 64},
        {"solver_version": "1.0"},
        {"solver_cert": "verified"},
        {"case_yaml": "a: 1"},
        {"parameters": {"p": 1}},
        {"geometry_hash": "b" * 64},
        {"mesh_cache": "mesh-7"},
    ]
    prints = {compute_run_fingerprint(**variant) for variant in variants}
    assert base not in prints and len(prints) == len(variants)


@pytest.mark.parametrize(
    ("kwargs", "argument"),
    [
        ({"solver_version": None}, "solver_version"),
        ({"solver_cert": None}, "solver_cert"),
        ({"case_yaml": None}, "case_yaml"),
        ({"mesh_cache": None}, "mesh_cache"),
        ({"image_digest": b"sha256:x"}, "image_digest"),
        ({"parameters": type("D", (dict,), {})()}, "parameters"),
        ({"case_yaml": type("S", (str,), {})("a: 1")}, "case_yaml"),
    ],
)
def test_wrong_types_are_refused_naming_the_argument(kwargs, argument):
    with pytest.raises(TypeError, match=argument):
        compute_run_fingerprint(**kwargs)


def test_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        compute_run_fingerprint("sha256:abc")


def test_unorderable_case_keys_raise_type_error():
    with pytest.raises(TypeError):
        compute_run_fingerprint(case_yaml="1: a\nb: 2\n")


def test_sha256_takes_bytes_only():
    assert _sha256(b"abc") == hashlib.sha256(b"abc").hexdigest()
    for wrong in ("abc", bytearray(b"abc"), None):
        with pytest.raises(TypeError):
            _sha256(wrong)


def test_sha256_file(tmp_path):
    data = bytes(range(256)) * 100
    (tmp_path / "part.stl").write_bytes(data)
    assert _sha256_file(tmp_path / "part.stl") == hashlib.sha256(data).hexdigest()
    assert _sha256_file(tmp_path / "missing.stl") is None
    assert _sha256_file(tmp_path) is None  # a directory
    with pytest.raises(TypeError):
        _sha256_file(None)


def test_sha256_file_takes_no_file_descriptor_number():
    read_end, write_end = os.pipe()
    os.write(write_end, b"abc")
    os.close(write_end)
    try:
        with pytest.raises(TypeError):
            _sha256_file(read_end)
        assert os.read(read_end, 3) == b"abc"  # neither read nor closed
    finally:
        os.close(read_end)


class TestImageDigest:
    IMAGE = "registry.example/solver:1"
    DIGEST = "registry.example/solver@sha256:" + "c" * 64
    IMAGE_ID = "sha256:" + "d" * 64

    def test_repository_digest_wins(self, fake_docker):
        fake_docker.on("image", "inspect", self.IMAGE, "--format", "{{index .RepoDigests 0}}", stdout=f" {self.DIGEST}\n")
        assert provenance.get_image_digest(self.IMAGE) == self.DIGEST
        assert fake_docker.calls == [["image", "inspect", self.IMAGE, "--format", "{{index .RepoDigests 0}}"]]

    @pytest.mark.parametrize("first", [{"returncode": 1, "stderr": "template: no entry"}, {"stdout": "  \n"}])
    def test_image_id_when_no_repository_digest(self, fake_docker, first):
        fake_docker.on("image", "inspect", self.IMAGE, "--format", "{{index .RepoDigests 0}}", **first)
        fake_docker.on("image", "inspect", self.IMAGE, "--format", "{{.Id}}", stdout=self.IMAGE_ID + "\n")
        assert provenance.get_image_digest(self.IMAGE) == self.IMAGE_ID

    def test_none_when_both_fail(self, fake_docker):
        fake_docker.on("image", "inspect", returncode=1, stdout="sha256:" + "e" * 64)
        assert provenance.get_image_digest(self.IMAGE) is None
        assert len(fake_docker.calls) == 2

    def test_none_without_docker(self, no_docker):
        assert provenance.get_image_digest(self.IMAGE) is None

    @pytest.mark.parametrize("reference", ["", "-v", "--privileged"])
    def test_option_like_references_never_reach_docker(self, fake_docker, reference):
        assert provenance.get_image_digest(reference) is None
        assert fake_docker.calls == []

    def test_a_nul_in_the_reference_is_refused_not_cut_short(self, fake_docker):
        fake_docker.on("image", "inspect", stdout=self.DIGEST)
        with pytest.raises(ValueError, match="embedded null byte"):
            provenance.get_image_digest(self.IMAGE + "\0other")
        assert fake_docker.calls == []

    @pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the child's signal dispositions")
    def test_docker_runs_with_default_sigpipe_and_sigxfsz(self, tmp_path, monkeypatch):
        # The interpreter ignores both, and an ignored signal survives exec;
        # a child must get them back as subprocess gives them back.
        (tmp_path / "docker").write_text('#!/bin/sh\nsed -n "s/^SigIgn:[[:space:]]*//p" /proc/$$/status\n')
        (tmp_path / "docker").chmod(0o755)
        monkeypatch.setenv("PATH", f"{tmp_path}{os.pathsep}{os.environ['PATH']}")
        ignored = int(provenance.get_image_digest(self.IMAGE), 16)
        for sig in (signal.SIGPIPE, signal.SIGXFSZ):
            assert not ignored & (1 << (sig - 1)), sig

    def test_undecodable_output_propagates(self, fake_docker):
        fake_docker.on("image", "inspect", stdout_b64="//79")  # 0xff 0xfe 0xfd
        with pytest.raises(UnicodeDecodeError):
            provenance.get_image_digest(self.IMAGE)

    def test_refuses_non_text(self):
        with pytest.raises(TypeError, match="image"):
            provenance.get_image_digest(None)

    def test_a_hanging_lookup_gives_none_without_the_second_command(self, fake_docker):
        fake_docker.on("image", "inspect", hang=True)
        assert provenance.get_image_digest(self.IMAGE) is None
        assert len(fake_docker.calls) == 1


def test_canonical_json_of_payload_is_ascii_and_hash_matches():
    params = {"name": "Straße", "v": [1e-7, 2.5]}
    text = _canonical_json({"parameters": params})
    assert text.isascii()
    expected = DEFAULT_PAYLOAD.replace('"parameters":{}', '"parameters":{"name":"Stra\\u00dfe","v":[0,2.5]}')
    assert compute_run_fingerprint(parameters=params) == sha(expected)

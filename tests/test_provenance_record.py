import datetime
import hashlib
import json

import pytest
import yaml

from quenvar_platform.core import provenance
from quenvar_platform.core.provenance import _canonical_json, build_provenance_record, with_attribution

DIGEST = "registry.example/solver@sha256:" + "a" * 64
CASE = "flow:\n  speed_kph: 120.0\nmesh: {cells: 2000000}\n"
FIXED_KEYS = ["fingerprint", "solver_image", "case_yaml", "mesh_cache", "timestamp", "timestamp_local",
              "timestamp_zone", "solver_cert"]


@pytest.fixture
def digest(monkeypatch):
    """A local image with a known digest, without docker."""
    def lookup(image):
        return DIGEST if image else None

    monkeypatch.setattr(provenance, "get_image_digest", lookup)


def payload_from_record(record):
    """Rebuild the fingerprint payload from what the record stores."""
    case_yaml = record["case_yaml"]
    if not case_yaml:
        case = {}
    else:
        try:
            loaded = yaml.safe_load(case_yaml)
            case = loaded if isinstance(loaded, dict) else {"case": loaded}
        except yaml.YAMLError:
            case = {"raw_case_yaml": case_yaml}
    payload = {
        "case": case,
        "geometry": record.get("geometry", "sha256:")[len("sha256:"):],
        "image": "" if record["solver_image"] == "unknown" else record["solver_image"],
        "mesh_cache": record["mesh_cache"],
        "parameters": "@@P@@",
        "solver_cert": record["solver_cert"],
        "solver_version": record.get("solver_version", ""),
    }
    text = _canonical_json(payload).replace('"@@P@@"', record.get("parameters", "{}"))
    return hashlib.sha256(text.encode()).hexdigest()


def test_full_record_keys_in_order_and_fingerprint_rebuilds(digest, tmp_path):
    (tmp_path / "body.stl").write_bytes(b"solid body")
    (tmp_path / "wheel.stl").write_bytes(b"solid wheel")
    record = build_provenance_record(
        "registry.example/solver:1", CASE, [tmp_path / "wheel.stl", tmp_path / "body.stl"],
        parameters={"speed": {"value": 120.0, "default": 100, "path": "flow.speed_kph", "override": True}},
        solver_version="2.1", solver_cert="verified", mesh_cache="mesh-42",
        attribution={"submitter": " lab-7 ", "job": "J-12"},
    )
    assert list(record) == FIXED_KEYS + ["solver_version", "geometry", "parameters", "attribution_submitter",
                                         "attribution_job"]
    assert record["solver_image"] == DIGEST
    assert record["case_yaml"] == CASE
    assert record["mesh_cache"] == "mesh-42"
    assert record["parameters"] == '{"speed":{"default":100,"override":true,"path":"flow.speed_kph","value":120}}'
    assert record["attribution_submitter"] == "lab-7" and record["attribution_job"] == "J-12"
    assert record["fingerprint"] == "sha256:" + payload_from_record(record)
    files = hashlib.sha256(b"solid body").hexdigest() + hashlib.sha256(b"solid wheel").hexdigest()
    assert record["geometry"] == "sha256:" + hashlib.sha256(files.encode()).hexdigest()
    assert all(type(value) is str for value in record.values())


def test_minimal_record(no_docker):
    record = build_provenance_record("", "")
    assert list(record) == FIXED_KEYS
    assert record["solver_image"] == "unknown"
    assert record["solver_cert"] == "missing" and record["mesh_cache"] == "none"
    expected = provenance.compute_run_fingerprint(image_digest=None, solver_cert="missing")
    assert record["fingerprint"] == "sha256:" + expected == "sha256:" + payload_from_record(record)


def test_timestamps_describe_one_instant(digest, monkeypatch):
    seen = []
    monkeypatch.setattr(provenance, "local_iso", lambda ts: seen.append(ts) or "LOCAL")
    monkeypatch.setattr(provenance, "local_zone_name", lambda ts: seen.append(ts) or "ZONE")
    record = build_provenance_record("img", "")
    instant = datetime.datetime.fromisoformat(record["timestamp"])
    assert record["timestamp"].endswith("+00:00")
    assert seen == [instant, instant]
    assert (record["timestamp_local"], record["timestamp_zone"]) == ("LOCAL", "ZONE")


def test_same_inputs_at_other_times_differ_only_in_timestamps(digest):
    first = build_provenance_record("img", CASE, parameters={"a": 1})
    second = build_provenance_record("img", CASE, parameters={"a": 1})
    differing = {key for key in first if first[key] != second[key]}
    assert differing <= {"timestamp", "timestamp_local"}


def test_geometry_order_and_unreadable_files(digest, tmp_path):
    (tmp_path / "a.stl").write_bytes(b"A")
    (tmp_path / "b.stl").write_bytes(b"B")
    one = build_provenance_record("img", "", [tmp_path / "a.stl", tmp_path / "b.stl"])
    two = build_provenance_record("img", "", [tmp_path / "b.stl", tmp_path / "missing.stl", tmp_path / "a.stl"])
    assert one["geometry"] == two["geometry"]
    assert one["fingerprint"] == two["fingerprint"]
    none_readable = build_provenance_record("img", "", [tmp_path / "missing.stl"])
    assert "geometry" not in none_readable
    assert none_readable["fingerprint"] == build_provenance_record("img", "", [])["fingerprint"]


@pytest.mark.parametrize(
    ("attribution", "expected"),
    [
        ({"submitter": "   ", "job": "J-12"}, {}),
        ({"submitter": " lab-7 "}, {"attribution_submitter": "lab-7"}),
        ({"submitter": 7, "job": 0}, {"attribution_submitter": "7"}),
        ({"submitter": False, "job": "J"}, {}),
        ({"job": "J"}, {}),
        ({"submitter": "me", "job": " J-1\n"}, {"attribution_submitter": "me", "attribution_job": "J-1"}),
        ({"submitter": " lab\udcff ", "job": "\ud800"}, {"attribution_submitter": "lab\udcff", "attribution_job": "\ud800"}),
        ({}, {}),
    ],
)
def test_attribution_rule(digest, attribution, expected):
    record = build_provenance_record("img", "", attribution=attribution)
    got = {key: value for key, value in record.items() if key.startswith("attribution_")}
    assert got == expected
    assert list(record)[: len(FIXED_KEYS)] == FIXED_KEYS


@pytest.mark.parametrize(
    ("args", "kwargs", "argument"),
    [
        ((None, ""), {}, "image"),
        (("img", None), {}, "case_yaml"),
        (("img", "", ("a.stl",)), {}, "geometry_files"),
        (("img", ""), {"parameters": []}, "parameters"),
        (("img", ""), {"solver_version": None}, "solver_version"),
        (("img", ""), {"solver_cert": None}, "solver_cert"),
        (("img", ""), {"mesh_cache": None}, "mesh_cache"),
        (("img", ""), {"attribution": [("submitter", "x")]}, "attribution"),
    ],
)
def test_record_refuses_wrong_types_before_any_lookup(fake_docker, args, kwargs, argument):
    with pytest.raises(TypeError, match=argument):
        build_provenance_record(*args, **kwargs)
    assert fake_docker.calls == []


def test_parameters_positional_is_refused(digest):
    with pytest.raises(TypeError):
        build_provenance_record("img", "", None, {"a": 1})


class TestWithAttribution:
    def test_no_attribution_returns_the_same_record(self):
        record = {"fingerprint": "sha256:x"}
        assert with_attribution(record, None) is record
        assert with_attribution(record, {}) is record
        empty = with_attribution(None, None)
        assert empty == {} and type(empty) is dict

    def test_applies_to_a_copy_keeping_order_and_old_job(self):
        record = {"fingerprint": "sha256:x", "attribution_submitter": "old", "attribution_job": "J-1", "z": "1"}
        result = with_attribution(record, {"submitter": "new", "job": ""})
        assert result == {"fingerprint": "sha256:x", "attribution_submitter": "new", "attribution_job": "J-1",
                          "z": "1"}
        assert list(result) == list(record)
        assert record["attribution_submitter"] == "old"

    def test_attribution_does_not_change_the_fingerprint(self, digest):
        record = build_provenance_record("img", CASE)
        assert with_attribution(record, {"submitter": "x"})["fingerprint"] == record["fingerprint"]

    def test_builds_a_full_record_when_the_run_has_none(self, no_docker):
        record = with_attribution(None, {"submitter": "lab", "job": "J"})
        assert list(record) == FIXED_KEYS + ["attribution_submitter", "attribution_job"]
        assert record["case_yaml"] == "" and record["solver_cert"] == "missing" and record["mesh_cache"] == "none"
        assert record["solver_image"] == "unknown"
        default = provenance.compute_run_fingerprint(solver_cert="missing")
        assert record["fingerprint"] == "sha256:" + default

    def test_full_record_uses_given_image_and_case(self, digest):
        record = with_attribution({}, {"submitter": "lab"}, image="img", case_yaml=CASE)
        assert record["solver_image"] == DIGEST and record["case_yaml"] == CASE

    @pytest.mark.parametrize(
        ("args", "kwargs"),
        [(([("a", 1)], None), {}), (({}, "x"), {}), ((None, {"submitter": "x"}), {"image": None}),
         ((None, None, "img"), {})],
    )
    def test_refuses_wrong_arguments(self, args, kwargs):
        with pytest.raises(TypeError):
            with_attribution(*args, **kwargs)


def test_parameters_snapshot_is_canonical_json(digest):
    record = build_provenance_record("img", "", parameters={"b": (1, 2), "a": 1e-9})
    assert json.loads(record["parameters"]) == {"a": 0, "b": [1, 2]}
    assert record["parameters"] == '{"a":0,"b":[1,2]}'

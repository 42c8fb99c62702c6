import datetime

import pytest
from pxr import Gf, Sdf

from quenvar_platform.core import releases

from fakes.products import write_product

EMPTY_METADATA = {"version": "", "timestamp": "", "notes": "", "git_commit": None, "source": "",
                  "validation_summary": None, "layers": []}


@pytest.fixture
def product(tmp_path, monkeypatch):
    monkeypatch.setenv("QUENVAR_ROOT", str(tmp_path))
    return write_product(tmp_path, "coupe", layers={"prototype": {"cd": ("double", 0.3)}})


def write_release(product, name, body="", prim="coupe", default_prim=True):
    """A release file written by hand: `body` goes inside the top prim."""
    folder = product.parent / "releases"
    folder.mkdir(exist_ok=True)
    header = f'(\n    defaultPrim = "{prim}"\n)\n' if default_prim else ""
    path = folder / name
    path.write_text(f'#usda 1.0\n{header}\ndef Xform "{prim}"\n{{\n{body}\n}}\n', encoding="utf-8")
    return path


def stamped(timestamp):
    return f'string quenvar:release:timestamp = "{timestamp}"'


def test_metadata_of_a_sparse_release_takes_the_defaults(product):
    path = write_release(product, "sparse.usda", 'string quenvar:release:git_commit = ""\n'
                                                 'string quenvar:release:validation_summary = ""\n'
                                                 "string quenvar:release:notes\n"
                                                 "string[] quenvar:release:layers = []")
    assert releases._read_release_metadata(path) == EMPTY_METADATA
    assert list(releases._read_release_metadata(str(path))) == list(EMPTY_METADATA)


def test_metadata_values_are_read_as_text(product):
    path = write_release(product, "x.usda", "int quenvar:release:version = 7\n"
                                            'token quenvar:release:git_commit = "abc"\n'
                                            'token[] quenvar:release:layers = ["prototype", "twin"]')
    metadata = releases._read_release_metadata(path)
    assert metadata["version"] == "7" and metadata["git_commit"] == "abc"
    assert metadata["layers"] == ["prototype", "twin"]


def test_release_without_default_prim(product):
    path = write_release(product, "odd.usda", stamped("2026"), default_prim=False)
    assert releases._read_release_metadata(path) == {}
    assert releases.read_release(product, "odd") == {"metadata": {"path": str(path)}, "attributes": {},
                                                     "layer_attributes": {}}
    assert releases.list_releases(product) == []


def test_values_keep_their_usd_types_and_builtins_are_included(product):
    body = "\n".join([
        'string quenvar:release:version = "1"',
        "int doors = 2", "bool awd = true", "float3 wheel = (1, 2, 3)", "asset mesh = @./car.obj@",
        'token mode = "eco"', "double[] curve = [1, 2.5]", "double declared",
        'def "layers"\n{\n    def Scope "prototype"\n    {\n        double cd = 0.3\n    }\n'
        '    def Scope "benchmark"\n    {\n    }\n    def "loose"\n    {\n    }\n}',
    ])
    write_release(product, "1.usda", body)
    release = releases.read_release(product, "1")
    attributes = release["attributes"]
    assert attributes == {"awd": True, "curve": [1.0, 2.5], "doors": 2, "mesh": Sdf.AssetPath("./car.obj"),
                          "mode": "eco", "purpose": "default", "visibility": "inherited",
                          "wheel": Gf.Vec3f(1, 2, 3)}
    assert type(attributes["doors"]) is int and type(attributes["awd"]) is bool
    assert isinstance(attributes["wheel"], Gf.Vec3f)
    builtins = {"purpose": "default", "visibility": "inherited"}
    # Every child of the layers prim is a layer, in stage order, even an empty one; no name filter applies.
    assert release["layer_attributes"] == {"prototype": {**builtins, "cd": 0.3}, "benchmark": builtins, "loose": {}}
    assert list(release["layer_attributes"]) == ["prototype", "benchmark", "loose"]


def test_release_namespace_is_kept_out_of_attributes_only(product):
    write_release(product, "1.usda", 'string quenvar:release:version = "1"\nstring quenvar:release:extra = "x"\n'
                                     'def "layers"\n{\n    def "prototype"\n    {\n'
                                     '        string quenvar:release:notes = "kept"\n    }\n}')
    release = releases.read_release(product, "1")
    assert not any(name.startswith("quenvar:release:") for name in release["attributes"])
    assert release["layer_attributes"] == {"prototype": {"quenvar:release:notes": "kept"}}


@pytest.mark.parametrize("version", ["", "   ", "\t", "nope", "x" * 300])
def test_a_version_without_a_file_reads_nothing(product, version):
    write_release(product, "1.usda", 'string quenvar:release:version = "1"')
    assert releases.read_release(product, version) == {}


@pytest.mark.parametrize("version", [None, b"1", 1])
def test_read_release_refuses_a_version_that_is_no_text(tmp_path, version):
    with pytest.raises(TypeError):
        releases.read_release(tmp_path / "missing" / "x.usda", version)


def test_read_finds_the_file_a_version_was_frozen_under(product):
    releases.freeze_release(product, "release 2/b", timestamp=datetime.datetime(2026, 1, 1))
    release = releases.read_release(product, "release 2/b")
    assert release["metadata"]["version"] == "release_2_b"
    assert release["attributes"]["cd"] == 0.3
    product.unlink()  # reading needs only the releases folder
    assert releases.read_release(product, "release 2/b") == release
    assert [entry["version"] for entry in releases.list_releases(product)] == ["release_2_b"]


def test_listing_orders_by_timestamp_text_then_file_name(product):
    write_release(product, "c.usda", stamped("2026-01-02T00:00:00"))
    write_release(product, "a.usda", stamped("2026-01-02T00:00:00"))
    write_release(product, "b.usda", stamped("2026-01-01T10:00:00+05:00"))  # the earlier instant, later text
    write_release(product, "d.usda", stamped("2026-01-01T09:00:00+00:00"))
    write_release(product, ".hidden.usda", 'string quenvar:release:notes = "no timestamp"')
    write_release(product, "nodefault.usda", stamped("2025"), default_prim=False)
    write_release(product, "notes.txt", stamped("2025"))
    (product.parent / "releases" / "sub").mkdir()
    write_release(product, "sub/inner.usda", stamped("2025"))
    listed = releases.list_releases(str(product))
    assert [entry["path"].rsplit("/", 1)[1] for entry in listed] == [
        ".hidden.usda", "d.usda", "b.usda", "a.usda", "c.usda"]
    assert listed[0] == {**EMPTY_METADATA, "notes": "no timestamp",
                         "path": str(product.parent / "releases" / ".hidden.usda")}


def test_listing_without_a_releases_folder(product):
    assert releases.list_releases(product) == []
    (product.parent / "releases").write_text("not a folder")
    assert releases.list_releases(product) == []


def test_a_file_usd_cannot_open_fails_the_whole_listing(product):
    write_release(product, "good.usda", stamped("2026"))
    (product.parent / "releases" / "broken.usda").write_text("this is not USD")
    with pytest.raises(Exception, match="broken.usda"):
        releases.list_releases(product)
    with pytest.raises(Exception, match="broken.usda"):
        releases.read_release(product, "broken")


def test_results_belong_to_the_caller(product):
    releases.freeze_release(product, "1", timestamp=datetime.datetime(2026, 1, 1))
    first = releases.read_release(product, "1")
    first["attributes"].clear()
    first["metadata"]["layers"].append("x")
    second = releases.read_release(product, "1")
    assert second["attributes"] and second["metadata"]["layers"] == ["prototype"]

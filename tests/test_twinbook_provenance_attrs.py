import pytest
from pxr import Sdf, Usd

from quenvar_platform.core import twinbook


@pytest.fixture
def layer():
    layer = Sdf.Layer.CreateAnonymous()
    Sdf.CreatePrimInLayer(layer, "/demo")
    return layer


def attributes(layer):
    spec = layer.GetPrimAtPath("/demo")
    return {a.name: (str(a.typeName), a.default, a.custom) for a in spec.attributes}


def test_prim_spec_pairs_become_string_attributes(layer):
    spec = layer.GetPrimAtPath("/demo")
    assert twinbook.write_provenance_attrs(spec, {"last_updated": "derived", "none": None, "ratio": 1.5,
                                                   "record": {"a": 1}, 3.0: "x", "flag": True}) is None
    assert attributes(layer) == {
        "quenvar:provenance:last_updated": ("string", "derived", False),
        "quenvar:provenance:none": ("string", "None", False),
        "quenvar:provenance:ratio": ("string", "1.5", False),
        "quenvar:provenance:record": ("string", "{'a': 1}", False),
        "quenvar:provenance:flag": ("string", "True", False),
    }
    # A second write replaces the value on the same spec.
    twinbook.write_provenance_attrs(spec, {"last_updated": "2026"})
    assert attributes(layer)["quenvar:provenance:last_updated"][1] == "2026"


def test_keys_that_make_no_attribute_name_are_skipped_and_the_rest_written(layer):
    spec = layer.GetPrimAtPath("/demo")
    twinbook.write_provenance_attrs(spec, {"a": "1", 3: "bare number", "two words": "x", "": "empty",
                                           "ok:nested": "2", "z": "3"})
    assert list(attributes(layer)) == ["quenvar:provenance:a", "quenvar:provenance:ok:nested", "quenvar:provenance:z"]


def test_an_existing_attribute_keeps_its_type(layer):
    spec = layer.GetPrimAtPath("/demo")
    Sdf.AttributeSpec(spec, "quenvar:provenance:kind", Sdf.ValueTypeNames.Token).default = "old"
    twinbook.write_provenance_attrs(spec, {"kind": "new"})
    assert attributes(layer)["quenvar:provenance:kind"] == ("token", "new", False)


def test_a_value_no_attribute_can_hold_writes_nothing(layer):
    spec = layer.GetPrimAtPath("/demo")
    Sdf.AttributeSpec(spec, "quenvar:provenance:count", Sdf.ValueTypeNames.Double).default = 1.0
    before = layer.ExportToString()
    with pytest.raises(RuntimeError, match="quenvar:provenance:count"):
        twinbook.write_provenance_attrs(spec, {"first": "x", "count": "two", "last": "y"})
    assert layer.ExportToString() == before


def test_stage_prim_in_its_own_namespace():
    stage = Usd.Stage.CreateInMemory()
    prim = stage.DefinePrim("/run")
    twinbook.write_provenance_attrs(prim, {"fingerprint": "sha256:ab", 7: "no name"}, ns="quenvar:run:provenance")
    attribute = prim.GetAttribute("quenvar:run:provenance:fingerprint")
    assert attribute.Get() == "sha256:ab"
    assert str(attribute.GetTypeName()) == "string"
    assert [a.GetName() for a in prim.GetAttributes()] == ["quenvar:run:provenance:fingerprint"]


def test_empty_mapping_writes_nothing(layer):
    assert twinbook.write_provenance_attrs(layer.GetPrimAtPath("/demo"), {}) is None
    assert attributes(layer) == {}


@pytest.mark.parametrize(
    ("args", "kwargs", "match"),
    [
        ((None,), {}, "kv"),
        (([("a", "b")],), {}, "kv"),
        (({"a": "b"}, "quenvar:x"), {}, None),  # ns only by keyword
        (({"a": "b"},), {"ns": b"quenvar:x"}, "ns"),
    ],
)
def test_argument_checks(layer, args, kwargs, match):
    with pytest.raises(TypeError, match=match):
        twinbook.write_provenance_attrs(layer.GetPrimAtPath("/demo"), *args, **kwargs)
    assert attributes(layer) == {}

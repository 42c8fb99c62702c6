import pytest
from pxr import Sdf, Tf, Usd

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


# A notice listener that raises as it hears of the write (when the write's
# change block closes): the layer, which others in the process may hold and
# save, is as it was, a clean layer with a file clean again; the exception
# reaches the caller.
@pytest.mark.parametrize("raised", [ValueError, KeyboardInterrupt])
@pytest.mark.parametrize("with_file", [True, False], ids=["layer with a file", "anonymous layer"])
def test_a_listener_that_raises_at_the_write_leaves_the_layer_as_it_was(layer, tmp_path, raised, with_file):
    if with_file:
        layer.Export(str(tmp_path / "demo.usda"))
        layer = Sdf.Layer.FindOrOpen(str(tmp_path / "demo.usda"))
    spec = layer.GetPrimAtPath("/demo")
    Sdf.AttributeSpec(spec, "quenvar:provenance:kind", Sdf.ValueTypeNames.String).default = "old"
    if with_file:
        layer.Save()
    before = layer.ExportToString(), layer.dirty

    heard = []

    def listener(notice, sender):
        if layer in notice.GetLayers() and not heard:
            heard.append(notice)
            raise raised("a listener's own failure")

    key = Tf.Notice.RegisterGlobally(Sdf.Notice.LayersDidChange, listener)
    try:
        with pytest.raises(raised, match="a listener's own failure"):
            twinbook.write_provenance_attrs(spec, {"kind": "new", "added": "x"})
    finally:
        key.Revoke()
    assert (layer.ExportToString(), layer.dirty) == before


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

import pytest
from pxr import Sdf

from quenvar_platform.core import twinbook


def prim_spec(attributes):
    """A prim spec in a fresh anonymous layer with the given (name, type, value) attributes."""
    layer = Sdf.Layer.CreateAnonymous()
    spec = Sdf.CreatePrimInLayer(layer, "/demo")
    for name, type_name, value in attributes:
        attribute = Sdf.AttributeSpec(spec, name, getattr(Sdf.ValueTypeNames, type_name))
        if value is not None:
            attribute.default = value
    spec.layer_ref = layer  # keep the layer open as long as the spec is used
    return spec


@pytest.mark.parametrize(
    ("record", "current"),
    [(None, ""), ("", ""), ("img1", "img1"), ("img1|img2|img3", "img3"), ("img1|", ""), ("|img2", "img2"),
     ("sha256:é|ü", "ü")],
)
def test_current_image_is_the_last_segment(record, current):
    assert twinbook.target_src_current(record) == current
    assert twinbook.target_src_current(record=record) == current


@pytest.mark.parametrize("record", [1, b"img", ["img"]])
def test_current_image_refuses_non_text(record):
    with pytest.raises(TypeError, match="record"):
        twinbook.target_src_current(record)


@pytest.mark.parametrize(
    ("attributes", "image"),
    [
        ([], None),
        ([("quenvar:target_src:cd", "String", None)], ""),
        ([("quenvar:target_src:cd", "String", "img1|img2")], "img2"),
        ([("quenvar:target_src:cd", "String", "img1|")], ""),
        ([("quenvar:target_src:cdx", "String", "img9")], None),
    ],
)
def test_layer_derived_target_image(attributes, image):
    assert twinbook._layer_derived_target_image(prim_spec(attributes), "cd") == image


def test_record_of_another_type_is_refused():
    spec = prim_spec([("quenvar:target_src:cd", "Double", 1.0)])
    with pytest.raises(TypeError, match="record"):
        twinbook._layer_derived_target_image(spec, "cd")


def test_layer_derived_target_image_reads_through_the_module(monkeypatch):
    monkeypatch.setattr(twinbook, "target_src_current", lambda record: f"<{record}>")
    spec = prim_spec([("quenvar:target_src:cd", "String", "a|b")])
    assert twinbook._layer_derived_target_image(prim_spec=spec, kpi_key="cd") == "<a|b>"


@pytest.mark.parametrize(
    ("name", "hand_set"),
    [
        ("quenvar:target:drag", True),
        ("quenvar:target:drag_min", True),
        ("quenvar:target:drag_nominal", True),
        ("quenvar:target:drag_max", True),
        ("quenvar:target:drag_tol", True),
        ("quenvar:target:drag_tolerance", True),
        # Another KPI's hand-set targets, not drag's.
        ("quenvar:target:drag_coefficient", False),
        ("quenvar:target:drag_force_max", False),
        ("quenvar:target:drag2", False),
        ("quenvar:target:dragx", False),
        # Derived targets and their origins are no hand-set intent.
        ("target_drag_min", False),
        ("quenvar:target_src:drag", False),
    ],
)
def test_hand_set_target(name, hand_set):
    spec = prim_spec([("quenvar:product:mass", "Double", 1.0), (name, "Double", 1.0)])
    assert twinbook._layer_hand_set_target(spec, "drag") is hand_set


@pytest.mark.parametrize("function", [twinbook._layer_hand_set_target, twinbook._layer_derived_target_image])
def test_kpi_key_must_be_text(function):
    with pytest.raises(TypeError, match="kpi_key"):
        function(prim_spec([]), None)

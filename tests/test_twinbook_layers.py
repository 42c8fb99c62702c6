from pathlib import Path

import pytest
from pxr import Sdf, Usd

from quenvar_platform.core import twinbook


def stage_with_sublayers(tmp_path, entries):
    root = tmp_path / "products" / "sedan" / "sedan.usda"
    root.parent.mkdir(parents=True)
    for entry in entries:
        target = Path(entry) if Path(entry).is_absolute() else root.parent / entry
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text('#usda 1.0\nover "sedan"\n{\n}\n')
    listed = ",\n".join(f"@{entry}@" for entry in entries)
    root.write_text(f'#usda 1.0\n(\n defaultPrim = "sedan"\n subLayers = [\n{listed}\n ]\n)\ndef "sedan"\n{{\n}}\n')
    return Usd.Stage.Open(str(root)), root


@pytest.mark.parametrize(
    ("entries", "name", "expected"),
    [
        (["./layers/prototype.usda", "./layers/imported/prototype.usda"], "prototype", "layers/prototype.usda"),
        # A peer's layer is never taken for one of the product's own layers.
        (["./layers/imported/prototype.usda", "./layers/prototype.usda"], "prototype", "layers/prototype.usda"),
        (["./layers/imported/twin.usda"], "twin", None),
        (["./layers/imported/acme.usda"], "acme", "layers/imported/acme.usda"),
        (["./layers/Prototype.usda"], "prototype", None),
        (["./layers/prototype.old.usda"], "prototype", "layers/prototype.old.usda"),
        (["./layers/.prototype.usda"], "prototype", None),
        (["./layers/.prototype.usda"], "", "layers/.prototype.usda"),
        (["./session/edits.usda", "./layers/design_intent.usda"], "design_intent", "layers/design_intent.usda"),
        ([], "prototype", None),
    ],
)
def test_layer_lookup_by_stem(tmp_path, entries, name, expected):
    stage, root = stage_with_sublayers(tmp_path, entries)
    layer = twinbook._find_layer_by_name(stage, name)
    if expected is None:
        assert layer is None
    else:
        assert Path(layer.realPath) == root.parent / expected
        # The same open layer the stage composes: writes through it are seen by the stage.
        assert layer in stage.GetLayerStack()


def test_layer_lookup_opens_absolute_entries_where_they_point(tmp_path):
    elsewhere = tmp_path / "shared" / "twin.usda"
    stage, _ = stage_with_sublayers(tmp_path, [str(elsewhere)])
    assert Path(twinbook._find_layer_by_name(stage=stage, name="twin").realPath) == elsewhere


@pytest.mark.parametrize("name", [None, b"prototype", 3])
def test_layer_lookup_refuses_non_text_names(tmp_path, name):
    stage, _ = stage_with_sublayers(tmp_path, [])
    with pytest.raises(TypeError, match="name"):
        twinbook._find_layer_by_name(stage, name)


@pytest.mark.parametrize(
    ("path", "name"),
    [
        ("/work/products/sedan/sedan.usda", "sedan"),
        (Path("/work/products/sedan/sedan.usda"), "sedan"),
        ("sedan.usda", ""),
        ("relative/suv/suv.usda", "suv"),
    ],
)
def test_product_name_is_the_folder_of_the_root_file(path, name):
    assert twinbook.product_name_from_path(path) == name
    assert twinbook.product_name_from_path(usda_path=path) == name


@pytest.mark.parametrize("path", [42, b"/work/products/sedan/sedan.usda"])
def test_product_name_refuses_non_paths(path):
    with pytest.raises(TypeError):
        twinbook.product_name_from_path(path)


def test_module_bindings():
    assert twinbook.Sdf is Sdf and twinbook.Usd is Usd
    assert twinbook.logger.name == "quenvar_platform.core.twinbook"
    from quenvar_platform.core import runledger

    assert twinbook.local_iso is runledger.local_iso

import logging
from pathlib import Path
from types import SimpleNamespace

import pytest
from pxr import Sdf

from quenvar_platform.core import twinbook


def write_root(tmp_path, entries):
    root = tmp_path / "products" / "sedan" / "sedan.usda"
    root.parent.mkdir(parents=True)
    listed = ",\n".join(f"        @{entry}@" for entry in entries)
    sublayers = f"    subLayers = [\n{listed}\n    ]\n" if entries else ""
    root.write_text(f'#usda 1.0\n(\n    defaultPrim = "sedan"\n{sublayers})\n\ndef "sedan"\n{{\n}}\n')
    return root


def listed_on_disk(root):
    """The sublayer list as the file holds it, not as the open layer holds it."""
    layer = Sdf.Layer.OpenAsAnonymous(str(root))
    return list(layer.subLayerPaths)


def reorder_lines(caplog):
    return [r for r in caplog.records if r.name == "quenvar_platform.core.twinbook" and r.msg.startswith("Reordered")]


def test_canonical_names_constant():
    assert twinbook._CANONICAL_SUBLAYER_ORDER == ("twin", "manufacturing", "prototype", "benchmark", "design_intent")


@pytest.mark.parametrize(
    ("entries", "expected"),
    [
        (["layers/design_intent.usda", "layers/prototype.usda"],
         ["layers/prototype.usda", "layers/design_intent.usda"]),
        (["layers/design_intent.usda", "layers/session/alice.usda", "layers/prototype.usda",
          "layers/imported/peer1.usda", "extra/notes.usda"],
         ["layers/prototype.usda", "layers/session/alice.usda", "layers/design_intent.usda",
          "layers/imported/peer1.usda", "extra/notes.usda"]),
        (["x/other2.usda", "layers/session/b.usda", "x/other1.usda", "layers/session/a.usda"],
         ["layers/session/b.usda", "layers/session/a.usda", "x/other2.usda", "x/other1.usda"]),
        (["layers/design_intent.usda", "layers/benchmark.usda", "layers/prototype.usda",
          "layers/manufacturing.usda", "layers/twin.usda"],
         ["layers/twin.usda", "layers/manufacturing.usda", "layers/prototype.usda", "layers/benchmark.usda",
          "layers/design_intent.usda"]),
        # The stem decides before the folder: this is the prototype, not a session layer.
        (["layers/session/edits.usda", "layers/session/prototype.usda"],
         ["layers/session/prototype.usda", "layers/session/edits.usda"]),
        # Stems compare exactly: Prototype is some other layer.
        (["layers/Prototype.usda", "layers/design_intent.usda"],
         ["layers/design_intent.usda", "layers/Prototype.usda"]),
        (["layers/design_intent.v2.usda", "layers/prototype.old.usda"],
         ["layers/prototype.old.usda", "layers/design_intent.v2.usda"]),
        # Two entries of one canonical stem: the first takes the canonical place,
        # the second stays with the other layers in its listed order; none is lost.
        (["archive/prototype.usda", "layers/design_intent.usda", "extra/notes.usda", "layers/prototype.usda"],
         ["archive/prototype.usda", "layers/design_intent.usda", "extra/notes.usda", "layers/prototype.usda"]),
        # A peer's layer never takes a canonical place, whatever its name.
        (["layers/imported/prototype.usda", "layers/design_intent.usda", "layers/prototype.usda"],
         ["layers/prototype.usda", "layers/design_intent.usda", "layers/imported/prototype.usda"]),
        (["layers/imported/twin.usda", "layers/design_intent.usda"],
         ["layers/design_intent.usda", "layers/imported/twin.usda"]),
    ],
)
def test_reorder_puts_sublayers_in_canonical_precedence(tmp_path, caplog, entries, expected):
    root = write_root(tmp_path, entries)
    caplog.set_level(logging.INFO, logger="quenvar_platform.core.twinbook")
    changed = twinbook.ensure_canonical_layer_order(root)
    assert changed is (expected != entries)
    assert listed_on_disk(root) == expected
    lines = [r.getMessage() for r in reorder_lines(caplog)]
    assert lines == ([f"Reordered sublayers of sedan.usda: {expected!r}"] if changed else [])
    assert all(r.levelno == logging.INFO for r in reorder_lines(caplog))
    # Once in order, a second call changes nothing.
    assert twinbook.ensure_canonical_layer_order(usda_path=str(root)) is False


def test_canonical_order_writes_nothing(tmp_path, caplog):
    root = write_root(tmp_path, ["layers/prototype.usda", "layers/session/a.usda", "layers/design_intent.usda"])
    before = root.read_bytes(), root.stat().st_mtime_ns
    caplog.set_level(logging.INFO)
    assert twinbook.ensure_canonical_layer_order(root) is False
    assert (root.read_bytes(), root.stat().st_mtime_ns) == before
    assert reorder_lines(caplog) == []


def test_nothing_to_order(tmp_path):
    assert twinbook.ensure_canonical_layer_order(tmp_path / "missing.usda") is False
    assert twinbook.ensure_canonical_layer_order(tmp_path) is False  # a folder is no root file
    flat = write_root(tmp_path, [])
    before = flat.read_bytes()
    assert twinbook.ensure_canonical_layer_order(flat) is False
    assert flat.read_bytes() == before


def test_layer_offsets_travel_with_their_sublayers(tmp_path):
    root = write_root(tmp_path, ["layers/design_intent.usda", "layers/prototype.usda"])
    layer = Sdf.Layer.FindOrOpen(str(root))
    layer.subLayerOffsets[0] = Sdf.LayerOffset(10, 2)
    layer.Save()
    assert twinbook.ensure_canonical_layer_order(root) is True
    on_disk = Sdf.Layer.OpenAsAnonymous(str(root))
    assert list(on_disk.subLayerPaths) == ["layers/prototype.usda", "layers/design_intent.usda"]
    assert list(on_disk.subLayerOffsets) == [Sdf.LayerOffset(), Sdf.LayerOffset(10, 2)]


def test_failed_save_leaves_the_open_root_as_it_was(tmp_path, monkeypatch):
    root = write_root(tmp_path, ["layers/design_intent.usda", "layers/prototype.usda"])
    held = Sdf.Layer.FindOrOpen(str(root))  # held open, as the MCP server holds it
    monkeypatch.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
    with pytest.raises(RuntimeError, match="could not save layer"):
        twinbook.ensure_canonical_layer_order(root)
    assert list(held.subLayerPaths) == ["layers/design_intent.usda", "layers/prototype.usda"]


def test_failed_save_raises_naming_the_file(tmp_path, monkeypatch, caplog):
    root = write_root(tmp_path, ["layers/design_intent.usda", "layers/prototype.usda"])

    class RefusingLayer:
        realPath = str(root)
        identifier = str(root)
        subLayerPaths = ["layers/design_intent.usda", "layers/prototype.usda"]
        dirty = True

        def GetFileFormat(self):
            return Sdf.FileFormat.FindById("usda")

        def Save(self):
            return False

    refusing = RefusingLayer()
    fake_sdf = SimpleNamespace(Layer=SimpleNamespace(FindOrOpen=lambda path: refusing), Path=Sdf.Path)
    monkeypatch.setattr(twinbook, "Sdf", fake_sdf)
    caplog.set_level(logging.INFO)
    with pytest.raises(RuntimeError, match=str(root)):
        twinbook.ensure_canonical_layer_order(root)
    assert reorder_lines(caplog) == []

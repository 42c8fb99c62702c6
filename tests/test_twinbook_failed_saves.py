"""A save that fails leaves the files on disk and the open layers as it found them.

The layers stay open in the process (the MCP server keeps them across calls),
so an edit left behind by a failed save would be written out by the next save
of that layer, whoever makes it; and a file the failed save cut short would
lose the user's data outright.
"""

import datetime
import os

import pytest
from pxr import Sdf

from fakes.full_disk import hold_open, on_disk, open_layers, run_with_room
from quenvar_platform.core import twinbook

HISTORY = [
    "2020-01-01T00:00:00+00:00|domain=aero|cd=0.30",
    "2020-01-01T00:00:00+00:00|domain=aero|cd=0.30",
    "2099-01-01T00:00:00+00:00|domain=aero|cd=0.31",
]
SEPT_1 = datetime.datetime(2026, 9, 1, 10, 0, tzinfo=datetime.timezone.utc)


@pytest.mark.parametrize(
    ("call", "body"),
    [
        pytest.param(lambda usda: twinbook.clean_history(usda, 30), {"resultsHistory": ("string[]", HISTORY)},
                     id="trim"),
        pytest.param(lambda usda: twinbook.tag_baseline(usda, "aero", {"cd": 0.3}, timestamp=SEPT_1),
                     {"quenvar:baseline:history": ("string[]", ["2026-01-01|domain=aero: cd=0.3100"])},
                     id="baseline, list extended"),
        pytest.param(lambda usda: twinbook.tag_baseline(usda, "aero", {"cd": 0.3}, timestamp=SEPT_1), {},
                     id="baseline, list made"),
        pytest.param(lambda usda: twinbook.import_history_entries(usda, ["2026-02-02T00:00:00+00:00|run=bbbb"]),
                     {"resultsHistory": ("string[]", HISTORY)}, id="peer entries"),
    ],
)
def test_failed_save_takes_the_edit_back(make_product, monkeypatch, call, body):
    usda = make_product(layers={"prototype": body})
    path = usda.parent / "layers" / "prototype.usda"
    on_disk = path.read_text()
    layer = Sdf.Layer.FindOrOpen(str(path))
    before = layer.ExportToString()
    monkeypatch.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
    with pytest.raises(RuntimeError, match="could not save layer .*prototype.usda"):
        call(usda)
    assert layer.ExportToString() == before
    assert path.read_text() == on_disk


# Every path that saves a layer: the call, and the layer (below the product
# folder) that it saves.
SAVE_PATHS = {
    "results": ("twinbook.write_domain_results(usda, 'aero', {'cd': 0.3})", "layers/prototype.usda"),
    "results, flat product": ("twinbook.write_domain_results(usda, 'aero', {'cd': 0.3})", "demo.usda"),
    "targets": ("twinbook.write_domain_results(usda, 'aero', {'cd': 0.3}, save_target='design_intent')",
                "layers/design_intent.usda"),
    "sublayer order": ("twinbook.ensure_canonical_layer_order(usda)", "demo.usda"),
    "peer layer import": ("twinbook.import_layer_weaker(usda, 'peer1', '#usda 1.0\\n')", "demo.usda"),
    "history import": ("twinbook.import_history_entries(usda, ['2026-02-02T00:00:00+00:00|run=bbbb'])",
                       "layers/prototype.usda"),
    "history trim": ("twinbook.clean_history(usda, 30)", "layers/prototype.usda"),
    "history wipe": ("twinbook.clean_history(usda, 0)", "layers/prototype.usda"),
    "baseline": ("twinbook.tag_baseline(usda, 'aero', {'cd': 0.3})", "layers/prototype.usda"),
}
SOME_PATHS = ["results", "sublayer order", "peer layer import"]
AERO = {"aero": {"kpis": {"cd": {"usd_attr": "quenvar:current:cd", "direction": "minimize"}},
                 "history_prefix": "domain=aero", "source_prefix": "sim:aero"}}


def product_for(make_product, path, symlinked=False):
    """A product for one save path: sublayers out of canonical order, history with duplicates. A symlinked
    product keeps the layer that the call saves in another folder, behind a symbolic link."""
    body = {"resultsHistory": ("string[]", HISTORY)}
    if path == "results, flat product":
        usda = make_product(root_body=body)
    else:
        usda = make_product(layers={"design_intent": {}, "prototype": body})
    if symlinked:
        saved = usda.parent / SAVE_PATHS[path][1]
        elsewhere = usda.parent.parent / "shared" / saved.name
        elsewhere.parent.mkdir()
        saved.rename(elsewhere)
        saved.symlink_to(elsewhere)
    return usda


def hold_product_open(usda):
    return hold_open([usda, *sorted(usda.parent.rglob("*.usda"))], usda.parent)


@pytest.mark.parametrize("path", SAVE_PATHS)
@pytest.mark.parametrize("unsaved", [False, True], ids=["clean layer", "layer with unsaved edits"])
def test_a_save_that_reports_failure_leaves_the_open_layers_dirty_flag_included(
        make_product, solver_registry, monkeypatch, path, unsaved):
    solver_registry.set_registry(AERO)
    usda = product_for(make_product, path)
    call, saved = SAVE_PATHS[path]
    held = hold_product_open(usda)
    if unsaved:
        Sdf.CreatePrimInLayer(held[saved], "/unsaved")
    before = on_disk(usda.parent.parent), open_layers(held)
    monkeypatch.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
    with pytest.raises(RuntimeError, match="could not save layer"):
        eval(call, {"twinbook": twinbook, "usda": usda})
    assert (on_disk(usda.parent.parent), open_layers(held)) == before


# A save on a full disk, in a fresh interpreter. The script holds every layer
# of the product open, optionally with an unsaved edit in the layer that the
# call saves, makes the call with `room` bytes per file, and prints what the
# disk and the open layers hold before and after.
SAVE_WITH_LITTLE_ROOM = """
from pxr import Sdf
from quenvar_platform.core import solver, twinbook

usda, call, saved, room, options = Path(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:]
solver.set_registry(AERO)
held = hold_open([usda, *sorted(usda.parent.rglob("*.usda"))], usda.parent)
if "unsaved edit" in options:
    Sdf.CreatePrimInLayer(held[saved], "/unsaved")
if "no hard links" in options:
    def refuse(*args, **kwargs):
        raise OSError(errno.EPERM, "no hard links here")
    os.link = refuse
    # Room for everything else that the call writes, the bytes put back
    # included; none for the layer.
    real_save = Sdf.Layer.Save
    def save_on_a_full_disk(self, *args):
        limit(room)
        try:
            return real_save(self, *args)
        finally:
            limit(resource.RLIM_INFINITY)
    Sdf.Layer.Save = save_on_a_full_disk

before = [on_disk(usda.parent.parent), open_layers(held)]
if "no hard links" not in options:
    limit(room)
try:
    eval(call, {"twinbook": twinbook, "usda": usda})
    outcome = "saved"
except Exception as error:
    outcome = type(error).__name__
finally:
    limit(resource.RLIM_INFINITY)
print(json.dumps({"outcome": outcome, "before": before, "after": [on_disk(usda.parent.parent), open_layers(held)]}))
""".replace("AERO", repr(AERO))
FULL = 40  # bytes: fewer than any of these layers holds, more than the peer text


def save_with_room(usda, path, room, *options):
    call, saved = SAVE_PATHS[path]
    return run_with_room(SAVE_WITH_LITTLE_ROOM, usda, call, saved, room, *options)


FULL_DISK_CASES = [
    *[pytest.param(path, (), id=f"{path}, clean layer") for path in SAVE_PATHS],
    *[pytest.param(path, ("unsaved edit",), id=f"{path}, layer with unsaved edits") for path in SAVE_PATHS],
    *[pytest.param(path, ("symlinked",), id=f"{path}, layer behind a symbolic link") for path in SOME_PATHS],
    *[pytest.param(path, ("no hard links",), id=f"{path}, no hard links") for path in SOME_PATHS],
    *[pytest.param(path, ("no hard links", "unsaved edit"), id=f"{path}, no hard links, unsaved edits")
      for path in SOME_PATHS],
]


@pytest.mark.parametrize(("path", "options"), FULL_DISK_CASES)
def test_a_save_on_a_full_disk_leaves_every_file_and_open_layer_as_it_was(make_product, path, options):
    usda = product_for(make_product, path, symlinked="symlinked" in options)
    seen = save_with_room(usda, path, FULL, *options)
    assert seen["outcome"] == "ErrorException"
    assert seen["after"] == seen["before"]


ROOMY_CASES = [
    *[pytest.param(path, (), id=f"{path}, clean layer") for path in SAVE_PATHS],
    *[pytest.param(path, options, id=f"{path}, {shown}") for path in SOME_PATHS
      for options, shown in [(("unsaved edit",), "layer with unsaved edits"),
                             (("symlinked",), "layer behind a symbolic link"), (("no hard links",), "no hard links")]],
]


@pytest.mark.parametrize(("path", "options"), ROOMY_CASES)
def test_with_room_every_save_path_saves_and_leaves_no_stray_file(make_product, path, options):
    usda = product_for(make_product, path, symlinked="symlinked" in options)
    seen = save_with_room(usda, path, 1 << 20, *options)
    assert seen["outcome"] == "saved"
    (files_before, _), (files_after, layers_after) = seen["before"], seen["after"]
    saved = os.path.relpath(os.path.realpath(usda.parent / SAVE_PATHS[path][1]), usda.parent.parent)
    new = {"demo/layers/imported", "demo/layers/imported/peer1.usda"} if path == "peer layer import" else set()
    assert files_after[saved] != files_before[saved]
    assert set(files_after) == set(files_before) | new
    assert {name: text for name, text in files_after.items() if name != saved and name not in new} == {
        name: text for name, text in files_before.items() if name != saved}
    assert not any(dirty for _, dirty in layers_after.values())

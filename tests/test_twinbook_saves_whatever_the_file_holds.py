"""A save into a binary layer's own file trusts nothing it finds there, and costs about what the change costs.

The save is added to a copy of what the file holds now, brought up to date
with the open layer. Whatever another process left in the file (a copy of it
with two bytes changed, another binary file, a text or empty file under the
binary layer's name), a save that answers success leaves exactly the layer's
content in the file, in the layer's own form, and the open layer keeps its
own; one that fails leaves the open layer as it was. What did not change
stays where it lies in the file: a child that moved keeps its values there,
and an array the same bit for bit (NaN included) is not written again.

The saver is "nobody", in a folder of root's that it may not write to; root
stands for the other process.
"""

import json
import os
import subprocess
import sys

import pytest
from pxr import Sdf

from fakes.full_disk import full_script, run_with_room
from fakes.unlisted_child import hide_child
from fakes.products import write_product
from test_twinbook_failed_saves import AERO, CRATE_FORMS, open_folder  # noqa: F401 (a fixture)
from test_twinbook_saves_into_the_file import (BECOME_NOBODY, as_another_account, run_with_a_temporary_folder,
                                               shared_product)

INTO_THE_FILE = "folder the user may not write to"

# The start of every script: what a save imports is imported, and a product
# saved once, while root may still read the interpreter's own files.
START = BECOME_NOBODY + """
import random
from pxr import Sdf, Tf, Vt
from quenvar_platform.core import solver, twinbook

solver.set_registry(AERO)
twinbook.write_domain_results(os.environ["SCRATCH_PRODUCT"], "aero", {"cd": 0.2})
ENTRY = "2026-03-03T00:00:00+00:00|run=cccc"

def without_history(layer):
    # A layer's content but for the history, which the save adds to.
    text = Sdf.Layer.CreateAnonymous(".usda")
    text.TransferContent(layer)
    history = text.GetAttributeAtPath("/demo.resultsHistory")
    if history is not None:
        text.GetPrimAtPath("/demo").RemoveProperty(history)
    return text.ExportToString()

def history(layer):
    attribute = layer.GetAttributeAtPath("/demo.resultsHistory")
    return list(attribute.default) if attribute is not None else []
""".replace("AERO", repr(AERO))


@pytest.fixture(autouse=True)
def scratch_product(open_folder, monkeypatch):
    monkeypatch.setenv("SCRATCH_PRODUCT", str(write_product(open_folder / "scratch", "scratch",
                                                            layers={"design_intent": {}, "prototype": {}})))


# The layer is held open (with an edit not saved yet), then root leaves
# something else under its file's name, then the history import saves it.
# With "detached", the caller's detached-layer rules keep every layer whole
# in memory: nothing tells a binary ".usd" layer from a text one by whether
# it streams its values from its file.
SAVE_OVER_WHAT_ANOTHER_PROCESS_LEFT = START + """
usda, layer_file, left, route, rules = sys.argv[1:]
if rules == "detached":
    Sdf.Layer.SetDetachedLayerRules(Sdf.Layer.DetachedLayerRules().IncludeAll())
layer = Sdf.Layer.FindOrOpen(layer_file)
Sdf.CreatePrimInLayer(layer, "/demo/unsaved").specifier = Sdf.SpecifierDef
before, history_before = without_history(layer), history(layer)
if left == "text":
    with open(layer_file + ".new", "w") as text:
        text.write(Sdf.Layer.OpenAsAnonymous(layer_file).ExportToString())
elif left == "an empty file":
    open(layer_file + ".new", "wb").close()
elif left == "a file of zeros":
    Path(layer_file + ".new").write_bytes(bytes(os.path.getsize(layer_file)))
elif left == "another binary file":
    other = Sdf.Layer.CreateNew(layer_file + ".other.usdc")
    Sdf.CreatePrimInLayer(other, "/other").specifier = Sdf.SpecifierDef
    other.Save()
    os.rename(layer_file + ".other.usdc", layer_file + ".new")
elif left.startswith("byte"):
    # "byte -650 set to 0": a byte counted from the end of the file, in the
    # file's layout as this OpenUSD writes it.
    _, at, _, _, value = left.split()
    data = bytearray(Path(layer_file).read_bytes())
    data[len(data) + int(at)] = int(value)
    Path(layer_file + ".new").write_bytes(data)
elif left.startswith("two bytes changed"):
    data = bytearray(Path(layer_file).read_bytes())
    rng = random.Random(int(left.split()[-1]))
    for _ in range(2):
        data[rng.randrange(len(data) // 2, len(data))] = rng.randrange(256)
    Path(layer_file + ".new").write_bytes(data)
if left != "nothing":
    os.chmod(layer_file + ".new", 0o666)
    os.replace(layer_file + ".new", layer_file)
left_bytes = Path(layer_file).read_bytes()
if route == "into the file":
    become_nobody()
try:
    twinbook.import_history_entries(usda, [ENTRY])
    outcome = "saved"
except Exception as error:
    outcome = type(error).__name__
fresh = Sdf.Layer.OpenAsAnonymous(layer_file) if outcome == "saved" else None
demo = fresh and fresh.GetPrimAtPath("/demo")
print(json.dumps({
    "outcome": outcome,
    "form": Path(layer_file).read_bytes()[:8].decode("latin-1"),
    "file holds the layer": bool(fresh) and fresh.ExportToString() == layer.ExportToString(),
    "file kept": outcome == "saved" or Path(layer_file).read_bytes() == left_bytes,
    "layer kept its own": without_history(layer) == before and history(layer) == (
        history_before + [ENTRY] if outcome == "saved" else history_before),
    "samples": bool(demo) and len(demo.attributes["samples"].default) == 2000,
    "clean": not layer.dirty,
}))
"""


def run(script, *args):
    """What ``script``, run in a fresh interpreter, printed; OpenUSD's errors about a damaged file may quote
    bytes that are no text."""
    done = subprocess.run([sys.executable, "-c", full_script(script), *map(str, args)], capture_output=True,
                          timeout=120)
    stderr = done.stderr.decode("utf-8", "backslashreplace")
    assert done.returncode == 0, stderr[-2000:]
    return json.loads(done.stdout)


def save_over(folder, form, left, route, rules="as OpenUSD sets them"):
    usda, layer = shared_product(folder, INTO_THE_FILE, form, "history import")
    return run(SAVE_OVER_WHAT_ANOTHER_PROCESS_LEFT, usda, layer, left, route, rules)


SAVED_WHOLE = {"outcome": "saved", "form": "PXR-USDC", "file holds the layer": True, "file kept": True,
               "layer kept its own": True, "samples": True, "clean": True}


@pytest.mark.parametrize("route", [
    "a new file moved into place",
    pytest.param("into the file", marks=as_another_account),
])
@pytest.mark.parametrize("rules", ["as OpenUSD sets them", "detached"])
@pytest.mark.parametrize(("form", "left"), [
    (".usd", "text"),
    (".usd", "an empty file"),
    (".usd", "a file of zeros"),
    (".usdc", "an empty file"),
    (".usdc", "a file of zeros"),
    (".usdc", "another binary file"),
    (".usd", "another binary file"),
    (".usdc", "nothing"),
    (".usd", "nothing"),
])
def test_a_save_over_another_file_leaves_the_layers_content_in_its_own_form(open_folder, form, left, route, rules):
    assert save_over(open_folder, form, left, route, rules) == SAVED_WHOLE


# Two bytes changed at random in the second half of the file, where its
# tables lie: a root that no longer lists the product prim, a property listed
# without its spec, a value of another kind. A save either goes through with
# the layer's whole content in the file, or fails with the file as it was;
# the open layer always keeps its own. (Some damage makes OpenUSD's own reader
# fail outright; such a file is no layer OpenUSD reads, and gets the layer's
# whole image.)
@as_another_account
@pytest.mark.parametrize("form", CRATE_FORMS)
@pytest.mark.parametrize("damage", [
    # The root lists no product prim, though its spec is still there.
    "byte -650 set to 0",
    "byte -448 set to 0",
    # The root's list of children holds a path.
    "byte -420 set to 40",
    *[f"two bytes changed, seed {seed}" for seed in range(8)],
])
def test_a_save_over_a_damaged_file_never_builds_on_it(open_folder, form, damage):
    seen = save_over(open_folder, form, damage, "into the file")
    if seen["outcome"] == "saved":
        assert seen == SAVED_WHOLE
    else:
        assert (seen["file kept"], seen["layer kept its own"]) == (True, True), seen


# A clean layer held open; root moves another binary file over its file; the
# save finds no room for its copy. The open layer keeps its own content: the
# other file's never takes its place; since its file holds something else
# now, it stays dirty. With the file untouched, the layer is clean again.
REFUSED_AFTER_ANOTHER_FILE_CAME = START + """
usda, layer_file, other_file, replaced = sys.argv[1:]
layer = Sdf.Layer.FindOrOpen(layer_file)
before = layer.ExportToString()
if replaced == "yes":
    os.replace(other_file, layer_file)
left_bytes = Path(layer_file).read_bytes()
become_nobody()
limit(1000)
try:
    twinbook.import_history_entries(usda, [ENTRY])
    outcome = "saved"
except Exception as error:
    outcome = type(error).__name__
limit(resource.RLIM_INFINITY)
print(json.dumps([outcome, layer.ExportToString() == before, Path(layer_file).read_bytes() == left_bytes,
                  layer.dirty]))
"""


@as_another_account
@pytest.mark.parametrize(("replaced", "dirty"), [("yes", True), ("no", False)])
def test_a_refused_save_never_reads_the_open_layer_from_another_processs_file(open_folder, replaced, dirty):
    usda, layer = shared_product(open_folder, INTO_THE_FILE, ".usdc", "history import")
    (open_folder / "other").mkdir()
    _, other = shared_product(open_folder / "other", INTO_THE_FILE, ".usdc", "history import", name="other")
    assert run_with_room(REFUSED_AFTER_ANOTHER_FILE_CAME, usda, layer, other, replaced) == [
        "OSError", True, True, dirty]


# The layer's children, moved and made again by the edits of a user, then a
# save of the history; the file then holds the layer, and grew by about what
# changed: the child's array (a megabyte) is not written again.
SAVE_A_MOVED_CHILD = START + """
usda, layer_file, edit = sys.argv[1:]
layer = Sdf.Layer.FindOrOpen(layer_file)
product = layer.GetPrimAtPath("/demo")
if edit != "none":
    with Sdf.ChangeBlock():
        for name in ("A", "B", "C"):
            Sdf.PrimSpec(product, name, Sdf.SpecifierDef, "Xform")
        rng = random.Random(3)
        Sdf.AttributeSpec(product.nameChildren["B"], "small", Sdf.ValueTypeNames.Double).default = 1.0
        Sdf.AttributeSpec(product.nameChildren["B"], "big", Sdf.ValueTypeNames.DoubleArray).default = Vt.DoubleArray(
            [rng.random() for _ in range(125_000)])
twinbook.import_history_entries(usda, ["2026-01-01T00:00:00+00:00|run=aaaa"])
become_nobody()
size = os.path.getsize(layer_file)
held = Sdf.Layer.CreateAnonymous()
if edit == "first child moved to the end":
    Sdf.CreatePrimInLayer(held, "/A")
    Sdf.CopySpec(layer, "/demo/A", held, "/A")
    del product.nameChildren["A"]
    Sdf.CreatePrimInLayer(layer, "/demo/A")
    Sdf.CopySpec(held, "/A", layer, "/demo/A")
elif edit == "first child removed and defined again":
    del product.nameChildren["A"]
    Sdf.PrimSpec(product, "A", Sdf.SpecifierDef, "Xform")
elif edit == "the child with the array moved first":
    edits = Sdf.BatchNamespaceEdit()
    edits.Add(Sdf.NamespaceEdit("/demo/B", "/demo/moving"))
    edits.Add(Sdf.NamespaceEdit("/demo/moving", "/demo/B", 0))
    assert layer.Apply(edits)
elif edit == "a property before the array made again as a relationship":
    child = product.nameChildren["B"]
    child.RemoveProperty(child.properties["small"])
    Sdf.RelationshipSpec(child, "small")
    edits = Sdf.BatchNamespaceEdit()
    edits.Add(Sdf.NamespaceEdit("/demo/B.small", "/demo/B.moving"))
    edits.Add(Sdf.NamespaceEdit("/demo/B.moving", "/demo/B.small", 0))
    assert layer.Apply(edits)
twinbook.import_history_entries(usda, ["2026-02-02T00:00:00+00:00|run=bbbb"])
fresh = Sdf.Layer.OpenAsAnonymous(layer_file)
print(json.dumps([os.path.getsize(layer_file) - size, fresh.ExportToString() == layer.ExportToString(),
                  list(fresh.GetPrimAtPath("/demo").nameChildren.keys())]))
"""


@as_another_account
@pytest.mark.parametrize("form", CRATE_FORMS)
@pytest.mark.parametrize(("edit", "order"), [
    ("first child moved to the end", ["B", "C", "A"]),
    ("first child removed and defined again", ["B", "C", "A"]),
    ("the child with the array moved first", ["B", "A", "C"]),
    ("a property before the array made again as a relationship", ["A", "B", "C"]),
])
def test_a_moved_child_is_written_once_and_its_siblings_not_again(open_folder, form, edit, order):
    usda, layer = shared_product(open_folder, INTO_THE_FILE, form, "history import")
    added, same, children = run_with_room(SAVE_A_MOVED_CHILD, usda, layer, edit)
    assert (same, children) == (True, order)
    assert added < 64 << 10  # the array alone is a megabyte


# Ten saves of a layer whose arrays hold NaN (a default, time samples, a
# vector array), each adding one history entry: the arrays, the same bit for
# bit, stay where they lie.
SAVE_NAN_TEN_TIMES = START + """
usda, layer_file = sys.argv[1:]
layer = Sdf.Layer.FindOrOpen(layer_file)
product = layer.GetPrimAtPath("/demo")
nan, rng = float("nan"), random.Random(4)
with Sdf.ChangeBlock():
    values = Vt.DoubleArray([nan if i % 3 == 0 else rng.random() for i in range(100_000)])
    Sdf.AttributeSpec(product, "withNaN", Sdf.ValueTypeNames.DoubleArray).default = values
    sampled = Sdf.AttributeSpec(product, "sampled", Sdf.ValueTypeNames.FloatArray)
    for time in range(5):
        layer.SetTimeSample(sampled.path, time, Vt.FloatArray([nan, time, -0.0] * 5000))
    Sdf.AttributeSpec(product, "points", Sdf.ValueTypeNames.Point3fArray).default = Vt.Vec3fArray(
        [(nan, i, 0) for i in range(20_000)])
twinbook.import_history_entries(usda, ["2026-01-01T00:00:00+00:00|run=aaaa"])
become_nobody()
size = os.path.getsize(layer_file)
for number in range(10):
    twinbook.import_history_entries(usda, [f"2026-02-02T00:00:00+00:00|run={number:04d}"])
fresh = Sdf.Layer.OpenAsAnonymous(layer_file)
print(json.dumps([os.path.getsize(layer_file) - size, fresh.ExportToString() == layer.ExportToString()]))
"""


@as_another_account
@pytest.mark.parametrize("form", CRATE_FORMS)
def test_arrays_that_hold_nan_are_not_written_again(open_folder, form):
    usda, layer = shared_product(open_folder, INTO_THE_FILE, form, "history import")
    added, same = run_with_room(SAVE_NAN_TEN_TIMES, usda, layer)
    assert same
    assert added < 200 << 10  # the arrays alone are 1.3 MB, written ten times 13 MB


# A listener that saves the product whenever a layer outside its folder
# changes (the save's own copy among them), with no guard: the saves nest
# until the nest's bound, the interpreter's limit or the stack says no. The
# save ends in RecursionError, and every copy is gone. On a thread of its own
# with a small stack, the stack says no first.
SAVE_FROM_EVERY_NOTICE = START + """
import glob, threading
usda, layer_file, stack = sys.argv[1], sys.argv[2], int(sys.argv[3])
layer = Sdf.Layer.FindOrOpen(layer_file)
become_nobody()
product_folder = os.path.dirname(os.path.dirname(layer_file))
entries = iter(range(10 ** 6))
def listener(notice, sender):
    if any(not layer.identifier.startswith(product_folder) for layer in notice.GetLayers()):
        twinbook.import_history_entries(usda, [f"2026-04-04T00:00:00+00:00|run={next(entries):06d}"])
key = Tf.Notice.RegisterGlobally(Sdf.Notice.LayersDidChange, listener)
before = layer.ExportToString()
outcome = []
sys.setrecursionlimit(200)  # a caller's low limit, which the nest's bound still comes before
def save():
    try:
        twinbook.import_history_entries(usda, ["2026-02-02T00:00:00+00:00|run=bbbb"])
        outcome.append("saved")
    except RecursionError as error:
        outcome.append("RecursionError")
if stack:
    threading.stack_size(stack)
    saver = threading.Thread(target=save)
    saver.start()
    saver.join()
else:
    save()
key.Revoke()
print(json.dumps([outcome, glob.glob(os.path.join(tempfile.gettempdir(), ".quenvar-save-*")),
                  layer.ExportToString() == before]))
"""


@as_another_account
@pytest.mark.parametrize("stack", [0, 1 << 20])
def test_a_listener_that_saves_on_every_notice_ends_in_recursion_error(open_folder, stack):
    usda, layer = shared_product(open_folder, INTO_THE_FILE, ".usdc", "history import")
    temporary = open_folder / "temporary"
    temporary.mkdir(mode=0o1777)
    temporary.chmod(0o1777)
    done = subprocess.run([sys.executable, "-c", full_script(SAVE_FROM_EVERY_NOTICE), str(usda), str(layer),
                           str(stack)], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "TMPDIR": str(temporary)})
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == [["RecursionError"], [], True]


# What a save into the file writes beside it finds no room: no file at all
# may be written (ulimit -f 0 before the process's first save, when the
# temporary folder is not yet known), or the temporary folder has no file
# entries left (a small file system of its own, where the layer's whole image
# is made since its file is empty). The error says what ran out.
SAVE_WITH_NOTHING_LEFT = START + """
import errno, subprocess
usda, layer_file, lacking, temporary = sys.argv[1:]
layer = Sdf.Layer.FindOrOpen(layer_file)
tempfile.tempdir = None  # the temporary folder is found afresh by the save
if lacking == "no free inodes":
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,nr_inodes=3,mode=1777", "tmpfs", temporary], check=True,
                   timeout=30)
    open(layer_file + ".new", "wb").close()
    os.chmod(layer_file + ".new", 0o666)
    os.replace(layer_file + ".new", layer_file)
old = Path(layer_file).read_bytes()
become_nobody()
if lacking == "no file may be written":
    limit(0)
try:
    twinbook.import_history_entries(usda, [ENTRY])
    outcome = ["saved"]
except OSError as error:
    outcome = [errno.errorcode[error.errno], str(error)]
limit(resource.RLIM_INFINITY)
print(json.dumps([*outcome, Path(layer_file).read_bytes() == old]))
"""


@as_another_account
@pytest.mark.parametrize(("lacking", "code", "said"), [
    ("no file may be written", "EFBIG", "ulimit -f"),
    ("no free inodes", "ENOSPC", "no free inodes"),
])
def test_a_save_with_nothing_left_for_its_copy_says_what_ran_out(open_folder, lacking, code, said):
    usda, layer = shared_product(open_folder, INTO_THE_FILE, ".usdc", "history import")
    (found, message, unchanged), _ = run_with_a_temporary_folder(
        open_folder, SAVE_WITH_NOTHING_LEFT, usda, layer, lacking, own_file_system=lacking == "no free inodes")
    assert (found, said in message, "the layer's file is unchanged" in message, unchanged) == (code, True, True,
                                                                                               True), message


# The layer holds /demo and /extra, with a secret in it, or a secret in
# /demo/inner below the product prim; the user removes /extra, or the
# secret. Another process then moves in a copy of the file whose parent no
# longer lists it, while the child itself is still in the file. A save that
# answers success leaves exactly the layer in the file: the child is in
# neither the file, the open layer read back, nor a stage. Beside it, an
# undamaged copy moved in.
SAVE_OVER_A_HIDDEN_CHILD = """
import json, os, stat, sys, tempfile
from pxr import Sdf, Usd
from quenvar_platform.core import twinbook

tempfile.gettempdir()
layer_file, moved_in, hidden = sys.argv[1:]
layer = Sdf.Layer.FindOrOpen(layer_file)
path = Sdf.Path(hidden)
if path.IsPropertyPath():
    owner = layer.GetPrimAtPath(path.GetParentPath())
    owner.RemoveProperty(owner.properties[path.name])
else:
    del layer.GetObjectAtPath(path.GetParentPath()).nameChildren[path.name]
os.replace(moved_in, layer_file)
os.setegid(65534)
os.seteuid(65534)
try:
    twinbook._save_layer(layer)
    outcome = "saved"
except Exception as error:
    outcome = type(error).__name__
os.seteuid(0)
os.setegid(0)
fresh = Sdf.Layer.OpenAsAnonymous(layer_file)
print(json.dumps({
    "outcome": outcome,
    "file holds the layer": fresh.ExportToString() == layer.ExportToString(),
    "in the file": fresh.GetObjectAtPath(path) is not None,
    "in the open layer": layer.GetObjectAtPath(path) is not None,
    "on a stage": bool(Usd.Stage.Open(layer_file).GetObjectAtPath(path)),
}))
"""


@as_another_account
@pytest.mark.parametrize("route", ["a new file moved into place", "into the file"])
@pytest.mark.parametrize("hidden", ["/extra", "/demo/inner.secret"])
@pytest.mark.parametrize("moved_in", ["a copy that hides the child", "an undamaged copy"])
def test_a_child_the_file_holds_without_listing_it_never_comes_back(open_folder, route, hidden, moved_in):
    folder = open_folder / "layers"
    folder.mkdir()
    layer_file = folder / "layer.usdc"
    layer = Sdf.Layer.CreateNew(str(layer_file))
    owner = Sdf.Path(hidden).GetPrimPath()
    for path in ("/demo", str(owner)):
        Sdf.CreatePrimInLayer(layer, path).specifier = Sdf.SpecifierDef
    if owner != Sdf.Path(hidden):
        Sdf.AttributeSpec(layer.GetPrimAtPath(owner), "other", Sdf.ValueTypeNames.Int).default = 1
    Sdf.AttributeSpec(layer.GetPrimAtPath(owner), "secret", Sdf.ValueTypeNames.Int).default = 42
    assert layer.Save()
    del layer
    data = layer_file.read_bytes()
    (folder / "moved-in").write_bytes(hide_child(data, hidden) if moved_in == "a copy that hides the child" else data)
    for file in folder.iterdir():
        file.chmod(0o666)
    folder.chmod(0o777 if route == "a new file moved into place" else 0o755)
    done = subprocess.run([sys.executable, "-c", SAVE_OVER_A_HIDDEN_CHILD, str(layer_file), str(folder / "moved-in"),
                           hidden], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == {"outcome": "saved", "file holds the layer": True, "in the file": False,
                                       "in the open layer": False, "on a stage": False}

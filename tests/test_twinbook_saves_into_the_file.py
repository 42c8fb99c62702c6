"""A binary layer saved into its own file, where no new file may take its place.

That is a folder the user may not write to, another account's file in a
shared folder with the sticky bit, or a file that is a mount point. There the
save is added to what the file holds now, as OpenUSD's own save into a
binary file adds it (every value stays where it was, for any process that
reads the file), and written into the file under a lock. The file then
opens and holds the last save that went through, however the file changed
since the layer was read; and a save that fails leaves the file's bytes and
the open layer as they were.

The saver is "nobody"; root stands for the account that owns the folder.
Each script imports what a save needs while it may still read the
interpreter's own files (they may lie where only root may go), then takes
the identity of "nobody".
"""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest
from pxr import Sdf

from fakes.full_disk import full_script, run_with_room
from fakes.products import write_product
from test_twinbook_failed_saves import (  # noqa: F401 (open_folder is a fixture)
    AERO, CRATE_FORMS, HISTORY, SAVE_PATHS, TEXT_USD, in_form, open_folder, saved_layer)

as_another_account = pytest.mark.skipif(os.geteuid() != 0, reason="saves as another account: needs root")

NOBODY = 65534
# Values kept away from the layer's tables, where a save that broke the file
# would show: an array of doubles, and the run history.
SAMPLES = [i * 0.5 for i in range(2000)]
BODY = {"resultsHistory": ("string[]", HISTORY), "samples": ("double[]", SAMPLES)}
# The folders where the layer's file may be written into but not replaced.
PLACES = {
    "folder the user may not write to": 0o755,
    "shared sticky folder": 0o1777,
}

BECOME_NOBODY = """
import tempfile
def become_nobody():
    os.setgid(65534)
    os.setuid(65534)
"""



def shared_product(top, place, form, path="results", name="demo"):
    """A product whose layer that the save path saves (crate, in the given form) is root's file, open to all, in a
    folder of root's that nobody may not write to (mode of PLACES); returns the product's root and that layer's
    file."""
    if path == "results, flat product":
        usda = in_form(write_product(top, name, root_body=BODY), f"{name}.usda", form)
        layer = usda
    else:
        usda = in_form(write_product(top, name, layers={"design_intent": {}, "prototype": BODY}),
                       SAVE_PATHS[path][1], form)
        layer = usda.parent / saved_layer(path, form)
    for file in usda.parent.rglob("*"):
        if file.is_file():
            file.chmod(0o666)
    layer.parent.chmod(PLACES[place])
    return usda, layer


def read(layer):
    """The saved value and whether the values kept away from the tables are whole, read afresh."""
    on_disk = Sdf.Layer.OpenAsAnonymous(str(layer))
    prim = on_disk.rootPrims[0].path
    attribute = on_disk.GetAttributeAtPath(f"{prim}.quenvar:current:cd")
    samples, history = (list(on_disk.GetAttributeAtPath(f"{prim}.{name}").default)
                        for name in ("samples", "resultsHistory"))
    # A save of results adds to the history; what was there stays.
    return (None if attribute is None else attribute.default), (samples, history[:len(HISTORY)]) == (SAMPLES, HISTORY)


# The layer is held open by nobody's process, as a long-running process
# holds it; then root saves the product, and a new file takes the old one's
# place; then nobody saves. The layer nobody holds was read from a file no
# longer there.
SAVE_A_LAYER_READ_BEFORE_ITS_FILE_WAS_REPLACED = BECOME_NOBODY + """
from pxr import Sdf
from quenvar_platform.core import solver, twinbook

solver.set_registry(AERO)
usda, layer, replacement, copy = Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
twinbook.write_domain_results(copy, "aero", {"cd": 0.31})
held = hold_open(layer_files(usda), usda.parent)
os.replace(replacement, layer)
# A layer of the new file, through a link: it reads its values from the
# file that the save writes into, as another process holding it open does.
twin = Sdf.Layer.FindOrOpen(os.path.join(os.path.dirname(replacement), "twin" + os.path.splitext(layer)[1]))
twin_before = twin.ExportToString()
become_nobody()
try:
    twinbook.write_domain_results(usda, "aero", {"cd": 0.42})
    outcome = "saved"
except Exception as error:
    outcome = type(error).__name__ + ": " + str(error)
in_line = [name for name, open_layer in held.items()
           if open_layer.ExportToString() != Sdf.Layer.OpenAsAnonymous(open_layer.realPath).ExportToString()]
print(json.dumps({"outcome": outcome, "not in line": in_line, "twin reads as before": twin.ExportToString() == twin_before,
                  "dirty": [name for name, open_layer in held.items() if open_layer.dirty]}))
""".replace("AERO", repr(AERO))


@as_another_account
@pytest.mark.parametrize("form", CRATE_FORMS)
@pytest.mark.parametrize("place", PLACES)
def test_a_layer_whose_file_was_replaced_since_it_was_read_is_saved_whole(open_folder, solver_registry, place, form):
    solver_registry.set_registry(AERO)
    usda, layer = shared_product(open_folder, place, form)
    # What root's save (a new file moved into place) leaves there: made from a
    # copy of the product, laid out anew.
    (open_folder / "copy").mkdir()
    copy, _ = shared_product(open_folder / "copy", place, form)
    from quenvar_platform.core import twinbook
    twinbook.write_domain_results(copy, "aero", {"cd": 0.31})
    replacement = open_folder / f"replacement{form}"
    shutil.copy(copy.parent / "layers" / f"prototype{form}", replacement)
    (open_folder / f"twin{form}").symlink_to(layer)
    seen = run_with_room(SAVE_A_LAYER_READ_BEFORE_ITS_FILE_WAS_REPLACED, usda, layer, replacement, copy)
    assert seen == {"outcome": "saved", "not in line": [], "twin reads as before": True, "dirty": []}
    assert layer.read_bytes().startswith(b"PXR-USDC")
    assert read(layer) == (0.42, True)
    assert sorted(os.listdir(layer.parent)) == ["design_intent.usda", f"prototype{form}"]


# Each save path, on a disk with room for the layer's image elsewhere but not
# for the file to grow (or no room at all), in one interpreter: the layers
# are held open with an edit not saved yet; what the disk and the open layers
# hold before and after the failed save, and whether a save with room goes
# through afterwards.
SAVES_INTO_A_FULL_FILE = BECOME_NOBODY + """
import resource
from pxr import Sdf
from quenvar_platform.core import solver, twinbook

solver.set_registry(AERO)
cases, room_for_image, whole_image = json.loads(sys.argv[1]), sys.argv[2] == "room for the image", sys.argv[3] == "1"
for path, usda, call, saved, room, scratch in cases:  # each call once as root, on a product of its own
    eval(call, {"twinbook": twinbook, "usda": scratch})
held_before = {}
if whole_image:
    # The layers are read while their files are whole; then root leaves a
    # file in each saved one's place that holds no layer OpenUSD reads, of
    # the same size: there is nothing to add a save to, and the layer's
    # whole image is written into the file instead.
    for path, usda, call, saved, room, scratch in cases:
        held_before[path] = hold_open(layer_files(usda), Path(usda).parent)
        damaged = os.path.join(os.path.dirname(usda), saved)
        with open(damaged + ".new", "wb") as file:
            file.write(b"PXR-USDC" + bytes(os.path.getsize(damaged) - 8))
        os.chmod(damaged + ".new", 0o666)
        os.replace(damaged + ".new", damaged)
become_nobody()

# Where the image is made (a scratch folder) there is room; in the file there is not.
def with_room(method):
    def call(self, *args, **kwargs):
        held = resource.getrlimit(resource.RLIMIT_FSIZE)
        limit(resource.RLIM_INFINITY)
        try:
            return method(self, *args, **kwargs)
        finally:
            limit(held[0])
    return call
if room_for_image:
    Sdf.Layer.Export, Sdf.Layer.Save = with_room(Sdf.Layer.Export), with_room(Sdf.Layer.Save)

seen = {}
for path, usda, call, saved, room, scratch in cases:
    usda = Path(usda)
    held = held_before.get(path) or hold_open(layer_files(usda), usda.parent)
    Sdf.CreatePrimInLayer(held[saved], "/unsaved")
    before = [on_disk(usda.parent), open_layers(held)]
    outcome = call_with_room(room, call, twinbook=twinbook, usda=usda)
    as_before = [on_disk(usda.parent), open_layers(held)] == before
    try:
        twinbook.write_domain_results(usda, "aero", {"cd": 0.77})
        later = "saved"
    except Exception as error:
        later = type(error).__name__ + ": " + str(error)
    seen[path] = [outcome, as_before, later]
print(json.dumps(seen))
""".replace("AERO", repr(AERO))


@as_another_account
@pytest.mark.parametrize("route", ["added to a copy", "whole image into a damaged file"])
@pytest.mark.parametrize("room", ["room for the image", "no room"])
@pytest.mark.parametrize("form", CRATE_FORMS)
@pytest.mark.parametrize("place", PLACES)
def test_a_save_into_a_full_file_leaves_the_file_and_the_open_layers_as_they_were(open_folder, place, form, room,
                                                                                   route):
    # Every path that saves a crate layer of the product's own (a peer
    # import makes a folder beside the root, which a locked folder refuses);
    # for the whole image, those whose image outgrows the file.
    paths = [path for path in SAVE_PATHS if path not in ("peer layer import", "sublayer order", "targets")]
    if route == "whole image into a damaged file":
        paths = [path for path in paths if path not in ("history trim", "history wipe")]
    cases = []
    for number, path in enumerate(paths):
        usda, layer = shared_product(open_folder, place, form, path, name=f"demo{number}")
        scratch = in_form(write_product(open_folder, f"scratch{number}", layers={"design_intent": {}, "prototype": {}}),
                          "layers/prototype.usda", form)
        # The file holds its old bytes and no more: the save's additions find no room.
        cases.append([path, str(usda), SAVE_PATHS[path][0], os.path.relpath(layer, usda.parent),
                      os.path.getsize(layer) if room == "room for the image" else 40, str(scratch)])
    done = subprocess.run([sys.executable, "-c", full_script(SAVES_INTO_A_FULL_FILE), json.dumps(cases), room,
                           str(int(route == "whole image into a damaged file"))], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "Exception ignored" not in done.stderr, done.stderr
    seen = json.loads(done.stdout)
    # Where there is no room for the save's copy in the temporary folder
    # either, the error says so (an OSError too). In a shared folder, the
    # image that would have replaced the file is written beside it first,
    # and OpenUSD's own error about that write goes to the caller.
    failed = "ErrorException" if room == "no room" and place == "shared sticky folder" else "OSError"
    assert {path: [outcome, as_before, later] for path, (outcome, as_before, later) in seen.items()} == {
        path: [failed, True, "saved"] for path in paths}, seen


# Two accounts save one layer at once, many times: root's saves move a new
# file into place, nobody's are written into the file that is there. A save
# that opens the layer while the other writes into it may find it
# half-written, as with OpenUSD's own save into a file, and answer an error.
SAVE_MANY_TIMES = BECOME_NOBODY + """
from quenvar_platform.core import solver, twinbook

solver.set_registry(AERO)
usda, scratch, account, first = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
twinbook.write_domain_results(scratch, "aero", {"cd": 0.2})
if account == 65534:
    become_nobody()
answers = []
for number in range(20):
    try:
        twinbook.write_domain_results(usda, "aero", {"cd": first + number})
        answers.append("saved")
    except Exception as error:
        answers.append(type(error).__name__)
print(json.dumps(answers))
""".replace("AERO", repr(AERO))


@as_another_account
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="OpenUSD reading a half-written file may ask for as much memory as its bytes say, which "
                           "the sanitizer's allocator answers by ending the process where the normal one raises")
@pytest.mark.parametrize("form", CRATE_FORMS)
@pytest.mark.parametrize("place", PLACES)
def test_two_accounts_saving_at_once_leave_a_file_that_holds_one_of_their_last_saves(open_folder, place, form):
    usda, layer = shared_product(open_folder, place, form)
    scratch = in_form(write_product(open_folder, "scratch", layers={"design_intent": {}, "prototype": {}}),
                      "layers/prototype.usda", form)
    savers = [subprocess.Popen([sys.executable, "-c", full_script(SAVE_MANY_TIMES), str(usda), str(scratch),
                                str(account), str(first)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
              for account, first in ((0, 100.0), (NOBODY, 200.0))]
    outputs = [saver.communicate(timeout=300) for saver in savers]
    assert [saver.returncode for saver in savers] == [0, 0], [error[-2000:] for _, error in outputs]
    answers = [json.loads(out) for out, _ in outputs]
    assert all("saved" in them for them in answers), answers
    # Whatever each save answered, the file holds the last save of one of them that went through.
    last_saved = [first + max(number for number, answer in enumerate(them) if answer == "saved")
                  for first, them in zip((100.0, 200.0), answers)]
    assert read(layer) in [(value, True) for value in last_saved], answers
    assert sorted(os.listdir(layer.parent)) == ["design_intent.usda", f"prototype{form}"]


# OpenUSD's setting for the form of new ".usd" files, which some users set to
# text to read their files: a layer saved into its own file keeps the form it
# has, whichever way the save takes. As nobody in a folder nobody may not
# write to, the save is written into the file.
SAVE_WITH_TEXT_AS_THE_DEFAULT = BECOME_NOBODY + """
from quenvar_platform.core import solver, twinbook

solver.set_registry(AERO)
usda, scratch, as_nobody = sys.argv[1], sys.argv[2], sys.argv[3] == "into the file"
twinbook.write_domain_results(scratch, "aero", {"cd": 0.2})
if as_nobody:
    become_nobody()
print(json.dumps(twinbook.write_domain_results(usda, "aero", {"cd": 0.3})))
""".replace("AERO", repr(AERO))


@pytest.mark.parametrize(("form", "route"), [
    *[(form, "a new file moved into place") for form in [*CRATE_FORMS, TEXT_USD]],
    *[pytest.param(form, "into the file", marks=as_another_account) for form in CRATE_FORMS],
])
def test_a_layer_keeps_its_form_whatever_form_new_usd_files_take(open_folder, monkeypatch, form, route):
    usda, layer = shared_product(open_folder, "folder the user may not write to", form)
    scratch = in_form(write_product(open_folder, "scratch", layers={"design_intent": {}, "prototype": {}}),
                      "layers/prototype.usda", form)
    before = layer.read_bytes()[:8]
    monkeypatch.setenv("USD_DEFAULT_FILE_FORMAT", "usda")
    assert run_with_room(SAVE_WITH_TEXT_AS_THE_DEFAULT, usda, scratch, route) == {"kpis_written": 1,
                                                                                  "targets_written": 0}
    assert layer.read_bytes()[:8] == before == (b"#usda 1." if form == TEXT_USD else b"PXR-USDC")
    assert read(layer) == (0.3, True)


# A disk that is full, for real: the product lies on a small file system of
# its own (a tmpfs, in a mount namespace of the script's own), filled before
# nobody adds many history entries to a layer written into its file. The old
# bytes go back into the blocks they held.
SAVE_ON_A_FILLED_DISK = BECOME_NOBODY + """
import subprocess
from pxr import Sdf
from quenvar_platform.core import solver, twinbook
from fakes.products import write_product
from test_twinbook_failed_saves import in_form
from test_twinbook_saves_into_the_file import shared_product

disk, form, elsewhere = sys.argv[1:]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=755", "tmpfs", disk], check=True, timeout=30)
usda, layer = shared_product(Path(disk), "folder the user may not write to", form, "history import")
scratch = in_form(write_product(elsewhere, "scratch", layers={"prototype": {}}), "layers/prototype.usda", form)
twinbook.import_history_entries(scratch, ["2026-02-02T00:00:00+00:00|run=0"])
fill(disk)
old = layer.read_bytes()
become_nobody()
held = hold_open(layer_files(usda), usda.parent)
before = open_layers(held)
try:
    twinbook.import_history_entries(usda, [f"2026-02-02T00:00:00+00:00|run={number:08d}" for number in range(600)])
    outcome = "saved"
except Exception as error:
    outcome = type(error).__name__
print(json.dumps([outcome, layer.read_bytes() == old, open_layers(held) == before]))
"""


@as_another_account
@pytest.mark.parametrize("form", CRATE_FORMS)
def test_a_save_into_its_file_on_a_filled_disk_puts_the_old_bytes_back(open_folder, tmp_path, form):
    if shutil.which("unshare") is None:
        pytest.skip("makes a file system of its own: needs unshare")
    disk = open_folder / "disk"
    disk.mkdir()
    namespace = ["unshare", "--mount", "--propagation", "private"]
    probe = subprocess.run([*namespace, "mount", "-t", "tmpfs", "tmpfs", str(disk)], capture_output=True, timeout=30)
    if probe.returncode != 0:
        pytest.skip(f"no file system of its own here: {probe.stderr.strip()[-300:]}")
    done = subprocess.run([*namespace, sys.executable, "-c", full_script(SAVE_ON_A_FILLED_DISK), str(disk), form,
                           str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == ["OSError", True, True], done.stderr


# The layer, edited at random between saves (prims, properties and variants
# added, removed, made again in another order, an attribute made again as a
# relationship, values changed, layer metadata), saved into its file each
# time: the file then holds exactly what the layer holds, in the same order.
SAVE_RANDOM_EDITS = BECOME_NOBODY + """
import random
from pxr import Sdf, Vt
from quenvar_platform.core import solver, twinbook

solver.set_registry(AERO)
usda, layer_file, scratch, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
twinbook.write_domain_results(scratch, "aero", {"cd": 0.2})
become_nobody()
layer = Sdf.Layer.FindOrOpen(layer_file)
rng = random.Random(seed)
T = Sdf.ValueTypeNames
NAMES = ["A", "B", "C"]

def prims():
    found = []
    layer.Traverse("/demo", lambda path: found.append(path) if path.IsPrimPath() or (
        path.IsPrimVariantSelectionPath() and path.GetVariantSelection()[1]) else None)
    return found

def prim_of(path):
    spec = layer.GetObjectAtPath(path)
    return spec.primSpec if isinstance(spec, Sdf.VariantSpec) else spec

def edit():
    path = rng.choice(prims())
    prim, what = prim_of(path), rng.random()
    if what < 0.25:
        child = path.AppendChild(rng.choice(NAMES))
        if layer.GetObjectAtPath(child) is None:
            Sdf.CreatePrimInLayer(layer, child).specifier = rng.choice([Sdf.SpecifierDef, Sdf.SpecifierOver])
        elif child.IsPrimPath() and child != Sdf.Path("/demo"):
            del prim.nameChildren[child.name]
    elif what < 0.55:
        name = rng.choice(["x", "y", "z"])
        if name in prim.properties:
            prim.RemoveProperty(prim.properties[name])
        elif rng.random() < 0.7:
            attribute = Sdf.AttributeSpec(prim, name, rng.choice([T.Double, T.DoubleArray, T.Token]))
            if attribute.typeName == T.DoubleArray:
                attribute.default = Vt.DoubleArray([rng.random() for _ in range(rng.randint(0, 300))])
            elif attribute.typeName == T.Double:
                attribute.default = rng.random()
                layer.SetTimeSample(attribute.path, 1.0, rng.random())
            else:
                attribute.default = rng.choice(["fast", "slow"])
        else:
            Sdf.RelationshipSpec(prim, name).targetPathList.Append("/demo")
    elif what < 0.75:
        variants = prim.variantSets.get("look") or Sdf.VariantSetSpec(prim, "look")
        name = rng.choice(["red", "blue", "green"])
        if name in variants.variants:
            variants.RemoveVariant(variants.variants[name])
        else:
            Sdf.VariantSpec(variants, name)
    elif what < 0.85:
        # Made again: it comes after its siblings, and a property of the other kind.
        children = list(prim.nameChildren.keys())
        if children:
            name = rng.choice(children)
            del prim.nameChildren[name]
            Sdf.CreatePrimInLayer(layer, path.AppendChild(name)).specifier = Sdf.SpecifierDef
        for name in [name for name in ("x", "y", "z") if name in prim.properties][:1]:
            was_attribute = name in prim.attributes
            prim.RemoveProperty(prim.properties[name])
            if was_attribute:
                Sdf.RelationshipSpec(prim, name)
            else:
                Sdf.AttributeSpec(prim, name, T.Double).default = 1.0
    elif what < 0.95:
        prim.documentation = rng.choice(["", "front", "rear"])
        prim.customData = {"revision": rng.randint(0, 3)}
    else:
        layer.customLayerData = {"round": rng.randint(0, 9)}

def without_results(content):
    # The text of a layer's content, but for what a save of results writes. The
    # save reads the layer back from its file: what it held is taken before.
    text = Sdf.Layer.CreateAnonymous(".usda")
    text.TransferContent(content)
    demo = text.GetPrimAtPath("/demo")
    for name in [name for name in demo.properties.keys() if name not in ("x", "y", "z")]:
        demo.RemoveProperty(demo.properties[name])
    return text.ExportToString()

differ = []
for number in range(40):
    for _ in range(rng.randint(1, 12)):
        edit()
    held = without_results(layer)
    twinbook.write_domain_results(usda, "aero", {"cd": float(number)})
    if without_results(Sdf.Layer.OpenAsAnonymous(layer_file)) != held or layer.dirty:
        differ.append(number)
print(json.dumps(differ))
""".replace("AERO", repr(AERO))


@as_another_account
@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("form", CRATE_FORMS)
def test_a_layer_edited_at_random_is_saved_into_its_file_as_it_stands(open_folder, form, seed):
    usda, layer = shared_product(open_folder, "shared sticky folder", form)
    scratch = in_form(write_product(open_folder, "scratch", layers={"design_intent": {}, "prototype": {}}),
                      "layers/prototype.usda", form)
    assert run_with_room(SAVE_RANDOM_EDITS, usda, layer, scratch, seed) == []
    assert layer.read_bytes().startswith(b"PXR-USDC")


# The save into the file works on a copy in the temporary folder: where that
# folder is full (a small file system of its own, in a mount namespace of the
# script's own), or the copy would pass the file size the process may write,
# the error says what ran out and that the layer's file is as it was.
SAVE_WITH_NO_ROOM_FOR_THE_COPY = BECOME_NOBODY + """
import errno, resource, subprocess
from quenvar_platform.core import solver, twinbook

solver.set_registry(AERO)
usda, layer, scratch, lacking, temporary = sys.argv[1:]
twinbook.write_domain_results(scratch, "aero", {"cd": 0.2})
if lacking == "a full temporary folder":
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=1777", "tmpfs", temporary], check=True, timeout=30)
    # Chosen while it has room (a full folder is passed over), filled afterwards.
    assert tempfile.gettempdir() == temporary
    fill(temporary)
old = Path(layer).read_bytes()
become_nobody()
if lacking == "a file-size limit":
    limit(1000)
try:
    twinbook.write_domain_results(usda, "aero", {"cd": 0.3})
    outcome = ["saved"]
except OSError as error:
    outcome = [errno.errorcode[error.errno], str(error)]
limit(resource.RLIM_INFINITY)
print(json.dumps([*outcome, Path(layer).read_bytes() == old, os.listdir(temporary)]))
""".replace("AERO", repr(AERO))


def run_with_a_temporary_folder(folder, script, *args, own_file_system=False):
    """What ``script`` printed, run in a fresh interpreter with its arguments and, last, the temporary folder it
    is given (TMPDIR): a shared folder below ``folder``, where the script may mount a small file system of its own
    (``own_file_system``: in a mount namespace of its own; skipped where none can be made). Also that folder."""
    temporary = folder / "temporary"
    temporary.mkdir(mode=0o1777)
    temporary.chmod(0o1777)
    command = [sys.executable, "-c", full_script(script), *map(str, args), str(temporary)]
    if own_file_system:
        if shutil.which("unshare") is None:
            pytest.skip("makes a file system of its own: needs unshare")
        command = ["unshare", "--mount", "--propagation", "private", *command]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120,
                          env={**os.environ, "TMPDIR": str(temporary)})
    if own_file_system and "mount" in done.stderr and done.returncode != 0:
        pytest.skip(f"no file system of its own here: {done.stderr.strip()[-300:]}")
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout), temporary


@as_another_account
@pytest.mark.parametrize("lacking", ["a full temporary folder", "a file-size limit"])
def test_a_save_into_its_file_with_no_room_for_its_copy_says_what_ran_out(open_folder, lacking):
    usda, layer = shared_product(open_folder, "folder the user may not write to", ".usdc")
    scratch = in_form(write_product(open_folder, "scratch", layers={"design_intent": {}, "prototype": {}}),
                      "layers/prototype.usda", ".usdc")
    (code, message, unchanged, left), temporary = run_with_a_temporary_folder(
        open_folder, SAVE_WITH_NO_ROOM_FOR_THE_COPY, usda, layer, scratch, lacking,
        own_file_system=lacking == "a full temporary folder")
    ran_out = f"the temporary folder {temporary} has no room" if lacking == "a full temporary folder" else "file size"
    assert (code, ran_out in message, "the layer's file is unchanged" in message, unchanged) == (
        "ENOSPC" if lacking == "a full temporary folder" else "EFBIG", True, True, True), message
    assert [name for name in left if name.startswith(".quenvar-save-")] == []


# A text layer is saved by moving a new file over its file, which a shared
# sticky folder refuses where the file is another account's: the refused
# save leaves nothing of its own behind, and says nothing but its error.
# Beside it, the nearest saves that go through: a file of the saver's own in
# that folder, and another account's file in a folder the saver may write
# to.
SAVE_A_TEXT_LAYER = BECOME_NOBODY + """
from quenvar_platform.core import solver, twinbook

solver.set_registry(AERO)
usda, scratch = sys.argv[1], sys.argv[2]
twinbook.write_domain_results(scratch, "aero", {"cd": 0.2})
become_nobody()
try:
    twinbook.write_domain_results(usda, "aero", {"cd": 0.3})
    print(json.dumps("saved"))
except Exception as error:
    print(json.dumps(type(error).__name__))
""".replace("AERO", repr(AERO))


@as_another_account
@pytest.mark.parametrize(("owner", "folder", "outcome"), [
    ("another account", 0o1777, "ErrorException"),
    ("the saver", 0o1777, "saved"),
    ("another account", 0o777, "saved"),
])
def test_a_refused_save_of_a_text_layer_leaves_nothing_behind(open_folder, owner, folder, outcome):
    usda = write_product(open_folder, "demo", layers={"design_intent": {}, "prototype": BODY})
    scratch = write_product(open_folder, "scratch", layers={"design_intent": {}, "prototype": {}})
    layers = usda.parent / "layers"
    for file in layers.iterdir():
        file.chmod(0o666)
        if owner == "the saver":
            os.chown(file, NOBODY, NOBODY)
    layers.chmod(folder)
    before = sorted(os.listdir(layers))
    done = subprocess.run([sys.executable, "-c", full_script(SAVE_A_TEXT_LAYER), str(usda), str(scratch)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert (json.loads(done.stdout), done.stderr) == (outcome, "")
    # OpenUSD's own save leaves the new text it could not move into place
    # under a temporary name of its own ("prototype.<6 letters>").
    left = [name for name in os.listdir(layers) if not re.fullmatch(r"prototype\.[A-Za-z0-9]{6}", name)]
    assert sorted(left) == before
    assert read(layers / "prototype.usda") == ((0.3 if outcome == "saved" else None), True)

"""A save that fails leaves the files on disk and the open layers as it found them.

The layers stay open in the process (the MCP server keeps them across calls),
so an edit left behind by a failed save would be written out by the next save
of that layer, whoever makes it; and a file the failed save cut short would
lose the user's data outright.
"""

import contextlib
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from pxr import Sdf, Tf, Usd

from fakes.full_disk import full_script, hold_open, layer_files, on_disk, open_layers, run_with_room
from fakes.products import write_product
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


# A layer is text (".usda", and may be ".usd"), or binary (crate) data
# behind ".usdc" or ".usd". OpenUSD writes a crate file in place and a text
# file anew, so a save is safe or not by a different mechanism for each.
CRATE_FORMS = [".usdc", ".usd"]
TEXT_USD = "text .usd"
FORMS = [".usda", *CRATE_FORMS, TEXT_USD]


def suffix(form):
    return form.split()[-1]


def saved_layer(path, form=".usda"):
    """The layer file that a save path saves, below the product folder, in the given form."""
    return str(Path(SAVE_PATHS[path][1]).with_suffix(suffix(form)))


def in_form(usda, relative, form):
    """Rewrites the product's text layer ``relative`` in the given form (the product's root refers to it by
    its new name); returns the path of the product's root, which may be that layer."""
    text = usda.parent / relative
    rewritten = text.with_suffix(suffix(form))
    if form == TEXT_USD:
        text.rename(rewritten)
    else:
        layer = Sdf.Layer.CreateNew(str(rewritten))
        layer.TransferContent(Sdf.Layer.OpenAsAnonymous(str(text)))
        assert layer.Save()
        del layer
        assert rewritten.read_bytes().startswith(b"PXR-USDC")
        text.unlink()
    if text == usda:
        return rewritten
    renamed = Path(relative).with_suffix(rewritten.suffix)
    usda.write_text(usda.read_text().replace(f"@./{relative}@", f"@./{renamed}@"))
    return usda


def product_for(make_product, path, symlinked=False, form=".usda"):
    """A product for one save path: sublayers out of canonical order, history with duplicates, the layer that
    the call saves in the given form. A symlinked product keeps that layer in another folder, behind a
    symbolic link."""
    body = {"resultsHistory": ("string[]", HISTORY)}
    if path == "results, flat product":
        usda = make_product(root_body=body)
    else:
        usda = make_product(layers={"design_intent": {}, "prototype": body})
    if form != ".usda":
        usda = in_form(usda, SAVE_PATHS[path][1], form)
    if symlinked:
        saved = usda.parent / saved_layer(path, form)
        elsewhere = usda.parent.parent / "shared" / saved.name
        elsewhere.parent.mkdir()
        saved.rename(elsewhere)
        saved.symlink_to(elsewhere)
    return usda


def left_after_failing(path, before):
    """What a call that fails leaves: the files and open layers as they were, and the folders it made, which
    stay for any other call that is about to write into them."""
    files, layers = before
    made = {os.path.join("demo", "layers", "imported"): "folder"} if path == "peer layer import" else {}
    return [{**files, **made}, layers]


def hold_product_open(usda):
    return hold_open(layer_files(usda), usda.parent)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("path", SAVE_PATHS)
@pytest.mark.parametrize("unsaved", [False, True], ids=["clean layer", "layer with unsaved edits"])
def test_a_save_that_reports_failure_leaves_the_open_layers_dirty_flag_included(
        make_product, solver_registry, monkeypatch, path, unsaved, form):
    solver_registry.set_registry(AERO)
    usda = product_for(make_product, path, form=form)
    call, saved = SAVE_PATHS[path][0], saved_layer(path, form)
    held = hold_product_open(usda)
    if unsaved:
        Sdf.CreatePrimInLayer(held[saved], "/unsaved")
    before = on_disk(usda.parent.parent), open_layers(held)
    monkeypatch.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
    monkeypatch.setattr(Sdf.Layer, "Export", lambda self, *args, **kwargs: False)
    with pytest.raises(RuntimeError, match="could not save layer"):
        eval(call, {"twinbook": twinbook, "usda": usda})
    assert [on_disk(usda.parent.parent), open_layers(held)] == left_after_failing(path, before)


# A notice listener elsewhere in the process (a viewer, a cache) that fails
# when it hears of the store's own edit of the layer that a call saves: the
# notice goes out as the edit's change block closes, and the call raises
# what the listener raised. Interrupts too reach the caller.
RAISED = [ValueError, KeyboardInterrupt, SystemExit]


@contextlib.contextmanager
def listening(notice, heard, sender=None):
    """``heard(notice)`` called at every notice of that kind (from ``sender`` only, when given) in the block."""
    def listener(notice, _sender):
        heard(notice)

    key = (Tf.Notice.Register(notice, listener, sender) if sender else
           Tf.Notice.RegisterGlobally(notice, listener))
    try:
        yield
    finally:
        key.Revoke()


def outcome_of(path, usda):
    """What a save path's call ends in: "saved", or the exception that reached the caller, interrupts included."""
    try:
        eval(SAVE_PATHS[path][0], {"twinbook": twinbook, "usda": usda})
        return "saved"
    except BaseException as error:  # an interrupt is an outcome here, not the end of the test
        return error


def left_after_saving(usda, path, form, before, held):
    """Whether the call saved: the layer's file changed, and every open layer is clean and holds its file."""
    saved = saved_layer(path, form)
    files = on_disk(usda.parent.parent)
    in_line = all(layer.ExportToString() == Sdf.Layer.OpenAsAnonymous(layer.realPath).ExportToString()
                  for layer in held.values())
    return (files[os.path.join("demo", saved)] != before[0][os.path.join("demo", saved)] and in_line
            and not any(dirty for _, dirty in open_layers(held).values()))


@pytest.mark.parametrize("form", [".usda", ".usdc"])
@pytest.mark.parametrize("path", SAVE_PATHS)
@pytest.mark.parametrize("raised", [*RAISED, None], ids=[*(kind.__name__ for kind in RAISED), "listener not raising"])
def test_a_listener_that_raises_at_the_stores_edit_leaves_every_file_and_open_layer_as_it_was(
        make_product, solver_registry, path, form, raised):
    solver_registry.set_registry(AERO)
    usda = product_for(make_product, path, form=form)
    held = hold_product_open(usda)
    saved = held[saved_layer(path, form)]
    before = on_disk(usda.parent.parent), open_layers(held)
    heard = []

    def at_the_edit(notice):
        if saved in notice.GetLayers() and not heard:
            heard.append(notice)
            if raised:
                raise raised("a listener's own failure")

    with listening(Sdf.Notice.LayersDidChange, at_the_edit):
        outcome = outcome_of(path, usda)
    assert heard
    if raised is None:
        assert outcome == "saved"
        assert left_after_saving(usda, path, form, before, held)
    else:
        assert (type(outcome), str(outcome)) == (raised, "a listener's own failure")
        assert [on_disk(usda.parent.parent), open_layers(held)] == left_after_failing(path, before)


# The same from the notice of a stage that the process holds open on the
# product (as the MCP server holds it), sent once the stage has taken the edit in.
@pytest.mark.parametrize("path", SAVE_PATHS)
def test_a_stage_listener_that_raises_at_the_stores_edit_leaves_every_open_layer_as_it_was(
        make_product, solver_registry, path):
    solver_registry.set_registry(AERO)
    usda = product_for(make_product, path)
    held = hold_product_open(usda)
    stage = Usd.Stage.Open(str(usda))
    before = on_disk(usda.parent.parent), open_layers(held)
    heard = []

    def at_the_edit(notice):
        heard.append(notice)
        if len(heard) == 1:
            raise KeyboardInterrupt

    with listening(Usd.Notice.ObjectsChanged, at_the_edit, stage):
        outcome = outcome_of(path, usda)
    assert type(outcome) is KeyboardInterrupt
    assert [on_disk(usda.parent.parent), open_layers(held)] == left_after_failing(path, before)


# A listener that raises as the save makes the layer clean; one of them
# first marks the layer, as a listener may that notes in each layer it hears
# of that it was read again. A text layer's file is put back then, and the
# call is taken back whole; a binary layer is made clean by reading it back
# from its new file once that holds the save, and the save stands whole: the
# file and the open layer hold it, unsaved edits included, and a peer's file
# stays where the root's file now lists it. The listener's mark stays in the
# layer, unsaved, either way.
@pytest.mark.parametrize("marks", [False, True], ids=["listener raises", "listener marks the layer and raises"])
@pytest.mark.parametrize("path", ["results", "peer layer import"])
@pytest.mark.parametrize("form", FORMS)
def test_a_listener_that_raises_during_the_save_leaves_it_undone_or_whole(make_product, solver_registry, form, path,
                                                                          marks):
    solver_registry.set_registry(AERO)
    usda = product_for(make_product, path, form=form)
    held = hold_product_open(usda)
    name = saved_layer(path, form)
    saved = held[name]
    Sdf.CreatePrimInLayer(saved, "/unsaved")
    before = on_disk(usda.parent.parent), open_layers(held)

    def at_the_save(notice):
        if not saved.dirty:
            if marks:
                Sdf.CreatePrimInLayer(saved, "/marked")
            raise KeyboardInterrupt

    with listening(Sdf.Notice.LayerDirtinessChanged, at_the_save, saved):
        outcome = outcome_of(path, usda)
    assert type(outcome) is KeyboardInterrupt
    if marks:
        assert saved.dirty
        del saved.rootPrims["marked"]
    if form in CRATE_FORMS:
        files = on_disk(usda.parent.parent)
        assert files[os.path.join("demo", name)] != before[0][os.path.join("demo", name)]
        assert all(layer.ExportToString() == Sdf.Layer.OpenAsAnonymous(layer.realPath).ExportToString()
                   for layer in held.values())
        assert {held_name for held_name, (_, dirty) in open_layers(held).items() if dirty} == (
            {name} if marks else set())
        assert saved.GetPrimAtPath("/unsaved")
        if path == "peer layer import":
            assert files[os.path.join("demo", "layers", "imported", "peer1.usda")] == "#usda 1.0\n"
    else:
        assert [on_disk(usda.parent.parent), open_layers(held)] == left_after_failing(path, before)


# A save that fails, while a listener raises at every notice of the layer
# that comes after it: each time the layer is put back, its notice raises.
# The putting back is whole all the same, and the interrupt reaches the
# caller. A layer that was clean is read again from its file, which would
# hide a putting back cut short: these layers hold unsaved edits, and the
# edits put back span several attributes.
@pytest.mark.parametrize("form", [".usda", ".usdc"])
@pytest.mark.parametrize("path", ["results", "results, flat product"])
def test_a_listener_that_raises_while_a_failed_save_is_taken_back_leaves_the_open_layers_as_they_were(
        make_product, solver_registry, monkeypatch, path, form):
    solver_registry.set_registry(AERO)
    usda = product_for(make_product, path, form=form)
    held = hold_product_open(usda)
    saved = held[saved_layer(path, form)]
    Sdf.CreatePrimInLayer(saved, "/unsaved")
    before = on_disk(usda.parent.parent), open_layers(held)
    attempted = []

    def refused(*args, **kwargs):
        attempted.append(True)
        return False

    def after_the_save(notice):
        if attempted and saved in notice.GetLayers():
            raise KeyboardInterrupt

    monkeypatch.setattr(Sdf.Layer, "Save", refused)
    monkeypatch.setattr(Sdf.Layer, "Export", refused)
    with listening(Sdf.Notice.LayersDidChange, after_the_save):
        outcome = outcome_of(path, usda)
    assert type(outcome) is KeyboardInterrupt
    assert [on_disk(usda.parent.parent), open_layers(held)] == left_after_failing(path, before)


# A timer raises KeyboardInterrupt at a random moment of each call, as
# Ctrl-C does, while a listener that does nothing hears every change of a
# layer: whether the interrupt comes at the edit's notice, during the save or
# while the edit is put back, the call either saves (the file and the open
# layers hold the new values, clean) or raises with every file and open layer
# exactly as before. An interrupt may also come once the save is made (the
# log line after it): the call then raises, saved. One that comes once the
# call has returned says nothing of it and is not raised. Optionally the
# layer that the calls save holds an unsaved edit at the start of each call;
# the interrupt comes twice in each call (Ctrl-C pressed again as the first
# goes out); or the calls are made as "nobody", once each has been made as
# the product's owner (which imports what a save needs).
INTERRUPTED_AT_RANDOM = """
import random, signal, time
from pxr import Sdf, Tf
from quenvar_platform.core import solver, twinbook

usda, calls, rounds, unsaved = Path(sys.argv[1]), json.loads(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
options = sys.argv[5:]
solver.set_registry(AERO)
held = hold_open(layer_files(usda), usda.parent)
listener = Tf.Notice.RegisterGlobally(Sdf.Notice.LayersDidChange, lambda notice, sender: None)
calling = False
fired = 0

def interrupt(signum, frame):
    global fired
    if calling:
        fired += 1
        if fired == (2 if "twice" in options else 1):
            signal.setitimer(signal.ITIMER_REAL, 0)
        raise KeyboardInterrupt

signal.signal(signal.SIGALRM, interrupt)

def state():
    return [on_disk(usda.parent), open_layers(held)]

def saved(before, after):
    in_line = all(layer.ExportToString() == Sdf.Layer.OpenAsAnonymous(layer.realPath).ExportToString()
                  for layer in held.values())
    return after[0] != before[0] and in_line and not any(dirty for _, dirty in after[1].values())

def call_number(number):
    eval(calls[number % len(calls)], {"twinbook": twinbook, "usda": usda, "number": number})

if "as nobody" in options:
    import tempfile  # a save into the file needs it; nobody may not read the interpreter's own files
    for number in range(len(calls)):
        call_number(number)
    os.setgid(65534)
    os.setuid(65534)
started = time.perf_counter()
for number in range(len(calls)):
    call_number(number)
took = (time.perf_counter() - started) / len(calls)
seen, failures = {}, []
for number in range(len(calls), len(calls) + rounds):
    if unsaved:
        Sdf.CreatePrimInLayer(held[unsaved], f"/unsaved{number}")
    before = state()
    fired = 0
    try:
        calling = True
        signal.setitimer(signal.ITIMER_REAL, random.uniform(0.00001, took * 1.2),
                         random.uniform(0.00001, took * 0.5) if "twice" in options else 0)
        try:
            call_number(number)
        finally:
            calling = False
            signal.setitimer(signal.ITIMER_REAL, 0)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    calling = False
    after = state()
    left = "as before" if after == before else "saved" if saved(before, after) else "neither"
    seen[outcome + ", " + left] = seen.get(outcome + ", " + left, 0) + 1
    if left == "neither" or outcome == "returned" and (left != "saved" or fired):
        failures.append([number, calls[number % len(calls)], outcome, left,
                         {name: dirty for name, (_, dirty) in after[1].items()}])
print(json.dumps({"failures": len(failures), "first failures": failures[:3], "seen": seen}), flush=True)
# CPython gives a process SIGINT's exit status when an interrupt went out of
# any eval() of text on the way (OpenUSD's own included), handled or not.
os._exit(0)
""".replace("AERO", repr(AERO))


def interrupted_at_random(usda, calls, rounds, unsaved="", *options, env=None):
    done = subprocess.run([sys.executable, "-c", full_script(INTERRUPTED_AT_RANDOM), str(usda), json.dumps(calls),
                           str(rounds), unsaved, *options], capture_output=True, text=True, timeout=180, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Exception ignored" not in done.stderr, done.stderr[-3000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("form", [".usda", ".usdc"])
@pytest.mark.parametrize("unsaved", [False, True], ids=["clean layer", "layer with unsaved edits"])
def test_a_call_interrupted_at_a_random_moment_saves_or_leaves_everything_as_it_was(make_product, form, unsaved):
    usda = product_for(make_product, "results", form=form)
    calls = [SAVE_PATHS[path][0] for path in ("results", "baseline")]
    seen = interrupted_at_random(usda, calls, 200, saved_layer("results", form) if unsaved else "")
    assert seen["failures"] == 0, seen
    assert seen["seen"].get("interrupted, as before", 0) > 0, seen  # interrupts did come in the middle of calls


# Each way a layer is saved: a text layer; a binary layer in a folder the
# user may write to, whose new image is moved into place; a binary layer in
# a folder the user ("nobody") may not write to, saved into its own file.
SAVE_ROUTES = {
    "text layer": (".usda", ()),
    "binary layer, new file moved into place": (".usdc", ()),
    "binary layer, saved into its file": pytest.param(".usdc", ("as nobody",), marks=pytest.mark.skipif(
        os.geteuid() != 0, reason="saves as another account: needs root")),
}
# Results saved, and targets derived into the design intent, a new value each time.
RESULTS_AND_TARGETS = [
    "twinbook.write_domain_results(usda, 'aero', {'cd': 0.3 + number / 1000})",
    "twinbook.write_domain_results(usda, 'aero', {'cd': 0.3 + number / 1000}, save_target='design_intent')",
]


# An interrupt that comes twice in a call: the second may come as the first
# goes out, while the call finds whether its save went through (an interrupt
# as the layer was read back from a file that holds the save), or puts the
# layer back. The file and the open layers still agree: the call stands,
# clean, or is taken back whole.
@pytest.mark.parametrize(("form", "options"), SAVE_ROUTES.values(), ids=SAVE_ROUTES)
def test_a_call_interrupted_twice_saves_or_leaves_everything_as_it_was(open_folder, form, options):
    usda = write_product(open_folder, "demo", layers={"design_intent": {}, "prototype": {
        "resultsHistory": ("string[]", HISTORY)}})
    for layer in ("layers/prototype.usda", "layers/design_intent.usda"):
        if form != ".usda":
            usda = in_form(usda, layer, form)
    env = None
    if options:
        # Nobody may write into the files, not beside them, and has a temporary folder of its own.
        for file in usda.parent.rglob("*"):
            if file.is_file():
                file.chmod(0o666)
        scratch = open_folder / "temporary"
        scratch.mkdir()
        os.chown(scratch, 65534, 65534)
        env = {**os.environ, "TMPDIR": str(scratch)}
    seen = interrupted_at_random(usda, RESULTS_AND_TARGETS, 100, "", "twice", *options, env=env)
    assert seen["failures"] == 0, seen
    assert seen["seen"].get("interrupted, saved", 0) > 0, seen  # interrupts did come once files held the save


# A save on a full disk, in a fresh interpreter. The script holds every layer
# of the product open, optionally with an unsaved edit in the layer that the
# call saves, makes the call with `room` bytes per file, and prints what the
# disk and the open layers hold before and after.
SAVE_WITH_LITTLE_ROOM = """
from pxr import Sdf
from quenvar_platform.core import solver, twinbook

usda, call, saved, room, options = Path(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:]
solver.set_registry(AERO)
held = hold_open(layer_files(usda), usda.parent)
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
outcome = call_with_room(resource.RLIM_INFINITY if "no hard links" in options else room, call, twinbook=twinbook,
                         usda=usda)
in_line = {name: layer.ExportToString() == Sdf.Layer.OpenAsAnonymous(layer.realPath).ExportToString()
           for name, layer in held.items()}
print(json.dumps({"outcome": outcome, "before": before, "after": [on_disk(usda.parent.parent), open_layers(held)],
                  "in line with the file": in_line}))
""".replace("AERO", repr(AERO))
FULL = 40  # bytes: fewer than any of these layers holds, more than the peer text


def save_with_room(usda, path, room, *options, form=".usda"):
    return run_with_room(SAVE_WITH_LITTLE_ROOM, usda, SAVE_PATHS[path][0], saved_layer(path, form), room, *options)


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
    assert seen["after"] == left_after_failing(path, seen["before"])


# A crate layer is written into: the disk may fill before its first byte,
# or anywhere inside it (room for a share of what the layer's file holds).
FORM_FULL_DISK_CASES = [
    *[pytest.param(path, form, 0, options, id=f"{path}, {form}, {shown}") for path in SAVE_PATHS
      for form in [*CRATE_FORMS, TEXT_USD]
      for options, shown in [((), "clean layer"), (("unsaved edit",), "layer with unsaved edits")]],
    *[pytest.param(path, form, share, (), id=f"{path}, {form}, room for {share:.0%} of it") for path in SOME_PATHS
      for form in CRATE_FORMS for share in (0.1, 0.5, 0.95)],
    *[pytest.param(path, form, 0.5, ("symlinked", "unsaved edit"),
                   id=f"{path}, {form}, behind a symbolic link, unsaved edits")
      for path in SOME_PATHS for form in CRATE_FORMS],
]


@pytest.mark.parametrize(("path", "form", "share", "options"), FORM_FULL_DISK_CASES)
def test_a_layer_of_any_form_saved_on_a_full_disk_keeps_its_file_and_its_content(make_product, path, form, share,
                                                                                  options):
    usda = product_for(make_product, path, symlinked="symlinked" in options, form=form)
    room = int(os.path.getsize(usda.parent / saved_layer(path, form)) * share) or FULL
    seen = save_with_room(usda, path, room, *options, form=form)
    assert seen["outcome"] == "ErrorException"
    assert seen["after"] == left_after_failing(path, seen["before"])


ROOMY_CASES = [
    *[pytest.param(path, (), form, id=f"{path}, {form}") for path in SAVE_PATHS for form in FORMS],
    *[pytest.param(path, options, ".usda", id=f"{path}, {shown}") for path in SOME_PATHS
      for options, shown in [(("unsaved edit",), "layer with unsaved edits"),
                             (("symlinked",), "layer behind a symbolic link"), (("no hard links",), "no hard links")]],
    *[pytest.param(path, ("symlinked",), form, id=f"{path}, {form}, behind a symbolic link")
      for path in SOME_PATHS for form in CRATE_FORMS],
]


@pytest.mark.parametrize(("path", "options", "form"), ROOMY_CASES)
def test_with_room_every_save_path_saves_and_leaves_no_stray_file(make_product, path, options, form):
    usda = product_for(make_product, path, symlinked="symlinked" in options, form=form)
    saved_file = os.path.realpath(usda.parent / saved_layer(path, form))
    os.chmod(saved_file, 0o640)
    seen = save_with_room(usda, path, 1 << 20, *options, form=form)
    assert seen["outcome"] == "saved"
    (files_before, _), (files_after, layers_after) = seen["before"], seen["after"]
    saved = os.path.relpath(saved_file, usda.parent.parent)
    assert files_after[saved].startswith("PXR-USDC" if form in CRATE_FORMS else "#usda 1.0")
    assert os.stat(saved_file).st_mode & 0o777 == 0o640
    assert all(seen["in line with the file"].values())
    new = {"demo/layers/imported", "demo/layers/imported/peer1.usda"} if path == "peer layer import" else set()
    assert files_after[saved] != files_before[saved]
    assert set(files_after) == set(files_before) | new
    assert {name: text for name, text in files_after.items() if name != saved and name not in new} == {
        name: text for name, text in files_before.items() if name != saved}
    assert not any(dirty for _, dirty in layers_after.values())


# A process killed in the middle of a save, at the write that reaches the
# given byte of a file: with the file size limit's own signal left to end
# the process, as it does by default outside the interpreter.
KILLED_MID_SAVE = """
import resource, signal, sys
from quenvar_platform.core import solver, twinbook

solver.set_registry(AERO)
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.RLIM_INFINITY))
twinbook.write_domain_results(sys.argv[1], "aero", {"cd": 0.3})
""".replace("AERO", repr(AERO))

# Reads every value of each layer file named, in a fresh interpreter (a
# crate file is read lazily, and a file cut short may show only then): "old"
# or "new" by whether it holds the saved value, or the error met.
READ_WHOLE = """
import sys
from pxr import Sdf

for path in sys.argv[1:]:
    try:
        print("new" if "quenvar:current:cd = 0.3" in Sdf.Layer.OpenAsAnonymous(path).ExportToString() else "old")
    except Exception as error:
        print(type(error).__name__)
"""


@pytest.mark.parametrize("form", FORMS)
def test_a_layer_whose_save_is_killed_holds_the_old_content_or_the_new(make_product, form):
    shares = [0.1, 0.3, 0.5, 0.7, 0.9, 1.0, 1.1, 1.5, 100]
    layers, before = [], []
    for number, share in enumerate(shares):
        usda = make_product(f"demo{number}", layers={"design_intent": {}, "prototype": {
            "resultsHistory": ("string[]", HISTORY)}})
        if form != ".usda":
            usda = in_form(usda, "layers/prototype.usda", form)
        layer = usda.parent / "layers" / f"prototype{suffix(form)}"
        layers.append(layer)
        before.append(layer.read_bytes())
        room = int(len(before[-1]) * share)
        subprocess.run([sys.executable, "-c", KILLED_MID_SAVE, str(usda), str(room)], capture_output=True,
                       timeout=60)
    read = subprocess.run([sys.executable, "-c", READ_WHOLE, *map(str, layers)], capture_output=True, text=True,
                          timeout=60)
    assert read.returncode == 0, read.stderr
    seen = read.stdout.split()
    assert set(seen) <= {"old", "new"}, dict(zip(shares, seen))
    assert all(layer.read_bytes() == old for layer, old, state in zip(layers, before, seen) if state == "old")
    assert seen[-1] == "new"  # room enough: the save went through


# A user who may write the layer's file but not its folder: no file can be
# made beside the layer, so a crate layer's save is made on a copy in a
# temporary folder and written into its file. The script makes one save first, and
# imports what only a save into the file needs, to have all that a save needs
# while it may still read the interpreter's own files (this suite's may be
# in a folder only root may enter), then takes the identity of "nobody" when
# it runs as root.
SAVE_IN_A_LOCKED_FOLDER = """
import os, sys, tempfile
from quenvar_platform.core import solver, twinbook

solver.set_registry(AERO)
twinbook.write_domain_results(sys.argv[2], "aero", {"cd": 0.2})
if os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
print(twinbook.write_domain_results(sys.argv[1], "aero", {"cd": 0.3}))
""".replace("AERO", repr(AERO))


@pytest.fixture
def open_folder():
    """A folder that any user may enter and read, removed afterwards whatever its modes."""
    top = Path(tempfile.mkdtemp(prefix="quenvar-locked-"))
    top.chmod(0o755)
    yield top
    for folder in [top, *(path for path in top.rglob("*") if path.is_dir())]:
        folder.chmod(0o755)
    shutil.rmtree(top)


@pytest.mark.parametrize("form", CRATE_FORMS)
def test_a_crate_layer_in_a_folder_the_user_may_not_write_to_is_saved_in_place(open_folder, form):
    usda, scratch = (in_form(write_product(open_folder, name, layers={"design_intent": {}, "prototype": {}}),
                              "layers/prototype.usda", form) for name in ("demo", "scratch"))
    layers = usda.parent / "layers"
    for layer in layers.iterdir():
        layer.chmod(0o666)
    layers.chmod(0o555)
    done = subprocess.run([sys.executable, "-c", SAVE_IN_A_LOCKED_FOLDER, str(usda), str(scratch)],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "{'kpis_written': 1, 'targets_written': 0}\n"), done.stderr
    assert sorted(os.listdir(layers)) == ["design_intent.usda", f"prototype{form}"]
    saved = Sdf.Layer.OpenAsAnonymous(str(layers / f"prototype{form}"))
    assert (layers / f"prototype{form}").read_bytes().startswith(b"PXR-USDC")
    assert saved.GetAttributeAtPath("/demo.quenvar:current:cd").default == 0.3


# Who may save a crate layer: what OpenUSD's save into the file refuses stays
# refused, with the file and the open layers untouched, and what it saves is
# saved, whatever the folder lets the user make beside the file. The saver is
# "nobody"; root stands for another account. The script makes one save as
# root first, and imports what only a save into the file needs, to have all
# that a save needs.
SAVE_AS_NOBODY = """
import tempfile
from quenvar_platform.core import solver, twinbook

solver.set_registry(AERO)
usda = Path(sys.argv[1])
twinbook.write_domain_results(sys.argv[2], "aero", {"cd": 0.2})
os.setgid(65534)
os.setuid(65534)
held = hold_open(layer_files(usda), usda.parent)
before = open_layers(held)
try:
    twinbook.write_domain_results(usda, "aero", {"cd": 0.3})
    outcome = "saved"
except Exception as error:
    outcome = type(error).__name__
in_line = [layer.ExportToString() == Sdf.Layer.OpenAsAnonymous(layer.realPath).ExportToString()
           for layer in held.values()]
print(json.dumps({"outcome": outcome, "before": before, "after": open_layers(held), "in line": all(in_line)}))
""".replace("AERO", repr(AERO)).replace("from quenvar", "from pxr import Sdf\nfrom quenvar", 1)
NOBODY, ROOT = 65534, 0
WHO_MAY_SAVE = {
    # (folder's owner and mode, file's owner and mode): saved
    "own read-only file, own folder": ((NOBODY, 0o755), (NOBODY, 0o444), False),
    "another's file, read-only to us, own folder": ((NOBODY, 0o755), (ROOT, 0o644), False),
    "another's writable file, own folder": ((NOBODY, 0o755), (ROOT, 0o666), True),
    "another's writable file, shared sticky folder": ((ROOT, 0o1777), (ROOT, 0o666), True),
    "own file, shared sticky folder": ((ROOT, 0o1777), (NOBODY, 0o644), True),
    "another's file, read-only to us, shared sticky folder": ((ROOT, 0o1777), (ROOT, 0o644), False),
}


@pytest.mark.skipif(os.geteuid() != 0, reason="gives files to other accounts: needs root")
@pytest.mark.parametrize("form", CRATE_FORMS)
@pytest.mark.parametrize(("folder", "file", "saved"), WHO_MAY_SAVE.values(), ids=WHO_MAY_SAVE)
def test_a_crate_layer_is_saved_or_refused_as_a_save_into_its_file_would_be(open_folder, form, folder, file, saved):
    usda, scratch = (in_form(write_product(open_folder, name, layers={"design_intent": {}, "prototype": {}}),
                              "layers/prototype.usda", form) for name in ("demo", "scratch"))
    layers, layer = usda.parent / "layers", usda.parent / "layers" / f"prototype{form}"
    os.chown(layer, file[0], file[0])
    layer.chmod(file[1])
    os.chown(layers, folder[0], folder[0])
    layers.chmod(folder[1])
    old = layer.read_bytes()
    seen = run_with_room(SAVE_AS_NOBODY, usda, scratch)
    assert sorted(os.listdir(layers)) == ["design_intent.usda", f"prototype{form}"]
    assert os.stat(layer).st_mode & 0o7777 == file[1]
    if saved:
        assert seen["outcome"] == "saved"
        assert layer.read_bytes().startswith(b"PXR-USDC")
        assert Sdf.Layer.OpenAsAnonymous(str(layer)).GetAttributeAtPath("/demo.quenvar:current:cd").default == 0.3
        assert seen["in line"] and not any(dirty for _, dirty in seen["after"].values())
    else:
        assert seen["outcome"] == "ErrorException"
        assert layer.read_bytes() == old
        assert seen["after"] == seen["before"]


def crate_layer_named(usda, name, form):
    """Rewrites the product's prototype layer in crate form under another name (OpenUSD makes no file whose
    own temporary name would be too long, so it is written under a short name and renamed)."""
    text = usda.parent / "layers" / "prototype.usda"
    short = text.with_suffix(form)
    assert Sdf.Layer.OpenAsAnonymous(str(text)).Export(str(short), args={"format": "usdc"} if form == ".usd" else {})
    text.unlink()
    short.rename(short.with_name(name))
    usda.write_text(usda.read_text().replace("@./layers/prototype.usda@", f"@./layers/{name}@"))
    return short.with_name(name)


@pytest.mark.parametrize("form", CRATE_FORMS)
def test_a_crate_layer_with_a_name_up_to_the_longest_the_file_system_allows_is_saved(make_product, solver_registry,
                                                                                       form):
    solver_registry.set_registry(AERO)
    unsaved = {}
    for length in range(225, 256):
        usda = make_product(f"demo{length}", layers={"design_intent": {}, "prototype": {}})
        name = "prototype." + "x" * (length - len("prototype.") - len(form)) + form  # its stem is "prototype"
        layer = crate_layer_named(usda, name, form)
        try:
            twinbook.write_domain_results(usda, "aero", {"cd": 0.3})
        except Exception as error:
            unsaved[length] = type(error).__name__
            continue
        saved = Sdf.Layer.OpenAsAnonymous(str(layer))
        if not layer.read_bytes().startswith(b"PXR-USDC") or sorted(os.listdir(layer.parent)) != sorted(
                ["design_intent.usda", name]) or saved.GetAttributeAtPath(f"/demo{length}.quenvar:current:cd").default != 0.3:
            unsaved[length] = "not as saved"
    assert unsaved == {}


# A single file mounted over the layer's file (a container's `-v` does this):
# no file may be moved over it, so the save is written into it, and the file
# it shows gets the save. In a mount namespace of its own, so the
# mount goes with the process.
SAVE_ONTO_A_MOUNTED_FILE = """
import json, subprocess, sys
from quenvar_platform.core import solver, twinbook

solver.set_registry(AERO)
usda, shown, layer = sys.argv[1:]
mounted = subprocess.run(["mount", "--bind", shown, layer], capture_output=True, timeout=30)
if mounted.returncode != 0:
    print(json.dumps("cannot mount"))
    sys.exit()
try:
    twinbook.write_domain_results(usda, "aero", {"cd": 0.3})
    print(json.dumps("saved"))
except Exception as error:
    print(json.dumps(type(error).__name__))
""".replace("AERO", repr(AERO))


@pytest.mark.parametrize("form", CRATE_FORMS)
def test_a_crate_layer_that_is_a_mount_point_is_saved_into_the_file_it_shows(make_product, tmp_path, form):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("mounts a file: needs root and unshare")
    usda = in_form(make_product(layers={"design_intent": {}, "prototype": {}}), "layers/prototype.usda", form)
    layer = usda.parent / "layers" / f"prototype{form}"
    shown = tmp_path / f"shown{form}"
    shutil.copy(layer, shown)
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, "-c",
                           SAVE_ONTO_A_MOUNTED_FILE, str(usda), str(shown), str(layer)],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0 or done.stdout.strip() == '"cannot mount"':
        pytest.skip(f"no mount namespace here: {done.stderr.strip()[-200:]}")
    assert done.stdout.strip() == '"saved"', done.stderr
    assert shown.read_bytes().startswith(b"PXR-USDC")
    assert Sdf.Layer.OpenAsAnonymous(str(shown)).GetAttributeAtPath("/demo.quenvar:current:cd").default == 0.3
    assert sorted(os.listdir(layer.parent)) == ["design_intent.usda", f"prototype{form}"]

"""A save into a binary layer's own file leaves the process as it found it.

Such a save (another account's file in a shared sticky folder, saved by
"nobody") works on a copy of the file in the temporary folder. Whatever else
the process does meanwhile goes on unharmed: other threads open, read and save
layers and stages; a notice listener reads OpenUSD's settings, or saves a
product of its own from inside the save; the caller's own detached-layer rules
stay as they are and never make the save move values that another reader of
the file still reads; and an interrupt always reaches the caller, with the
file holding the old content or the new.
"""

import json
import os
import subprocess
import sys

import pytest

from fakes.full_disk import full_script, run_with_room
from fakes.products import write_product
from test_twinbook_failed_saves import AERO, CRATE_FORMS, open_folder  # noqa: F401 (open_folder is a fixture)
from test_twinbook_saves_into_the_file import BECOME_NOBODY, SAMPLES, as_another_account, read, shared_product

SHARED = "shared sticky folder"

# The rules a caller may have set, by how they are made.
RULES = {
    "the default": "",
    "include all": "rules.IncludeAll()",
    "include all but binary files": "rules.IncludeAll(); rules.Exclude(['.usdc'])",
    "include all but every path": "rules.IncludeAll(); rules.Exclude(['/'])",
    "include some": "rules.Include(['/nowhere/', 'products'])",
}

RULES_SHOWN = """
def rules_shown():
    rules = Sdf.Layer.GetDetachedLayerRules()
    return [rules.IncludedAll(), list(rules.GetIncluded()), list(rules.GetExcluded())]
"""

# The start of a script that saves as "nobody": a save made first as root
# imports what saves need.
AS_NOBODY = BECOME_NOBODY + RULES_SHOWN + """
import random, signal, threading, time
from pxr import Sdf, Tf, Usd
from quenvar_platform.core import solver, twinbook

solver.set_registry(AERO)
twinbook.write_domain_results(os.environ['SCRATCH_PRODUCT'], 'aero', {'cd': 0.2})
become_nobody()
""".replace("AERO", repr(AERO))

# The same, under the rules its third argument makes (RULES), which it holds
# as `caller_rules`.
WITH_THE_CALLERS_RULES = AS_NOBODY + """
rules = Sdf.Layer.DetachedLayerRules()
exec(sys.argv[3])
Sdf.Layer.SetDetachedLayerRules(rules)
caller_rules = rules_shown()
"""


@pytest.fixture(autouse=True)
def scratch_product(open_folder, monkeypatch):
    """A product of root's that each script saves once, as root, before it becomes "nobody": what a save imports is
    imported while the interpreter's own files may still be read."""
    monkeypatch.setenv("SCRATCH_PRODUCT", str(write_product(open_folder / "scratch", "scratch",
                                                            layers={"design_intent": {}, "prototype": {}})))


def products(top, form, *names):
    """Products whose prototype layers (crate) are root's files in a shared sticky folder, each in a folder of its
    own below ``top``: their roots and those layers."""
    made = []
    for name in names:
        (top / name).mkdir()
        made.append(shared_product(top / name, SHARED, form))
    return made


# One thread saves a product many times while the main thread opens, reads
# and saves other layers and stages.
SAVE_WHILE_ANOTHER_THREAD_OPENS_LAYERS = AS_NOBODY + """
usda, others, mine = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
before = rules_shown()
answers = []
def saves():
    for number in range(60):
        try:
            twinbook.write_domain_results(usda, "aero", {"cd": 0.1 + number})
            answers.append("saved")
        except Exception as error:
            answers.append(type(error).__name__ + ": " + str(error))
saver = threading.Thread(target=saves)
saver.start()
opened = 0
while saver.is_alive() or opened < 40:
    for other in others:
        Sdf.Layer.OpenAsAnonymous(other).ExportToString()
        layer = Sdf.Layer.FindOrOpen(other)
        assert layer is not None and layer.GetPrimAtPath("/demo") is not None
        stage = Usd.Stage.Open(other)
        assert stage.GetPrimAtPath("/demo")
        opened += 1
    own = Sdf.Layer.FindOrOpen(mine)
    Sdf.CreatePrimInLayer(own, f"/mine{opened}")
    assert own.Save()
saver.join()
print(json.dumps([answers.count("saved"), [a for a in answers if a != "saved"][:3], rules_shown() == before]))
"""


@as_another_account
@pytest.mark.parametrize("form", CRATE_FORMS)
def test_other_threads_open_read_and_save_layers_while_a_save_runs(open_folder, form):
    (usda, layer), (other, other_layer) = products(open_folder, form, "saved", "other")
    # Crate and text layers of another product's, and a text layer of nobody's own.
    mine = open_folder / "mine" / "mine.usda"
    mine.parent.mkdir()
    mine.write_text("#usda 1.0\n")
    for path in (mine.parent, mine):
        os.chown(path, 65534, 65534)
    seen = run_with_room(SAVE_WHILE_ANOTHER_THREAD_OPENS_LAYERS, usda, json.dumps([str(other_layer), str(other)]),
                         mine)
    assert seen == [60, [], True]
    assert read(layer) == (59.1, True)


# A listener of layer changes, called while a save runs: it reads the
# detached-layer rules at every notice, and the first time it is called
# during the save of the first product, it saves the second product (also
# into its file), or the first one again.
LISTENER_DURING_A_SAVE = WITH_THE_CALLERS_RULES + """
first, second, rules_made, nested = sys.argv[1:]
seen_rules, nested_answers = [], []
saving = False
def listener(notice, sender):
    seen_rules.append(rules_shown())
    # The same product is saved again only from a notice about a layer of
    # no product's, as a listener that saves whenever something changes.
    if saving and not nested_answers and (nested == "second product" or not any(
            "/demo/" in layer.identifier for layer in notice.GetLayers())):
        nested_answers.append("started")
        try:
            twinbook.write_domain_results(second if nested == "second product" else first, "aero", {"cd": 0.5})
            nested_answers.append("saved")
        except Exception as error:
            nested_answers.append(type(error).__name__ + ": " + str(error))
key = Tf.Notice.RegisterGlobally(Sdf.Notice.LayersDidChange, listener)
saving = True
twinbook.write_domain_results(first, "aero", {"cd": 0.25})
saving = False
print(json.dumps([nested_answers, all(seen == caller_rules for seen in seen_rules), rules_shown() == caller_rules,
                  len(seen_rules) > 0]))
"""


@as_another_account
@pytest.mark.parametrize("nested", ["second product", "same product"])
@pytest.mark.parametrize("rules", RULES)
def test_a_listener_sees_the_callers_rules_and_may_save_from_inside_a_save(open_folder, rules, nested):
    (first, first_layer), (second, second_layer) = products(open_folder, ".usdc", "one", "two")
    seen = run_with_room(LISTENER_DURING_A_SAVE, first, second, RULES[rules], nested)
    assert seen == [["started", "saved"], True, True, True]
    if nested == "second product":
        assert (read(first_layer), read(second_layer)) == ((0.25, True), (0.5, True))
    else:
        # The inner save's edit is the layer's last, and the outer save, which
        # went on from what the inner one wrote into the file, wrote it too.
        assert read(first_layer) == (0.5, True)


# The caller's rules, whatever they are, never make the save write the
# layer's whole image into the file: a second layer of the file, opened
# before (through a link, as any other reader holds the file), still reads
# its arrays right; so does another process that holds the file open.
READERS_OF_THE_FILE = WITH_THE_CALLERS_RULES + """
usda, twin, rules_made, go = sys.argv[1:]
reader = Sdf.Layer.FindOrOpen(twin)
def samples():
    return list(reader.GetAttributeAtPath("/demo.samples").default)
first = samples() if go == "save" else None
if go == "save":
    for number in range(3):
        twinbook.write_domain_results(usda, "aero", {"cd": 0.2 + number})
else:
    # Another process: holds the file open until the saves are done.
    print("ready", flush=True)
    sys.stdin.readline()
print(json.dumps([samples() == first if first is not None else samples(), rules_shown() == caller_rules]))
"""


@as_another_account
@pytest.mark.parametrize("form", CRATE_FORMS)
@pytest.mark.parametrize("rules", RULES)
def test_no_rule_of_the_callers_makes_a_save_move_values_that_readers_of_the_file_still_read(
        open_folder, rules, form):
    usda, layer = shared_product(open_folder, SHARED, form)
    twin = open_folder / f"twin{form}"
    twin.symlink_to(layer)
    other = subprocess.Popen([sys.executable, "-c", full_script(READERS_OF_THE_FILE), str(usda), str(twin),
                              RULES[rules], "hold"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert other.stdout.readline() == "ready\n"
        assert run_with_room(READERS_OF_THE_FILE, usda, twin, RULES[rules], "save") == [True, True]
        out, err = other.communicate("go\n", timeout=60)
    finally:
        other.kill()
    assert (other.returncode, json.loads(out)) == (0, [SAMPLES, True]), err[-2000:]
    assert read(layer) == (2.2, True)


# A timer raises KeyboardInterrupt at a moment of each save, as Ctrl-C
# does: every interrupt that comes during a save reaches the caller, and the
# file then holds the old content or the new. The temporary folder keeps no
# copy of the file, whether or not an interrupt came.
INTERRUPTED_SAVES = AS_NOBODY + """
usda, layer, scratch = sys.argv[1], sys.argv[2], sys.argv[3]
fired = False
def interrupt(signum, frame):
    global fired
    fired = True
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, interrupt)
started = time.perf_counter()
twinbook.write_domain_results(usda, "aero", {"cd": 0.0})
took = time.perf_counter() - started
outcomes, lost, broken = {"interrupted": 0, "returned": 0}, [], []
rng = random.Random(7)
for number in range(1, 121):
    fired = False
    outcome = None
    try:
        signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.0001, took * 1.2))
        try:
            twinbook.write_domain_results(usda, "aero", {"cd": float(number)})
            outcome = "returned"
        except Exception as error:
            outcome = type(error).__name__ + ": " + str(error)[-300:]
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            time.sleep(0)  # a signal that came as the save ended is handled here
    except KeyboardInterrupt:
        outcome = "interrupted"
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
    if fired and outcome != "interrupted":
        lost.append(outcome)
    on_disk = Sdf.Layer.OpenAsAnonymous(layer)
    value = on_disk.GetAttributeAtPath("/demo.quenvar:current:cd").default
    if value not in (float(number), float(number - 1)) and outcome == "returned" or value is None:
        broken.append([number, value])
    if value != float(number):  # the next save starts from what the file holds
        twinbook.write_domain_results(usda, "aero", {"cd": float(number)})
print(json.dumps([lost, broken, outcomes["interrupted"] > 0, [name for name in os.listdir(scratch)]]))
print(outcomes, file=sys.stderr)
"""


@as_another_account
@pytest.mark.parametrize("form", CRATE_FORMS)
def test_an_interrupt_during_a_save_reaches_the_caller_and_leaves_no_copy(open_folder, monkeypatch, form):
    usda, layer = shared_product(open_folder, SHARED, form)
    scratch = open_folder / "temporary"
    scratch.mkdir()
    os.chown(scratch, 65534, 65534)
    monkeypatch.setenv("TMPDIR", str(scratch))
    done = subprocess.run([sys.executable, "-c", full_script(INTERRUPTED_SAVES), str(usda), str(layer), str(scratch)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Exception ignored" not in done.stderr, done.stderr[-3000:]
    assert json.loads(done.stdout) == [[], [], True, []], done.stderr[-3000:]
    assert read(layer)[1]

"""Writes nested without end by notice listeners end soon, on any thread.

A notice listener that writes as it hears of a write (of the edit, of the
layer read back after its save, of the copy a save into the file works on)
nests one write inside another; one that does so on every notice nests
without end. Such a nest ends in RecursionError within 32 levels, or sooner
where the thread's stack or the interpreter's recursion limit says so, on the
main thread as on a thread of 1 MiB, 256 KiB or 32 KiB: the process never
crashes, and the error passes back through every listener in a fraction of a
second, where OpenUSD, which writes the whole traceback down again at each
listener it passes, took minutes from the interpreter's limit. Every level
takes its write back: the layer and its file are as they were, no copy of the
file is left in the temporary folder or beside it, and the next write on the
same thread goes through. A listener that ignores the errors and writes again
at every notice ends as soon; one that writes once from inside a write still
may.

Both save routes are run: the layer's new image moved over its file (root,
in a folder of its own), and the save into the file ("nobody", in a folder
of root's that nobody may not write to).
"""

import json
import os

import pytest

from fakes.products import write_product
from test_twinbook_failed_saves import AERO, in_form, open_folder  # noqa: F401 (open_folder is a fixture)
from test_twinbook_saves_into_the_file import (BECOME_NOBODY, as_another_account, run_with_a_temporary_folder,
                                               shared_product)

BESIDE, INTO = "image moved over the file", "save into the file"
# The smallest stack a thread may have; in the suite's `make sanitize` run, a debug build whose frames under the
# sanitizer are several times larger, a write with nothing around it needs more than that.
SMALL = "64 KiB" if "libasan" in os.environ.get("LD_PRELOAD", "") else "32 KiB"
STACKS = {"main thread": 0, "1 MiB": 1 << 20, "256 KiB": 256 << 10, SMALL: int(SMALL.split()[0]) << 10}
DEEPEST = 32  # levels of a nest, the outermost write included

# Listeners that write on every notice they hear, and how the nest ends.
ENDLESS = ["writes results on every notice", "saves the layer on every notice",
           "writes results on every notice, under a low recursion limit"]
OUTSIDE = "writes results as a layer outside the product changes"
IGNORED = "writes results on every notice, its errors ignored"
ONCE = "writes another product once from inside a write"

NESTED_WRITES = BECOME_NOBODY + """
import glob, threading, traceback
from pxr import Sdf, Tf
from quenvar_platform.core import solver, twinbook

solver.set_registry(AERO)
usda, layer_file, other, route, stacks, temporary = sys.argv[1:5] + [json.loads(sys.argv[5]), sys.argv[6]]
other_layer = os.path.join(os.path.dirname(other), "layers", "prototype.usdc")
twinbook.write_domain_results(other, "aero", {"cd": 0.2})  # what a save imports, imported while root may read it
layer = Sdf.Layer.FindOrOpen(layer_file)
if route == "into":
    become_nobody()
product = os.path.dirname(os.path.dirname(layer_file))
values = iter(range(1, 10 ** 6))


def results(path=usda):
    value = float(next(values))
    twinbook.write_domain_results(path, "aero", {"cd": value})
    return value


def results_errors_ignored():
    try:
        results()
    except Exception:
        pass


def outside_the_product(notice):
    return any(not changed.identifier.startswith(product) for changed in notice.GetLayers())


def once(notice):
    # A listener with a guard: it writes another product once, as it hears of the first write.
    once.heard += 1
    return once.heard == 1


def write_the_other():
    once.wrote = results(other)


# What each listener hears, which of its notices it writes at (all where None), and what it writes.
LISTENERS = {
    "writes results on every notice": (Sdf.Notice.LayersDidChange, None, results),
    "saves the layer on every notice": (Sdf.Notice.LayersDidChange, None, lambda: twinbook._save_layer(layer)),
    "writes results on every notice, under a low recursion limit": (Sdf.Notice.LayersDidChange, None, results),
    "writes results on every notice, its errors ignored": (Sdf.Notice.LayersDidChange, None,
                                                           results_errors_ignored),
    "writes another product once from inside a write": (Sdf.Notice.LayersDidChange, once, write_the_other),
}
if route == "into":
    # The copy the save works on lies in the temporary folder.
    LISTENERS["writes results as a layer outside the product changes"] = (
        Sdf.Notice.LayersDidChangeSentPerLayer, outside_the_product, results)


def on_disk():
    with open(layer_file, "rb") as file:
        return file.read()


def left_behind():
    return glob.glob(os.path.join(temporary, ".quenvar-save-*")) + [
        name for name in os.listdir(os.path.dirname(layer_file)) if name.startswith(".")]


def saved_value(path=layer_file, prim="demo"):
    read = Sdf.Layer.OpenAsAnonymous(path)  # held while its spec is read
    return read.GetAttributeAtPath(f"/{prim}.quenvar:current:cd").default


def nest(kind):
    notice_type, hears, write = LISTENERS[kind]
    depth = [0, 0]
    def listener(notice, sender):
        if hears is None or hears(notice):
            depth[0] += 1
            depth[1] = max(depth)
            try:
                write()
            finally:
                depth[0] -= 1
    once.heard = 0
    before = [layer.ExportToString(), layer.dirty, on_disk()]
    limit = sys.getrecursionlimit()
    key = Tf.Notice.RegisterGlobally(notice_type, listener)
    try:
        if "low recursion limit" in kind:
            sys.setrecursionlimit(len(traceback.extract_stack()) + 12)
        written = results()
        outcome = "returned"
    except Exception as error:
        outcome = type(error).__name__
    finally:
        sys.setrecursionlimit(limit)
        key.Revoke()
    seen = {"outcome": outcome, "depth": depth[1], "left behind": left_behind()}
    if outcome == "returned":
        # The file holds what the open layer holds, clean.
        seen["saved"] = [layer.dirty, Sdf.Layer.OpenAsAnonymous(layer_file).ExportToString() == layer.ExportToString()]
        if kind == "writes another product once from inside a write":
            seen["saved"] += [saved_value() == written, saved_value(other_layer, "other") == once.wrote]
    else:
        seen["as before"] = [layer.ExportToString(), layer.dirty, on_disk()] == before
    # The next write on this thread, with no listener.
    written = results()
    seen["next write"] = saved_value() == written
    return seen


def on_a_thread(stack):
    seen = {}
    def run():
        for kind in LISTENERS:
            if kind == "writes another product once from inside a write" and stack == min(filter(None,
                                                                                                 stacks.values())):
                continue  # no room for a second level there: only writes with nothing around them
            seen[kind] = nest(kind)
    if stack:
        threading.stack_size(stack)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        threading.stack_size(0)
    else:
        run()
    return seen


print(json.dumps({name: on_a_thread(stack) for name, stack in stacks.items()}))
""".replace("AERO", repr(AERO))


def run(top, route):
    """What each listener's nest came to, on each stack: the product's layer saved by the route, and another
    product's, in a folder of its own."""
    (top / "other").mkdir()
    if route == INTO:
        usda, layer = shared_product(top, "folder the user may not write to", ".usdc")
        other, _ = shared_product(top / "other", "folder the user may not write to", ".usdc", name="other")
    else:
        usda, other = (in_form(write_product(folder, name, layers={"design_intent": {}, "prototype": {}}),
                               "layers/prototype.usda", ".usdc") for folder, name in ((top, "demo"),
                                                                                     (top / "other", "other")))
        layer = usda.parent / "layers" / "prototype.usdc"
    seen, _ = run_with_a_temporary_folder(top, NESTED_WRITES, usda, layer, other, "into" if route == INTO else "beside",
                                          json.dumps(STACKS))
    return seen


@pytest.mark.parametrize("route", [BESIDE, pytest.param(INTO, marks=as_another_account)])
def test_writes_nested_without_end_end_soon_in_recursion_error_and_leave_everything_as_it_was(open_folder, route):
    seen = run(open_folder, route)
    failed = {"outcome": "RecursionError", "as before": True, "left behind": [], "next write": True}
    saved = {"outcome": "returned", "saved": [False, True], "left behind": [], "next write": True}
    for stack, kinds in seen.items():
        depths = {kind: outcome.pop("depth") for kind, outcome in kinds.items()}
        endless = ENDLESS + [OUTSIDE] * (route == INTO)
        assert {kind: kinds[kind] for kind in endless} == dict.fromkeys(endless, failed), stack
        # A listener that ignores the errors makes the writes around it go on; OpenUSD may refuse them as edits
        # made while a stage on the layer handles its notice. Either way the layer is whole.
        assert kinds[IGNORED] in ({**failed, "outcome": kinds[IGNORED]["outcome"]}, saved), stack
        if stack != SMALL:
            assert (kinds[ONCE], depths[ONCE]) == ({**saved, "saved": [False, True, True, True]}, 1), stack
        for kind in endless + [IGNORED]:
            # Never deeper than the bound; as deep where the stack and the recursion limit allow it (the
            # outermost write aside, which the listener may not hear of).
            assert 1 <= depths[kind] <= DEEPEST, (stack, kind)
            if "low recursion limit" in kind:
                assert depths[kind] < DEEPEST - 1, (stack, kind)
            elif stack in ("main thread", "1 MiB"):
                assert depths[kind] >= DEEPEST - 1, (stack, kind)

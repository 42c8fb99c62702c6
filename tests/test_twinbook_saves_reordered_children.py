"""A binary layer saved after its children were reordered, and after edits that leave most values as they were.

Into its own file (a folder the saver may not write to), the save is added to
a copy of what the file holds now, brought up to date with the open layer.
However the children of one kind were reordered (prims, properties, variant
sets, variants; reversed, shuffled, every other one moved, one made again,
few or many), the file then holds exactly the layer. Prims and properties
keep their values where they lie in the file: moving them writes no value
again. What did not change is not written again either: a connection added
to an attribute writes the list, not the attribute's array, and values that
hold NaN the same bit for bit (in metadata too) stay where they lie, while
a NaN that changed its type is written as the layer holds it.

The saver is "nobody"; root stands for the owner of the folder.
"""

import json
import os
import subprocess
import sys

import pytest

from test_twinbook_failed_saves import open_folder  # noqa: F401 (a fixture)
from test_twinbook_saves_into_the_file import as_another_account

ROUTES = {"into the file": 0o755, "a new file moved into place": 0o777}

START = """
import json, os, random, stat, sys, tempfile
from pxr import Sdf, Vt
from quenvar_platform.core import twinbook

tempfile.gettempdir()  # what a save imports and finds, while root may still read the interpreter's files

NOBODY = 65534
top, form, route_mode = sys.argv[1], sys.argv[2], int(sys.argv[3], 8)
made = iter(range(10 ** 6))

def layer_file(build):
    # A binary layer made by `build`, root's, open to all, in a folder of its own.
    folder = os.path.join(top, f"case{next(made)}")
    os.mkdir(folder)
    path = os.path.join(folder, "layer" + form)
    layer = Sdf.Layer.CreateNew(path, args={"format": "usdc"} if form == ".usd" else {})
    with Sdf.ChangeBlock():
        build(layer)
    assert layer.Save()
    del layer
    os.chmod(path, 0o666)
    os.chmod(folder, route_mode)
    return path

def save_as_nobody(layer):
    os.setegid(NOBODY)
    os.seteuid(NOBODY)
    try:
        twinbook._save_layer(layer)
    finally:
        os.seteuid(0)
        os.setegid(0)

def saved(path, edit):
    # What one save of the edited layer added to its file, and whether the file, read afresh, holds the layer.
    layer = Sdf.Layer.FindOrOpen(path)
    with Sdf.ChangeBlock():
        edit(layer)
    size = os.path.getsize(path)
    save_as_nobody(layer)
    fresh = Sdf.Layer.OpenAsAnonymous(path)
    return [os.path.getsize(path) - size, fresh.ExportToString() == layer.ExportToString()]
"""


def run(open_folder, route, script, *args, form=".usdc"):
    done = subprocess.run([sys.executable, "-c", START + script, str(open_folder), form, oct(ROUTES[route]),
                           *map(str, args)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


# Children of one kind of /demo, named c0, c1, ...; /demo also holds an
# array of a megabyte, and for prims and properties the first child holds
# one (or is one). An edit gives the children a new order (or a new set of
# names), the way a user would: what is held aside and made again in that
# order.
REORDER = """
kind, count = sys.argv[4], int(sys.argv[5])
rng = random.Random(5)
MEGABYTE = Vt.DoubleArray([rng.random() for _ in range(125_000)])

def build(layer):
    demo = Sdf.PrimSpec(layer.pseudoRoot, "demo", Sdf.SpecifierDef, "Xform")
    Sdf.AttributeSpec(demo, "big", Sdf.ValueTypeNames.DoubleArray).default = MEGABYTE
    holder = demo
    if kind.startswith("nested"):
        outer = Sdf.VariantSetSpec(demo, "outer")
        holder = Sdf.VariantSpec(outer, "only").primSpec
    if kind == "variants":
        variant_set = Sdf.VariantSetSpec(demo, "v")
    for i in range(count):
        name = f"c{i}"
        if kind == "prims":
            child = Sdf.PrimSpec(holder, name, Sdf.SpecifierDef, "Xform")
            Sdf.AttributeSpec(child, "mass", Sdf.ValueTypeNames.Double).default = float(i)
            if i == 0:
                Sdf.AttributeSpec(child, "big", Sdf.ValueTypeNames.DoubleArray).default = MEGABYTE
        elif kind == "properties":
            if i == 0:
                Sdf.AttributeSpec(holder, name, Sdf.ValueTypeNames.DoubleArray).default = MEGABYTE
            elif i % 7 == 3:
                Sdf.RelationshipSpec(holder, name).targetPathList.explicitItems = ["/demo"]
            else:
                Sdf.AttributeSpec(holder, name, Sdf.ValueTypeNames.Double).default = float(i)
        elif kind in ("variant sets", "nested variant sets"):
            Sdf.VariantSpec(Sdf.VariantSetSpec(holder, name), "x").primSpec.SetInfo("kind", "component")
        else:
            variant = Sdf.VariantSpec(variant_set, name)
            Sdf.AttributeSpec(variant.primSpec, "mass", Sdf.ValueTypeNames.Double).default = float(i)

def parent_of(layer):
    if kind == "variants":
        return "/demo{v=}"
    return "/demo{outer=only}" if kind.startswith("nested") else "/demo"

def path_of(parent, name):
    if kind.endswith("variant sets"):
        return f"{parent}{{{name}=}}"
    if kind == "variants":
        return parent.replace("{v=}", f"{{v={name}}}")
    return f"{parent}/{name}" if kind == "prims" else f"{parent}.{name}"

def names(layer):
    spec = layer.GetObjectAtPath(parent_of(layer))
    if kind == "variants":
        return list(spec.variants.keys())
    holder = spec.primSpec if kind.startswith("nested") else spec
    if kind.endswith("variant sets"):
        return list(holder.variantSets.keys())
    return list((holder.nameChildren if kind == "prims" else holder.properties).keys())

def remove(layer, name):
    parent = parent_of(layer)
    spec = layer.GetObjectAtPath(parent)
    if kind == "variants":
        spec.RemoveVariant(layer.GetObjectAtPath(path_of(parent, name)))
        return
    holder = spec.primSpec if kind.startswith("nested") else spec
    if kind.endswith("variant sets"):
        del holder.variantSets[name]
    elif kind == "prims":
        del holder.nameChildren[name]
    else:
        holder.RemoveProperty(holder.properties[name])

def in_order(order):
    # The children become `order`: each held aside, all removed, and made again in that order.
    def edit(layer):
        held = Sdf.Layer.CreateAnonymous()
        held.TransferContent(layer)
        parent = parent_of(layer)
        for name in names(layer):
            remove(layer, name)
        for name in order:
            source = path_of(parent, name)
            if held.GetObjectAtPath(source) is None:  # a new child, copied from the first one
                source = path_of(parent, "c1")
            assert Sdf.CopySpec(held, source, layer, path_of(parent, name))
    return edit

start = [f"c{i}" for i in range(count)]
shuffled = list(start)
random.Random(6).shuffle(shuffled)
EDITS = {
    "reversed": start[::-1],
    "shuffled": shuffled,
    "every other one moved": start[1::2] + start[0::2],
    "the first made again last": start[1:] + start[:1],
    "the first and the last swapped": start[-1:] + start[1:-1] + start[:1],
    "one removed, one added in the middle": start[1:count // 2] + ["added"] + start[count // 2:],
}
print(json.dumps({name: saved(layer_file(build), in_order(order)) for name, order in EDITS.items()}))
"""

KINDS = ["prims", "properties", "variant sets", "variants", "nested variant sets"]


@as_another_account
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("count", [12, 600])
@pytest.mark.parametrize("kind", KINDS)
def test_a_reordering_of_any_kind_of_children_leaves_the_layer_in_its_file(open_folder, route, count, kind):
    seen = run(open_folder, route, REORDER, kind, count)
    assert {edit: same for edit, (_, same) in seen.items()} == dict.fromkeys(seen, True)
    if kind in ("prims", "properties"):
        # Moving writes no value again: the arrays alone are two megabytes.
        assert max(added for added, _ in seen.values()) < 256 << 10, seen


@as_another_account
@pytest.mark.parametrize("form", [".usdc", ".usd"])
def test_a_reordering_leaves_the_layer_in_a_file_of_either_binary_form(open_folder, form):
    seen = run(open_folder, "into the file", REORDER, "prims", 40, form=form)
    assert {edit: same for edit, (_, same) in seen.items()} == dict.fromkeys(seen, True)


# A prim with an attribute of four megabytes and its connections, a
# relationship with its targets, NaN in values, time samples and metadata
# (arrays, numbers, time codes, quaternions); beside it, the same layer with
# another number in place of NaN.
SMALL_EDITS = """
from pxr import Gf
NAN = float("nan")

def build(layer, number=NAN):
    layer.startTimeCode = number
    demo = Sdf.PrimSpec(layer.pseudoRoot, "demo", Sdf.SpecifierDef, "Xform")
    big = Sdf.AttributeSpec(demo, "big", Sdf.ValueTypeNames.DoubleArray)
    big.default = Vt.DoubleArray(500_000, 1.5)
    big.connectionPathList.explicitItems = ["/demo.p", "/demo.q"]
    Sdf.RelationshipSpec(demo, "r").targetPathList.explicitItems = ["/a", "/b"]
    demo.customData = {"samples": Vt.DoubleArray([number] * 250_000), "one": number, "inner": {"two": number},
                       "time": Sdf.TimeCode(number), "turn": Gf.Quatd(number, Gf.Vec3d(1, number, 2))}
    Sdf.AttributeSpec(demo, "f", Sdf.ValueTypeNames.Float).default = number
    Sdf.AttributeSpec(demo, "t", Sdf.ValueTypeNames.TimeCode).default = Sdf.TimeCode(number)
    turn = Sdf.AttributeSpec(demo, "turn", Sdf.ValueTypeNames.Quatf)
    turn.default = Gf.Quatf(number, Gf.Vec3f(1, 2, 3))
    layer.SetTimeSample(turn.path, 1.0, Gf.Quatf(number, Gf.Vec3f(number, 2, 3)))

def connections(*paths):
    def edit(layer):
        layer.GetAttributeAtPath("/demo.big").connectionPathList.explicitItems = list(paths)
    return edit

def targets(layer):
    layer.GetRelationshipAtPath("/demo.r").targetPathList.explicitItems = ["/b", "/a"]

def custom_value(layer):
    demo = layer.GetPrimAtPath("/demo")
    demo.customData = {**demo.customData, "one": 1.0}

def ten_saves_of_another_value(path):
    layer = Sdf.Layer.FindOrOpen(path)
    size = os.path.getsize(path)
    for number in range(10):
        layer.GetPrimAtPath("/demo").documentation = str(number)
        save_as_nobody(layer)
    fresh = Sdf.Layer.OpenAsAnonymous(path)
    return [os.path.getsize(path) - size, fresh.ExportToString() == layer.ExportToString()]

print(json.dumps({
    "a connection added": saved(layer_file(build), connections("/demo.p", "/demo.q", "/demo.z")),
    "the connections reordered": saved(layer_file(build), connections("/demo.q", "/demo.p")),
    "a connection removed": saved(layer_file(build), connections("/demo.q")),
    "the targets reordered": saved(layer_file(build), targets),
    "ten saves of another value": ten_saves_of_another_value(layer_file(build)),
    "ten saves of another value, no NaN": ten_saves_of_another_value(layer_file(lambda layer: build(layer, 0.5))),
    "a value beside NaN changed in the custom data": saved(layer_file(build), custom_value),
}))
"""


@as_another_account
@pytest.mark.parametrize("route", ROUTES)
def test_what_did_not_change_is_not_written_again(open_folder, route):
    seen = run(open_folder, route, SMALL_EDITS)
    assert {edit: same for edit, (_, same) in seen.items()} == dict.fromkeys(seen, True)
    if route == "into the file":
        added = {edit: added for edit, (added, _) in seen.items()}
        # The attribute's array is four megabytes, the custom data's two: a
        # changed list writes the list, and only what changed is written.
        assert max(added[edit] for edit in ("a connection added", "the connections reordered",
                                              "a connection removed", "the targets reordered")) < 4 << 10, added
        # NaN the same bit for bit is no change: as much as without NaN.
        assert added["ten saves of another value"] <= added["ten saves of another value, no NaN"], added
        assert added["a value beside NaN changed in the custom data"] > 2_000_000, added


# NaN the same bits in the file and the layer, but of another type in the
# layer (float for double, double for float): written as the layer holds it.
NAN_OF_ANOTHER_TYPE = """
TEXT = '''#usda 1.0
def "demo" (
    customData = {
        double x = nan
        half h = nan
    }
)
{
    float f = nan
}
'''

def build(layer):
    layer.ImportFromString(TEXT)

def retyped(layer):
    other = Sdf.Layer.CreateAnonymous(".usda")
    other.ImportFromString(TEXT.replace("double x", "float x").replace("float f", "double f"))
    Sdf.CopySpec(other, "/demo", layer, "/demo")

path = layer_file(build)
added, same = saved(path, retyped)
print(json.dumps([same, Sdf.Layer.OpenAsAnonymous(path).ExportToString()]))
"""


@as_another_account
def test_a_nan_of_another_type_is_written_as_the_layer_holds_it(open_folder):
    same, text = run(open_folder, "into the file", NAN_OF_ANOTHER_TYPE)
    assert same
    assert ("float x = nan" in text, "double f = nan" in text) == (True, True), text

"""A binary layer saved into its own file, against OpenUSD's own save of the same edit into the file.

That is the route of a layer whose folder the saver may not write to (or a
shared folder, another account's file): ours adds the save to a copy of what
the file holds now, checked against the layer, and writes it into the file;
OpenUSD's ``Layer.Save()`` adds it to what the layer was read from. Each call
makes one small edit of the layer and saves it, each side on a file of its
own. Run as root, both sides save as "nobody" (effective ids only) into a
file of root's in a folder of root's; run as anyone else, into a file of
their own in a folder they may not write to.

The cases: a 64 MB layer (one array) with one of the array's values changed
(both sides write the array anew), and with another, small value changed
(ours still reads both layers' arrays to compare them: the cost of trusting
nothing in the file); 100,000 prims with one value changed; one child made
again among 20,000 siblings (a different one at each call, so it moves to
the end each time); a 10 MB layer of arrays that hold NaN, one small value
changed; all 20,000 children of the root reversed, and all 20,000 variants
of a variant set (whose variants have no move in OpenUSD, so the user takes
the set out and brings it back reversed). Both files grow with every call,
as a binary file saved into itself does, and ours copies the whole file at
each save (to compare it with what the layer holds, and to write only the
pages that change): the first case costs more the longer it runs. What each side's save adds to the file is
measured once before the timing and shown beside it: ours writes what
changed, as OpenUSD does, and nothing more (a moved child keeps its values
where they lie, an array the same bit for bit is not written again).
"""

import atexit
import contextlib
import itertools
import os
import random
import shutil
import stat  # noqa: F401 (what a save imports, imported while the interpreter's files may be read)
import tempfile

from pxr import Sdf, Vt

from quenvar_platform.core import twinbook

tempfile.gettempdir()
_SCRATCH = tempfile.mkdtemp(prefix="quenvar-bench-")
atexit.register(shutil.rmtree, _SCRATCH, ignore_errors=True)
_NOBODY = 65534
_AS_ROOT = os.geteuid() == 0
os.chmod(_SCRATCH, 0o755)  # "nobody" passes through to the layers' folders


@contextlib.contextmanager
def _as_saver():
    """As root, the effective identity of "nobody": the file may be written into but not replaced."""
    if not _AS_ROOT:
        yield
        return
    os.setegid(_NOBODY)
    os.seteuid(_NOBODY)
    try:
        yield
    finally:
        os.seteuid(0)
        os.setegid(0)


def _made(name, build):
    """A binary layer file made by ``build(layer)``, in a folder of its own that the saver may not write to."""
    folder = os.path.join(_SCRATCH, name)
    os.makedirs(folder)
    path = os.path.join(folder, "layer.usdc")
    layer = Sdf.Layer.CreateNew(path)
    with Sdf.ChangeBlock():
        build(layer)
    assert layer.Save()
    del layer
    os.chmod(path, 0o666 if _AS_ROOT else 0o644)
    os.chmod(folder, 0o755 if _AS_ROOT else 0o555)
    atexit.register(os.chmod, folder, 0o755)
    return path


def _sides(name, build, edit):
    """Ours and OpenUSD's own save, each with a layer of its own read from a file of its own, one edit per call;
    what one save of each adds to its file, measured once."""
    source = _made(name, build)
    theirs_file = os.path.join(os.path.dirname(source) + "-usd", "layer.usdc")
    os.makedirs(os.path.dirname(theirs_file))
    shutil.copy(source, theirs_file)
    os.chmod(theirs_file, 0o666 if _AS_ROOT else 0o644)
    os.chmod(os.path.dirname(theirs_file), 0o755 if _AS_ROOT else 0o555)
    atexit.register(os.chmod, os.path.dirname(theirs_file), 0o755)
    ours_layer, theirs_layer = Sdf.Layer.FindOrOpen(source), Sdf.Layer.FindOrOpen(theirs_file)
    counter = itertools.count()

    def ours():
        edit(ours_layer, next(counter))
        with _as_saver():
            twinbook._save_layer(ours_layer)

    def usd():
        edit(theirs_layer, next(counter))
        with _as_saver():
            assert theirs_layer.Save()

    added = []
    for side, path in ((ours, source), (usd, theirs_file)):
        size = os.path.getsize(path)
        side()
        added.append(os.path.getsize(path) - size)
    return ours, usd, added


def _value(layer, path, number):
    spec = layer.GetAttributeAtPath(path)
    if spec is None:
        prim = layer.GetPrimAtPath(path.GetPrimPath())
        spec = Sdf.AttributeSpec(prim, path.name, Sdf.ValueTypeNames.Double)
    spec.default = float(number)


def _big_array(layer):
    prim = Sdf.PrimSpec(layer.pseudoRoot, "product", Sdf.SpecifierDef, "Xform")
    rng = random.Random(1)
    Sdf.AttributeSpec(prim, "samples", Sdf.ValueTypeNames.DoubleArray).default = Vt.DoubleArray(
        [rng.random() for _ in range(8_000_000)])


def _many_prims(layer):
    for i in range(100_000):
        prim = Sdf.PrimSpec(layer.pseudoRoot, f"part{i}", Sdf.SpecifierDef, "Xform")
        Sdf.AttributeSpec(prim, "mass", Sdf.ValueTypeNames.Double).default = float(i)


def _siblings(layer):
    for i in range(20_000):
        Sdf.PrimSpec(layer.pseudoRoot, f"part{i}", Sdf.SpecifierDef, "Xform")


def _made_again(layer, number):
    """Removes one child and defines it again: it comes last among its siblings."""
    name = f"part{number * 7919 % 20_000}"
    del layer.pseudoRoot.nameChildren[name]
    Sdf.PrimSpec(layer.pseudoRoot, name, Sdf.SpecifierDef, "Xform")


def _reversed_prims(layer, number):
    """All 20,000 children of the root, in the reverse of their order."""
    layer.pseudoRoot.nameChildren[:] = list(layer.pseudoRoot.nameChildren.values())[::-1]


def _variants(layer):
    product = Sdf.PrimSpec(layer.pseudoRoot, "product", Sdf.SpecifierDef, "Xform")
    sizes = Sdf.VariantSetSpec(product, "size")
    for i in range(20_000):
        Sdf.AttributeSpec(Sdf.VariantSpec(sizes, f"size{i}").primSpec, "mass", Sdf.ValueTypeNames.Double).default = i


# A variant set's variants have no move: the user's edit takes the set out
# and brings it back with its variants in the reverse order, from a layer
# made once that holds it so.
_SIZES = Sdf.Path("/product{size=}")
_REVERSED_SIZES = {}


def _reversed_variants(layer, number):
    if layer not in _REVERSED_SIZES:
        forward, backward = Sdf.Layer.CreateAnonymous(), Sdf.Layer.CreateAnonymous()
        for held in (forward, backward):
            Sdf.CreatePrimInLayer(held, "/product")
        Sdf.CopySpec(layer, _SIZES, forward, _SIZES)
        names = list(layer.GetObjectAtPath(_SIZES).variants.keys())
        sizes = Sdf.VariantSetSpec(backward.GetPrimAtPath("/product"), "size")
        for name in reversed(names):
            Sdf.VariantSpec(sizes, name)
            Sdf.CopySpec(forward, _SIZES.GetParentPath().AppendVariantSelection("size", name), backward,
                         _SIZES.GetParentPath().AppendVariantSelection("size", name))
        _REVERSED_SIZES[layer] = [backward, forward]
    held = _REVERSED_SIZES[layer]
    product = layer.GetPrimAtPath("/product")
    with Sdf.ChangeBlock():
        del product.variantSets["size"]
        Sdf.CopySpec(held[0], _SIZES, layer, _SIZES)
    held.reverse()


def _with_nan(layer):
    prim = Sdf.PrimSpec(layer.pseudoRoot, "product", Sdf.SpecifierDef, "Xform")
    rng = random.Random(2)
    samples = [float("nan") if i % 5 == 0 else rng.random() for i in range(1_250_000)]
    Sdf.AttributeSpec(prim, "samples", Sdf.ValueTypeNames.DoubleArray).default = Vt.DoubleArray(samples)


def _one_sample(layer, number):
    spec = layer.GetAttributeAtPath("/product.samples")
    samples = Vt.DoubleArray(spec.default)
    samples[number % len(samples)] = float(number)
    spec.default = samples


_PRODUCT_VALUE = Sdf.Path("/product.count")

# Each case: what the layer holds, the edit of one call, and the goal.
CASES = {
    "a 64 MB array, one of its values changed": (_big_array, _one_sample, 0.08),
    "a 64 MB array, one other value changed": (_big_array, lambda layer, n: _value(layer, _PRODUCT_VALUE, n),
                                               0.005),
    "100,000 prims, one value changed": (_many_prims, lambda layer, n: _value(layer, Sdf.Path("/part7.mass"), n),
                                         0.3),
    "one child made again among 20,000 siblings": (_siblings, _made_again, 0.15),
    "20,000 child prims reversed": (_siblings, _reversed_prims, 0.15),
    "20,000 variants reversed": (_variants, _reversed_variants, 0.25),
    "10 MB of arrays that hold NaN, one other value changed": (
        _with_nan, lambda layer, n: _value(layer, _PRODUCT_VALUE, n), 0.05),
}


def _setup_case(name):
    def setup():
        build, edit, goal = CASES[name]
        ours, usd, (ours_added, usd_added) = _sides(name.replace(" ", "-").replace(",", ""), build, edit)
        return {
            "ours": ours,
            "alternatives": [{
                "label": f"OpenUSD's own save into the file (one save adds {usd_added:,} bytes; ours {ours_added:,})",
                "run": usd,
                "goal": goal,
            }],
        }

    return setup


BENCHMARKS = [{"name": f"saving into the file: {name}", "setup": _setup_case(name)} for name in CASES]

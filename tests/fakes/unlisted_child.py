"""A binary layer file damaged so that a child (a prim or a property) stays in it while its parent no longer
lists it.

Such a file is what another process may leave: consistent only in part. The
damage is one byte of the file raised or lowered by one, after which the
file lists all it held but that child, found by trying the bytes of the file
one by one. Each try opens the damaged file in a process forked for it,
since OpenUSD's reader may crash or hang on a damaged file. The positions
that do it follow the file layout of the OpenUSD at hand; the search finds
them for any.
"""

import functools
import json
import os
import subprocess
import sys

_SEARCH = """
import json, os, signal, sys
from pxr import Sdf

data = open(sys.argv[1], "rb").read()
path = Sdf.Path(sys.argv[2])
candidate = os.path.join(os.path.dirname(sys.argv[1]), "try.usdc")

def owner_of(layer):
    if path.IsPropertyPath():
        return layer.GetPrimAtPath(path.GetParentPath())
    return layer.GetObjectAtPath(path.GetParentPath())

def children_of(layer):
    owner = owner_of(layer)
    return owner.properties if path.IsPropertyPath() else owner.nameChildren

# All the file lists once the child is hidden: the rest, whole.
expected = Sdf.Layer.OpenAsAnonymous(sys.argv[1])
if path.IsPropertyPath():
    owner_of(expected).RemoveProperty(children_of(expected)[path.name])
else:
    del children_of(expected)[path.name]
expected = expected.ExportToString()

def hidden():
    layer = Sdf.Layer.OpenAsAnonymous(candidate)
    return (path.name not in list(children_of(layer).keys()) and layer.GetObjectAtPath(path) is not None
            and layer.ExportToString() == expected)

for at in range(88, len(data)):  # past the file's header
    for value in (data[at] - 1, data[at] + 1):
        if not 0 <= value < 256:
            continue
        damaged = bytearray(data)
        damaged[at] = value
        with open(candidate, "wb") as file:
            file.write(damaged)
        child = os.fork()
        if child == 0:
            signal.alarm(10)  # a reader that hangs
            try:
                os._exit(0 if hidden() else 1)
            except BaseException:
                os._exit(1)
        _, status = os.waitpid(child, 0)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0:
            print(json.dumps([at, value]))
            sys.exit()
print("null")
"""


@functools.cache
def _damage(data, path):
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        original = f"{folder}/original.usdc"
        with open(original, "wb") as file:
            file.write(data)
        # One thread for OpenUSD's work: a forked child has none of the parent's other threads. The search
        # runs without the sanitizers' runtime of `make sanitize`: OpenUSD's reader asks for allocations of
        # any size on some damaged files, which the sanitizers' allocator answers by ending the process.
        searching = {key: value for key, value in os.environ.items()
                     if key not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}
        done = subprocess.run([sys.executable, "-c", _SEARCH, original, path], capture_output=True, text=True,
                              timeout=600, env={**searching, "PXR_WORK_THREAD_LIMIT": "1"})
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


def hide_child(data, path):
    """``data`` (a binary layer file's bytes) with one byte changed so that the child at ``path`` (a prim or a
    property) is no longer listed by its parent while it stays in the file; raises AssertionError where no byte
    does it."""
    found = _damage(bytes(data), path)
    assert found is not None, f"no one-byte change hides {path}"
    at, value = found
    damaged = bytearray(data)
    damaged[at] = value
    return bytes(damaged)

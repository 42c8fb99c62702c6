"""A disk with little room, for a call made in a fresh interpreter.

``run_with_room(script, *args)`` runs ``script`` in a fresh interpreter with
``sys.argv[1:]`` the arguments as text and what this module offers imported;
the script prints its findings as one JSON value, which is returned.
``limit(room)`` gives every file the process writes at most ``room`` bytes:
Python ignores SIGXFSZ, so a write past the limit fails with EFBIG, as a
write on a full disk fails with ENOSPC. ``limit(resource.RLIM_INFINITY)``
gives the room back.
"""

import json
import os
import resource
import subprocess
import sys
from pathlib import Path

_HEAD = f"""\
import errno, json, os, resource, sys
from pathlib import Path
sys.path.insert(0, {os.path.dirname(os.path.dirname(__file__))!r})
from fakes.full_disk import call_with_room, fill, hold_open, layer_files, limit, on_disk, open_layers
"""


def limit(room):
    resource.setrlimit(resource.RLIMIT_FSIZE, (room, resource.RLIM_INFINITY))


def fill(folder):
    """Fills the file system that holds ``folder`` (a small one of a test's own) with a file of zeros."""
    with open(os.path.join(folder, "filler"), "wb") as filler:
        try:
            while True:
                filler.write(bytes(4096))
                filler.flush()
        except OSError:
            pass


def call_with_room(room, call, **names):
    """What the expression ``call`` (its names given) ends in with ``room`` bytes per file: "saved", or the
    name of the error it raised."""
    limit(room)
    try:
        eval(call, names)
        return "saved"
    except Exception as error:
        return type(error).__name__
    finally:
        limit(resource.RLIM_INFINITY)


def on_disk(top):
    """Every file, folder and symbolic link below ``top``, with what it holds."""
    seen = {}
    for folder, folders, files in os.walk(top):
        for name in folders + files:
            path = os.path.join(folder, name)
            shown = os.path.relpath(path, top)
            if os.path.islink(path):
                seen[shown] = "link to " + os.readlink(path)
            elif os.path.isdir(path):
                seen[shown] = "folder"
            else:
                with open(path, "rb") as file:
                    seen[shown] = file.read().decode("utf-8", "backslashreplace")
    return seen


def hold_open(paths, relative_to):
    """The layers of these files, open as the MCP server holds them, by path relative to ``relative_to``."""
    from pxr import Sdf

    return {os.path.relpath(path, relative_to): Sdf.Layer.FindOrOpen(str(path)) for path in paths}


def layer_files(usda):
    """The product's root and every layer file below its folder, text or binary."""
    below = (path for path in Path(usda).parent.rglob("*") if path.suffix in (".usda", ".usdc", ".usd"))
    return [Path(usda), *sorted(below)]


def open_layers(held):
    """What each open layer holds, and whether it holds edits not saved."""
    return {name: [layer.ExportToString(), layer.dirty] for name, layer in held.items()}


def full_script(script):
    """``script`` with what this module offers imported, to run in a fresh interpreter."""
    return _HEAD + script


def run_with_room(script, *args):
    done = subprocess.run([sys.executable, "-c", full_script(script), *map(str, args)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)

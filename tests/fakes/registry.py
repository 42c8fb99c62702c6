"""Registry manifests as ``docker manifest inspect`` prints them, for the fake docker."""

import json


def digest(seed):
    """A layer digest: "sha256:" and 64 hexadecimal digits derived from ``seed``."""
    return "sha256:" + (format(seed, "x") * 64)[:64]


def index(*platforms):
    """The plain manifest of a multi-platform image: ``index({"os": "linux", "architecture": "amd64"}, ...)``."""
    return json.dumps({
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.index.v1+json",
        "manifests": [{"digest": digest(i + 1), "size": 1000, "platform": p} for i, p in enumerate(platforms)],
    })


def linux(arch, **extra):
    return {"os": "linux", "architecture": arch, **extra}


def verbose_entry(arch, layers, os_name="linux", where="Descriptor"):
    """One entry of ``docker manifest inspect --verbose``; ``layers`` is a list of (digest, size)."""
    platform = {"architecture": arch, "os": os_name}
    entry = {"Ref": f"registry.example/solver@{digest(7)}", "Descriptor": {"mediaType": "x", "digest": digest(7)}}
    if where == "Descriptor":
        entry["Descriptor"]["platform"] = platform
    elif where == "entry":
        entry["platform"] = platform
    entry["OCIManifest"] = {
        "schemaVersion": 2,
        "config": {"digest": digest(9), "size": 10},
        "layers": [{"mediaType": "layer", "digest": d, "size": s} for d, s in layers],
    }
    return entry

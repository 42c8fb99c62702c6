"""A FAKE `docker` command line for the tour: no engine, no network.

It answers the few commands the image module runs, from a made-up registry
of two solver images held below:

- aero-rans ships Linux builds for amd64 and arm64. Its registry refuses the
  stored login (as a stale `docker login` would) and answers anonymous reads.
- legacy-fea ships a Linux build for s390x only.

`image inspect` reports every image as built for amd64, and `run ... cat`
prints the solver declaration of aero-rans. Each call is appended to the file
named by FAKE_DOCKER_LOG (argument vector and the DOCKER_CONFIG it saw).
"""

import json
import os
import sys

AERO = "registry.quenvar.example/solvers/aero-rans:1.4"
LEGACY = "registry.quenvar.example/solvers/legacy-fea:0.9"

LAYERS = {
    "amd64": [("a1" * 32, 31_457_280), ("b2" * 32, 412_090_368), ("c3" * 32, 5_242_880)],
    "arm64": [("d4" * 32, 29_360_128), ("e5" * 32, 398_458_880), ("f6" * 32, 5_242_880)],
}
SHIPS = {AERO: ["amd64", "arm64"], LEGACY: ["s390x"]}

SOLVER_YAML = """\
name: aero-rans
version: "1.4"
description: Steady RANS external aerodynamics — k-ω SST
compute:
  requirements: {cpus: 8, memory_gb: 16}
"""


def plain_manifest(image):
    return {
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.index.v1+json",
        "manifests": [{"platform": {"os": "linux", "architecture": arch}} for arch in SHIPS[image]],
    }


def verbose_manifest(image):
    return [
        {
            "Ref": f"{image}@sha256:{arch[:2] * 32}",
            "Descriptor": {"platform": {"os": "linux", "architecture": arch}},
            "OCIManifest": {
                "layers": [{"digest": f"sha256:{digest}", "size": size} for digest, size in LAYERS.get(arch, [])]
            },
        }
        for arch in SHIPS[image]
    ]


def answer(argv):
    """(exit status, stdout, stderr) for one command line."""
    anonymous = bool(os.environ.get("DOCKER_CONFIG"))
    if argv[:2] == ["manifest", "inspect"]:
        image = argv[-1]
        if image not in SHIPS:
            return 1, "", f"no such manifest: {image}\n"
        if image == AERO and not anonymous:
            return 1, "", "unauthorized: authentication required\n"
        body = verbose_manifest(image) if "--verbose" in argv else plain_manifest(image)
        return 0, json.dumps(body, indent=3) + "\n", ""
    if argv[:2] == ["image", "inspect"]:
        return 0, "amd64\n", ""
    if argv[:1] == ["run"] and argv[-2:] == [AERO, "/solver/solver.yaml"]:
        return 0, SOLVER_YAML, ""
    return 1, "", f"docker (fake): unsupported: {' '.join(argv)}\n"


def main():
    argv = sys.argv[1:]
    log = os.environ.get("FAKE_DOCKER_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as handle:
            handle.write(json.dumps({"argv": argv, "DOCKER_CONFIG": os.environ.get("DOCKER_CONFIG")}) + "\n")
    status, out, err = answer(argv)
    sys.stdout.buffer.write(out.encode("utf-8"))
    sys.stderr.write(err)
    return status


if __name__ == "__main__":
    sys.exit(main())

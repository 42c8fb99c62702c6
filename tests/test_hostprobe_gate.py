import fractions

import pytest

from quenvar_platform.core import hostprobe
from quenvar_platform.core.hostprobe import GateResult, HardwareProbe, SolverRequirements, gate_solver_resources

NO_GPU = "  GPU: required but none detected"


def host(ram=16000, vram=None, cores=8, arch="amd64", disk=50000):
    return HardwareProbe(ram_mb=ram, vram_mb=vram, cpu_cores=cores, arch=arch, disk_mb=disk)


@pytest.fixture
def declare(solver_registry):
    """Declare one solver `s` with the given `compute` block (or whole declaration)."""
    def declare(requirements=None, **config):
        if requirements is not None:
            config["compute"] = {"requirements": requirements}
        solver_registry.set_registry(solvers={"s": config})

    return declare


@pytest.fixture
def no_probe(monkeypatch):
    def refuse(cls, workspace=None):
        raise AssertionError("the host was probed")

    monkeypatch.setattr(HardwareProbe, "probe", classmethod(refuse))


# ---- one resource -----------------------------------------------------------

@pytest.mark.parametrize(
    ("available", "required", "outcome"),
    [
        (100, None, ("pass", "")),
        (None, None, ("pass", "")),
        (None, 4096, ("warn", "  RAM: cannot probe — 4096+ MB needed")),
        (-1, 0, ("warn", "  RAM: cannot probe — 0+ MB needed")),
        (None, 0, ("warn", "  RAM: cannot probe — 0+ MB needed")),
        (0, 0, ("pass", "")),
        (100, 100, ("pass", "")),
        (90, 100, ("warn", "  RAM: 90 MB available, 100 MB recommended — marginal")),
        (89, 100, ("warn", "  RAM: 89 MB available, 100 MB recommended — may be slow or OOM")),
        (9, 10, ("warn", "  RAM: 9 MB available, 10 MB recommended — marginal")),
        (0, 4096, ("warn", "  RAM: 0 MB available, 4096 MB recommended — may be slow or OOM")),
        (9.9, 10.5, ("warn", "  RAM: 9 MB available, 10 MB recommended — marginal")),
        (7.9, 8.5, ("warn", "  RAM: 7 MB available, 8 MB recommended — may be slow or OOM")),
        (-0.5, 1, ("warn", "  RAM: 0 MB available, 1 MB recommended — may be slow or OOM")),
        (fractions.Fraction(19, 2), 10, ("warn", "  RAM: 9 MB available, 10 MB recommended — marginal")),
        (2**70, 2**71, ("warn", f"  RAM: {2**70} MB available, {2**71} MB recommended — may be slow or OOM")),
    ],
)
def test_check_resource(available, required, outcome):
    assert hostprobe._check_resource("RAM", available, required) == outcome


def test_check_resource_names_its_resource_and_unit():
    assert hostprobe._check_resource(resource_name="Scratch", available=1, required=2, unit="GB") == (
        "warn", "  Scratch: 1 GB available, 2 GB recommended — may be slow or OOM")


@pytest.mark.parametrize(
    "args",
    [("RAM", 100, "16G"), ("RAM", "16000", 100), ("RAM", [1], 100), (b"RAM", 1, 1), ("RAM", 1, 1, None)],
)
def test_check_resource_refuses_what_is_no_number_or_text(args):
    with pytest.raises(TypeError):
        hostprobe._check_resource(*args)


# ---- declared requirements ----------------------------------------------------

def test_requirements_come_from_the_declaration(declare):
    declare({"min_ram_mb": 8192, "min_disk_mb": 7.5, "arch": ["arm64"], "gpu_required": "yes", "notes": "x"})
    assert SolverRequirements.from_solver("s") == SolverRequirements(
        min_ram_mb=8192, min_vram_mb=None, min_disk_mb=7.5, arch=["arm64"], gpu_required=True)

    class Custom(SolverRequirements):
        pass

    assert type(Custom.from_solver(solver="s")) is Custom
    assert repr(SolverRequirements()) == (
        "SolverRequirements(min_ram_mb=None, min_vram_mb=None, min_disk_mb=None, arch=None, gpu_required=False)")


@pytest.mark.parametrize(
    "config",
    [None, {}, {"image": "x"}, {"compute": {}}, {"compute": None}, {"compute": {"requirements": {}}},
     {"compute": {"requirements": None}}],
)
def test_nothing_declared(solver_registry, config):
    solver_registry.set_registry(solvers={"s": config})
    assert SolverRequirements.from_solver("s") is None
    assert SolverRequirements.from_solver("unknown") is None


@pytest.mark.parametrize("config", [{"compute": ["requirements"]}, {"compute": {"requirements": "8G"}}])
def test_a_malformed_compute_block_is_refused(solver_registry, config):
    solver_registry.set_registry(solvers={"s": config})
    with pytest.raises(TypeError, match="solver 's' must be a mapping"):
        SolverRequirements.from_solver("s")


class Alias(str):
    pass


@pytest.mark.parametrize("solver", [None, b"s", Alias("s")])
def test_solver_must_be_text(declare, solver):
    declare({"min_ram_mb": 1})
    with pytest.raises(TypeError, match="solver must be str"):
        SolverRequirements.from_solver(solver)
    with pytest.raises(TypeError, match="solver must be str"):
        gate_solver_resources(solver)


def test_registry_errors_reach_the_caller(monkeypatch):
    def broken(alias):
        raise LookupError("registry down")

    monkeypatch.setattr(hostprobe, "get_solver_config", broken)
    with pytest.raises(LookupError, match="registry down"):
        gate_solver_resources("s", hw=host())


# ---- the gate -------------------------------------------------------------------

@pytest.mark.parametrize(
    ("requirements", "hw", "severity", "messages"),
    [
        ({"gpu_required": False}, host(), "pass", []),
        ({"min_ram_mb": 8000, "min_disk_mb": 1000, "arch": ["amd64", "arm64"]}, host(), "pass", []),
        ({"min_ram_mb": 0, "min_disk_mb": 0}, host(ram=0, disk=0), "pass", []),
        ({"min_ram_mb": 4096}, host(ram=0), "warn", ["  RAM: 0 MB available, 4096 MB recommended — may be slow or OOM"]),
        ({"min_ram_mb": 100}, host(ram=90), "warn", ["  RAM: 90 MB available, 100 MB recommended — marginal"]),
        ({"min_vram_mb": 4000, "gpu_required": True}, host(), "warn", [NO_GPU]),
        ({"min_vram_mb": 8000}, host(), "warn", ["  VRAM: cannot probe — 8000+ MB needed"]),
        ({"gpu_required": True}, host(), "warn", [NO_GPU]),
        ({"gpu_required": True, "min_ram_mb": 100}, host(ram=95), "warn",
         ["  RAM: 95 MB available, 100 MB recommended — marginal"]),
        # A GPU tool that runs but reports nothing still means a GPU.
        ({"gpu_required": True}, host(vram=0), "pass", []),
        ({"gpu_required": True, "min_vram_mb": 2000}, host(vram=0), "warn",
         ["  VRAM: 0 MB available, 2000 MB recommended — may be slow or OOM"]),
        ({"arch": ["amd64"]}, host(arch="arm64"), "warn", ["  Architecture: arm64 not in ['amd64'] — may be incompatible"]),
        ({"arch": "amd64"}, host(arch="arm64"), "warn", ["  Architecture: arm64 not in ['amd64'] — may be incompatible"]),
        ({"arch": []}, host(arch="riscv64"), "pass", []),
        ({"min_disk_mb": 10.9}, host(disk=9), "warn", ["  Disk: 9 MB available, 10 MB recommended — marginal"]),
        # Everything fails: the order is memory, GPU, disk, architecture.
        ({"min_ram_mb": 64000, "min_vram_mb": 24000, "min_disk_mb": 100000, "arch": ["arm64", "amd64"],
          "gpu_required": True}, host(ram=1000, disk=95000, arch="ppc64le"), "warn",
         ["  RAM: 1000 MB available, 64000 MB recommended — may be slow or OOM", NO_GPU,
          "  Disk: 95000 MB available, 100000 MB recommended — marginal",
          "  Architecture: ppc64le not in ['arm64', 'amd64'] — may be incompatible"]),
    ],
)
def test_gate_against_a_snapshot(declare, no_probe, requirements, hw, severity, messages):
    declare(requirements)
    assert gate_solver_resources("s", hw=hw) == GateResult("s", True, severity, messages)


@pytest.mark.parametrize("config", [None, {"compute": {"requirements": {}}}])
def test_nothing_declared_passes_without_probing(solver_registry, no_probe, config):
    solver_registry.set_registry(solvers={"s": config})
    assert gate_solver_resources("s") == GateResult(
        solver="s", passed=True, severity="pass", messages=["  (no requirements declared)"])


def test_gate_probes_the_workspace_when_given_no_snapshot(declare, monkeypatch, tmp_path):
    probed = []

    def probe(cls, workspace=None):
        probed.append((cls, workspace))
        return host(disk=10)

    monkeypatch.setattr(HardwareProbe, "probe", classmethod(probe))
    declare({"min_disk_mb": 20})
    result = gate_solver_resources("s", tmp_path)
    assert probed == [(HardwareProbe, tmp_path)]
    assert result.messages == ["  Disk: 10 MB available, 20 MB recommended — may be slow or OOM"]


def test_a_declared_minimum_that_is_no_number_leaves_the_gate(declare):
    declare({"min_ram_mb": "16G"})
    with pytest.raises(TypeError):
        gate_solver_resources("s", hw=host())


@pytest.mark.parametrize(("kwargs", "error"), [({"hw": {"ram_mb": 1}}, "hw must be"), ({"workspace": 3}, "workspace must be"),
                                               ({"snapshot": None}, "snapshot")])
def test_gate_refuses_bad_arguments(declare, kwargs, error):
    declare({"min_ram_mb": 1})
    with pytest.raises(TypeError, match=error):
        gate_solver_resources("s", **kwargs)


def test_gate_on_the_sample_solver_of_this_host(solver_registry, tmp_path):
    result = gate_solver_resources("aero-rans", workspace=tmp_path)
    assert result.passed is True and result.severity in ("pass", "warn")
    assert all(line.startswith("  ") for line in result.messages)

"""Host probe: the resource gate against a given snapshot (what `doctor` does
for every solver) and the kernel memory parser, each beside the same work
written in plain Python."""

import dataclasses
import numbers
import os
import platform
import re
import shutil
import subprocess
import tempfile

from quenvar_platform.core import hostprobe, solver
from quenvar_platform.core.hostprobe import HardwareProbe, gate_solver_resources

_SNAPSHOT = HardwareProbe(ram_mb=7600, vram_mb=None, cpu_cores=4, arch="arm64", disk_mb=2048)
_REQUIREMENTS = {"min_ram_mb": 8192, "min_vram_mb": 4000, "min_disk_mb": 4096, "arch": ["amd64"],
                 "gpu_required": True}


def _meminfo(lines_before):
    """A /proc/meminfo text with the available-memory line after `lines_before` others (30 follow it)."""
    return ("".join(f"Field{i}:  {i * 1000} kB\n" for i in range(lines_before)) + "MemAvailable:   16384000 kB\n"
            + "".join(f"Later{i}:  {i} kB\n" for i in range(30)))


@dataclasses.dataclass
class _Requirements:
    min_ram_mb: int | None = None
    min_vram_mb: int | None = None
    min_disk_mb: int | None = None
    arch: list | None = None
    gpu_required: bool = False

    @classmethod
    def from_solver(cls, name):
        if type(name) is not str:
            raise TypeError("solver must be str")
        config = solver.get_solver_config(name)
        if not config:
            return None
        block = (config.get("compute") or {}).get("requirements") or {}
        if not block:
            return None
        return cls(min_ram_mb=block.get("min_ram_mb"), min_vram_mb=block.get("min_vram_mb"),
                   min_disk_mb=block.get("min_disk_mb"), arch=block.get("arch"),
                   gpu_required=bool(block.get("gpu_required")))


@dataclasses.dataclass
class _Result:
    solver: str
    passed: bool
    severity: str
    messages: list


def _amount(value):
    if value is None or type(value) is int:
        return value
    if not isinstance(value, numbers.Real):
        raise TypeError("not a number")
    return int(value)


def _check(resource, available, required, unit="MB"):
    available, required = _amount(available), _amount(required)
    if required is None:
        return "pass", ""
    if available is None or available < 0:
        return "warn", f"  {resource}: cannot probe — {required}+ {unit} needed"
    if available >= required:
        return "pass", ""
    if float(available) >= float(required) * 0.9:
        return "warn", f"  {resource}: {available} {unit} available, {required} {unit} recommended — marginal"
    return "warn", f"  {resource}: {available} {unit} available, {required} {unit} recommended — may be slow or OOM"


def _gate_in_python(name, hw=None):
    if type(name) is not str:
        raise TypeError("solver must be str")
    req = _Requirements.from_solver(name)
    if req is None:
        return _Result(name, True, "pass", ["  (no requirements declared)"])
    severity, messages = "pass", []

    def fold(pair):
        nonlocal severity
        if pair[0] == "warn":
            severity = "warn"
        if pair[1]:
            messages.append(pair[1])

    fold(_check("RAM", hw.ram_mb, req.min_ram_mb))
    if req.min_vram_mb is not None:
        if hw.vram_mb is None and req.gpu_required:
            severity = "warn"
            messages.append("  GPU: required but none detected")
        else:
            fold(_check("VRAM", hw.vram_mb, req.min_vram_mb))
    fold(_check("Disk", hw.disk_mb, req.min_disk_mb))
    if req.arch and hw.arch not in req.arch:
        severity = "warn"
        messages.append(f"  Architecture: {hw.arch} not in {req.arch} — may be incompatible")
    if severity == "pass" and req.gpu_required and hw.vram_mb is None:
        severity = "warn"
        messages.append("  GPU: required but none detected")
    return _Result(name, True, severity, messages)


def _meminfo_in_python(text):
    for line in text.splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) // 1024
    return None


def _probe_in_python(workspace):
    with open("/proc/meminfo") as handle:
        ram = _meminfo_in_python(handle.read()) or 0
    vram = None
    if shutil.which("nvidia-smi"):
        try:
            done = subprocess.run(["nvidia-smi", "--query-gpu=memory.free", "--format=csv,noheader,nounits"],
                                  capture_output=True, text=True, timeout=5)
            if done.returncode == 0:
                vram = sum(int(line.strip()) for line in done.stdout.strip().split("\n") if line.strip().isdigit())
        except (OSError, subprocess.TimeoutExpired):
            pass
    try:
        report = subprocess.run(["lscpu"], capture_output=True, text=True, timeout=5,
                                env={**os.environ, "LC_ALL": "C"}).stdout
    except (OSError, subprocess.TimeoutExpired):
        report = ""
    figures = [int(d) for line in report.splitlines() if "Core(s) per socket" in line
               if (d := re.sub("[^0-9]", "", line.split(":", 1)[-1]))]
    cores = max(1, min(sum(figures), os.cpu_count() or 1)) if figures else (os.cpu_count() or 1)
    machine = platform.machine()
    arch = {"x86_64": "amd64", "AMD64": "amd64", "aarch64": "arm64", "arm64": "arm64"}.get(machine, machine)
    disk = shutil.disk_usage(workspace).free // (1024 * 1024)
    return HardwareProbe(ram, vram, cores, arch, disk)


_WORKSPACE = tempfile.gettempdir()


def _set_registry():
    solver.set_registry(solvers={"big": {"compute": {"requirements": _REQUIREMENTS}}})


def _gate():
    _set_registry()
    return gate_solver_resources("big", hw=_SNAPSHOT)


def _gate_python():
    _set_registry()
    return _gate_in_python("big", hw=_SNAPSHOT)


def _steady_facts(probe):
    return probe.cpu_cores, probe.arch, probe.vram_mb


def _setup_probe():
    return {"ours": lambda: HardwareProbe.probe(_WORKSPACE),
            "alternatives": [{"label": "the same probes with subprocess.run",
                              "run": lambda: _probe_in_python(_WORKSPACE), "goal": 1,
                              "differs": "memory and disk are read at different moments (cores, architecture and "
                                         "GPU memory checked)",
                              "same": lambda mine, theirs: _steady_facts(mine) == _steady_facts(theirs)}]}


def _setup_gate():
    return {"ours": lambda: dataclasses.astuple(_gate()),
            "alternatives": [{"label": "the same gate in plain Python", "goal": 1,
                              "run": lambda: dataclasses.astuple(_gate_python())}]}


def _setup_meminfo(size):
    text = _meminfo(size)
    return {"ours": lambda: hostprobe._parse_meminfo(text),
            "alternatives": [{"label": "splitlines/startswith in Python", "run": lambda: _meminfo_in_python(text),
                              "goal": 1}]}


# Child processes dominate the snapshot; the gate and the parser are ours alone.
BENCHMARKS = [
    {"name": "hostprobe: full host snapshot", "setup": _setup_probe},
    {"name": "hostprobe: gate against a snapshot", "setup": _setup_gate},
    {"name": "hostprobe: /proc/meminfo parse", "sizes": (20, 200, 2_000), "unit": "lines before the field",
     "setup": _setup_meminfo, "goal_size": 20},
]

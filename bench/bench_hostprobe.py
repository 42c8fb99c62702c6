"""Host probe: the resource gate against a given snapshot (what `doctor` does
for every solver) and the kernel memory parser, each beside the same work
written in plain Python."""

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
_MEMINFO = "".join(f"Field{i}:  {i * 1000} kB\n" for i in range(20)) + "MemAvailable:   16384000 kB\n" + \
    "".join(f"Later{i}:  {i} kB\n" for i in range(30))


def _gate_in_python(name, hw):
    config = solver.get_solver_config(name)
    block = (config or {}).get("compute", {}).get("requirements", {})
    if not block:
        return ("pass", ["  (no requirements declared)"])
    severity, messages = "pass", []

    def check(resource, available, required):
        nonlocal severity
        if required is None or (available is not None and available >= required):
            return
        severity = "warn"
        if available is None or available < 0:
            messages.append(f"  {resource}: cannot probe — {required}+ MB needed")
        elif available >= required * 0.9:
            messages.append(f"  {resource}: {available} MB available, {required} MB recommended — marginal")
        else:
            messages.append(f"  {resource}: {available} MB available, {required} MB recommended — may be slow or OOM")

    gpu = bool(block.get("gpu_required"))
    check("RAM", hw.ram_mb, block.get("min_ram_mb"))
    if block.get("min_vram_mb") is not None:
        if hw.vram_mb is None and gpu:
            severity = "warn"
            messages.append("  GPU: required but none detected")
        else:
            check("VRAM", hw.vram_mb, block.get("min_vram_mb"))
    check("Disk", hw.disk_mb, block.get("min_disk_mb"))
    arch = block.get("arch")
    if arch and hw.arch not in arch:
        severity = "warn"
        messages.append(f"  Architecture: {hw.arch} not in {arch} — may be incompatible")
    if severity == "pass" and gpu and hw.vram_mb is None:
        severity = "warn"
        messages.append("  GPU: required but none detected")
    return (severity, messages)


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


def _setup():
    solver.set_registry(solvers={"big": {"compute": {"requirements": _REQUIREMENTS}}})


def _gate():
    _setup()
    return gate_solver_resources("big", hw=_SNAPSHOT)


def _gate_python():
    _setup()
    return _gate_in_python("big", _SNAPSHOT)


assert (_gate().severity, _gate().messages) == _gate_python()
assert hostprobe._parse_meminfo(_MEMINFO) == _meminfo_in_python(_MEMINFO)
solver.reset()

BENCHMARKS = [
    {"name": "hostprobe: full host snapshot", "ours": lambda: HardwareProbe.probe(_WORKSPACE),
     "alternative": lambda: _probe_in_python(_WORKSPACE), "alternative_label": "the same probes with subprocess.run",
     "target": ">= 1x (child processes dominate)"},
    {"name": "hostprobe: gate against a snapshot", "ours": _gate, "alternative": _gate_python,
     "alternative_label": "the same gate in plain Python", "target": "same order (one registry call dominates)"},
    {"name": "hostprobe: /proc/meminfo parse", "ours": lambda: hostprobe._parse_meminfo(_MEMINFO),
     "alternative": lambda: _meminfo_in_python(_MEMINFO), "alternative_label": "splitlines/startswith in Python",
     "target": ">= 1x"},
]

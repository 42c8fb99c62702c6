import collections
import ctypes
import os
import shutil
import threading
import time

import pytest

from quenvar_platform.core import hostprobe
from quenvar_platform.core.hostprobe import HardwareProbe

MB = 1024 * 1024


def lscpu_report(*lines):
    return "Architecture:            x86_64\n" + "".join(f"{line}\n" for line in lines)


# ---- physical cores from the lscpu report ---------------------------------

@pytest.mark.parametrize(
    ("report", "logical", "cores"),
    [
        # A hybrid processor: the report's count wins over 14 // 2.
        (lscpu_report("Thread(s) per core:  2", "Core(s) per socket:  12", "Socket(s):           1"), 14, 12),
        # Two clusters of different cores add up.
        (lscpu_report("Core(s) per socket:  10", "Core(s) per socket:  10", "Socket(s):  1"), 20, 20),
        (lscpu_report("Core(s) per socket:  4", "Socket(s):  2", "Socket(s):  1"), 64, 8),
        (lscpu_report("Core(s) per socket:  6"), 12, 6),
        # The report never raises the count above the logical processors.
        (lscpu_report("Core(s) per socket:  16", "Socket(s):  1"), 8, 8),
        # No usable core figure: logical processors over threads per core.
        (lscpu_report("Core(s) per socket:  0", "Thread(s) per core:  2"), 8, 4),
        (lscpu_report("Core(s) per socket:  -", "Thread(s) per core:  2"), 8, 4),
        (lscpu_report("Thread(s) per core:  1", "Thread(s) per core:  2"), 8, 4),
        (lscpu_report("Thread(s) per core:  2"), 1, 1),
        (lscpu_report("Thread(s) per core:  0"), 6, 6),
        ("", 6, 6),
        (lscpu_report("Core(s) per socket:  8"), None, 1),
    ],
)
def test_physical_cores_from_the_report(fake_commands, monkeypatch, report, logical, cores):
    fake_commands["lscpu"].on(stdout=report)
    monkeypatch.setattr(os, "cpu_count", lambda: logical)
    assert hostprobe.physical_cores() == cores


def test_lscpu_runs_bare_in_the_c_locale(fake_commands, monkeypatch):
    # Localised labels would silently drop the count back to threads.
    monkeypatch.setenv("LC_ALL", "de_DE.UTF-8")
    fake_commands["lscpu"].on(stdout=lscpu_report("Core(s) per socket:  4"))
    assert hostprobe._cores_from_lscpu() == 4
    assert fake_commands["lscpu"].log == [{"argv": [], "env": {"DOCKER_CONFIG": None, "LC_ALL": "C"}}]


def test_report_figures_keep_only_digits_after_the_first_colon(monkeypatch):
    report = lscpu_report(
        "Core(s) per socket: 1x2",  # 12
        "Socket(s) 3",  # no colon: the whole line, 3
        "Thread(s) per core: ８ 2",  # full-width digits are not digits here
    )
    monkeypatch.setattr(hostprobe, "_lscpu_text", lambda: report)
    assert hostprobe._cores_from_lscpu() == 36
    assert hostprobe._threads_per_core() == 2


def test_a_failing_lscpu_is_read_anyway(fake_commands, monkeypatch):
    monkeypatch.setattr(os, "cpu_count", lambda: 8)
    fake_commands["lscpu"].on(stdout=lscpu_report("Core(s) per socket:  2"), returncode=3)
    assert hostprobe.physical_cores() == 2
    fake_commands["lscpu"].reset()
    fake_commands["lscpu"].on(stdout="", stderr="lscpu: failed\n", returncode=1)
    assert hostprobe._lscpu_text() == ""
    assert hostprobe.physical_cores() == 8


def test_missing_lscpu_falls_back_to_logical_processors(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(os, "cpu_count", lambda: 6)
    assert hostprobe._lscpu_text() is None
    assert hostprobe._cores_from_lscpu() is None
    assert hostprobe._threads_per_core() == 1
    assert hostprobe.physical_cores() == 6


def test_other_lscpu_errors_propagate(fake_commands):
    fake_commands["lscpu"].on(stdout_b64="/w==")  # not decodable as text
    with pytest.raises(UnicodeDecodeError):
        hostprobe.physical_cores()


# ---- memory ---------------------------------------------------------------

@pytest.mark.parametrize(
    ("text", "mb"),
    [
        ("MemTotal:       16000000 kB\nMemAvailable:    8388608 kB\n", 8192),
        ("MemAvailable:    8388608 kB\nMemAvailable:    1048576 kB\n", 8192),
        ("MemAvailable:    1023 kB\n", 0),
        ("MemAvailable:    2097151 kB\r\n", 2047),
        ("MemTotal:       16000000 kB\nMemFree:  1000 kB\n", None),
        ("  MemAvailable:  8388608 kB\n", None),
        ("", None),
        # Line breaks are those of str.splitlines, not only "\n".
        ("Free: 1 kB\rMemAvailable: 2048 kB", 2),
        ("Free: 1 kB\x85MemAvailable: 2048 kB", 2),
        ("Free: 1 kB\u2028MemAvailable: 2048 kB", 2),
        ("Free: 1 kB MemAvailable: 2048 kB", None),
        ("MemAvailable:\u00a02048\u00a0kB", 2),
        ("Odd: \ud800\nMemAvailable: 4096 kB\n", 4),
    ],
)
def test_parse_meminfo(text, mb):
    assert hostprobe._parse_meminfo(text) == mb


@pytest.mark.parametrize(("text", "error"), [("MemAvailable:\n", IndexError), ("MemAvailable: lots kB\n", ValueError),
                                             (None, TypeError), (b"MemAvailable: 1 kB", TypeError)])
def test_parse_meminfo_refuses_malformed_input(text, error):
    with pytest.raises(error):
        hostprobe._parse_meminfo(text)


@pytest.mark.parametrize(("answer", "ram"), [(4321, 4321), (0, 0), (None, 0), (ValueError("bad line"), 0),
                                             (OSError("unreadable"), 0)])
def test_linux_memory_reads_the_kernel_file(monkeypatch, answer, ram):
    seen = []

    def parse(text):
        seen.append(text)
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr("platform.system", lambda: "Linux")
    monkeypatch.setattr(hostprobe, "_parse_meminfo", parse)
    assert hostprobe._probe_ram() == ram
    assert len(seen) == 1 and "MemTotal:" in seen[0]


def test_memory_probe_lets_an_interrupt_through(monkeypatch):
    def interrupted(text):
        raise KeyboardInterrupt

    monkeypatch.setattr("platform.system", lambda: "Linux")
    monkeypatch.setattr(hostprobe, "_parse_meminfo", interrupted)
    with pytest.raises(KeyboardInterrupt):
        hostprobe._probe_ram()


def test_memory_on_this_linux_host():
    assert hostprobe._probe_ram() > 0


def test_unknown_system_gets_no_memory_figure(monkeypatch):
    monkeypatch.setattr("platform.system", lambda: "Plan9")
    monkeypatch.setattr(hostprobe, "_parse_meminfo", lambda text: pytest.fail("read the kernel file"))
    assert hostprobe._probe_ram() == 0


@pytest.mark.parametrize(
    ("answer", "mb"),
    [
        ({"stdout": "17179869184\n"}, 16384),
        ({"stdout": "  2097151  "}, 1),
        ({"stdout": "17179869184\n", "returncode": 1}, 16384),
        ({"stdout": "0\n"}, None),
        ({"stdout": ""}, None),
        ({"stdout": "lots\n"}, None),
    ],
)
def test_ram_from_sysctl(fake_commands, answer, mb):
    fake_commands["sysctl"].on("-n", "hw.memsize", **answer)
    assert hostprobe._ram_from_sysctl() == mb
    assert fake_commands["sysctl"].calls == [["-n", "hw.memsize"]]


def test_ram_from_sysctl_without_the_command(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert hostprobe._ram_from_sysctl() is None


def test_darwin_memory_prefers_available_pages(fake_commands, monkeypatch):
    monkeypatch.setattr("platform.system", lambda: "Darwin")
    monkeypatch.setattr(os, "sysconf", {"SC_AVPHYS_PAGES": 1024 * 1024, "SC_PAGE_SIZE": 16384}.__getitem__)
    fake_commands["sysctl"].on(stdout="17179869184\n")
    assert hostprobe._probe_ram() == 16384
    assert fake_commands["sysctl"].calls == []


@pytest.mark.parametrize("pages_query", ["missing", "zero", "raises"])
def test_darwin_memory_falls_back_to_total_memory(fake_commands, monkeypatch, pages_query):
    monkeypatch.setattr("platform.system", lambda: "Darwin")
    if pages_query == "missing":
        monkeypatch.setattr(os, "sysconf_names", {"SC_PAGE_SIZE": 30})
    elif pages_query == "zero":
        monkeypatch.setattr(os, "sysconf", lambda name: 0 if name == "SC_AVPHYS_PAGES" else 4096)
    else:
        monkeypatch.setattr(os, "sysconf", lambda name: (_ for _ in ()).throw(OSError(22, "Invalid argument")))
    fake_commands["sysctl"].on("-n", "hw.memsize", stdout="17179869184\n")
    assert hostprobe._probe_ram() == 16384
    fake_commands["sysctl"].reset()
    fake_commands["sysctl"].on(returncode=1)
    assert hostprobe._probe_ram() == 0


class FakeKernel32:
    def __init__(self, avail_bytes, ok=1):
        self.avail_bytes, self.ok, self.seen = avail_bytes, ok, []

    def GlobalMemoryStatusEx(self, ref):
        status = ref._obj
        self.seen.append((ctypes.sizeof(status), status.dwLength, status.ullAvailPhys))
        status.ullAvailPhys = self.avail_bytes
        return self.ok


def test_windows_memory_status(monkeypatch):
    monkeypatch.setattr("platform.system", lambda: "Windows")
    kernel32 = FakeKernel32(6 * 1024 * MB + MB - 1)
    monkeypatch.setattr(ctypes, "windll", collections.namedtuple("WinDLL", "kernel32")(kernel32), raising=False)
    assert hostprobe._probe_ram() == 6144
    assert kernel32.seen == [(64, 64, 0)]  # the record goes in zeroed, its size set

    kernel32.ok = 0
    assert hostprobe._probe_ram() == 0


def test_windows_memory_without_the_system_library(monkeypatch):
    monkeypatch.setattr("platform.system", lambda: "Windows")
    monkeypatch.delattr(ctypes, "windll", raising=False)
    assert hostprobe._probe_ram() == 0


# ---- GPU memory -----------------------------------------------------------

GPU_QUERY = ["--query-gpu=memory.free", "--format=csv,noheader,nounits"]


@pytest.mark.parametrize(
    ("answer", "vram"),
    [
        ({"stdout": "12000\n8000\n"}, 20000),
        ({"stdout": "  512 \n\n[N/A]\n1024 MiB\n256\n"}, 768),
        ({"stdout": "[Not Supported]\n"}, 0),
        ({"stdout": ""}, 0),
        ({"stdout": "12000\n", "returncode": 9}, None),
    ],
)
def test_probe_vram(fake_commands, answer, vram):
    fake_commands["nvidia-smi"].on(*GPU_QUERY, **answer)
    assert hostprobe._probe_vram() == vram
    assert fake_commands["nvidia-smi"].calls == [GPU_QUERY]


def test_probe_vram_without_the_tool_starts_nothing(fake_commands, monkeypatch):
    fake_commands["nvidia-smi"].on(stdout="100\n")
    (fake_commands.bin / "nvidia-smi").unlink()
    monkeypatch.setenv("PATH", str(fake_commands.bin))
    assert hostprobe._probe_vram() is None


def _hung_fakes_left(bin_dir):
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as handle:
                cmdline = handle.read()
            with open(f"/proc/{pid}/stat", encoding="ascii") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        zombie_of_ours = fields[0] == "Z" and int(fields[1]) == os.getpid()
        if str(bin_dir).encode() in cmdline or zombie_of_ours:
            left.append(pid)
    return left


def test_hanging_commands_are_killed_and_reaped_without_holding_the_interpreter(fake_commands, monkeypatch):
    monkeypatch.setattr("platform.system", lambda: "Darwin")
    monkeypatch.setattr(os, "sysconf_names", {})
    for name in ("lscpu", "nvidia-smi", "sysctl"):
        fake_commands[name].on(hang=True)
    results = {}
    probes = {"lscpu": hostprobe._lscpu_text, "vram": hostprobe._probe_vram, "ram": hostprobe._probe_ram}
    threads = [threading.Thread(target=lambda k=k, f=f: results.__setitem__(k, f())) for k, f in probes.items()]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # Each waits out its own 5 s; waiting with the interpreter held would
    # have run them one after another.
    assert time.monotonic() - started < 12
    assert results == {"lscpu": None, "vram": None, "ram": 0}
    assert _hung_fakes_left(fake_commands.bin) == []


# ---- architecture and disk -------------------------------------------------

@pytest.mark.parametrize(
    ("machine", "arch"),
    [("x86_64", "amd64"), ("AMD64", "amd64"), ("aarch64", "arm64"), ("arm64", "arm64"), ("amd64", "amd64"),
     ("ARM64", "ARM64"), ("riscv64", "riscv64"), ("", "")],
)
def test_probe_arch(monkeypatch, machine, arch):
    monkeypatch.setattr("platform.machine", lambda: machine)
    assert hostprobe._probe_arch() == arch


def test_probe_disk_measures_the_given_workspace(tmp_path):
    expected = shutil.disk_usage(tmp_path).free // MB
    assert abs(hostprobe._probe_disk(tmp_path) - expected) < 256
    assert abs(hostprobe._probe_disk(workspace=str(tmp_path)) - expected) < 256
    assert hostprobe._probe_disk(tmp_path / "missing") == 0


def test_probe_disk_defaults_to_the_workspace_root(tmp_path, monkeypatch):
    from quenvar_platform.core import workspace

    measured = []

    def disk_usage(path):
        measured.append(path)
        return shutil._ntuple_diskusage(10 * MB, 0, 3 * MB - 1)

    monkeypatch.setattr(workspace, "workspace_root", lambda: tmp_path)
    monkeypatch.setattr(shutil, "disk_usage", disk_usage)
    assert hostprobe._probe_disk() == 2
    assert measured == [str(tmp_path)]


def test_a_failing_workspace_root_lookup_propagates(monkeypatch):
    from quenvar_platform.core import workspace

    def broken():
        raise RuntimeError("no workspace")

    monkeypatch.setattr(workspace, "workspace_root", broken)
    with pytest.raises(RuntimeError, match="no workspace"):
        hostprobe._probe_disk()
    with pytest.raises(RuntimeError, match="no workspace"):
        HardwareProbe.probe()


@pytest.mark.parametrize("workspace", [42, b"/tmp"])
def test_probe_disk_refuses_a_workspace_that_is_no_path(workspace):
    with pytest.raises(TypeError, match="workspace must be"):
        hostprobe._probe_disk(workspace)


# ---- the snapshot record ---------------------------------------------------

def test_probe_fills_the_record_from_the_probes(monkeypatch, tmp_path):
    disks = []
    monkeypatch.setattr(hostprobe, "_probe_ram", lambda: 2048)
    monkeypatch.setattr(hostprobe, "_probe_vram", lambda: None)
    monkeypatch.setattr(hostprobe, "physical_cores", lambda: 6)
    monkeypatch.setattr(hostprobe, "_probe_arch", lambda: "arm64")
    monkeypatch.setattr(hostprobe, "_probe_disk", lambda workspace: disks.append(workspace) or 900)

    assert HardwareProbe.probe(tmp_path) == HardwareProbe(2048, None, 6, "arm64", 900)

    class Snapshot(HardwareProbe):
        pass

    snapshot = Snapshot.probe(workspace=None)
    assert type(snapshot) is Snapshot
    assert disks == [tmp_path, None]


def test_probe_of_this_host(tmp_path):
    snapshot = HardwareProbe.probe(tmp_path)
    assert snapshot.ram_mb > 0 and snapshot.cpu_cores >= 1 and snapshot.disk_mb > 0
    assert snapshot.arch in ("amd64", "arm64") or snapshot.arch


def test_records_compare_by_class_and_fields():
    probe = HardwareProbe(ram_mb=1, vram_mb=None, cpu_cores=2, arch="amd64", disk_mb=3)

    class Derived(HardwareProbe):
        pass

    assert probe == HardwareProbe(1, None, 2, "amd64", 3)
    assert probe != HardwareProbe(1, 0, 2, "amd64", 3)
    assert probe != Derived(1, None, 2, "amd64", 3)
    assert probe != {"ram_mb": 1, "vram_mb": None, "cpu_cores": 2, "arch": "amd64", "disk_mb": 3}
    assert probe != (1, None, 2, "amd64", 3)
    assert repr(probe) == "HardwareProbe(ram_mb=1, vram_mb=None, cpu_cores=2, arch='amd64', disk_mb=3)"
    probe.ram_mb = "kept as given"
    assert probe.ram_mb == "kept as given"
    with pytest.raises(TypeError):
        HardwareProbe(1, None, 2, "amd64")
    with pytest.raises(TypeError):
        HardwareProbe.probe(None, None)
    with pytest.raises(TypeError):
        HardwareProbe.probe(path=None)

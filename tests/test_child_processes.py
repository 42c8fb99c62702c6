"""Child processes run from daemon threads and from the main thread."""

import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from fakes.daemon_exit import exit_while
from fakes.pulls import as_chunks, terminal_pull

WAIT_IN_DAEMON_THREAD = exit_while(
    setup="from quenvar_platform.core.provenance import get_image_digest",
    work='get_image_digest("registry.example/solver:1")  # the fake docker hangs',
)


def _running(pid):
    """Whether the process lives (a zombie waiting for its reaper does not)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as handle:
            return handle.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_interpreter_exits_cleanly_while_a_daemon_thread_waits_for_a_child(fake_docker, fresh_python):
    fake_docker.on("image", "inspect", hang=True)
    done = fresh_python(WAIT_IN_DAEMON_THREAD, env={"PATH": os.environ["PATH"]}, timeout=30)
    assert (done.returncode, done.stdout.strip()) == (0, "exiting"), done.stderr
    # The child it waited for is orphaned, not ended, by the exit; the fake
    # ends once its parent is gone, so that the test leaves nothing running.
    [child] = fake_docker.pids
    deadline = time.monotonic() + 10
    while _running(child) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not _running(child)


LSCPU = "Thread(s) per core:  2\nCore(s) per socket:  3\nSocket(s):           2\n"

WITH_CHILDREN_NOT_KEPT = textwrap.dedent("""
    import signal
    from quenvar_platform.core import hostprobe

    # Children are then reaped by the kernel: waiting for one finds none.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    print(repr(hostprobe._lscpu_text()))
    print(hostprobe.physical_cores())
""")


def test_a_child_already_reaped_counts_as_exited_with_its_output_kept(fake_commands, fresh_python):
    fake_commands["lscpu"].on(stdout=LSCPU)
    done = fresh_python(WITH_CHILDREN_NOT_KEPT, env={"PATH": os.environ["PATH"]}, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [repr(LSCPU), "6"]


# Each call that starts a child process, made on the main thread and then on
# a thread with a small stack (32 KiB is the smallest the interpreter
# allows); the script prints both outcomes.
ON_A_SMALL_STACK = textwrap.dedent("""
    import datetime, json, os, sys, threading
    from quenvar_platform.core import crateworks, hostprobe, provenance, releases

    product, image = sys.argv[2], "registry.example/solver:1"
    when = datetime.datetime(2026, 4, 19, 10, 0, tzinfo=datetime.timezone.utc)

    def timeless(record):
        return {key: value for key, value in record.items() if not key.startswith("timestamp")}

    def freeze():
        done = releases.freeze_release(product, threading.current_thread().name, timestamp=when)
        return {key: value for key, value in done.items() if key not in ("version", "path")}

    def probe():
        hw = hostprobe.HardwareProbe.probe()
        return hw.cpu_cores, hw.arch, hw.vram_mb

    def pull():
        percents = []
        done = crateworks._pull_once(["docker", "pull", "solvers/aero-rans:1.4"], timeout=10,
                                     on_progress=percents.append, echo=False)
        return done, percents[-1]

    CALLS = {
        "image digest": lambda: provenance.get_image_digest(image),
        "provenance record": lambda: timeless(provenance.build_provenance_record(image, "case: 1\\n")),
        "attribution": lambda: timeless(provenance.with_attribution(None, {"by": "a"}, image=image)),
        "commit": lambda: releases._read_git_commit(os.path.dirname(product)),
        "freeze": freeze,
        "physical cores": hostprobe.physical_cores,
        "hardware probe": probe,
        "resource gate": lambda: hostprobe.gate_solver_resources("s").passed,
        "pull, with its reader thread": pull,
    }

    def outcomes():
        seen = {}
        for name, call in CALLS.items():
            try:
                seen[name] = repr(call())
            except Exception as error:
                seen[name] = type(error).__name__
        return seen

    main = outcomes()
    threading.stack_size(int(sys.argv[1]) << 10)
    small = {}
    worker = threading.Thread(target=lambda: small.update(outcomes()), name="small")
    worker.start()
    worker.join()
    print(json.dumps([main, small]))
""")


# The suite's `make sanitize` run: a debug build, whose frames under the
# sanitizer are several times larger, and in which pybind11 spells out each
# argument's C++ type name (a recursive demangling) on every call.
_SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("kib", [32, 64, 256])
def test_calls_that_start_a_child_work_on_a_small_thread_stack(fake_commands, make_product, kib):
    if _SANITIZED and kib < 64:
        pytest.skip("a sanitized debug build needs more than 32 KiB of stack for pybind11's type names")
    fake_commands["docker"].on("image", "inspect", stdout="registry.example/solver@sha256:" + "a" * 64 + "\n")
    fake_commands["git"].on("rev-parse", "--short", "HEAD", stdout="abc1234\n")
    fake_commands["lscpu"].on(stdout=LSCPU)
    fake_commands["nvidia-smi"].on(stdout="2048\n")
    fake_commands["docker"].on("pull", chunks=as_chunks(terminal_pull([20, 5])[0]))
    product = make_product(layers={"prototype": {"quenvar:current:cd": ("double", 0.29)}})
    done = subprocess.run([sys.executable, "-c", ON_A_SMALL_STACK, str(kib), str(product)], capture_output=True,
                          text=True, env={**os.environ}, timeout=60)
    assert done.returncode == 0, done.stderr
    main, small = json.loads(done.stdout)
    assert small == main
    assert "abc1234" in main["commit"] and "sha256:" in main["image digest"] and main["physical cores"] == "6"
    assert main["pull, with its reader thread"].startswith("(PullResult(ok=True"), main

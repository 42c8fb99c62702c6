"""Child processes run from daemon threads and from the main thread."""

import os
import textwrap
import time

from fakes.daemon_exit import exit_while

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

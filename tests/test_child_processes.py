"""Child processes run from daemon threads and from the main thread."""

import os
import textwrap

from fakes.daemon_exit import exit_while

WAIT_IN_DAEMON_THREAD = exit_while(
    setup="from quenvar_platform.core.provenance import get_image_digest",
    work='get_image_digest("registry.example/solver:1")  # the fake docker hangs',
)


def test_interpreter_exits_cleanly_while_a_daemon_thread_waits_for_a_child(fake_docker, fresh_python):
    fake_docker.on("image", "inspect", hang=True)
    done = fresh_python(WAIT_IN_DAEMON_THREAD, env={"PATH": os.environ["PATH"]}, timeout=30)
    assert (done.returncode, done.stdout.strip()) == (0, "exiting"), done.stderr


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

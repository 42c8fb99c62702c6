"""Child processes run from daemon threads and from the main thread."""

import os
import textwrap

WAIT_IN_DAEMON_THREAD = textwrap.dedent("""
    import gc, threading, time
    from quenvar_platform.core.provenance import get_image_digest

    started = threading.Event()

    def lookup():
        started.set()
        get_image_digest("registry.example/solver:1")  # the fake docker hangs

    class SlowTeardown:
        # Runs while the interpreter finalizes, letting go of the GIL, so the
        # waiting thread is sure to ask for it back then.
        def __del__(self):
            time.sleep(0.6)

    gc.disable()  # the cycle below is collected only as the interpreter ends
    keeper = SlowTeardown()
    keeper.cycle = keeper
    del keeper
    threading.Thread(target=lookup, daemon=True).start()
    started.wait()
    time.sleep(0.5)
    print("exiting")
""")


def test_interpreter_exits_cleanly_while_a_daemon_thread_waits_for_a_child(fake_docker, fresh_python):
    fake_docker.on("image", "inspect", hang=True)
    done = fresh_python(WAIT_IN_DAEMON_THREAD, env={"PATH": os.environ["PATH"]}, timeout=30)
    assert (done.returncode, done.stdout.strip()) == (0, "exiting"), done.stderr

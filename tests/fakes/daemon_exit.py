"""Scripts that end the interpreter while a daemon thread is at work.

The interpreter ends a daemon thread that wants the GIL back after it began
to finalize. ``exit_while(setup, work)`` is the source of a program for a fresh
interpreter: it runs ``setup``, then ``work`` (a function body) on a daemon
thread, and exits while that runs, printing "exiting". A cycle whose finalizer
lets go of the GIL is collected during finalization, so that the thread is
sure to want the GIL back then.
"""

import textwrap

_TEMPLATE = """\
import gc, threading, time
{setup}
started = threading.Event()

def work():
    started.set()
{work}

class SlowTeardown:
    # Runs while the interpreter finalizes, letting go of the GIL.
    def __del__(self):
        time.sleep({teardown})

gc.disable()  # the cycle below is collected only as the interpreter ends
keeper = SlowTeardown()
keeper.cycle = keeper
del keeper
threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep({settle})
print("exiting")
"""


def exit_while(setup, work, teardown=0.6, settle=0.5):
    return _TEMPLATE.format(setup=textwrap.dedent(setup), work=textwrap.indent(textwrap.dedent(work), "    "),
                            teardown=teardown, settle=settle)


# Setup for twinbook.import_layer_weaker on a stand-in stage: nothing on the
# way to the peer file's write lets go of the GIL (the file checks and OpenUSD
# are replaced), unless a script puts back a step that does.
PEER_IMPORT_WITHOUT_WAITS = """
    import os, pathlib
    from quenvar_platform.core import twinbook

    class Layer:
        subLayerPaths = []
        @staticmethod
        def CreateAnonymous(*args):
            return Layer()
        def ImportFromString(self, text):
            return True
        Find = FindOrOpen = staticmethod(lambda path: None)

    twinbook.Sdf = type("Sdf", (), {"Layer": Layer})
    os.path.isfile = lambda path: True
    pathlib.Path.mkdir = lambda self, **options: None
    pathlib.Path.exists = lambda self: False
"""

"""Saves into a binary layer's own file, and processes forked meanwhile.

A save into the file holds an exclusive lock on it, and the lock belongs to
the open file, which a forked child shares (a multiprocessing pool forks
while other threads work). A forked child holds none of its parent's save
locks nor any record of them: the parent's saves never wait for the child's
lifetime, and the child's saves take a lock of their own and wait for it as
any other process's do.

As in test_twinbook_saves_into_the_file.py, the saver is "nobody" and the
layer lies in a folder of root's that nobody may not write to, so that each
save is written into the file. Each scenario runs in a fresh interpreter
with a time-out: a lock left with a child hangs, and must fail instead.

A save that moves a new file over the layer's own, where the folder lets
the user make one, shares nothing with a child forked during it either: the
hidden file it writes beside the layer is its own, whatever the child does.
"""

import json
import os
import subprocess
import sys

import pytest

from fakes.full_disk import full_script
from fakes.products import write_product
from test_twinbook_failed_saves import AERO, in_form, open_folder  # noqa: F401 (open_folder is a fixture)
from test_twinbook_saves_into_the_file import BECOME_NOBODY, BODY, as_another_account, read, shared_product

# What each script starts with: the save's modules imported while root may
# read them (a script then becomes nobody), a save made once, and a way to
# hold another thread's save inside its lock (a notice listener that waits
# there, found by trying the lock).
HEAD = BECOME_NOBODY + """
import fcntl, signal, threading, time, warnings
import multiprocessing.pool, multiprocessing.popen_fork, multiprocessing.queues, multiprocessing.synchronize
from pxr import Sdf, Tf
from quenvar_platform.core import solver, twinbook

# Forking while threads run is what these scripts do.
warnings.simplefilter("ignore", DeprecationWarning)
solver.set_registry(AERO)
usda, layer, scratch = sys.argv[1:4]
twinbook.write_domain_results(scratch, "aero", {"cd": 0.2})


def save(value):
    twinbook.write_domain_results(usda, "aero", {"cd": value})


def lock_held():
    with open(layer, "rb") as probe:
        try:
            fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(probe, fcntl.LOCK_UN)
        return False


class SaveHeldInsideItsLock:
    def __init__(self, value):
        self.inside, self.release = threading.Event(), threading.Event()
        self.listener = Tf.Notice.RegisterGlobally(Sdf.Notice.LayersDidChange, self.notice)
        self.thread = threading.Thread(target=save, args=(value,))
        self.thread.start()
        assert self.inside.wait(20), "the save never came inside its lock"

    def notice(self, notice, sender):
        if threading.current_thread() is self.thread and not self.inside.is_set() and lock_held():
            self.inside.set()
            self.release.wait(20)

    def finish(self):
        self.release.set()
        self.thread.join(20)
        self.listener.Revoke()


def ended(pid, within):
    # The child's exit code once it ends, or None (the child then killed).
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def waits(call, within):
    # Whether `call` is still running after `within` seconds, in a thread.
    thread = threading.Thread(target=call)
    thread.start()
    thread.join(within)
    return thread.is_alive(), thread
""".replace("AERO", repr(AERO))


def run(script, open_folder, *args):
    usda, layer = shared_product(open_folder, "folder the user may not write to", ".usdc")
    scratch = in_form(write_product(open_folder, "scratch", layers={"design_intent": {}, "prototype": {}}),
                      "layers/prototype.usda", ".usdc")
    done = subprocess.run([sys.executable, "-c", full_script(HEAD + script), str(usda), str(layer), str(scratch),
                           *map(str, args)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout), layer


# Another thread's save holds the file's lock while the main thread forks;
# the child sleeps (as a pool's idle worker does), or saves the file from its
# main thread. Then the parent saves the file again.
FORK_WHILE_ANOTHER_THREAD_SAVES = """
child = sys.argv[4]
become_nobody()
held = SaveHeldInsideItsLock(0.31)
pid = os.fork()
if pid == 0:
    if child == "saves the file":
        try:
            save(0.5)
        except BaseException:
            os._exit(1)
    else:
        time.sleep(60)
    os._exit(0)
held.finish()
child_ended = ended(pid, 20) if child == "saves the file" else None
parent_waited, saver = waits(lambda: save(0.42), 5)
if child == "sleeps":
    ended(pid, 0)
saver.join(20)
print(json.dumps({"child's save": child_ended, "parent waited": parent_waited}))
"""


@as_another_account
@pytest.mark.parametrize(("child", "child_save"), [("sleeps", None), ("saves the file", 0)])
def test_a_child_forked_while_another_thread_saves_holds_none_of_its_locks(open_folder, child, child_save):
    seen, layer = run(FORK_WHILE_ANOTHER_THREAD_SAVES, open_folder, child)
    assert seen == {"child's save": child_save, "parent waited": False}
    assert read(layer) == (0.42, True)


# Root may make files in the layer's folder: its save writes the layer's new
# image beside the file and moves it into place, and holds that file's lock
# until it has read it back. A child forked meanwhile sleeps; then nobody,
# who may only write into the file, saves.
FORK_WHILE_A_NEW_FILE_IS_READ_BACK = """
held = SaveHeldInsideItsLock(0.31)
sleeper = os.fork()
if sleeper == 0:
    time.sleep(60)
    os._exit(0)
held.finish()
saver = os.fork()
if saver == 0:
    become_nobody()
    try:
        save(0.42)
    except BaseException:
        os._exit(1)
    os._exit(0)
nobody_saved = ended(saver, 5)
ended(sleeper, 0)
print(json.dumps(nobody_saved))
"""


@as_another_account
def test_a_child_forked_while_a_new_file_is_read_back_leaves_its_lock_to_the_parent(open_folder):
    nobody_saved, layer = run(FORK_WHILE_A_NEW_FILE_IS_READ_BACK, open_folder)
    assert nobody_saved == 0
    assert read(layer) == (0.42, True)


# A notice listener forks inside a save that holds the file's lock, and holds
# it a while longer; the child returns from the listener into the same save.
# The child's save starts over, under a lock of its own, so it ends only
# after the parent's: it never writes into the file while the parent's lock
# is held, nor into the parent's copies.
FORK_INSIDE_A_SAVE = """
become_nobody()
parent = os.getpid()
child = {}

def fork_inside(notice, sender):
    if child or not lock_held():
        return
    child["pid"] = os.fork()
    if child["pid"]:
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline and not child.get("ended"):
            done, status = os.waitpid(child["pid"], os.WNOHANG)
            if done:
                child["ended"] = os.waitstatus_to_exitcode(status)
            time.sleep(0.02)

listener = Tf.Notice.RegisterGlobally(Sdf.Notice.LayersDidChange, fork_inside)
try:
    save(0.42)
    outcome = 0
except BaseException:
    outcome = 1
if os.getpid() != parent:
    os._exit(outcome)
ended_inside = "ended" in child
print(json.dumps({"parent's save": outcome, "child's save ended inside the parent's": ended_inside,
                  "child's save": child["ended"] if ended_inside else ended(child["pid"], 20)}))
"""


@as_another_account
def test_a_child_forked_by_a_listener_inside_a_save_starts_it_over_under_a_lock_of_its_own(open_folder):
    seen, layer = run(FORK_INSIDE_A_SAVE, open_folder)
    assert seen == {"parent's save": 0, "child's save ended inside the parent's": False, "child's save": 0}
    assert read(layer) == (0.42, True)


# A pool of forked workers, made while another thread's save holds the
# file's lock; each worker saves the layer many times from a thread of its
# own (the first thread a child starts may get the id of the parent's saving
# thread) and reads the file afresh after each save.
SAVES = 10
POOL_OF_SAVERS = """
SAVES = int(sys.argv[4])

def saves(worker):
    answers = []
    def work():
        for number in range(SAVES):
            value = worker * 100.0 + number
            try:
                save(value)
                answers.append(value)
            except Exception as error:
                answers.append(type(error).__name__)
            # Read while no save writes into the file, as saves write under the lock.
            with open(layer, "rb") as reading:
                fcntl.flock(reading, fcntl.LOCK_SH)
                try:
                    Sdf.Layer.OpenAsAnonymous(layer).ExportToString()
                except Exception as error:
                    answers.append("read: " + type(error).__name__)
    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
    return answers

become_nobody()
held = SaveHeldInsideItsLock(0.31)
pool = multiprocessing.get_context("fork").Pool(4)
held.finish()
try:
    answers = pool.map_async(saves, range(4)).get(20)
except multiprocessing.TimeoutError:
    answers = "hung"
pool.terminate()
pool.join()
print(json.dumps(answers))
"""


@as_another_account
def test_a_pool_of_forked_workers_saving_one_layer_leaves_it_whole_with_a_last_save(open_folder):
    answers, layer = run(POOL_OF_SAVERS, open_folder, SAVES)
    assert answers != "hung"
    assert answers == [[worker * 100.0 + number for number in range(SAVES)] for worker in range(4)]
    assert read(layer) in [(worker * 100.0 + SAVES - 1, True) for worker in range(4)]


# Where the user may make files in the layer's folder (root here), a binary
# layer's save writes its new image to a hidden file beside it and moves that
# over the file. A listener forks at a notice of each of sixty writes: the
# edit's, or that of the layer read back from its new file. The child exits
# at once, saves the layer itself and exits, or goes on with the write it was
# forked in. The parent's writes all go through, and so do the children's:
# neither takes the other's hidden file, and nothing is left beside the layer.
FORK_AT_A_NOTICE = """
import json, os, sys, warnings
from pxr import Sdf, Tf
from quenvar_platform.core import solver, twinbook

# Forking is what this script does.
warnings.simplefilter("ignore", DeprecationWarning)
solver.set_registry(AERO)
usda, layer, child_does = sys.argv[1:4]
parent = os.getpid()
fork = {"at": 0, "heard": 0, "children": []}


def fork_at_a_notice(notice, sender):
    fork["heard"] += 1
    if fork["heard"] != fork["at"]:
        return
    pid = os.fork()
    if pid:
        fork["children"].append(pid)
        return
    if child_does == "saves the layer":
        try:
            twinbook.write_domain_results(usda, "aero", {"cd": -1.0})
        except BaseException:
            os._exit(1)
    if child_does != "goes on with the write":
        os._exit(0)


listener = Tf.Notice.RegisterGlobally(Sdf.Notice.LayersDidChange, fork_at_a_notice)
failed = []
for number in range(60):
    fork["heard"], fork["at"] = 0, 1 + number % 2
    try:
        twinbook.write_domain_results(usda, "aero", {"cd": float(number)})
    except Exception as error:
        failed.append(f"{type(error).__name__}: {error}")
    if os.getpid() != parent:
        os._exit(1 if failed else 0)
listener.Revoke()
children = sorted({os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in fork["children"]})
twinbook.write_domain_results(usda, "aero", {"cd": 100.0})
print(json.dumps([failed, children, sorted(os.listdir(os.path.dirname(layer)))]))
""".replace("AERO", repr(AERO))


@pytest.mark.parametrize("child", ["exits", "saves the layer", "goes on with the write"])
def test_a_listener_that_forks_during_a_save_that_moves_a_new_file_into_place_costs_the_parent_nothing(
        tmp_path, child):
    usda = in_form(write_product(tmp_path, "demo", layers={"design_intent": {}, "prototype": BODY}),
                   "layers/prototype.usda", ".usdc")
    layer = usda.parent / "layers" / "prototype.usdc"
    # OpenUSD's own work in the calling thread alone: a child forked while the
    # thread pool it composes stages with winds down may wait in it for good
    # (about one fork in several hundred here), whatever this package does.
    done = subprocess.run([sys.executable, "-c", full_script(FORK_AT_A_NOTICE), str(usda), str(layer), child],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PXR_WORK_THREAD_LIMIT": "1"})
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout) == [[], [0], ["design_intent.usda", "prototype.usdc"]]
    assert read(layer) == (100.0, True)

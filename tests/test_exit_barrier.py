"""Exit waits for the calls under way on daemon threads, and keeps new ones out.

The interpreter ends a daemon thread that wants the GIL back once it began to
finalize; inside one of our calls that would unwind our frames without the GIL.
"""

import re
import textwrap
from pathlib import Path

from fakes.daemon_exit import PEER_IMPORT_WITHOUT_WAITS, exit_while

CPP = Path(__file__).resolve().parent.parent / "cpp"

# A folder creation inside twinbook.import_layer_weaker that lets go of the
# GIL for a while.
SLOW_PEER_IMPORT_SETUP = PEER_IMPORT_WITHOUT_WAITS + """
    import time
    pathlib.Path.mkdir = lambda self, **options: time.sleep(0.4)
"""


def test_exit_waits_for_a_call_that_lets_go_of_the_gil_in_python_code(make_product, fresh_python):
    product = make_product(layers={"prototype": {}})
    (product.parent / "layers" / "imported").mkdir()
    code = exit_while(
        setup=SLOW_PEER_IMPORT_SETUP,
        work="twinbook.import_layer_weaker(PRODUCT, 'peer', '#usda 1.0\\n')",
        settle=0.1,
    ).replace("PRODUCT", repr(str(product)))
    done = fresh_python(code, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "exiting"), done.stderr[-2000:]
    assert (product.parent / "layers" / "imported" / "peer.usda").read_text() == "#usda 1.0\n"


# An atexit handler registered before the module runs after the module's own
# barrier closed, and before the interpreter may end daemon threads: a thread
# that still entered our calls would keep counting while it waits.
CALLS_AFTER_CLOSING = """
import atexit, threading, time

calls = 0

def after_the_barrier():
    before = calls
    time.sleep(0.3)
    print("calls after closing:", calls - before)

atexit.register(after_the_barrier)
from quenvar_platform.core import provenance

def loop():
    global calls
    while True:
        provenance._canonical_json({"a": 1})
        calls += 1

threading.Thread(target=loop, daemon=True).start()
while calls < 1000:
    time.sleep(0.01)
print("exiting")
"""


def test_a_thread_that_enters_a_call_after_the_barrier_closed_parks(fresh_python):
    done = fresh_python(CALLS_AFTER_CLOSING, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    exiting, after = done.stdout.splitlines()
    # The call under way as the barrier closed may still be counted once.
    assert (exiting, int(after.removeprefix("calls after closing: "))) in {("exiting", 0), ("exiting", 1)}


# The child of a fork has only the forking thread: a call under way on another
# thread of the parent must not hold up the child's exit. OpenUSD is replaced:
# its worker threads allocate without the GIL, and a fork in the middle of an
# allocation leaves the sanitizer's allocator locked in the child.
FORK_DURING_A_CALL = """
import atexit, sys, threading, time, warnings

def waited_from(start):
    print(f"waited {time.monotonic() - start[0]:.2f}")

start = [0.0]
atexit.register(waited_from, start)  # runs after the module's barrier
""" + textwrap.dedent(PEER_IMPORT_WITHOUT_WAITS) + """
entered = threading.Event()
pathlib.Path.mkdir = lambda self, **options: (entered.set(), time.sleep(3))
threading.Thread(target=twinbook.import_layer_weaker, args=(PRODUCT, "peer", "#usda 1.0\\n"), daemon=True).start()
entered.wait()
warnings.simplefilter("ignore", DeprecationWarning)  # a fork of a process with threads
pid = os.fork()
if pid == 0:
    atexit.register(lambda: start.__setitem__(0, time.monotonic()))  # runs before the barrier
    sys.exit(0)
_, status = os.waitpid(pid, 0)
os._exit(os.waitstatus_to_exitcode(status))  # the parent's own call is still under way
"""


def test_a_forked_child_does_not_wait_for_calls_of_its_parents_other_threads(make_product, fresh_python):
    product = make_product(layers={"prototype": {}})
    done = fresh_python(FORK_DURING_A_CALL.replace("PRODUCT", repr(str(product))), timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    waited = float(re.fullmatch(r"waited (\S+)", done.stdout.strip()).group(1))
    assert waited < 0.5  # the barrier's bound is a second


# --- every function handed to Python runs under the barrier's guard ----------

# A writer's guard (qv::writer_guard) is the exit guard with a level of nested writes after it.
GUARD = re.compile(r"qv::exit_guard|call_guard<qv::CallGuard>|\bexit_guard\b|\bwriter_guard\b")
BINDINGS = re.compile(
    r"\.def(?:_static|_property\w*|_readonly|_readwrite)?\s*\(|\bpy::cpp_function\s*\(|\bpy::cpp_function\s+\w+\s*\("
)
# Files whose callables must stay outside the guard.
UNGUARDED = {
    "common/src/exit_barrier.cpp": "the barrier's own atexit callback, which waits for the guarded calls",
}


def _call_text(source, open_paren):
    depth, i = 0, open_paren
    while True:
        char = source[i]
        if char in "\"'":
            i += 1
            while source[i] != char:
                i += 2 if source[i] == "\\" else 1
        elif source.startswith("//", i):
            i = source.index("\n", i)
        elif char == "(":
            depth += 1
        elif char == ")":
            depth -= 1
            if depth == 0:
                return source[open_paren : i + 1]
        i += 1


def _unguarded_bindings():
    for path in sorted(CPP.rglob("*.[ch]pp")):
        name = path.relative_to(CPP).as_posix()
        if name in UNGUARDED:
            continue
        source = path.read_text(encoding="utf-8")
        for match in BINDINGS.finditer(source):
            if "//" in source[source.rfind("\n", 0, match.start()) : match.start()]:
                continue
            call = _call_text(source, match.end() - 1)
            if source[match.start() + len(match.group()) - 1 + len(call) :].lstrip().startswith("{"):
                continue  # a function that makes one
            line = source.count("\n", 0, match.start()) + 1
            if ".def_property" in match.group() or ".def_read" in match.group():
                # pybind11 does not pass a property's extras on to its accessors.
                if "py::cpp_function(" not in call or not GUARD.search(call):
                    yield f"{name}:{line}"
            elif not GUARD.search(call):
                yield f"{name}:{line}"
        for match in re.finditer(r"PyMethodDef\s+\w+\s*=\s*\{\s*\"\w+\",\s*(\w+)", source):
            body = re.search(rf"PyObject\*\s+{match.group(1)}\([^)]*\)\s*\{{(.*?)\n\}}", source, re.S)
            if not body or "qv::CallGuard" not in body.group(1):
                yield f"{name}:{source.count(chr(10), 0, match.start()) + 1}"


def test_every_binding_runs_under_the_exit_guard():
    assert list(_unguarded_bindings()) == []


def test_every_module_installs_its_exit_barrier_first():
    modules = re.compile(r"PYBIND11_MODULE\((\w+), \w+\) \{\n(.*)")
    found = {m.group(1): m.group(2).strip() for path in CPP.rglob("*.cpp") for m in modules.finditer(path.read_text())}
    declared = re.findall(r"^quenvar_module\(\S+\.(\w+) ", (CPP.parent / "CMakeLists.txt").read_text(), re.M)
    assert sorted(found) == sorted(declared)
    assert {name: first for name, first in found.items() if first != "qv::install_exit_barrier();"} == {}

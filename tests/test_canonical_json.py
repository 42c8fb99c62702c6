import collections
import datetime
import json
import os
import pathlib
import subprocess
import sys

import pytest

from quenvar_platform.core.provenance import _canonical_json, _canonicalise, _emit


class Celsius(float):
    pass


class Code(int):
    def __str__(self):
        return f"code-{int(self)}"


class Numbered(int):
    def __str__(self):
        return f"№{int(self)}"


@pytest.mark.parametrize(
    ("value", "text"),
    [
        ({"b": 1, "a": [1, 2.5, None]}, '{"a":[1,2.5,null],"b":1}'),
        (30.0, "30"),
        (30, "30"),
        (1.5e-05, "0.000015"),
        (0.000015, "0.000015"),
        (0.1 + 0.2, "0.3"),
        (-0.0, "0"),
        (1e-7, "0"),
        (-1e-7, "-0"),
        (6e-7, "0.000001"),
        (5e-7, "0"),
        (0.0078125, "0.007812"),
        (0.0234375, "0.023438"),
        (1e16, "10000000000000000"),
        (1e23, "99999999999999991611392"),
        (10**20, "100000000000000000000"),
        (-(10**30), "-1000000000000000000000000000000"),
        (True, "true"),
        (False, "false"),
        (None, "null"),
        ({True: 1}, '{"True":1}'),
        ({None: 1}, '{"None":1}'),
        ({1e-05: 1}, '{"1e-05":1}'),
        ((1, (2, 3)), "[1,[2,3]]"),
        ("é", '"\\u00e9"'),
        ('a"\\/', '"a\\"\\\\/"'),
        ("\x00\x1f\x7f", '"\\u0000\\u001f\\u007f"'),
        ("\b\t\n\f\r", '"\\b\\t\\n\\f\\r"'),
        ("\U0001F600", '"\\ud83d\\ude00"'),
        ("\ud800", '"\\ud800"'),
        ({2: "x", 10: "y", 9: "z"}, '{"2":"x","9":"z","10":"y"}'),
        ({"2": "x", "10": "y", "9": "z"}, '{"10":"y","2":"x","9":"z"}'),
        ({"z": 1, "é": 2, "_": 3, "E": 4, "e": 5}, '{"E":4,"_":3,"e":5,"z":1,"\\u00e9":2}'),
        ({}, "{}"),
        ([], "[]"),
        ("", '""'),
        ({1, 2}, '"{1, 2}"'),
        (pathlib.PurePosixPath("/a/b"), '"/a/b"'),
        (datetime.date(2024, 1, 1), '"2024-01-01"'),
        (b"ab", "\"b'ab'\""),
        (Celsius(21.50), "21.5"),
        (Code(7), "code-7"),
        ([Numbered(3), "é"], '[№3,"\\u00e9"]'),  # an integer's own text is written as it is
        (collections.OrderedDict([("b", 1), ("a", 2)]), '{"a":2,"b":1}'),
        ({"outer": [{"b": 1, "a": {"d": 1, "c": 2}}]}, '{"outer":[{"a":{"c":2,"d":1},"b":1}]}'),
    ],
)
def test_canonical_text(value, text):
    assert _canonical_json(value) == text
    assert _canonical_json(obj=value) == text
    assert _emit(_canonicalise(value)) == text


# Text is read eight characters at a time: a character that needs an escape
# must be found wherever it stands. The escaping rule is the one the
# standard library's encoder follows with ensure_ascii.
@pytest.mark.parametrize("special", ['"', "\\", "\x00", "\x1f", " ", "~", "\x7f", "\n", "\x80", "é", "\uffff",
                                     "\U0001F600", "\ud800"])
def test_text_escaping_finds_a_character_at_any_position(special):
    for length in range(20):
        for at in range(length + 1):
            text = "x" * at + special + "y" * (length - at)
            assert _canonical_json(text) == json.dumps(text), (length, at)


@pytest.mark.parametrize("value", [float("nan"), -float("nan"), float("inf"), -float("inf")])
def test_non_finite_floats_give_stable_ascii_words(value):
    text = _canonical_json(value)
    assert text in {"nan", "inf", "-inf"}
    assert text == _canonical_json(value) == _canonical_json([value])[1:-1]


@pytest.mark.parametrize("value", [{1: "a", "b": 2}, {None: 1, "a": 2}, {"x": [{"y": {1: 2, "z": 3}}]}])
def test_keys_that_cannot_be_ordered_raise_type_error(value):
    with pytest.raises(TypeError):
        _canonical_json(value)


def test_output_is_independent_of_insertion_order_and_sequence_kind():
    a = {"k1": (1, 2.0), "k2": {"x": 1, "y": [0.30000000000000004]}}
    b = {"k2": {"y": (0.3,), "x": 1.0}, "k1": [1, 2]}
    assert _canonical_json(a) == _canonical_json(b) == '{"k1":[1,2],"k2":{"x":1,"y":[0.3]}}'


def test_canonicalise_returns_new_plain_containers_and_leaves_input_alone():
    inner = collections.OrderedDict([("b", (1, {2, 3}))])
    value = {"x": inner, "n": 1.5}
    result = _canonicalise(value)
    assert result == {"x": {"b": [1, "{2, 3}"]}, "n": 1.5}
    assert type(result["x"]) is dict and type(result["x"]["b"]) is list
    assert list(result) == ["x", "n"]  # order kept; only emission sorts
    assert value == {"x": collections.OrderedDict([("b", (1, {2, 3}))]), "n": 1.5}
    same = "text"
    assert _canonicalise(same) is same


# Run in a fresh interpreter, so that a stack overflow shows as a failure.
_DEEP_ON_A_SMALL_STACK = """
import threading
from quenvar_platform.core.provenance import _canonical_json, _canonicalise, _emit

deep_list, deep_dict = [], {}
for _ in range(100_000):
    deep_list, deep_dict = [deep_list], {"k": deep_dict}

def walk():
    for fn in (_canonical_json, _canonicalise, _emit):
        for value in (deep_list, deep_dict):
            try:
                fn(value)
                print("no error")
            except RecursionError:
                print("RecursionError")

threading.stack_size(1 << 20)  # the smallest stack a thread of ours may get
thread = threading.Thread(target=walk)
thread.start()
thread.join()
"""


def test_deep_nesting_raises_recursion_error_on_a_small_thread_stack(fresh_python):
    done = fresh_python(_DEEP_ON_A_SMALL_STACK)
    assert (done.returncode, done.stdout.split()) == (0, ["RecursionError"] * 6), done.stderr[-2000:]


# A caller may lift the recursion limit to walk deep data of its own; the
# limit then bounds nothing of the native stack, which must still hold.
_DEEP_WITH_THE_LIMIT_LIFTED = """
import sys, threading
from quenvar_platform.core.provenance import _canonical_json, _canonicalise, _emit, compute_run_fingerprint

def nested(depth, wrap):
    value = wrap(None)
    for _ in range(depth - 1):
        value = wrap(value)
    return value

def mapping(inner):
    return {"k": inner}

def walk():
    deep = nested(100_000, mapping)
    for call in (lambda: compute_run_fingerprint(parameters=deep), lambda: _canonical_json(deep),
                 lambda: _canonicalise(deep), lambda: _emit(nested(100_000, lambda inner: [inner]))):
        try:
            call()
            print("no error")
        except RecursionError:
            print("RecursionError")
    # Depths the stack holds are still written: on the main thread as deep
    # as json.dumps goes, on a small thread what the default limit allows.
    print(len(_canonical_json(nested(LEGAL, mapping))))

sys.setrecursionlimit(1_000_000)
if sys.argv[1] == "thread":
    threading.stack_size(1 << 20)
    thread = threading.Thread(target=walk)
    thread.start()
    thread.join()
else:
    walk()
"""


@pytest.mark.parametrize(("where", "legal"), [("main", 5_000), ("thread", 500)])
def test_deep_nesting_raises_recursion_error_with_the_recursion_limit_lifted(fresh_python, where, legal):
    done = fresh_python(_DEEP_WITH_THE_LIMIT_LIFTED.replace("sys.argv[1]", repr(where)).replace("LEGAL", str(legal)))
    assert done.returncode == 0, done.stderr[-2000:]
    *errors, written = done.stdout.split()
    assert errors == ["RecursionError"] * 4
    assert int(written) == legal * len('{"k":}') + len("null")


# What each depth script below begins with: the stack size it runs on
# (its first argument, in KiB; 0: the main thread), the recursion limit
# lifted so that the stack decides, nested values, and a call made on a
# thread of that stack whose RecursionError is its outcome.
_ON_A_STACK = r"""
import json, os, sys, threading

KIB = int(sys.argv[1])
sys.setrecursionlimit(1_000_000)

def nested(depth, shape):
    value = None
    for _ in range(depth):
        value = {"k": value} if shape == "mapping" else [value]
    return value

def on_this_stack(call):
    box = []
    def run():
        try:
            box.append(call())
        except RecursionError:
            box.append("RecursionError")
    if KIB:
        threading.stack_size(KIB << 10)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    else:
        run()
    return box[0]
"""

# How deep json.dumps writes nested mappings and lists on a thread of a given
# stack size (0: the main thread). Each try runs in a forked child: past that
# depth json.dumps crashes where a small stack runs out. The interpreter's own
# json is measured without the sanitizer's runtime preloaded (a crash there
# would be its report); its frames are the same either way.
_JSON_DEPTHS = _ON_A_STACK + r"""
def json_outcome(depth, shape):
    pid = os.fork()
    if pid == 0:
        status = 2
        try:
            value = nested(depth, shape)
            status = 1 if on_this_stack(lambda: json.dumps(value)) == "RecursionError" else 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return "crash"
    return ("written", "RecursionError")[os.WEXITSTATUS(status)]

depths = {}
for shape in ("mapping", "list"):
    lo, hi = 0, 12_000
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if json_outcome(mid, shape) == "written":
            lo = mid
        else:
            hi = mid - 1
    depths[shape] = lo
print(json.dumps(depths))
"""

# The same depths with ours, on a thread of the same size, and a flat mapping's
# run fingerprint. Deep values are made and freed on the main thread: freeing
# one takes more stack than a small thread has, whoever made it.
_OURS_AT_JSON_DEPTHS = _ON_A_STACK + r"""
from quenvar_platform.core.provenance import _canonical_json, _canonicalise, _emit, compute_run_fingerprint

JSON_DEPTHS = json.loads(sys.argv[2])

WRITERS = {"_canonical_json": _canonical_json, "_emit": _emit, "_canonicalise": _canonicalise}
outcomes = {}
for shape, deepest in JSON_DEPTHS.items():
    for name, writer in WRITERS.items():
        for depth in (deepest, deepest + 1, 100_000):
            value = nested(depth, shape)
            result = on_this_stack(lambda: writer(value))
            if result == "RecursionError":
                outcome = result
            else:
                text = _emit(result) if name == "_canonicalise" else result
                opening, closing = ('{"k":', "}") if shape == "mapping" else ("[", "]")
                outcome = "written" if text == opening * depth + "null" + closing * depth else "other text"
            outcomes[f"{shape} {name} {depth}"] = outcome
            del result, value

flat = {"alpha": 1.5, "beta": "two"}
fingerprint = on_this_stack(lambda: compute_run_fingerprint(parameters=flat))
outcomes["flat fingerprint"] = fingerprint == compute_run_fingerprint(parameters=flat)
print(json.dumps(outcomes))
"""

# Under the sanitizers (the suite's `make sanitize` run) frames are several
# times larger, and a writer may stop short of json.dumps; a crash is never
# allowed.
_SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("kib", [32, 48, 64, 96, 128, 256, 512, 1024, 2048, 4096, 8192, 0],
                         ids=lambda kib: f"{kib}KiB" if kib else "main")
def test_a_thread_stack_holds_whatever_json_dumps_writes_on_it(kib):
    unsanitized = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    measured = subprocess.run([sys.executable, "-c", _JSON_DEPTHS, str(kib)], capture_output=True, text=True,
                              env=unsanitized, timeout=120)
    assert measured.returncode == 0, measured.stderr[-2000:]
    json_depths = json.loads(measured.stdout)
    done = subprocess.run([sys.executable, "-c", _OURS_AT_JSON_DEPTHS, str(kib), measured.stdout],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = json.loads(done.stdout)
    assert outcomes.pop("flat fingerprint") is True
    # As deep as json.dumps goes: its text. One level deeper json.dumps
    # crashes (a small stack) or raises RecursionError (the C recursion
    # limit), and ours may still write. Far deeper: RecursionError.
    expected = {}
    for shape, deepest in json_depths.items():
        for name in ("_canonical_json", "_emit", "_canonicalise"):
            expected[f"{shape} {name} {deepest}"] = {"written"} | ({"RecursionError"} if _SANITIZED else set())
            expected[f"{shape} {name} {deepest + 1}"] = {"written", "RecursionError"}
            expected[f"{shape} {name} 100000"] = {"RecursionError"}
    wrong = {key: outcome for key, outcome in outcomes.items() if outcome not in expected[key]}
    assert not wrong, (json_depths, wrong)


# A caller's own recursion may pass through the writer with no mapping or
# list of ours between its levels: a value whose text is the digest of its
# inner value written out. Ours must do what the interpreter's own json.dumps
# (str(), for _canonicalise) does with the same chain on the same thread:
# write the same text, or raise RecursionError where the chain runs too deep
# for it. On the smaller stacks the interpreter's own chain crashes, and only
# ours is run.
_TEXT_THAT_WRITES_ITS_INNER_VALUE = _ON_A_STACK + r"""
import hashlib
from quenvar_platform.core.provenance import _canonical_json, _canonicalise, _emit

DEPTHS = json.loads(sys.argv[2])
WITH_THEIRS = sys.argv[3] == "compare"

class Wraps:
    def __init__(self, inner, write):
        self.inner, self.write = inner, write
    def __str__(self):
        return hashlib.sha256(self.write(self.inner).encode()).hexdigest()

WRITERS = {
    "_canonical_json": (_canonical_json, lambda inner: json.dumps(inner, default=str)),
    "_emit": (_emit, lambda inner: json.dumps(inner, default=str)),
    "_canonicalise": (lambda inner: str(_canonicalise(inner)), str),
}

def chain(depth, write):
    value = "leaf"
    for _ in range(depth):
        value = Wraps(value, write)
    return value

outcomes = {}
for name, writers in WRITERS.items():
    for depth in DEPTHS:
        for side, write in zip(("ours", "theirs"), writers):
            if side == "theirs" and not WITH_THEIRS:
                continue
            # Made and freed on the main thread: freeing a deep chain takes
            # more stack than a small thread has.
            value = chain(depth, write)
            outcomes[f"{name} {depth} {side}"] = on_this_stack(lambda: str(value))
            del value
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize(
    ("kib", "depths", "compare"),
    [(4096, [500, 3_300, 100_000], True), (0, [1_000, 100_000], True), (1024, [100_000], False),
     (32, [100_000], False)],
    ids=["4MiB", "main", "1MiB", "32KiB"],
)
def test_recursion_through_a_values_text_ends_as_the_interpreters_own_does(kib, depths, compare):
    done = subprocess.run([sys.executable, "-c", _TEXT_THAT_WRITES_ITS_INNER_VALUE, str(kib), json.dumps(depths),
                           "compare" if compare else "ours"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = json.loads(done.stdout)
    wrong = {}
    for name in ("_canonical_json", "_emit", "_canonicalise"):
        for depth in depths:
            ours = outcomes[f"{name} {depth} ours"]
            theirs = outcomes.get(f"{name} {depth} theirs", "RecursionError")
            if ours != theirs and not (_SANITIZED and ours == "RecursionError"):
                wrong[f"{name} {depth}"] = (ours, theirs)
    assert not wrong


def nested_lists(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


@pytest.fixture
def recursion_limit():
    real = sys.getrecursionlimit()
    sys.setrecursionlimit(300)
    yield 300
    sys.setrecursionlimit(real)


@pytest.mark.parametrize("fn", [_canonical_json, _canonicalise, _emit])
def test_nesting_is_bounded_by_the_interpreters_recursion_limit(recursion_limit, fn):
    fn(nested_lists(recursion_limit - 50))
    with pytest.raises(RecursionError, match="while writing canonical JSON"):
        fn(nested_lists(recursion_limit + 50))


# A value's text conversion is Python code and may change the mapping being
# written; the entries still to be written must stay alive. Run in a fresh
# interpreter so that a crash shows as a failure, not as a dead test session.
_MUTATING_STR = """
import gc
from quenvar_platform.core.provenance import _canonical_json, _canonicalise, _emit

class Clears:
    def __init__(self, mapping):
        self.mapping = mapping
    def __str__(self):
        self.mapping.clear()
        gc.collect()
        [object() for _ in range(1000)]
        return "cleared"

for fn in (_canonical_json, _canonicalise, _emit):
    for _ in range(30):
        value = {}
        value["a"] = Clears(value)
        for k in range(20):
            value[f"b{k}"] = ["x" * 50 + str(k), {"z": float(k)}]
        out = fn(value)
    print(out)

# Deeper down: one text conversion empties the outermost mapping, another
# the list it stands in.
for fn in (_canonical_json, _canonicalise, _emit):
    outer, items = {}, []
    items += [Clears(items), 4.5]
    outer.update({"a": {"deep": [Clears(outer), 2.5]}, "b": {"list": items}, "c": "last"})
    print(fn(outer))
"""


def test_a_value_whose_text_conversion_empties_the_mapping_is_written_whole(fresh_python):
    done = fresh_python(_MUTATING_STR)
    assert done.returncode == 0, done.stderr
    whole = {"a": "cleared", **{f"b{k}": ["x" * 50 + str(k), {"z": float(k)}] for k in range(20)}}
    text = _canonical_json(whole)
    deeper = {"a": {"deep": ["cleared", 2.5]}, "b": {"list": ["cleared"]}, "c": "last"}
    assert done.stdout.splitlines() == [text, str(_canonicalise(whole)), text,
                                        _canonical_json(deeper), str(_canonicalise(deeper)), _canonical_json(deeper)]


def test_repeated_text_keys_keep_their_given_order():
    class Repeats(dict):
        def items(self):
            return [("k", i) for i in range(40)] + [("a", "first")]

    expected = '{"a":"first",' + ",".join(f'"k":{i}' for i in range(40)) + "}"
    assert _canonical_json(Repeats()) == expected


def test_a_mapping_whose_items_repeat_a_key_writes_every_entry():
    class Repeats(dict):
        def items(self):
            return [(1, "x"), (1, "y"), (2, "z")]

    assert _canonical_json(Repeats()) == '{"1":"x","1":"y","2":"z"}'

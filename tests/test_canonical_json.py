import collections
import datetime
import json
import pathlib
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

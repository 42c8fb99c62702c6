"""The pull progress model: one byte-weighted percent and a finished-layer count."""

import random

import pytest

from fakes import progress_reference as reference
from quenvar_platform.core import crateworks as cw

A = "a1b2c3d4e5f6"
B = "0123456789ab"
C = "fedcba987654"
CONFIG = "c0ffee000000"


def feed_all(progress, lines):
    return [progress.feed(line) for line in lines]


def test_without_a_plan_a_newly_known_layer_may_step_the_percent_down():
    p = cw._LayerProgress()
    assert feed_all(p, [
        f"{A}: Pulling fs layer",
        f"{A}: Downloading [=====>      ]  12.5MB/50MB",
        f"{B}: Downloading [>           ]  1MB/150MB",
        f"{A}: Downloading [=======>    ]  20MB/50MB",
    ]) == [None, 25.0, 6.75, 10.5]
    assert p.layers() == (0, None)


def test_without_a_plan_the_percent_never_reaches_100():
    p = cw._LayerProgress()
    p.feed(f"{A}: Downloading 5MB/10MB")
    p.feed(f"{B}: Downloading 5MB/10MB")
    p.feed(f"{A}: Download complete")
    assert p.feed(f"{B}: Pull complete") == 99.0
    assert p.layers() == (2, None)

    single = cw._LayerProgress()
    assert single.feed(f"{A}: Downloading 10MB/10MB") is None  # its only known layer is complete
    assert single.feed(f"{A}: Pull complete") is None


def test_with_a_plan_the_percent_is_exact_and_reaches_100():
    p = cw._LayerProgress(layer_count=3, total_bytes=100_000_000, layer_ids=frozenset({A, B, C}))
    assert p.feed(f"{A}: Waiting") == 0.0
    assert p.feed(f"{A}: Downloading 50MB/60MB") == 50.0
    assert p.feed(f"{A}: Download complete") == 60.0
    assert p.feed(f"{B}: Downloading 30MB/30MB") == 90.0
    assert p.feed(f"{C}: Downloading 10MB/10MB") == 100.0
    for lid in (A, B, C, CONFIG):
        p.feed(f"{lid}: Pull complete")
    assert p.layers() == (3, 3)  # the configuration blob is no layer


@pytest.mark.parametrize("want_ids, expected", [
    (frozenset(), (2, 2)),             # no ids: every completion counts, capped at the plan
    (frozenset({A, B}), (2, 2)),
    (frozenset({A, B, C}), (2, 3)),
])
def test_finished_layer_readout(want_ids, expected):
    p = cw._LayerProgress(layer_count=len(want_ids) or 2, total_bytes=10, layer_ids=want_ids or None)
    for lid in (A, CONFIG, B, A):
        p.feed(f"{lid}: Pull complete")
    assert p.layers() == expected


def test_layers_only_reported_as_existing_stay_out_of_bytes_and_count():
    p = cw._LayerProgress(layer_count=2, total_bytes=20_000_000, layer_ids=frozenset({A, B}))
    p.feed(f"{A}: Already exists")
    p.feed(f"{B}: Downloading 10MB/10MB")
    assert p.feed(f"{B}: Pull complete") == 50.0
    assert p.layers() == (1, 2)


@pytest.mark.parametrize("plan, lines, expected", [
    (None, ["Total 47%"], [47.0]),
    ({"layer_count": 1, "total_bytes": 5}, ["Total 47%"], [47.0]),
    ({"layer_count": 1, "total_bytes": 5}, ["done 100%"], [100.0]),
    (None, ["done 100%"], [99.0]),
    (None, ["47%", "30%"], [47.0, 47.0]),
    # a layer line assigns with a plan, below what a non-layer line had set
    ({"layer_count": 1, "total_bytes": 100}, ["80%", f"{A}: Downloading 10B/100B"], [80.0, 10.0]),
    # an Extracting pair after the download keeps both maxima
    (None, [f"{A}: Downloading 40MB/40MB", f"{B}: Downloading 1MB/10MB", f"{A}: Extracting 1MB/40MB"],
     [None, 82.0, 82.0]),
    # a byte pair on a layer line counts even when the status word has no bytes of its own
    (None, [f"{A}: Verifying 1KB/2KB"], [50.0]),
])
def test_aggregate_figures(plan, lines, expected):
    p = cw._LayerProgress(**(plan or {}))
    assert feed_all(p, lines) == expected


@pytest.mark.parametrize("line, expected", [
    ("x 5MB/0B", None),
    ("12.5kB/50kB", None),
    ("1.5 GB / 3 GB", 50.0),
    ("250%", 100.0),
    ("Pull complete", None),
    ("1234%", 100.0),            # three digits before the sign: 234
    ("1.5.3%", 5.3),
    ("1.%  7%", 7.0),
    ("25% of 1MB/4MB", 25.0),    # the stated percent wins over the pair
    ("1MB/4MB then 3MB/4MB", 25.0),
    ("١٢MB/٤٨MB", 25.0),         # any decimal digits, as the pattern's \d
    ("9" * 400 + "B/1B", 100.0),
    ("1B\u2003/\u20034B", 25.0),  # Unicode white space around the slash
])
def test_pull_percent_of_one_line(line, expected):
    assert cw._pull_percent(line) == expected
    assert reference.pull_percent(line) == expected


def test_layer_line_pattern_is_published_and_decides_as_the_model_does():
    assert cw._LAYER_LINE.pattern == reference.LAYER_LINE.pattern
    assert cw._LayerProgress._BYTES.pattern == reference.BYTES.pattern
    assert cw._LayerProgress._SCALE == {"B": 1.0, "KB": 1e3, "MB": 1e6, "GB": 1e9}
    # ids are the word before its last colon; the status must follow white space
    for line, lid in [(f"sha256:{A}: Downloading 1MB/2MB", f"sha256:{A}"), (f"{A}:\tWaiting", A)]:
        p = cw._LayerProgress()
        p.feed(line)
        p.feed(f"{lid}: Pull complete")
        assert p._done_layers == {lid}
    for line in [f" {A}: Downloading 1MB/2MB", f"{A}:Downloading 1MB/2MB", f"{A}: downloading 1MB/2MB"]:
        p = cw._LayerProgress()
        p.feed(line)
        assert p._layers == {}


def _random_line(rng, ids):
    lid = rng.choice(ids)
    status = rng.choice(["Downloading", "Extracting", "Verifying Checksum", "Download complete", "Pull complete",
                         "Waiting", "Already exists", "Pulling fs layer", "downloading", "PULL COMPLETE"])
    num = lambda: rng.choice(["0", "1", "12.5", "3.", "٣", "007", "999.99", "1" * 30])
    unit = lambda: rng.choice(["B", "KB", "MB", "GB", "kB", "TB", ""])
    sep = lambda: rng.choice(["", " ", "  ", "\t", "\u00a0"])
    pair = f"{num()}{sep()}{unit()}{sep()}/{sep()}{num()}{sep()}{unit()}"
    shapes = [
        f"{lid}: {status} [==>  ] {pair}",
        f"{lid}:{sep()}{status} {pair}",
        f"{lid}: {status}",
        f"{rng.choice(['Total', 'x', ''])} {num()}% {pair}",
        f"{num()}{rng.choice(['%', '.', '.5%', ''])}",
        pair,
        f"Digest: sha256:{lid}",
    ]
    if rng.random() < 0.3:  # a soup of the pieces the patterns turn on
        tokens = ["1", "23", "4567", ".", "%", "/", "B", "K", "M", "G", "KB", " ", "\t", "٣", "=", "[", "x", ":"]
        return (f"{lid}: {status} " if rng.random() < 0.5 else "") + "".join(
            rng.choice(tokens) for _ in range(rng.randrange(1, 25)))
    return rng.choice(shapes)


@pytest.mark.parametrize("seed", range(12))
def test_native_model_matches_the_plain_model_on_random_lines(seed):
    rng = random.Random(seed)
    ids = [A, B, C, CONFIG, "x:y"]
    plan = rng.choice([{}, {"layer_count": 3, "total_bytes": rng.choice([0, 5_000_000, 10**12])},
                       {"layer_count": 2, "total_bytes": 40_000_000, "layer_ids": frozenset({A, B})}])
    ours, theirs = cw._LayerProgress(**plan), reference.LayerProgress(**plan)
    for _ in range(400):
        line = _random_line(rng, ids)
        assert ours.feed(line) == theirs.feed(line), line
        assert ours.layers() == theirs.layers()
        assert cw._pull_percent(line) == reference.pull_percent(line)
    assert ours._layers == theirs._layers
    assert (ours._shown, ours._known_count, ours._plan_layers, ours._plan_bytes) == (
        theirs._shown, theirs._known_count, theirs._plan_layers, theirs._plan_bytes)
    assert ours._want_ids == theirs._want_ids and ours._done_layers == theirs._done_layers


def test_plan_fields_and_argument_types():
    p = cw._LayerProgress(layer_count=0, total_bytes=0, layer_ids=frozenset())
    assert (p._plan_layers, p._plan_bytes, p._want_ids, p._shown) == (None, None, frozenset(), 0.0)
    p = cw._LayerProgress(layer_count=2, total_bytes=10, layer_ids=frozenset({A}))
    assert (p._plan_layers, p._plan_bytes, p._want_ids) == (2, 10.0, frozenset({A}))
    for kwargs in ({"layer_count": 2.0}, {"total_bytes": "10"}, {"layer_ids": {A}}, {"layer_ids": frozenset({1})},
                   {"layer_count": True}):
        with pytest.raises(TypeError):
            cw._LayerProgress(**kwargs)
    with pytest.raises(TypeError):
        cw._LayerProgress(2, 10, None)  # keyword-only
    for bad in (None, b"x", 3):
        with pytest.raises(TypeError, match="line"):
            cw._LayerProgress().feed(bad)
        with pytest.raises(TypeError, match="line"):
            cw._pull_percent(bad)

import datetime
import math
import random
import re

import pytest
from pxr import Usd

from quenvar_platform.core import twinbook

HISTORY = "resultsHistory"


def history_body(entries):
    return {HISTORY: ("string[]", list(entries))}


@pytest.fixture(autouse=True)
def vehicle_loader(monkeypatch):
    """The reader falls back to the product loader's composed value.

    Where the loader is not built into the module yet, a small double reads
    the composed resultsHistory of the default prim the way the loader does.
    """
    if hasattr(twinbook, "load_product"):
        return

    def load_product(usda_path):
        stage = Usd.Stage.Open(str(usda_path))
        prim = stage.GetDefaultPrim()
        if not prim.IsValid():
            return {}
        vehicle = {}
        attribute = prim.GetAttribute(HISTORY)
        if attribute and attribute.HasValue():
            vehicle[HISTORY] = list(attribute.Get())
        vehicle["usd_file"] = str(usda_path)
        return vehicle

    monkeypatch.setattr(twinbook, "load_product", load_product, raising=False)


def read_one(make_product, entry):
    [record] = twinbook.load_product_history(make_product(root_body=history_body([entry])))
    return record


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    return type(a) is type(b) and a == b


class TestRecords:
    @pytest.mark.parametrize(
        ("entry", "expected"),
        [
            (
                "2026-04-10T17:30:00+01:00|Cd=0.016|Cl=-0.0001|type=simulation|solver=xlb",
                {"timestamp": "2026-04-10T17:30:00+01:00", "cd": 0.016, "cl": -0.0001, "type": "simulation",
                 "solver": "xlb", "domain": "simulation"},
            ),
            ("2026-01-01|domain=aero|cd=1", {"timestamp": "2026-01-01", "domain": "aero", "type": "simulated:aero",
                                             "cd": 1.0}),
            ("2026-01-01|type=simulated:aero", {"timestamp": "2026-01-01", "type": "simulated:aero",
                                                "domain": "aero"}),
            ("2026-01-01|type=simulated:simulated:x", {"timestamp": "2026-01-01", "type": "simulated:simulated:x",
                                                       "domain": "x"}),
            ("2026-01-01|=5|x=|note", {"timestamp": "2026-01-01", "": 5.0, "x": "", "domain": ""}),
            ("2026-01-01|a=b=c|a b = 1 ", {"timestamp": "2026-01-01", "a": "b=c", "a b ": 1.0, "domain": ""}),
            # The first field is never split; later fields may replace it, and "raw" too.
            ("k=v|raw=x|timestamp=2026-01-01", {"raw": "x", "timestamp": "2026-01-01", "domain": ""}),
            ("no separators here", {"timestamp": "no separators here", "domain": ""}),
            # The type text keeps the value as written even when the value reads as a number.
            ("t|domain=1", {"timestamp": "t", "domain": 1.0, "type": "simulated:1"}),
            ("t|domain=aero|type=custom", {"timestamp": "t", "domain": "aero", "type": "custom"}),
            ("t|type=custom|Domain=aero", {"timestamp": "t", "type": "simulated:aero", "domain": "aero"}),
            ("t|type=5", {"timestamp": "t", "type": 5.0, "domain": "5.0"}),
            # Run pins follow the number rule like any other value.
            ("t|run=000123456789", {"timestamp": "t", "run": 123456789.0, "domain": ""}),
            ("t|run=000000001e05", {"timestamp": "t", "run": 100000.0, "domain": ""}),
            ("t|run=3f2a9c1b7d4e", {"timestamp": "t", "run": "3f2a9c1b7d4e", "domain": ""}),
            ("t|v= 2.5\t|w=NaN|x=-Infinity|y=1_000.5|z=1__0", {"timestamp": "t", "v": 2.5, "w": math.nan,
                                                              "x": -math.inf, "y": 1000.5, "z": "1__0",
                                                              "domain": ""}),
            # Letters of other scripts: keys lower-case the way Python does, digits read as numbers.
            ("t|ÉTAT=prêt|Zähler=١٢|ΣΑ=x", {"timestamp": "t", "état": "prêt", "zähler": 12.0, "σα": "x",
                                           "domain": ""}),
        ],
    )
    def test_entry_to_record(self, make_product, entry, expected):
        record = read_one(make_product, entry)
        expected = {"raw": entry, **expected}
        assert list(record) == list(expected)
        for key, value in expected.items():
            assert same(record[key], value), key

    def test_records_carry_only_floats_and_texts(self, make_product):
        record = read_one(make_product, "2026-01-01T00:00:00+00:00|domain=aero|n=3|ok=True|run=12")
        assert {type(value) for value in record.values()} == {str, float}

    def test_numbers_read_as_the_host_reads_them(self, make_product):
        # Every text either reads as float() reads it, or stays text where float() refuses it.
        rng = random.Random(1908)
        alphabet = "0123456789_.eE+-infatyINFATY \t"
        texts = ["", " ", ".", "1.", ".5", "1.e5", "+.5e-3", "1e", "e5", "1_", "_1", "1._5", "1e1_0", "0x10",
                 "1e999", "-1e999", "1e-999", "4.9e-324", "2.2250738585072014e-308", "179769313486231570e292",
                 "0.1" + "0" * 40 + "1", "9" * 400, "infinityy", "-nan", "+inf", "iNfInItY", "1 2", "١.٥", "\u20031\u2003"]
        texts += ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 8))) for _ in range(3000)]
        entries = [f"2026-01-01|v={text}" for text in texts]
        records = twinbook.load_product_history(make_product(root_body=history_body(entries)))
        assert [record["raw"] for record in records] == entries
        for text, record in zip(texts, records):
            try:
                expected = float(text)
            except ValueError:
                expected = text
            assert same(record["v"], expected), repr(text)
            if isinstance(expected, float) and not math.isnan(expected):
                assert math.copysign(1, record["v"]) == math.copysign(1, expected), repr(text)


def reference_key(timestamp):
    """The order the reader promises, written plainly."""
    if not isinstance(timestamp, str):
        return datetime.datetime.min
    try:
        return datetime.datetime.fromisoformat(timestamp).replace(tzinfo=None)
    except ValueError:
        pass
    legacy = re.match(r"([0-9]{4})([0-9]{2})([0-9]{2})T([0-9]{2})([0-9]{2})([0-9]{2})", timestamp)
    if legacy:
        try:
            return datetime.datetime(*map(int, legacy.groups()))
        except ValueError:
            pass
    return datetime.datetime.min


class TestOrder:
    def test_wall_clock_order_with_legacy_and_unreadable_timestamps(self, make_product):
        entries = [
            "2026-04-10T17:30:00+01:00|domain=aero|a=1",  # 17:30 as written, not 16:30 UTC
            "20260410T170000|domain=aero|a=2",  # legacy compact form
            "2026-04-10T16:45:00Z|domain=aero|a=3",
            "n/a|domain=aero|a=4",
            "20261310T170000-rerun|a=5",  # legacy digits that name no date
            "2026-04-10T17:30:00+01:00|domain=aero|a=6",  # same instant: stays after a=1
            "2026-04-10T17:30:00|domain=aero|timestamp=12|a=7",  # a timestamp that is no text: earliest
            "2026-04-10|a=8",  # a date alone is midnight
        ]
        records = twinbook.load_product_history(make_product(root_body=history_body(entries)))
        assert [record["a"] for record in records] == [4.0, 5.0, 7.0, 8.0, 3.0, 2.0, 1.0, 6.0]

    def test_order_matches_the_plain_rule_on_many_forms(self, make_product):
        rng = random.Random(2108)

        def two(limit):
            return f"{rng.randint(0, limit):02d}"

        def stamp():
            date = f"{rng.choice(['0000', '0001', '1999', '2026', '9999'])}-{two(13)}-{two(31)}"
            form = rng.randrange(9)
            time = f"{two(24)}:{two(60)}:{two(60)}"
            if form == 0:
                return date
            if form == 1:
                return f"{date}T{time}.{'7' * rng.randint(0, 9)}"
            if form == 2:
                return f"{date}T{time}{rng.choice(['Z', '+', '-'])}{two(25)}:{two(61)}"
            if form == 3:
                return f"{date.replace('-', '')}T{time.replace(':', '')}{rng.choice(['', 'Z', '-x', '+0100'])}"
            if form == 4:
                return f"{date} {time}"
            if form == 5:
                return f"{date}T{time[:5]}"
            if form == 6:
                return rng.choice(["", "n/a", "2026-W15-5", "2026-100", "T", "2026-01-01T", "2026-1-1"])
            return f"{date}T{time}+{two(23)}:{two(59)}"

        entries = [f"{stamp()}|i={i}" for i in range(3000)]
        records = twinbook.load_product_history(make_product(root_body=history_body(entries)))
        expected = sorted(entries, key=lambda entry: reference_key(entry.split("|", 1)[0]))
        assert [record["raw"] for record in records] == expected


class TestWhereTheHistoryComesFrom:
    def test_result_layers_win_over_copies_elsewhere(self, make_product):
        usda = make_product(
            layers={
                "prototype": history_body(["2026-02-01T00:00:00+00:00|domain=aero|src=proto",
                                           "2026-03-01T00:00:00+00:00|domain=aero|src=proto"]),
                "benchmark": history_body(["2026-02-01T00:00:00+00:00|domain=aero|src=bench"]),
                "design_intent": history_body(["2026-01-01T00:00:00+00:00|src=design"]),
            },
            root_body=history_body(["2025-01-01T00:00:00+00:00|src=root"]),
        )
        records = twinbook.load_product_history(usda)
        # Equal instants keep their collected order: the prototype's before the benchmark's.
        assert [record["src"] for record in records] == ["proto", "bench", "proto"]

    def test_empty_result_layers_fall_back_to_the_composed_list(self, make_product):
        usda = make_product(
            layers={"prototype": {HISTORY: ("string[]", [])}, "benchmark": {}},
            root_body=history_body(["2026-02-01|src=root", "2026-01-01|src=root-older"]),
        )
        assert [record["src"] for record in twinbook.load_product_history(usda)] == ["root-older", "root"]

    def test_flat_product_reads_its_root_list(self, make_product):
        usda = make_product(root_body=history_body(["b|x=2", "2026-01-01|x=1"]))
        assert [record["x"] for record in twinbook.load_product_history(str(usda))] == [2.0, 1.0]

    def test_prototype_without_the_prim_is_skipped(self, make_product, tmp_path):
        usda = make_product(layers={"benchmark": history_body(["2026-01-01|src=bench"])})
        (usda.parent / "layers" / "prototype.usda").write_text("#usda 1.0\n")
        layer_list = usda.read_text().replace("@./layers/benchmark.usda@", "@./layers/prototype.usda@, @./layers/benchmark.usda@")
        usda.write_text(layer_list)
        assert [record["src"] for record in twinbook.load_product_history(usda_path=usda)] == ["bench"]

    def test_product_without_history_or_default_prim(self, make_product, tmp_path):
        assert twinbook.load_product_history(make_product(layers={"prototype": {}})) == []
        bare = tmp_path / "bare.usda"
        bare.write_text('#usda 1.0\ndef "x"\n{\n    string[] resultsHistory = ["2026-01-01|a=1"]\n}\n')
        assert twinbook.load_product_history(bare) == []

    def test_missing_file_raises(self, tmp_path):
        with pytest.raises(Exception, match="Failed to open layer"):
            twinbook.load_product_history(tmp_path / "nowhere.usda")

    def test_the_loader_is_looked_up_when_called(self, make_product, monkeypatch):
        monkeypatch.setattr(twinbook, "load_product", lambda usda_path: {HISTORY: ["late|x=1"]}, raising=False)
        assert [record["raw"] for record in twinbook.load_product_history(make_product())] == ["late|x=1"]

    def test_reading_changes_nothing(self, make_product):
        usda = make_product(layers={"prototype": history_body(["2026-01-01|a=1"])})
        before = {path: path.read_bytes() for path in usda.parent.rglob("*.usda")}
        twinbook.load_product_history(usda)
        assert {path: path.read_bytes() for path in usda.parent.rglob("*.usda")} == before

import datetime

import pytest
from pxr import Sdf, Tf

from fakes.clock import freeze_now
from quenvar_platform.core import twinbook

UTC = datetime.timezone.utc
HISTORY = "resultsHistory"
# Half past midnight UTC: one day back is 2026-09-09, whatever the local zone.
NOW = datetime.datetime(2026, 9, 10, 0, 30, tzinfo=UTC)


@pytest.fixture(autouse=True)
def frozen_now(monkeypatch):
    return freeze_now(monkeypatch, NOW)


def authored(usda, layer="prototype"):
    """Every attribute on the product prim of a layer file (the root file for None) as it is on disk."""
    on_disk = Sdf.Layer.OpenAsAnonymous(str(usda.parent / "layers" / f"{layer}.usda" if layer else usda))
    prim = on_disk.GetPrimAtPath(f"/{usda.parent.name}")
    return {name: attribute.default for name, attribute in prim.attributes.items()}


def history_of(usda, layer="prototype"):
    history = authored(usda, layer).get(HISTORY)
    return None if history is None else list(history)


def ok(before, after, duplicates, old, cleared=False):
    return {"status": "ok", "before": before, "after": after, "duplicates_removed": duplicates,
            "old_removed": old, "prototype_cleared": cleared}


class TestTrim:
    def test_cutoff_is_a_utc_calendar_date_and_the_cutoff_day_stays(self, make_product):
        entries = [
            "2026-09-10T00:10:00+00:00|domain=aero|n=1",  # today
            "2026-09-09T00:00:00+00:00|domain=aero|n=2",  # on the cut-off date: stays
            "2026-09-08T23:59:59.999999+00:00|domain=aero|n=3",  # the day before: goes
            "2026-09-08T23:30:00-05:00|domain=aero|n=4",  # dated as written (09-08), its offset not applied
            "20260909T235959|domain=aero|n=5",  # legacy compact date on the cut-off
            "20260908T120000|domain=aero|n=6",  # legacy, the day before
            "n/a|domain=aero|n=7",  # no date: never removed for age
            "2026-13-45|n=8",  # digits need not form a real date; compared as text
            "2025-01-01T00:00:00+00:00|n=9",
        ]
        usda = make_product(layers={"prototype": {HISTORY: ("string[]", entries)}})
        assert twinbook.clean_history(usda, 1) == ok(9, 5, 0, 4)
        assert history_of(usda) == [entries[i] for i in (0, 1, 4, 6, 7)]

    def test_duplicates_go_first_and_order_is_kept(self, make_product):
        old = "2020-01-01T00:00:00+00:00|domain=aero|cd=0.3"
        entries = [old, "b|x=1", old, "a|x=1", "b|x=1 ", old, "b|x=1"]
        usda = make_product(layers={"prototype": {HISTORY: ("string[]", entries)}})
        # Three copies of one old entry: two duplicates and one old entry.
        assert twinbook.clean_history(usda_path=usda, keep_days=30) == ok(7, 3, 3, 1)
        assert history_of(usda) == ["b|x=1", "a|x=1", "b|x=1 "]

    def test_default_keeps_ninety_days(self, make_product):
        entries = ["2026-06-12T00:00:00+00:00|n=90", "2026-06-11T23:59:59+00:00|n=91"]
        usda = make_product(layers={"prototype": {HISTORY: ("string[]", entries)}})
        assert twinbook.clean_history(usda) == ok(2, 1, 0, 1)
        assert history_of(usda) == entries[:1]

    @pytest.mark.parametrize(("keep_days", "kept"), [(1.9, 2), (True, 2), (2, 3)])
    def test_fractional_days_truncate(self, make_product, keep_days, kept):
        entries = ["2026-09-10|a", "2026-09-09|b", "2026-09-08|c"]
        usda = make_product(layers={"prototype": {HISTORY: ("string[]", entries)}})
        assert twinbook.clean_history(usda, keep_days)["after"] == kept

    def test_trim_without_history_writes_an_empty_list(self, make_product):
        usda = make_product(layers={"prototype": {"quenvar:current:cd": ("double", 0.3)}})
        assert twinbook.clean_history(usda, 7) == ok(0, 0, 0, 0)
        assert history_of(usda) == []

    def test_only_the_prototype_is_cleaned(self, make_product):
        old = ["2001-01-01|x=1"]
        usda = make_product(
            layers={"prototype": {HISTORY: ("string[]", old)}, "benchmark": {HISTORY: ("string[]", old)}},
            root_body={HISTORY: ("string[]", old)},
        )
        assert twinbook.clean_history(usda, 5)["old_removed"] == 1
        assert history_of(usda) == []
        assert history_of(usda, "benchmark") == old
        assert history_of(usda, layer=None) == old

    @pytest.mark.parametrize("layers", [None, {"benchmark": {}}], ids=["flat", "no-prototype"])
    def test_products_without_a_prototype_layer_clean_their_root(self, make_product, layers):
        usda = make_product(layers=layers, root_body={HISTORY: ("string[]", ["2001-01-01|x=1", "n/a|y=2"])})
        assert twinbook.clean_history(str(usda), 5) == ok(2, 1, 0, 1)
        assert history_of(usda, layer=None) == ["n/a|y=2"]


class TestWipe:
    BODY = {
        HISTORY: ("string[]", [f"2026-09-0{i}T00:00:00+00:00|domain=aero|cd=0.{i}" for i in range(1, 6)]),
        "quenvar:current:cd": ("double", 0.31),
        "quenvar:current:label": ("string", "fast"),
        "quenvar:current:last_updated": ("string", "2026-09-05"),
        "lastUpdated": ("string", "2026-09-05T00:00:00+00:00"),
        "simulationStatus": ("string", "OK"),
        "quenvar:provenance:fingerprint": ("string", "sha256:ab"),
        "quenvar:run:solver": ("string", "aero-rans"),
        "quenvar:target:cd": ("double", 0.3),
        "target_cd_max": ("double", 0.35),
        "quenvar:target_src:cd": ("string", "img"),
        "quenvar:product:mass": ("double", 1800.0),
        "quenvar:baseline:history": ("string[]", ["2026-09-01|domain=aero: cd=0.3000"]),
        "quenvar:aiAuthored": ("bool", True),
    }

    @pytest.mark.parametrize("keep_days", [0, 0.5, False])
    def test_wipe_resets_the_results_of_earlier_runs(self, make_product, keep_days):
        usda = make_product(layers={"prototype": self.BODY})
        assert twinbook.clean_history(usda, keep_days) == ok(5, 0, 0, 5, cleared=True)
        after = authored(usda)
        assert after == {
            HISTORY: after[HISTORY],
            "quenvar:current:cd": 0.0,
            "quenvar:current:label": "",  # a current value declared as text
            "quenvar:current:last_updated": "2026-09-05",
            "lastUpdated": "",  # lastModifiedBy is not authored and is not created
            "simulationStatus": "CLEAN",
            "quenvar:provenance:fingerprint": "",
            "quenvar:run:solver": "",
            "quenvar:target:cd": 0.3,
            "target_cd_max": 0.35,
            "quenvar:target_src:cd": "img",
            "quenvar:product:mass": 1800.0,
            "quenvar:baseline:history": after["quenvar:baseline:history"],
            "quenvar:aiAuthored": True,
        }
        assert list(after[HISTORY]) == []
        assert list(after["quenvar:baseline:history"]) == ["2026-09-01|domain=aero: cd=0.3000"]

    def test_wipe_of_a_product_without_history(self, make_product):
        usda = make_product(root_body={"lastModifiedBy": ("string", "ci")})
        assert twinbook.clean_history(usda, 0) == ok(0, 0, 0, 0, cleared=True)
        assert history_of(usda, layer=None) == []

    def test_failed_wipe_writes_nothing_and_leaves_the_open_layer_whole(self, make_product):
        body = dict(self.BODY)
        body["quenvar:provenance:score"] = ("double", 1.5)  # refuses the empty text
        usda = make_product(layers={"prototype": body})
        on_disk = (usda.parent / "layers" / "prototype.usda").read_text()
        layer = Sdf.Layer.FindOrOpen(str(usda.parent / "layers" / "prototype.usda"))
        with pytest.raises(Tf.ErrorException):
            twinbook.clean_history(usda, 0)
        assert (usda.parent / "layers" / "prototype.usda").read_text() == on_disk
        # A later save by another writer of this process must not store a half wipe.
        prim = layer.GetPrimAtPath("/demo")
        assert len(prim.attributes[HISTORY].default) == 5
        assert prim.attributes["quenvar:current:cd"].default == 0.31


class TestRefusals:
    @pytest.mark.parametrize("keep_days", ["30", None, [1], 1j])
    def test_non_numbers_raise_before_opening(self, tmp_path, keep_days):
        with pytest.raises(TypeError):
            twinbook.clean_history(tmp_path / "nowhere.usda", keep_days)

    @pytest.mark.parametrize("keep_days", [-1, -3.7])
    def test_negative_days_are_refused(self, make_product, keep_days):
        usda = make_product(layers={"prototype": {HISTORY: ("string[]", ["2026-09-10|x"])}})
        before = (usda.parent / "layers" / "prototype.usda").read_text()
        with pytest.raises(ValueError, match="keep_days"):
            twinbook.clean_history(usda, keep_days)
        assert (usda.parent / "layers" / "prototype.usda").read_text() == before

    def test_prototype_without_the_prim_reports_an_error(self, make_product):
        usda = make_product(layers={"prototype": {}})
        (usda.parent / "layers" / "prototype.usda").write_text("#usda 1.0\n")
        assert twinbook.clean_history(usda, 0) == {"status": "error", "error": "Prim /demo not found"}

    def test_stage_without_default_prim_reports_an_empty_path(self, tmp_path):
        bare = tmp_path / "bare.usda"
        bare.write_text('#usda 1.0\ndef "x"\n{\n}\n')
        assert twinbook.clean_history(bare) == {"status": "error", "error": "Prim  not found"}

    def test_failed_save_raises_naming_the_file(self, make_product, monkeypatch):
        usda = make_product(layers={"prototype": {}})
        monkeypatch.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
        with pytest.raises(RuntimeError, match="prototype.usda"):
            twinbook.clean_history(usda, 3)

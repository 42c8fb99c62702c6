import datetime
import math

import pytest
from pxr import Gf, Sdf

from quenvar_platform.core import releases

from fakes.products import write_product


@pytest.fixture
def stored(monkeypatch):
    """Release dictionaries by version, served through the module's `read_release`."""
    table = {}
    calls = []

    def read_release(usda_path, version):
        calls.append(version)
        return table.get(version, {})

    monkeypatch.setattr(releases, "read_release", read_release)
    table["calls"] = calls
    return table


def release(version, attributes, layers=None, timestamp="2026-04-19T10:00:00+00:00"):
    made = {"metadata": {"version": version, "timestamp": timestamp, "layers": list(layers or {})},
            "attributes": attributes}
    if layers is not None:
        made["layer_attributes"] = layers
    return made


def entry(key, a, b, delta, layers):
    return {"key": key, "a": a, "b": b, "delta": delta, "layers": layers}


def test_values_compare_and_subtract_as_python_numbers(stored):
    nan = float("nan")
    stored["1"] = release("1", {"int": 3, "flag": False, "back": True, "same": 2, "one": 1, "text": "a",
                                "mixed": 1, "nan": nan, "vec": Gf.Vec3f(1, 2, 3), "arr": [1.0], "big": 2**70})
    stored["2"] = release("2", {"int": 5, "flag": True, "back": False, "same": 2.0, "one": True, "text": "b",
                                "mixed": "1", "nan": nan, "vec": Gf.Vec3f(1, 2, 4), "arr": [1.0], "big": 2**70 + 1})
    report = releases.diff_releases("products/coupe/coupe.usda", "1", "2")
    composed = {e["key"]: e for e in report["composed"]}
    assert [e["key"] for e in report["composed"]] == ["back", "big", "flag", "int", "mixed", "nan", "text", "vec"]
    assert composed["int"] == entry("int", 3, 5, 2.0, [])
    assert type(composed["int"]["delta"]) is float
    assert composed["flag"]["delta"] == 1.0 and composed["back"]["delta"] == -1.0
    assert composed["big"]["delta"] == 1.0  # subtracted exactly, then made a float
    assert composed["mixed"]["delta"] is None and composed["text"]["delta"] is None
    assert composed["vec"]["delta"] is None
    assert math.isnan(composed["nan"]["delta"])
    assert stored["calls"] == ["1", "2"]


def test_diff_against_itself_changes_nothing(stored):
    stored["1"] = release("1", {"a": 1, "nan_free": 0.5}, {"prototype": {"a": 1}})
    report = releases.diff_releases("coupe.usda", "1", "1")
    assert list(report) == ["product", "a", "b", "composed", "layers", "only_in_a", "only_in_b"]
    assert report == {"product": "coupe", "a": stored["1"]["metadata"], "b": stored["1"]["metadata"],
                      "composed": [], "layers": {}, "only_in_a": [], "only_in_b": []}
    report["a"]["version"] = "changed"
    report["b"]["layers"] = None
    assert stored["1"]["metadata"]["version"] == "1" and stored["1"]["metadata"]["layers"] == ["prototype"]
    assert report["a"] is not report["b"]


@pytest.mark.parametrize(
    ("have", "message"),
    [({}, "no release 'rc1' for coupe"), ({"rc1"}, "no release \"it's\" for coupe"),
     ({"it's"}, "no release 'rc1' for coupe")],
)
def test_missing_release(stored, have, message):
    for version in have:
        stored[version] = release(version, {"a": 1})
    result = releases.diff_releases("products/coupe/coupe.usda", "rc1", "it's")
    assert result == {"status": "error", "error": message}
    assert stored["calls"] == ["rc1", "it's"]  # both are read before either is tested


def test_missing_release_of_a_product_that_does_not_exist(tmp_path):
    assert releases.diff_releases(tmp_path / "nowhere" / "ghost.usda", "a", "b") == {
        "status": "error", "error": "no release 'a' for ghost"}


def test_a_version_too_long_for_a_file_name_is_a_missing_release(tmp_path, monkeypatch):
    monkeypatch.setenv("QUENVAR_ROOT", str(tmp_path))
    product = write_product(tmp_path, "coupe", layers={"prototype": {"cd": ("double", 0.3)}})
    releases.freeze_release(product, "1.0", timestamp=datetime.datetime(2026, 1, 1))
    long = "x" * 300
    for a, b in ((long, "1.0"), ("1.0", long)):
        assert releases.diff_releases(product, a, b) == {"status": "error", "error": f"no release '{long}' for coupe"}


@pytest.mark.parametrize(("a", "b"), [(None, "1"), ("1", None), (b"1", "1"), ("1", 2)])
def test_versions_must_be_text(stored, a, b):
    with pytest.raises(TypeError):
        releases.diff_releases("coupe.usda", a, b)
    assert stored["calls"] == []


def test_layer_differences(stored):
    stored["a"] = release("a", {"cd": 0.3, "mass": 1500, "gone": 1},
                          {"design_intent": {"cd": 0.31, "mass": 1500, "zeta": 1, "alpha": 1},
                           "prototype": {"cd": 0.3, "old": "x"},
                           "benchmark": {}})
    stored["b"] = release("b", {"cd": 0.28, "mass": 1500, "new": 2},
                          {"prototype": {"cd": 0.28, "Zeta": 2, "alpha": 3},
                           "manufacturing": {"cd": 0.28, "tol": 0.1},
                           "design_intent": {"mass": 1600, "alpha": 1}})
    report = releases.diff_releases("coupe.usda", "a", "b")
    # A's layers in A's order first, then those only B has.
    assert report["composed"] == [entry("cd", 0.3, 0.28, 0.28 - 0.3, ["design_intent", "prototype", "manufacturing"])]
    assert list(report["layers"]) == ["design_intent", "manufacturing", "prototype"]
    assert report["layers"] == {
        "design_intent": [entry("mass", 1500, 1600, 100.0, ["design_intent"]),
                          entry("cd", 0.31, None, None, ["design_intent"]),
                          entry("zeta", 1, None, None, ["design_intent"])],
        "manufacturing": [entry("cd", None, 0.28, None, ["manufacturing"]),
                          entry("tol", None, 0.1, None, ["manufacturing"])],
        "prototype": [entry("cd", 0.3, 0.28, 0.28 - 0.3, ["prototype"]),
                      entry("Zeta", None, 2, None, ["prototype"]),
                      entry("alpha", None, 3, None, ["prototype"]),
                      entry("old", "x", None, None, ["prototype"])],
    }
    assert report["only_in_a"] == ["gone"] and report["only_in_b"] == ["new"]


def test_releases_without_layer_tables(stored):
    stored["a"] = release("a", {"cd": 0.3, "é": 1, "z": 1})
    stored["b"] = release("b", {"cd": 0.25, "é": 2, "Z": 1})
    report = releases.diff_releases("coupe.usda", "a", "b")
    assert report["layers"] == {}
    assert [(e["key"], e["layers"]) for e in report["composed"]] == [("cd", []), ("é", [])]
    assert report["only_in_a"] == ["z"] and report["only_in_b"] == ["Z"]


# -- the report text --------------------------------------------------------------

def report_with(**parts):
    report = {"product": "coupe",
              "a": {"version": "1.0", "timestamp": "2026-04-19T10:00:00.123456+00:00"},
              "b": {"version": "1.1", "timestamp": "2026-04-20T08:30:00"},
              "composed": [], "layers": {}, "only_in_a": [], "only_in_b": []}
    report.update(parts)
    return report


TITLE = ["release diff \u2014 coupe", "  from  1.0  2026-04-19T10:00:00", "  to    1.1  2026-04-20T08:30:00", ""]


def test_full_report_text():
    report = report_with(
        composed=[entry("doors", 3, 5, 2.0, ["design_intent", "prototype"]),
                  entry("quenvar:current:drag_force_n", 0.1, 0.30000000000000004, 0.20000000000000004, []),
                  entry("tiny", 1e-05, 1e+16, 1e16, ["prototype"]),
                  entry("label", "a b", "c", None, ["prototype"]),
                  entry("wheel", Gf.Vec3f(1, 2, 3), Gf.Vec3f(1, 2, 4), None, ["prototype"]),
                  entry("drop", 2.5e6, 0.0, -2.5e6, ["prototype"]),
                  entry("flag", False, True, 1.0, ["prototype"])],
        layers={"prototype": [entry("doors", 3, 5, 2.0, ["prototype"]),
                              entry("mesh", None, Sdf.AssetPath("car.obj"), None, ["prototype"]),
                              entry("old", -0.020000000000000018, None, None, ["prototype"])],
                "design_intent": [entry("doors", 3, None, None, ["design_intent"])]},
        only_in_a=["gone", "lost"], only_in_b=["new"])
    assert releases.render_release_diff(report).split("\n") == TITLE + [
        "COMPOSED",
        "  doors                  3 -> 5  (+2)   [design_intent, prototype]",
        "  quenvar:current:drag_force_n 0.1 -> 0.30000000000000004  (+0.2)   [?]",
        "  tiny                   1e-05 -> 1e+16  (+1e+16)   [prototype]",
        "  label                  a b -> c   [prototype]",
        "  wheel                  (1, 2, 3) -> (1, 2, 4)   [prototype]",
        "  drop                   2500000.0 -> 0.0  (-2.5e+06)   [prototype]",
        "  flag                   False -> True  (+1)   [prototype]",
        "",
        "LAYER design_intent",
        "  doors                  3 -> (absent)   [removed]",
        "",
        "LAYER prototype",
        "  doors                  3 -> 5  (+2)",
        "  mesh                   (absent) -> @car.obj@   [appeared]",
        "  old                    -0.020000000000000018 -> (absent)   [removed]",
        "",
        "  removed entirely: gone, lost",
        "  added: new",
    ]


@pytest.mark.parametrize(
    ("parts", "body"),
    [
        ({}, ["  nothing changed"]),
        ({"only_in_a": ["x"], "only_in_b": ["y", "z"]}, ["  removed entirely: x", "  added: y, z"]),
        ({"layers": {"twin": [entry("\u00e9t\u00e9", 1, 2, 1.0, ["twin"])]}},
         ["LAYER twin", "  \u00e9t\u00e9                    1 -> 2  (+1)"]),
        ({"composed": [entry("k" * 22, 1, 2, 1.0, [])]}, ["COMPOSED", "  " + "k" * 22 + " 1 -> 2  (+1)   [?]"]),
    ],
)
def test_report_shapes(parts, body):
    text = releases.render_release_diff(report_with(**parts))
    assert text.split("\n") == TITLE + body
    assert not text.endswith("\n")


def test_report_headings_without_version_or_timestamp():
    text = releases.render_release_diff(report_with(a={"timestamp": ""}, b={"version": ""}))
    assert text.split("\n")[1:3] == ["  from  ?  ", "  to      "]


def test_failure_result_is_one_line():
    assert releases.render_release_diff({"status": "error", "error": "no release 'rc1' for coupe"}) == \
        "error: no release 'rc1' for coupe"
    assert releases.render_release_diff(report_with(status="ok")).startswith("release diff")


@pytest.mark.parametrize(
    ("report", "error"),
    [(None, TypeError), ([], TypeError), ({"status": "error"}, KeyError), ({"product": "x"}, KeyError),
     (report_with(composed=[{"key": "a", "a": 1, "b": 2, "delta": 1.0}]), KeyError),
     (report_with(layers={"p": [{"key": "a", "a": None, "b": 2, "layers": ["p"]}]}), KeyError),
     (report_with(composed=[entry("a", 1, 2, 1.0, [1])]), TypeError)],
)
def test_malformed_reports_raise(report, error):
    with pytest.raises(error):
        releases.render_release_diff(report)


# -- end to end ---------------------------------------------------------------------

def test_freeze_change_freeze_diff(tmp_path, monkeypatch):
    monkeypatch.setenv("QUENVAR_ROOT", str(tmp_path))
    product = write_product(tmp_path, "coupe", layers={
        "prototype": {"quenvar:current:cd": ("double", 0.3), "runs": ("int", 3)},
        "design_intent": {"quenvar:current:cd": ("double", 0.32), "mass": ("double", 1500.0)},
    })
    first = datetime.datetime(2026, 4, 19, 10, 0, 0, 250000, tzinfo=datetime.timezone.utc)
    releases.freeze_release(product, "1.0", timestamp=first)

    layer = Sdf.Layer.FindOrOpen(str(product.parent / "layers" / "prototype.usda"))
    prim = layer.GetPrimAtPath("/coupe")
    prim.attributes["quenvar:current:cd"].default = 0.28
    del prim.properties["runs"]
    Sdf.AttributeSpec(prim, "status", Sdf.ValueTypeNames.String).default = "ok"
    layer.Save()
    releases.freeze_release(product, "1.1", timestamp=datetime.datetime(2026, 4, 20, 8, 30))

    assert [entry["version"] for entry in releases.list_releases(product)] == ["1.0", "1.1"]
    report = releases.diff_releases(product, "1.0", "1.1")
    assert releases.render_release_diff(report) == "\n".join([
        "release diff \u2014 coupe",
        "  from  1.0  2026-04-19T10:00:00",
        "  to    1.1  2026-04-20T08:30:00",
        "",
        "COMPOSED",
        "  quenvar:current:cd     0.3 -> 0.28  (-0.02)   [design_intent, prototype]",
        "",
        "LAYER prototype",
        "  quenvar:current:cd     0.3 -> 0.28  (-0.02)",
        "  status                 (absent) -> ok   [appeared]",
        "  runs                   3 -> (absent)   [removed]",
        "",
        "  removed entirely: runs",
        "  added: status",
    ])


def test_names_that_have_no_utf8_form_still_sort_by_code_point(stored):
    stored["a"] = release("a", {"\ud800": 1, "b": 1, "\U0001f600": 1})
    stored["b"] = release("b", {"\ud800": 2, "b": 2, "\U0001f600": 2})
    report = releases.diff_releases("coupe.usda", "a", "b")
    assert [e["key"] for e in report["composed"]] == ["b", "\ud800", "\U0001f600"]



class Unruly:
    """A key whose `<` says yes to everything: no order at all, as a broken caller's key may have."""

    def __init__(self, name):
        self.name = name

    def __lt__(self, other):
        return True


class Backwards(str):
    """Text that orders itself backwards."""

    def __lt__(self, other):
        return str.__gt__(self, other)


def test_names_that_are_not_plain_text_sort_as_sorted_does(stored):
    # Ordered by their own `<`, not by their characters.
    names = [Backwards(c) for c in "pbxa"]
    stored["a"] = release("a", {n: 1 for n in names}, {n: {3: 1, 1.5: 1, -2: 1} for n in names})
    stored["b"] = release("b", {n: 2 for n in names}, {n: {3: 2, 1.5: 2, -2: 2} for n in names})
    report = releases.diff_releases("coupe.usda", "a", "b")
    assert [e["key"] for e in report["composed"]] == ["x", "p", "b", "a"]
    assert list(report["layers"]) == ["x", "p", "b", "a"]
    assert [e["key"] for e in report["layers"]["x"]] == [-2, 1.5, 3]
    # Keys that `<` cannot order at all give some order, never a crash.
    keys = [Unruly(str(i)) for i in range(40)]
    stored["c"] = release("c", {key: 1 for key in keys[:30]}, {key: {k: 1 for k in keys} for key in keys[:20]})
    stored["d"] = release("d", {key: 2 for key in keys[10:]}, {key: {k: 2 for k in keys[5:]} for key in keys[10:]})
    report = releases.diff_releases("coupe.usda", "c", "d")
    assert {e["key"] for e in report["composed"]} == set(keys[10:30]) and set(report["layers"]) == set(keys)
    assert set(report["only_in_a"]) == set(keys[:10]) and set(report["only_in_b"]) == set(keys[30:])
    # Mixed kinds that `<` refuses fail as sorted() fails.
    stored["e"] = release("e", {"x": 1, 2: 1})
    with pytest.raises(TypeError):
        releases.diff_releases("coupe.usda", "e", "e")

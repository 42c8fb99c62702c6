from pathlib import Path

import pytest

from quenvar_platform.core import twinbook


@pytest.fixture
def vehicles(monkeypatch):
    """Stand-in vehicle dicts by path, loaded through the module's `load_product`."""
    table = {}
    loaded = []

    def load_product(path):
        loaded.append(path)
        return dict(table[path])

    monkeypatch.setattr(twinbook, "load_product", load_product)
    table["loaded"] = loaded
    return table


A = {"usd_file": "a.usda", "_design_keys": {"mass"}, "mass": 1500, "cd": 0.3, "awd": True, "label": "x",
     "doors": 4, "é": 1, "B": 2.0, "a_only": 7, "mixed": 3}
B = {"usd_file": "b.usda", "_design_keys": {"mass"}, "mass": 1400, "cd": 0.25, "awd": False, "label": "y",
     "doors": 2.5, "é": 1, "B": 0.5, "b_only": 9, "mixed": "3"}


def test_default_set_is_every_shared_number_in_code_point_order(vehicles):
    vehicles["a"], vehicles["b"] = A, B
    result = twinbook.diff_products("a", "b")
    assert list(result) == ["B", "awd", "cd", "doors", "mass", "é"]
    assert result == {
        "B": (2.0, 0.5, 1.5),
        "awd": (True, False, 1),
        "cd": (0.3, 0.25, 0.3 - 0.25),
        "doors": (4, 2.5, 1.5),
        "mass": (1500, 1400, 100),
        "é": (1, 1, 0),
    }
    assert type(result["mass"][2]) is int and type(result["awd"][2]) is int
    assert vehicles["loaded"] == ["a", "b"]
    assert twinbook.diff_products("a", "b", attrs=[]) == result


@pytest.mark.parametrize(
    ("attrs", "expected"),
    [
        (["mixed"], {"mixed": (3, "3", None)}),
        (["label"], {"label": ("x", "y", None)}),
        (["nobody"], {"nobody": (None, None, None)}),
        (["a_only", "b_only"], {"a_only": (7, None, None), "b_only": (None, 9, None)}),
        (["awd", "cd", "awd"], {"awd": (True, False, 1), "cd": (0.3, 0.25, 0.3 - 0.25)}),
        (["usd_file"], {"usd_file": ("a.usda", "b.usda", None)}),
    ],
)
def test_named_keys(vehicles, attrs, expected):
    vehicles["a"], vehicles["b"] = A, B
    result = twinbook.diff_products(path_a="a", path_b="b", attrs=attrs)
    assert result == expected and list(result) == list(expected)


def test_true_against_a_float(vehicles):
    vehicles["a"], vehicles["b"] = {"k": True}, {"k": 2.5}
    assert twinbook.diff_products("a", "b") == {"k": (True, 2.5, -1.5)}


@pytest.mark.parametrize("attrs", [("cd",), "cd", {"cd": 1}])
def test_attrs_must_be_a_list(vehicles, attrs):
    with pytest.raises(TypeError, match="attrs"):
        twinbook.diff_products("a", "b", attrs)
    assert vehicles["loaded"] == []


def test_product_diff_on_real_products(make_product, tmp_path):
    a = make_product("sedan", layers={"prototype": {"quenvar:current:cd": ("double", 0.3)},
                                      "design_intent": {"quenvar:product:mass": ("double", 1500.0),
                                                        "quenvar:target:cd": ("double", 0.28)}})
    b = make_product("coupe", layers={"design_intent": {"quenvar:product:mass": ("double", 1350.0),
                                                        "quenvar:product:cd": ("double", 0.33)}})
    result = twinbook.diff_products(str(a), Path(b))
    assert result["mass"] == (1500.0, 1350.0, 150.0)
    assert result["cd"] == (0.3, 0.33, 0.3 - 0.33)  # A's current value against B's design value
    assert "target_cd" not in result  # only A has it

    loose = tmp_path / "loose.usda"
    loose.write_text('#usda 1.0\ndef "x"\n{\n}\n')
    assert twinbook.diff_products(loose, a) == {}
    assert twinbook.diff_products(loose, a, ["mass"]) == {"mass": (None, 1500.0, None)}


BENCHMARK = '''\
def Scope "Competitors"
{
    def Scope "alpha"
    {
        double quenvar:current:cd = 0.25
        int quenvar:product:doors = 2
        string quenvar:product:label = "alpha"
        string quenvar:provenance:solver = "theirs"
        double quenvar:product:only_alpha = 1
        double quenvar:product:mass
    }
    def Scope "beta"
    {
        double quenvar:current:cd = 0.27
    }
}'''


@pytest.fixture
def benchmarked(make_product):
    return make_product(
        "sedan",
        layers={
            "prototype": {"quenvar:current:cd": ("double", 0.3), "quenvar:provenance:solver": ("string", "ours")},
            "benchmark": BENCHMARK,
            "design_intent": {"quenvar:product:doors": ("int", 4), "quenvar:product:label": ("string", "sedan"),
                              "quenvar:product:mass": ("double", 1500.0),
                              "quenvar:product:only_ours": ("double", 2.0)},
        },
    )


def test_competitor_diff_by_full_attribute_name(benchmarked):
    result = twinbook.diff_against_benchmark(benchmarked, "alpha")
    assert list(result) == sorted(result)
    assert {k: v for k, v in result.items() if k.startswith("quenvar:")} == {
        "quenvar:current:cd": (0.3, 0.25, 0.3 - 0.25),
        "quenvar:product:doors": (4, 2, 2),
        "quenvar:product:label": ("sedan", "alpha", None),
        "quenvar:product:mass": (1500.0, None, None),  # declared without a value on the competitor
    }
    assert type(result["quenvar:product:doors"][2]) is int
    # Both prims are typed, so their schema attributes with fallback values are compared too.
    assert result["visibility"] == ("inherited", "inherited", None)


def test_competitor_values_are_composed_over_all_layers(make_product):
    root = make_product(
        "sedan",
        layers={"prototype": 'double quenvar:current:cd = 0.3\nover "Competitors"\n{\n    over "alpha"\n    {\n'
                             "        double quenvar:current:cd = 0.2\n    }\n}",
                "benchmark": BENCHMARK},
    )
    assert twinbook.diff_against_benchmark(usda_path=str(root), competitor_name="alpha")["quenvar:current:cd"] == (
        0.3, 0.2, 0.3 - 0.2)


@pytest.mark.parametrize("name", ["gamma", "..", ".", "", "alpha/beta", "a-b", "Competitors", "/sedan"])
def test_unknown_or_invalid_competitor_is_not_found(benchmarked, name):
    with pytest.raises(ValueError) as raised:
        twinbook.diff_against_benchmark(benchmarked, name)
    assert str(raised.value) == f"Competitor '{name}' not found. Available: ['alpha', 'beta']"


def test_product_without_competitors(make_product, tmp_path):
    bare = make_product(layers={"prototype": {"quenvar:current:cd": ("double", 0.3)}})
    with pytest.raises(ValueError) as raised:
        twinbook.diff_against_benchmark(bare, "alpha")
    assert str(raised.value) == "Competitor 'alpha' not found. Available: []"

    loose = tmp_path / "loose.usda"
    loose.write_text('#usda 1.0\ndef "x"\n{\n    def "Competitors"\n    {\n        def "alpha"\n        {\n'
                     "        }\n    }\n}\n")
    with pytest.raises(ValueError, match=r"^Competitor 'alpha' not found\. Available: \[\]$"):
        twinbook.diff_against_benchmark(loose, "alpha")


@pytest.mark.parametrize("name", [None, b"alpha", ["alpha"]])
def test_competitor_name_must_be_text(benchmarked, name):
    with pytest.raises(TypeError, match="competitor_name"):
        twinbook.diff_against_benchmark(benchmarked, name)

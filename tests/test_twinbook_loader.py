import pathlib

import pytest
from pxr import Sdf, Vt

from quenvar_platform.core import twinbook


def plain_product(tmp_path, body, design_intent=None, name="demo"):
    """A root with a typeless product prim (no schema fallbacks), and optionally a design-intent layer."""
    folder = tmp_path / "products" / name
    (folder / "layers").mkdir(parents=True)
    sublayers = ""
    if design_intent is not None:
        (folder / "layers" / "design_intent.usda").write_text(
            f'#usda 1.0\nover "{name}"\n{{\n{design_intent}\n}}\n', encoding="utf-8")
        sublayers = "    subLayers = [@./layers/design_intent.usda@]\n"
    root = folder / f"{name}.usda"
    root.write_text(f'#usda 1.0\n(\n    defaultPrim = "{name}"\n{sublayers})\n\ndef "{name}"\n{{\n{body}\n}}\n',
                    encoding="utf-8")
    return root


def vehicle_of(tmp_path, body):
    vehicle = twinbook.load_product(plain_product(tmp_path, body))
    del vehicle["usd_file"], vehicle["_design_keys"]
    return vehicle


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        pytest.param(
            "double quenvar:current:cd = 0.3\ndouble quenvar:target:cd = 0.28",
            {"cd": 0.3, "target_cd": 0.28},
            id="current-wins-over-target",
        ),
        pytest.param(
            "double mass = 1400\ndouble quenvar:product:mass = 1500",
            {"mass": 1500.0},
            id="design-parameter-wins-over-bare",
        ),
        pytest.param(
            "double quenvar:product:cd = 0.2\ndouble quenvar:target:cd = 0.28",
            {"cd": 0.28, "target_cd": 0.28},
            id="target-wins-over-design-parameter",
        ),
        pytest.param(
            "double target_cd = 0.5\ndouble quenvar:target:cd = 0.28",
            {"cd": 0.28, "target_cd": 0.28},
            id="bare-never-replaces-a-namespaced-key",
        ),
        pytest.param(
            "string quenvar:provenance:fingerprint = \"sha256:ab\"\nint quenvar:req:count = 3\n"
            "string quenvar:target_src:cd = \"img:1|img:2\"",
            {"quenvar_provenance_fingerprint": "sha256:ab", "quenvar_req_count": 3,
             "quenvar_target_src_cd": "img:1|img:2"},
            id="other-namespaces-keep-full-names",
        ),
        pytest.param(
            "double quenvar:current:cd\nint quenvar:product:doors",
            {},
            id="attributes-without-value-are-absent",
        ),
        pytest.param(
            "int quenvar:product:doors = 4\nbool quenvar:product:awd = true\nstring label = \"x\"",
            {"doors": 4, "awd": True, "label": "x"},
            id="values-keep-their-python-types",
        ),
    ],
)
def test_short_names_and_priorities(tmp_path, body, expected):
    vehicle = vehicle_of(tmp_path, body)
    assert vehicle == expected
    for key, value in expected.items():
        assert type(vehicle[key]) is type(value)


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        pytest.param(
            "double quenvar:target:cd = 0.3\ndouble quenvar:target:cd_tol = 0.01",
            {"cd_tol": 0.01, "target_cd_tol": 0.01,
             "target_cd_min": 0.3 - 0.01, "target_cd_nominal": 0.3, "target_cd_max": 0.3 + 0.01},
            id="hand-set-target-and-tolerance",
        ),
        pytest.param(
            "double quenvar:target:cd = 0.3\ndouble quenvar:target:cd_min = 0.2\ndouble quenvar:target:cd_tol = 0.01",
            {"target_cd_min": 0.2, "target_cd_nominal": 0.3, "target_cd_max": 0.31},
            id="hand-set-bound-is-kept",
        ),
        pytest.param(
            "double target_range = 1500\nint range_tolerance = 25",
            {"target_range_min": 1475.0, "target_range_nominal": 1500.0, "target_range_max": 1525.0},
            id="bare-tolerance-word",
        ),
        pytest.param(
            "int target_range = 1500\nint target_range_tolerance = 25",
            {"target_range_min": 1475.0, "target_range_nominal": 1500.0, "target_range_max": 1525.0},
            id="integers-give-floats",
        ),
        pytest.param(
            "double target_load = 0.5\nbool target_load_tol = true",
            {"target_load_min": -0.5, "target_load_nominal": 0.5, "target_load_max": 1.5},
            id="true-counts-as-one",
        ),
    ],
)
def test_tolerance_ranges(tmp_path, body, expected):
    vehicle = vehicle_of(tmp_path, body)
    for key, value in expected.items():
        assert vehicle[key] == pytest.approx(value)
        assert type(vehicle[key]) is type(value)


@pytest.mark.parametrize(
    "body",
    [
        'double target_cd = 0.3\nstring target_cd_tol = "0.01"',
        "double target_cd = 0.3\ndouble[] target_cd_tol = [0.01]",
        'string target_cd = "0.3"\ndouble target_cd_tol = 0.01',
        "double target_cd_tol = 0.01",
        "double target_ = 0.3\ndouble _tol = 0.01\ndouble target__tol = 0.01",
    ],
    ids=["text-tolerance", "array-tolerance", "text-target", "no-target", "empty-kpi-name"],
)
def test_no_range_without_two_numbers(tmp_path, body):
    assert not any(key.endswith(("_min", "_nominal", "_max")) for key in vehicle_of(tmp_path, body))


def test_vehicle_dict_order_follows_the_scan(tmp_path):
    body = "\n".join([
        "double bare_b = 2",
        "double quenvar:product:mass = 1500",
        "double quenvar:current:cd = 0.3",
        "string quenvar:provenance:solver = \"s\"",
        "double quenvar:target:cd = 0.28",
        "double quenvar:target:cd_tol = 0.01",
    ])
    # OpenUSD lists a prim's attributes by name; namespaces other than the three
    # ranked ones come first, then current, target and design values, then bare ones.
    assert list(vehicle_of(tmp_path, body)) == [
        "quenvar_provenance_solver", "cd", "target_cd", "cd_tol", "target_cd_tol", "mass", "bare_b",
        "target_cd_min", "target_cd_nominal", "target_cd_max",
    ]


def test_load_product_composes_layers_and_adds_its_own_keys(make_product):
    root = make_product(
        "sedan",
        layers={
            "prototype": {"quenvar:current:cd": ("double", 0.31), "resultsHistory": ("string[]", ["r1", "r2"])},
            "design_intent": {"quenvar:current:cd": ("double", 0.5), "quenvar:product:mass": ("double", 1500.0),
                              "quenvar:target:cd": ("double", 0.28)},
        },
        extra_sublayers={"layers/session/alice.usda": {"quenvar:product:width": ("double", 1.9)}},
        root_body={"quenvar:product:mass": ("double", 1450.0)},
    )
    vehicle = twinbook.load_product(str(root))
    assert vehicle["cd"] == 0.31  # the prototype is the stronger layer
    assert vehicle["mass"] == 1450.0  # the root is stronger than every sublayer
    assert vehicle["width"] == 1.9
    assert vehicle["target_cd"] == 0.28
    assert isinstance(vehicle["resultsHistory"], Vt.StringArray)
    assert list(vehicle["resultsHistory"]) == ["r1", "r2"]
    assert vehicle["usd_file"] == str(root)
    # Design keys come from the design-intent file alone, never from results or targets.
    assert vehicle["_design_keys"] == {"mass"}
    assert twinbook.load_product(usda_path=pathlib.Path(root))["usd_file"] == str(root)


def test_competitor_prims_are_not_part_of_the_product(make_product):
    root = make_product(layers={"benchmark": 'def Scope "Competitors"\n{\n    def Scope "rival"\n    {\n'
                                             "        double quenvar:current:cd = 0.2\n    }\n}"})
    assert "cd" not in twinbook.load_product(root)


def test_stage_without_default_prim_loads_as_empty_dict(tmp_path):
    root = tmp_path / "loose.usda"
    root.write_text('#usda 1.0\ndef "a"\n{\n    double quenvar:current:cd = 0.3\n}\n')
    assert twinbook.load_product(root) == {}


def test_unreadable_product_raises_what_openusd_raises(tmp_path):
    with pytest.raises(Exception, match="missing.usda"):
        twinbook.load_product(tmp_path / "missing.usda")
    with pytest.raises(TypeError):
        twinbook.load_product(42)


DESIGN_INTENT_LINES = """\
    double quenvar:product:mass = 1500
    custom double quenvar:product:width = 1.9
    double quenvar:target:cd = 0.28
    double target_cd_min = 0.25
    double[] xs = [1, 2]
    int count=3
    string label = "x"
    float3 extent = (1, 2, 3)
    token kind = "car"
    bool quenvar:current:ok = true
    double pending
    def Scope "Parts"
    {
        double quenvar:product:axle_load = 900
    }"""


def test_design_keys_are_scalar_declarations_of_the_design_intent_file(tmp_path):
    root = plain_product(tmp_path, "double quenvar:product:root_only = 1", design_intent=DESIGN_INTENT_LINES)
    assert twinbook.load_product(root)["_design_keys"] == {"mass", "target_cd_min", "count", "label", "axle_load"}
    assert twinbook._design_intent_keys(usda_path=str(root)) == {
        "mass", "target_cd_min", "count", "label", "axle_load"}


def test_design_keys_fall_back_to_the_root_file(tmp_path):
    root = plain_product(tmp_path, "double quenvar:product:mass = 1500\nint doors = 4\nstring quenvar:req:x = \"r\"")
    assert twinbook._design_intent_keys(root) == {"mass", "doors"}
    assert twinbook._design_intent_keys(tmp_path / "nowhere" / "x.usda") == set()


def test_a_binary_layer_declares_the_keys_of_its_text_form(tmp_path):
    text_root = plain_product(tmp_path, DESIGN_INTENT_LINES, name="flat")
    binary_root = text_root.with_suffix(".usdc")
    assert Sdf.Layer.FindOrOpen(str(text_root)).Export(str(binary_root))
    text_root.unlink()
    assert binary_root.read_bytes().startswith(b"PXR-USDC")
    keys = {"mass", "target_cd_min", "count", "label", "axle_load"}
    assert twinbook._design_intent_keys(binary_root) == keys
    vehicle = twinbook.load_product(binary_root)
    assert (vehicle["_design_keys"], vehicle["mass"]) == (keys, 1500.0)


def test_design_key_read_failures(tmp_path, monkeypatch):
    root = plain_product(tmp_path, "", design_intent="double quenvar:product:mass = 1500")
    (root.parent / "layers" / "design_intent.usda").write_bytes(b"double quenvar:product:m\xe9 = 1\n")
    with pytest.raises(UnicodeDecodeError):
        twinbook._design_intent_keys(root)

    def refuse(self, *args, **kwargs):
        raise PermissionError(13, "Permission denied", str(self))

    monkeypatch.setattr(pathlib.Path, "read_text", refuse)
    assert twinbook._design_intent_keys(root) == set()


def test_load_product_goes_through_the_module_members(tmp_path, monkeypatch):
    root = plain_product(tmp_path, "double quenvar:product:mass = 1500")
    monkeypatch.setattr(twinbook, "_design_intent_keys", lambda path: {"patched", str(path)})
    monkeypatch.setattr(twinbook, "_scan_prim_attributes", lambda prim: {"prim": str(prim.GetPath())})
    assert twinbook.load_product(root) == {"prim": "/demo", "usd_file": str(root),
                                           "_design_keys": {"patched", str(root)}}

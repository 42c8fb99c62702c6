"""The highway-range model against hand-computed figures."""

import math
import sys
from decimal import Decimal
from fractions import Fraction

import pytest

from fakes.products import prim_body
from quenvar_platform.core import milereach

BARE = {"mass": 1800, "frontal_area": 2.2, "target_cd": 0.24}


def competitors(**children):
    """A ``Competitors`` scope with one child per keyword (body: attribute -> (type, value))."""
    inner = "".join(f'    def Scope "{name}"\n    {{\n{prim_body(body, "        ")}    }}\n'
                    for name, body in children.items())
    return f'    def Scope "Competitors"\n    {{\n{inner}    }}\n'


def report_of(make_product, vehicle=BARE, cd=0.25, **product):
    return milereach.range_competitiveness(dict(vehicle), make_product(**product), cd)


def test_a_bare_product_gets_the_default_conditions(make_product):
    report = report_of(make_product)
    assert list(report) == [
        "product", "cd", "cda", "range_km", "battery_kwh", "crr", "aux_power_kw", "highway_speed_kmh",
        "segment_verdict", "mass_kg", "frontal_area", "competitors", "sensitivity_per_0_01_cd",
        "range_at_target_cd", "target_cd",
    ]
    assert report == {
        "product": "demo", "cd": 0.25, "cda": 0.55, "range_km": 555.3, "battery_kwh": 100.0, "crr": 0.009,
        "aux_power_kw": 0.7, "highway_speed_kmh": 120.0, "segment_verdict": "competitive within segment",
        "mass_kg": 1800, "frontal_area": 2.2, "competitors": [], "sensitivity_per_0_01_cd": 15.5,
        "range_at_target_cd": 570.9, "target_cd": 0.24,
    }
    assert type(report["cd"]) is float and type(report["mass_kg"]) is int


def test_competitors_are_read_in_stage_order_and_the_unusable_skipped(make_product):
    children = competitors(
        rival={"quenvar:current:cd": ("double", 0.3), "quenvar:product:reference_area_m2": ("double", 2.3),
               "quenvar:product:mass": ("double", 2000.0)},
        no_area={"quenvar:current:cd": ("double", 0.3), "quenvar:product:reference_area_m2": ("double", 0.0)},
        no_cd={"quenvar:product:reference_area_m2": ("double", 2.3)},
        named={"quenvar:product:name": ("string", "Rival GT"), "quenvar:current:cd": ("double", 0.28),
               "quenvar:product:reference_area_m2": ("double", 2.25),
               "quenvar:product:rolling_resistance": ("double", 0.008),
               "quenvar:product:battery_capacity_kwh": ("string", "90")},
        massless={"quenvar:current:cd": ("double", 0.3), "quenvar:product:reference_area_m2": ("double", 2.3)},
        valueless_name="string quenvar:product:name\ndouble quenvar:current:cd = 0.3\n"
                       "double quenvar:product:reference_area_m2 = 2.3",
    )
    entries = report_of(make_product, children=children)["competitors"]
    assert entries[0] == {"name": "rival", "cd": 0.3, "cda": 0.69, "range_km": 447.7, "delta_km": 107.7}
    assert [entry["name"] for entry in entries] == ["rival", "Rival GT", "massless", None]
    assert entries[1]["cda"] == 0.63
    massless = entries[2]
    assert massless["range_km"] > entries[0]["range_km"], "a competitor without mass is computed with mass 0"


def test_a_layered_product_is_read_as_composed(make_product):
    rival = competitors(rival={"quenvar:current:cd": ("double", 0.3),
                               "quenvar:product:reference_area_m2": ("double", 2.3),
                               "quenvar:product:mass": ("double", 2000.0)})
    report = report_of(make_product, root_body={"batteryCapacity": ("double", 75.0)}, layers={
        "benchmark": rival, "design_intent": {"quenvar:product:battery_capacity_kwh": ("double", 82.0)}})
    assert report["battery_kwh"] == 82.0 and report["range_km"] == 455.4
    assert report["competitors"] == [{"name": "rival", "cd": 0.3, "cda": 0.69, "range_km": 447.7, "delta_km": 7.7}]


def test_loading_imports_no_other_platform_module(fresh_python):
    loaded = fresh_python("import sys, quenvar_platform.core.milereach\n"
                          "print(sorted(name for name in sys.modules if name.startswith('quenvar_platform.')))")
    assert loaded.stdout.split("\n")[0] == "['quenvar_platform.core', 'quenvar_platform.core.milereach']", loaded.stderr


@pytest.mark.parametrize(
    ("attributes", "field", "expected"),
    [
        ({"rollingResistance": ("double", 0.012)}, "crr", 0.012),
        ({"rollingResistance": ("double", 0.012), "quenvar:product:rolling_resistance": ("double", 0.008)},
         "crr", 0.008),
        ({"batteryCapacity": ("double", 75.0)}, "battery_kwh", 75.0),
        ({"batteryCapacity": ("double", 75.0), "quenvar:product:battery_capacity_kwh": ("double", 82.0)},
         "battery_kwh", 82.0),
        ({"quenvar:product:auxiliary_power_kw": ("string", "1.5")}, "aux_power_kw", 1.5),
        ({"quenvar:product:highway_speed_mps": ("double", 25.0)}, "highway_speed_kmh", 90.0),
        ({"quenvar:product:auxiliary_power_kw": ("double", -100.0)}, "range_km", 0),
    ],
    ids=["legacy-crr", "canonical-crr-wins", "legacy-battery", "canonical-battery-wins", "numeric-text",
         "speed", "no-consumption-no-range"],
)
def test_product_conditions_from_the_stage(make_product, attributes, field, expected):
    report = report_of(make_product, root_body=attributes)
    assert report[field] == expected and type(report[field]) is type(expected)


def test_a_product_that_uses_no_energy_has_a_whole_zero_range(make_product):
    report = report_of(make_product, root_body={"quenvar:product:auxiliary_power_kw": ("double", -100.0)},
                       children=competitors(rival={"quenvar:current:cd": ("double", 0.3),
                                                   "quenvar:product:reference_area_m2": ("double", 2.3)}))
    assert report["range_km"] == 0 and report["sensitivity_per_0_01_cd"] == 0
    assert type(report["sensitivity_per_0_01_cd"]) is int
    assert report["competitors"][0]["range_km"] == 0 and type(report["competitors"][0]["delta_km"]) is int


@pytest.mark.parametrize(
    ("vehicle", "listed"),
    [
        ({}, "mass, frontal_area, target_cd"),
        ({"mass": 1800, "frontal_area": 2.2, "target_cd": 0}, "target_cd"),
        ({"mass": None, "frontal_area": "", "target_cd": 0.24}, "mass, frontal_area"),
    ],
)
def test_missing_parameters_are_named_in_order(vehicle, listed):
    message = (f"Product missing required parameters for the range model: {listed} — set them with set-param "
               "(e.g. set-param mass=1800 frontal_area=2.2)")
    with pytest.raises(ValueError) as raised:
        milereach.range_competitiveness(vehicle, "/nonexistent/product.usda", 0.25)
    assert str(raised.value) == message


@pytest.mark.parametrize("attribute", ["quenvar:product:highway_speed_mps", "quenvar:product:drivetrain_efficiency"])
def test_a_zero_divisor_is_named(make_product, attribute):
    with pytest.raises(ValueError, match=f"^{attribute} is 0.0: "):
        report_of(make_product, root_body={attribute: ("double", 0.0)})


def test_values_that_do_not_convert_fail_the_report(make_product):
    with pytest.raises(ValueError):
        report_of(make_product, root_body={"rollingResistance": ("string", "low"),
                                           "quenvar:product:rolling_resistance": ("double", 0.008)})
    skipped = competitors(ghost={"quenvar:product:rolling_resistance": ("string", "n/a")})
    with pytest.raises(ValueError):
        report_of(make_product, children=skipped)


@pytest.mark.parametrize(
    ("vehicle_name", "product"),
    [(None, "demo"), ("", "demo"), ("Aurora S", "Aurora S")],
)
def test_the_product_is_named_by_the_vehicle_else_the_prim(make_product, vehicle_name, product):
    vehicle = dict(BARE) if vehicle_name is None else {**BARE, "name": vehicle_name}
    assert report_of(make_product, vehicle=vehicle)["product"] == product


@pytest.mark.parametrize(
    ("cda", "verdict"),
    [
        (0.95, "significantly above segment — major range penalty vs competitors"),
        (0.9, "above segment average — moderate range disadvantage"),
        (0.86, "above segment average — moderate range disadvantage"),
        (0.85, "competitive within segment"),
    ],
)
def test_segment_verdict_bounds_are_strict(cda, verdict):
    assert milereach._segment_verdict(cda) == verdict


@pytest.mark.parametrize(
    ("function", "arguments", "named"),
    [
        ("range_competitiveness", ([], "p.usda", 0.25), "vehicle"),
        ("range_competitiveness", (BARE, "p.usda", "0.25"), "cd"),
        ("range_competitiveness", (BARE, "p.usda", None), "cd"),
        ("range_competitiveness", (BARE, 42, 0.25), "usd_path"),
        ("_segment_verdict", ("0.95",), "cda"),
        ("_segment_verdict", (None,), "cda"),
        ("_segment_verdict", (b"0.95",), "cda"),
        ("_segment_verdict", (0.9 + 0j,), "cda"),
        ("_read_double", (None, "quenvar:product:mass", "7"), "fallback"),
        ("_read_double", (None, "quenvar:product:mass", None), "fallback"),
    ],
)
def test_argument_types_are_checked_first(function, arguments, named):
    with pytest.raises(TypeError, match=f"^{named} must be"):
        getattr(milereach, function)(*arguments)


@pytest.mark.parametrize(
    ("cd", "shown"),
    [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf"), (Decimal("NaN"), "nan"),
     (Decimal("-Infinity"), "-inf")],
)
def test_a_drag_coefficient_that_is_not_finite_is_refused_first(cd, shown):
    # Before the vehicle's parameters are looked at or the stage is opened (it does not exist here).
    for vehicle in (BARE, {}):
        with pytest.raises(ValueError, match=f"^cd must be a finite number, not {shown}$"):
            milereach.range_competitiveness(dict(vehicle), "/nonexistent/product.usda", cd)


@pytest.mark.parametrize("cd", [Fraction(1, 4), Decimal("0.25"), True])
def test_any_number_that_float_takes_is_a_drag_coefficient(make_product, cd):
    report = report_of(make_product, cd=cd)
    assert report["cd"] == float(cd) and type(report["cd"]) is float
    assert milereach._segment_verdict(Fraction(19, 20)).startswith("significantly above")


def test_read_double_falls_back_for_absent_and_valueless_attributes(make_product):
    from pxr import Usd

    stage = Usd.Stage.Open(str(make_product(root_body="double a = 2\ndouble b\nstring c = \"3.5\"")))
    prim = stage.GetDefaultPrim()
    assert [milereach._read_double(prim, name, 7) for name in "abcd"] == [2.0, 7.0, 3.5, 7.0]
    assert milereach._read_double(prim, "d", Fraction(15, 2)) == 7.5
    assert milereach._read_double(prim, "a", 10**400) == 2.0, "the fallback is converted only when it is used"


RIVAL = {"quenvar:current:cd": ("double", 0.3), "quenvar:product:reference_area_m2": ("double", 2.3),
         "quenvar:product:mass": ("double", 2000.0)}


def refused_inputs():
    """(case, vehicle changes, own attributes, rival's changes, the field named, the value shown)."""
    cases = [
        ("mass nan", {"mass": math.nan}, {}, None, "mass", "nan"),
        ("mass text nan", {"mass": "nan"}, {}, None, "mass", "nan"),
        ("mass -inf", {"mass": -math.inf}, {}, None, "mass", "-inf"),
        ("frontal_area nan", {"frontal_area": math.nan}, {}, None, "frontal_area", "nan"),
        ("frontal_area text inf", {"frontal_area": "inf"}, {}, None, "frontal_area", "inf"),
        ("target_cd inf", {"target_cd": math.inf}, {}, None, "target_cd", "inf"),
        ("target_cd nan", {"target_cd": math.nan}, {}, None, "target_cd", "nan"),
        ("legacy crr", {}, {"rollingResistance": ("double", math.nan)}, None, "rollingResistance", "nan"),
        ("legacy battery", {}, {"batteryCapacity": ("string", "inf")}, None, "batteryCapacity", "inf"),
    ]
    for attribute in ("rolling_resistance", "battery_capacity_kwh", "air_density_kgm3", "highway_speed_mps",
                      "drivetrain_efficiency", "auxiliary_power_kw"):
        name = f"quenvar:product:{attribute}"
        cases.append((attribute, {}, {name: ("double", math.nan)}, None, name, "nan"))
    cases.append(("speed text", {}, {"quenvar:product:highway_speed_mps": ("string", "-inf")}, None,
                  "quenvar:product:highway_speed_mps", "-inf"))
    for attribute, value, shown in (("quenvar:current:cd", math.nan, "nan"),
                                    ("quenvar:product:reference_area_m2", math.inf, "inf"),
                                    ("quenvar:product:mass", math.nan, "nan"),
                                    ("quenvar:product:rolling_resistance", math.nan, "nan"),
                                    ("quenvar:product:battery_capacity_kwh", -math.inf, "-inf")):
        cases.append((f"rival {attribute}", {}, {}, {attribute: ("double", value)},
                      f"/demo/Competitors/rival.{attribute}", shown))
    return cases


@pytest.mark.parametrize(("case", "vehicle", "own", "rival", "field", "shown"), refused_inputs(),
                         ids=[case[0] for case in refused_inputs()])
def test_a_number_the_report_computes_from_that_is_not_finite_is_refused_by_name(
        make_product, case, vehicle, own, rival, field, shown):
    children = competitors(rival=RIVAL | rival) if rival else ""
    with pytest.raises(ValueError) as raised:
        report_of(make_product, vehicle=BARE | vehicle, root_body=own, children=children)
    assert str(raised.value) == f"{field} must be a finite number, not {shown}"


@pytest.mark.parametrize("constant", ["_GRAVITY", "_DEFAULT_HIGHWAY_SPEED_MPS", "_SEGMENT_CDA_MAJOR"])
def test_a_module_constant_patched_to_nan_gives_no_report(make_product, monkeypatch, constant):
    monkeypatch.setattr(milereach, constant, math.nan)
    with pytest.raises(ValueError, match=f"^{constant} must be a finite number, not nan$"):
        report_of(make_product)


def test_the_vehicle_is_checked_before_the_stage_is_opened():
    with pytest.raises(ValueError, match="^mass must be a finite number, not nan$"):
        milereach.range_competitiveness(BARE | {"mass": "nan"}, "/nonexistent/product.usda", 0.25)


def test_the_product_object_refuses_what_its_model_refuses(make_product):
    from quenvar_platform.core.vehiclehub import VehicleHub

    with pytest.raises(ValueError, match="^frontal_area must be a finite number, not nan$"):
        VehicleHub(make_product(), BARE | {"frontal_area": math.nan}).range_competitiveness(0.25)


@pytest.mark.parametrize(
    ("cd", "vehicle", "own", "field", "shown"),
    [
        (2.0, {"frontal_area": 1e308}, {}, "cda", "inf"),
        (0.25, {"target_cd": 1e300, "frontal_area": 1e10}, {}, "target_cd * frontal_area", "inf"),
        (-1.0, {"frontal_area": 1.79e308}, {}, "cda - 0.01 * frontal_area", "-inf"),
        (0.25, {}, {"quenvar:product:battery_capacity_kwh": ("double", 1e308)}, "range_km", "inf"),
        (0.25, {}, {"quenvar:product:highway_speed_mps": ("double", 1e308)}, "highway_speed_kmh", "inf"),
        # The drag force overflows to inf and the rolling force to -inf: their sum has no value.
        (0.25, {"mass": -1e308}, {"quenvar:product:air_density_kgm3": ("double", 1e308),
                                  "quenvar:product:rolling_resistance": ("double", 1e10)}, "range_km", "nan"),
    ],
    ids=["own drag area", "drag area at target", "drag area 0.01 less", "range", "speed in km/h",
         "forces without a sum"],
)
def test_finite_inputs_whose_figures_overflow_give_no_report(make_product, cd, vehicle, own, field, shown):
    with pytest.raises(ValueError) as raised:
        report_of(make_product, vehicle=BARE | vehicle, cd=cd, root_body=own)
    assert str(raised.value) == f"{field} must be a finite number, not {shown}"


def test_a_competitor_whose_figures_overflow_is_refused_by_name(make_product):
    children = competitors(rival=RIVAL | {"quenvar:product:battery_capacity_kwh": ("double", 1e308)})
    with pytest.raises(ValueError) as raised:
        report_of(make_product, children=children)
    assert str(raised.value) == "range_km of competitor /demo/Competitors/rival must be a finite number, not inf"


@pytest.mark.parametrize(
    ("vehicle", "own", "rival", "expected"),
    [
        # A force that overflows only on the way: the consumption is beyond any battery, the range 0 km.
        ({"mass": 1e308}, {}, {}, {"range_km": 0.0, "range_at_target_cd": 0.0, "sensitivity_per_0_01_cd": 0.0}),
        ({"mass": sys.float_info.max}, {}, {}, {"range_km": 0.0, "segment_verdict": "competitive within segment"}),
        ({"frontal_area": 1e300}, {}, {}, {"cda": 2.5e299, "range_km": 0.0}),
        ({"mass": "1800", "frontal_area": "2.2", "target_cd": "0.24"}, {}, {}, {"range_km": 555.3,
                                                                              "range_at_target_cd": 570.9}),
        ({"mass": -1800, "target_cd": -0.24}, {}, {}, {"cda": 0.55}),
        ({}, {"quenvar:product:battery_capacity_kwh": ("double", 1e300)}, {}, {"range_km": 5.553493832403759e300}),
        ({}, {"quenvar:product:auxiliary_power_kw": ("double", -sys.float_info.max)}, {}, {"range_km": 0}),
        ({}, {"quenvar:product:highway_speed_mps": ("double", -33.33)}, {}, {"highway_speed_kmh": -120.0}),
        # A skipped competitor is not computed from.
        ({}, {}, {"quenvar:current:cd": ("double", 0.0), "quenvar:product:mass": ("double", math.nan)},
         {"competitors": []}),
        # Nor is a legacy value that the canonical one shadows.
        ({}, {"rollingResistance": ("double", math.nan), "quenvar:product:rolling_resistance": ("double", 0.009)},
         {}, {"range_km": 555.3}),
        ({}, {}, {"quenvar:product:mass": ("double", sys.float_info.max)}, {"competitors": [
            {"name": "rival", "cd": 0.3, "cda": 0.69, "range_km": 0.0, "delta_km": 555.3}]}),
    ],
    ids=["mass 1e308", "largest mass", "huge area", "numeric text", "negative", "huge battery", "largest negative aux",
         "negative speed", "skipped competitor", "shadowed legacy value", "competitor of the largest mass"],
)
def test_the_nearest_legal_inputs_still_give_a_report(make_product, vehicle, own, rival, expected):
    children = competitors(rival=RIVAL | rival) if rival else ""
    report = report_of(make_product, vehicle=BARE | vehicle, root_body=own, children=children)
    assert {key: report[key] for key in expected} == expected

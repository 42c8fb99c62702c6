import pytest
from pxr import Sdf, Usd

from quenvar_platform.core import releases

NOTHING = "(no gate results recorded)"


def stage_with(history=None, targets=None, extra="", default_prim=True):
    """A product stage whose prim holds `history` (list of entries) and `targets` (name -> USD literal)."""
    lines = []
    if history is not None:
        quoted = ", ".join('"' + entry.replace('"', '\\"') + '"' for entry in history)
        lines.append(f"string[] resultsHistory = [{quoted}]")
    for name, literal in (targets or {}).items():
        lines.append(f"{literal.split(' ', 1)[0] if ' ' in literal else 'double'} quenvar:target:{name} = "
                     f"{literal.split(' ', 1)[1] if ' ' in literal else literal}")
    header = '(\n    defaultPrim = "car"\n)\n' if default_prim else ""
    layer = Sdf.Layer.CreateAnonymous(".usda")
    layer.ImportFromString(f'#usda 1.0\n{header}\ndef Xform "car"\n{{\n' + "\n".join(lines) + f"\n{extra}\n}}\n")
    return Usd.Stage.Open(layer)


def summary(*args, **kwargs):
    return releases._build_validation_summary(stage_with(*args, **kwargs), "ignored.usda")


AERO_BOUNDS = {"cd_min": "0.2", "cd_max": "0.3", "cl_max": "0.1"}


@pytest.mark.parametrize(
    ("history", "targets", "expected"),
    [
        (None, AERO_BOUNDS, NOTHING),
        ([], AERO_BOUNDS, NOTHING),
        (["t=1|cd=0.25", "aero|cd=0.25"], AERO_BOUNDS, NOTHING),
        # Two domains, all inside: domains in name order, whatever the entry order.
        (["domain=dynamics|lateral_g=0.9", "t|domain=aero|cd=0.25|cl=0.05"],
         {**AERO_BOUNDS, "lateral_g_min": "0.8"}, "aero 2/2 pass \u00b7 dynamics 1/1 pass"),
        # The later entry of a domain decides, whatever time it carries.
        (["2026-02-01|domain=aero|cd=0.5", "2026-01-01|domain=aero|cd=0.25"], AERO_BOUNDS, "aero 1/1 pass"),
        # A domain name must begin the entry or follow a "|", in lower case; it ends at the first other character.
        (["domain=Aero|cd=0.5"], AERO_BOUNDS, NOTHING),
        (["xdomain=aero|cd=0.5"], AERO_BOUNDS, NOTHING),
        (["domain=|domain=aero.v2|cd=0.5"], AERO_BOUNDS, "aero 0/1 pass (cd FAIL)"),
        (["domain=aeroX|cd=0.5", "domain=aero|cd=0.25"], AERO_BOUNDS, "aero 1/1 pass"),
        (["domain=e+h_2-x|cd=0.25"], AERO_BOUNDS, "e+h_2-x 1/1 pass"),
        # KPI keys are trimmed and lower-cased before their bounds are looked up.
        (["domain=aero| CD =0.5"], AERO_BOUNDS, "aero 0/1 pass (cd FAIL)"),
        # Bounds belong to the KPI, not to the domain.
        (["domain=aero|cd=0.25", "domain=wind|cd=0.35"], AERO_BOUNDS, "aero 1/1 pass \u00b7 wind 0/1 pass (cd FAIL)"),
        # Inclusive bounds; one bound tests one side only.
        (["domain=aero|cd=0.2|cl=0.1"], AERO_BOUNDS, "aero 2/2 pass"),
        (["domain=aero|cl=-1e300"], AERO_BOUNDS, "aero 1/1 pass"),
        (["domain=aero|cl=nan"], AERO_BOUNDS, "aero 0/1 pass (cl FAIL)"),
        (["domain=aero|cd=-inf|cl=Infinity"], AERO_BOUNDS, "aero 0/2 pass (cd, cl FAIL)"),
        # Unbounded numbers and non-KPI fields never count; nor do the skipped keys, bounds or not.
        (["domain=aero|local=5|tz=UTC|run=3|cd=0.25|solver_rev=9|status_code=0|override_cd=9|timestamp=9"],
         {**AERO_BOUNDS, "solver_rev_max": "1", "status_code_min": "1", "override_cd_max": "1", "timestamp_max": "1"},
         "aero 1/1 pass"),
        # A domain whose latest entry has no bounded number is left out.
        (["domain=aero|cd=0.25", "domain=aero|cd=n/a|solver=x", "domain=dyn|cd=0.25"], AERO_BOUNDS, "dyn 1/1 pass"),
        # Failures listed in the order their fields first occur; a repeated key keeps its first place and last value.
        (["domain=aero|cl=0.5|x|cd=0.1|cl=0.05|cd=0.9|drag=1"], {**AERO_BOUNDS, "drag_max": "2"},
         "aero 2/3 pass (cd FAIL)"),
        (["domain=aero|cl=0.5|cd=0.1|drag=1"], {**AERO_BOUNDS, "drag_max": "2"}, "aero 1/3 pass (cl, cd FAIL)"),
        # Values as float() reads them.
        (["domain=aero|cd= 2_5e-2 |cl=0x1|drag=1.0.0"], {"cd_max": "0.3", "cl_max": "9", "drag_max": "9"},
         "aero 1/1 pass"),
        # Bounds read as float(): booleans, integers and numeric text convert.
        (["domain=aero|a=1|b=2|c=0.5"], {"a_max": "bool true", "b_min": "int 2", "c_max": 'string " 0.4 "'},
         "aero 2/3 pass (c FAIL)"),
    ],
)
def test_summary(history, targets, expected):
    assert summary(history, targets) == expected


def test_bound_without_a_value_is_no_bound():
    assert summary(["domain=aero|cd=0.9"], extra="double quenvar:target:cd_max") == NOTHING


def test_no_valid_default_prim():
    assert summary(["domain=aero|cd=0.25"], AERO_BOUNDS, default_prim=False) == NOTHING


@pytest.mark.parametrize(
    ("literal", "error", "shown"),
    [('string "low"', ValueError, "'low'"), ("double[] [0.1]", ValueError, r"Vt\.DoubleArray\(1, \(0\.1"),
     ('string[] ["0.1"]', TypeError, r"Vt\.StringArray")],
)
def test_a_bound_that_is_no_number_is_an_error_naming_it(literal, error, shown):
    with pytest.raises(error, match=r"^the target bound quenvar:target:cd_max is not a number: " + shown):
        summary(["domain=aero|cd=0.25"], {"cd_max": literal})


def test_bounds_are_read_only_for_numeric_values():
    # The broken bound is never read: the value beside it is no number.
    assert summary(["domain=aero|cd=high"], {"cd_max": 'string "low"'}) == NOTHING

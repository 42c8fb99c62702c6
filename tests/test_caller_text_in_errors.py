"""Caller text and numbers that the native code cannot hold as they are.

Messages show such text the way Python shows what it cannot encode (a lone
surrogate as a backslash escape); a value that is refused is refused with the
interpreter's own exception type, never as "Unable to cast ..." RuntimeError.
"""

import subprocess

import pytest
from pxr import Sdf, Usd

from quenvar_platform.core import crateworks, hostprobe, provenance, runledger, serverkeeper, twinbook

LONE = "\ud800"


@pytest.fixture
def registry(solver_registry):
    solver_registry.set_registry(
        {"aero": {"kpis": {"cd": {"usd_attr": "quenvar:current:cd"}}, "history_prefix": "domain=aero",
                  "source_prefix": "sim:aero"}},
        {"s": {"overrides": {"reject": [LONE]}}, LONE: {"overrides": "all of them"}},
    )
    return solver_registry


@pytest.fixture
def product(make_product):
    return make_product(layers={"prototype": {}})


def test_a_stripped_parameter_is_named_with_its_escape(registry):
    text, warnings = hostprobe.filter_overrides("s", '"\\ud800": 1\nkeep: 2\n')
    assert text == "keep: 2\n"
    assert warnings == ["stripped rejected param '\\ud800' from case.yaml (solver owns it)"]


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(lambda product: hostprobe.filter_overrides(LONE, "a: 1\n"), TypeError,
                     "overrides of solver '\\ud800' must be a mapping, not str", id="solver name"),
        pytest.param(lambda product: twinbook.diff_against_benchmark(product, LONE), ValueError,
                     "Competitor '\\ud800' not found. Available: []", id="competitor name"),
        pytest.param(lambda product: twinbook.write_domain_results(product, LONE, {"cd": 1.0}), ValueError,
                     "Unknown domain: \\ud800. Valid: ['aero']", id="domain"),
    ],
)
def test_messages_show_lone_surrogates_escaped(registry, product, call, error, message):
    with pytest.raises(error) as raised:
        call(product)
    assert str(raised.value) == message


def test_a_resource_line_shows_its_names_escaped():
    assert hostprobe._check_resource(LONE, 1, 2, unit="M\udcffB") == (
        "warn", "  \\ud800: 1 M\\udcffB available, 2 M\\udcffB recommended \u2014 may be slow or OOM")


@pytest.mark.parametrize(
    ("call", "error"),
    [
        pytest.param(lambda product: provenance.get_image_digest(LONE), UnicodeEncodeError, id="image argument"),
        pytest.param(lambda product: twinbook.tag_baseline(product, LONE, {"cd": 0.3}), UnicodeEncodeError,
                     id="baseline domain"),
        pytest.param(lambda product: twinbook.tag_baseline(product, "aero", {LONE: 0.3}), UnicodeEncodeError,
                     id="baseline KPI name"),
        pytest.param(lambda product: twinbook.tag_baseline(product, "aero", {"cd": 0.3}, run=LONE),
                     UnicodeEncodeError, id="baseline run pin"),
        pytest.param(lambda product: runledger.write_run_record(product, {}, "aero", "solver" + LONE),
                     UnicodeEncodeError, id="run record solver"),
        pytest.param(lambda product: serverkeeper.rotate_log_file(product, 0, keep=10**30), OverflowError,
                     id="backups to keep"),
    ],
)
def test_values_are_refused_with_the_interpreters_own_error(registry, product, call, error):
    prototype = Sdf.Layer.FindOrOpen(str(product.parent / "layers" / "prototype.usda"))
    before = prototype.ExportToString()
    with pytest.raises(error):
        call(product)
    assert prototype.ExportToString() == before


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda spec: twinbook.write_provenance_attrs(spec, {"a": "1"}, ns=LONE), id="namespace"),
        pytest.param(lambda spec: twinbook._layer_hand_set_target(spec, LONE), id="hand-set target"),
        pytest.param(lambda spec: twinbook._layer_derived_target_image(spec, LONE), id="derived target"),
    ],
)
def test_attribute_names_from_text_without_utf8_are_refused(call):
    layer = Sdf.Layer.CreateAnonymous()
    spec = Sdf.CreatePrimInLayer(layer, "/demo")
    with pytest.raises(UnicodeEncodeError):
        call(spec)
    assert not spec.attributes


def test_no_layer_is_named_by_text_without_utf8(product):
    assert twinbook._find_layer_by_name(Usd.Stage.Open(str(product)), "prototype" + LONE) is None


def test_a_time_limit_beyond_any_float_is_practically_none(fake_docker):
    fake_docker.on("manifest", "inspect", "img", stdout="{}")
    done = crateworks.run_manifest_inspect("img", timeout=10**400)
    assert isinstance(done, subprocess.CompletedProcess) and (done.returncode, done.stdout) == (0, "{}")

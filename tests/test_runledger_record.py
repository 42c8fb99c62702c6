import datetime
import os
import textwrap
from pathlib import Path

import pytest
from pxr import Sdf, Tf

from fakes.full_disk import run_with_room
from quenvar_platform import schema
from quenvar_platform.core import run_store, runledger, twinbook
from quenvar_platform.core.runledger import _make_run_id, local_iso, local_zone_name, write_run_record

INSTANT = datetime.datetime(2026, 4, 19, 5, 10, 10, 123456, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
STAMP = "20260419T051010123456"

KPI_DOMAINS = {"aero": {"kpis": {"cd": {"usd_attr": "quenvar:current:cd"}, "cl": {"usd_attr": "quenvar:current:cl"}}}}


def _provenance_double(prim, kv, *, ns="quenvar:provenance"):
    """The twin store's provenance write path for a stage prim: one text attribute per pair."""
    if type(kv) is not dict:
        raise TypeError("kv must be dict")
    for key, value in kv.items():
        prim.CreateAttribute(f"{ns}:{key}", Sdf.ValueTypeNames.String).Set(str(value))


@pytest.fixture
def provenance_writes(monkeypatch):
    """Calls that reach the twin store's provenance write path.

    The twin store's own function is used when it is there; until then a
    double of its stage-prim path stands in for it.
    """
    target = getattr(twinbook, "write_provenance_attrs", _provenance_double)
    calls = []

    def spy(prim, kv, **kwargs):
        calls.append((str(prim.GetPath()), dict(kv), kwargs))
        return target(prim, kv, **kwargs)

    monkeypatch.setattr(twinbook, "write_provenance_attrs", spy, raising=False)
    return calls


@pytest.fixture
def run_dirs(monkeypatch):
    """Arguments the run store's run_dir received."""
    calls = []
    real = run_store.run_dir

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(run_store, "run_dir", spy)
    return calls


@pytest.fixture
def product(make_product, solver_registry, provenance_writes):
    solver_registry.set_registry(domains=KPI_DOMAINS)
    return make_product("demo", layers={"prototype": {}, "design_intent": {}})


def run_file(root, solver="aero-rans", stamp=STAMP):
    return Path(root).parent / "simulation_runs" / solver / stamp / "result.usda"


def run_prim(layer_path, run_id="run_" + STAMP, product="demo"):
    layer = Sdf.Layer.FindOrOpen(str(layer_path))
    layer.Reload()
    return layer, layer.GetPrimAtPath(f"/{product}/SimulationRuns/{run_id}")


def values(prim):
    return {name: (str(spec.typeName), spec.default) for name, spec in prim.attributes.items()}


def test_record_file_layout_types_and_status(product):
    result = {"converged": True, "cells": 3, "cd": 2.5, "note": "ok", "pair": (1, 2), "cl": "0.31",
              "empty": None, "nested": {}, "series": []}
    out = write_run_record(product, result, "aero", "aero-rans", timestamp=INSTANT)

    path = run_file(product)
    assert out == {"status": "written", "layer": str(path), "run_id": "run_" + STAMP, "attributes_written": 8}
    assert list(out) == ["status", "layer", "run_id", "attributes_written"]

    layer, prim = run_prim(path)
    assert [p.name for p in layer.rootPrims] == ["demo"]
    assert not layer.HasDefaultPrim() and list(layer.subLayerPaths) == []
    layout = [(str(spec.path), spec.typeName, spec.specifier) for spec in
              (layer.GetPrimAtPath("/demo"), layer.GetPrimAtPath("/demo/SimulationRuns"), prim)]
    assert layout == [("/demo", "Xform", Sdf.SpecifierDef),
                      ("/demo/SimulationRuns", "Scope", Sdf.SpecifierDef),
                      ("/demo/SimulationRuns/run_" + STAMP, "Scope", Sdf.SpecifierDef)]
    assert list(prim.nameChildren) == []
    assert values(prim) == {
        "quenvar:run:domain": ("string", "aero"),
        "quenvar:run:solver": ("string", "aero-rans"),
        "quenvar:run:timestamp": ("string", "2026-04-19T05:10:10.123456+02:00"),
        "quenvar:run:timestamp_local": ("string", local_iso(INSTANT)),
        "quenvar:run:timestamp_zone": ("string", local_zone_name(INSTANT)),
        "quenvar:run:converged": ("bool", True),
        "quenvar:run:cells": ("int", 3),
        "quenvar:run:cd": ("double", 2.5),
        "quenvar:run:note": ("string", "ok"),
        "quenvar:run:pair": ("string", "(1, 2)"),
        "quenvar:run:cl": ("string", "0.31"),
        "quenvar:kpi:cd": ("double", 2.5),
        "quenvar:kpi:cl": ("double", 0.31),
    }
    assert all(not spec.HasInfo("timeSamples") for spec in prim.attributes)


def test_counting_and_what_each_step_hands_on(product, provenance_writes):
    provenance = {"fingerprint": "sha256:" + "a" * 64, "solver_image": "img@sha256:1", "case_yaml": "a: 1\n",
                  "mesh_cache": "none", "timestamp": "t", "timestamp_local": "l", "timestamp_zone": "z",
                  "solver_cert": "verified", "geometry": None, "extra": {"nested": 1}, "tags": ["a"]}
    result = {"cd": 0.3, "cl": 0.1, "bad name": 1}
    out = write_run_record(product, result, "aero", "aero-rans", provenance, None, {"speed": 120.0},
                           INSTANT)
    assert out["attributes_written"] == 2 + 2 + 8 + 1

    path = "/demo/SimulationRuns/run_" + STAMP
    flat = {k: v for k, v in provenance.items() if k not in ("geometry", "extra", "tags")}
    assert provenance_writes == [(path, flat, {"ns": "quenvar:run:provenance"})]
    _, prim = run_prim(run_file(product))
    written = values(prim)
    assert written["quenvar:run:provenance:fingerprint"] == ("string", provenance["fingerprint"])
    assert written["quenvar:run:parameters"] == ("string", '{"speed":120}')
    assert not any("bad" in name or "geometry" in name for name in written)


def test_fields_usd_cannot_take_are_left_out_entirely(product):
    result = {"huge": 2**40, "bad name": 1, "domain": 7, "solver": "from-result", "lone": "\ud800", "cells": 4}
    out = write_run_record(product, result, "aero", "aero-rans", timestamp=INSTANT)
    _, prim = run_prim(run_file(product))
    written = values(prim)
    assert out["attributes_written"] == 2  # solver (again) and cells
    assert written["quenvar:run:solver"] == ("string", "from-result")
    assert written["quenvar:run:domain"] == ("string", "aero")
    assert written["quenvar:run:cells"] == ("int", 4)
    assert not {"quenvar:run:huge", "quenvar:run:lone"} & set(written)


def test_run_id_and_folder_from_the_clock_when_not_given(product, run_dirs):
    before = datetime.datetime.now(datetime.timezone.utc)
    out = write_run_record(product, {}, "aero", "aero-rans")

    [(args, kwargs)] = run_dirs
    assert args == (Path(product).parent, "aero-rans") and list(kwargs) == ["timestamp"]
    stamp = kwargs["timestamp"]
    assert len(stamp) == 21 and out["run_id"] == "run_" + stamp
    assert out["layer"] == str(run_file(product, stamp=stamp))
    _, prim = run_prim(out["layer"], out["run_id"])
    written = prim.attributes["quenvar:run:timestamp"].default
    assert written.endswith("+00:00") and datetime.datetime.fromisoformat(written) >= before
    assert datetime.datetime.fromisoformat(written).strftime("%Y%m%dT%H%M%S%f") == stamp


@pytest.mark.parametrize(("given", "expected"), [("my_run_7", "my_run_7"), ("", "run_" + STAMP), (None, "run_" + STAMP)])
def test_caller_run_id_names_the_prim_but_not_the_folder(product, given, expected):
    out = write_run_record(product, {}, "aero", "aero-rans", timestamp=INSTANT, run_id=given)
    assert out["run_id"] == expected and out["layer"] == str(run_file(product))
    _, prim = run_prim(out["layer"], expected)
    assert prim is not None


def test_naive_timestamp_is_written_without_an_offset(product):
    naive = INSTANT.replace(tzinfo=None)
    write_run_record(product, {}, "aero", "aero-rans", timestamp=naive)
    _, prim = run_prim(run_file(product))
    assert prim.attributes["quenvar:run:timestamp"].default == "2026-04-19T05:10:10.123456"


def test_second_record_at_the_same_instant_rebuilds_the_file(product):
    write_run_record(product, {"first": 1}, "aero", "aero-rans", timestamp=INSTANT, run_id="run_a")
    held = Sdf.Layer.FindOrOpen(str(run_file(product)))  # another part of this process keeps it open
    assert held.GetPrimAtPath("/demo/SimulationRuns/run_a")

    write_run_record(product, {"second": 2}, "aero", "aero-rans", timestamp=INSTANT, run_id="run_b")
    for layer in (held, Sdf.Layer.OpenAsAnonymous(str(run_file(product)))):
        runs = layer.GetPrimAtPath("/demo/SimulationRuns")
        assert list(runs.nameChildren.keys()) == ["run_b"]
        assert "quenvar:run:second" in runs.nameChildren["run_b"].attributes
    assert not held.dirty


def test_assumptions_and_parameters(product):
    assumptions = {"mass": {"value": 950, "unit": "kg"}, "fuel": {"value": "diesel"}, "count": 5,
                   "drag": {"value": 0.3, "unit": ""}}
    out = write_run_record(product, {}, "aero", "aero-rans", assumptions=assumptions, parameters={},
                           timestamp=INSTANT)
    assert out["attributes_written"] == 0
    _, prim = run_prim(run_file(product))
    written = {k: v for k, v in values(prim).items() if ":assumptions:" in k or k.endswith(":parameters")}
    assert written == {
        "quenvar:run:assumptions:mass:value": ("double", 950.0),
        "quenvar:run:assumptions:mass:unit": ("string", "kg"),
        "quenvar:run:assumptions:fuel:value": ("string", "diesel"),
        "quenvar:run:assumptions:drag:value": ("double", 0.3),
    }


def failing_records():
    """Calls that fail half-way through a record: (id, arguments, patch, error)."""
    return [
        ("KPI that is no number", {"result": {"cd": "fast", "cells": 3}},
         ("extract_kpis", lambda result, declarations: {"cd": "fast"}), ValueError),
        ("assumption without a value", {"assumptions": {"mass": {"unit": "kg"}}}, None, Tf.ErrorException),
        ("save that reports failure", {}, ("Save", lambda self, force=False: False), RuntimeError),
    ]


def apply_patch(monkeypatch, patch):
    if patch:
        name, replacement = patch
        monkeypatch.setattr(Sdf.Layer if name == "Save" else schema, name, replacement)


@pytest.mark.parametrize(("arguments", "patch", "error"), [c[1:] for c in failing_records()],
                         ids=[c[0] for c in failing_records()])
def test_a_record_that_fails_leaves_no_file_and_no_run_folder_behind(product, monkeypatch, arguments, patch, error):
    arguments = {"result": {"cells": 3}, **arguments}
    apply_patch(monkeypatch, patch)
    with pytest.raises(error):
        write_run_record(product, domain="aero", solver="aero-rans", timestamp=INSTANT, **arguments)
    assert not run_file(product).exists()
    assert not run_file(product).parent.exists()
    assert run_file(product).parent.parent.is_dir()  # the solver's folder stays: other runs may be in it


@pytest.mark.parametrize(("arguments", "patch", "error"), [c[1:] for c in failing_records()],
                         ids=[c[0] for c in failing_records()])
@pytest.mark.parametrize("unsaved", [False, True], ids=["saved", "with unsaved edits"])
def test_a_record_that_fails_leaves_an_earlier_file_and_its_open_layer_as_they_were(
        product, monkeypatch, arguments, patch, error, unsaved):
    write_run_record(product, {"first": 1}, "aero", "aero-rans", timestamp=INSTANT, run_id="run_a")
    path = run_file(product)
    held = Sdf.Layer.FindOrOpen(str(path))  # another part of this process keeps it open
    if unsaved:
        Sdf.CreatePrimInLayer(held, "/unsaved")
    before, text = path.read_bytes(), held.ExportToString()
    apply_patch(monkeypatch, patch)
    with pytest.raises(error):
        write_run_record(product, domain="aero", solver="aero-rans", timestamp=INSTANT, run_id="run_b",
                         **{"result": {"cells": 3}, **arguments})
    assert path.read_bytes() == before
    assert (held.ExportToString(), held.dirty) == (text, unsaved)



@pytest.mark.parametrize(("arguments", "patch", "error"), [c[1:] for c in failing_records()],
                         ids=[c[0] for c in failing_records()])
@pytest.mark.parametrize("held", [[], ["notes.txt"]], ids=["empty", "holding a file of someone else's"])
def test_a_record_that_fails_keeps_a_run_folder_that_was_there_before(product, monkeypatch, arguments, patch, error,
                                                                      held):
    folder = run_file(product).parent
    folder.mkdir(parents=True)
    for name in held:
        (folder / name).write_text("kept")
    apply_patch(monkeypatch, patch)
    with pytest.raises(error):
        write_run_record(product, domain="aero", solver="aero-rans", timestamp=INSTANT,
                         **{"result": {"cells": 3}, **arguments})
    assert sorted(os.listdir(folder)) == held


# A record written in a fresh interpreter with `room` bytes per file (a full
# disk): the script prints what the product folder and, when there is an
# earlier record, a layer of it held open hold before and after.
RECORD_WITH_LITTLE_ROOM = """
import datetime
from pxr import Sdf
from quenvar_platform.core import runledger, solver

usda, record, room, options = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
solver.set_registry(KPI_DOMAINS)
instant = datetime.datetime.fromisoformat(INSTANT)
if "earlier record" in options:
    runledger.write_run_record(usda, {"first": 1}, "aero", "aero-rans", timestamp=instant, run_id="run_a")
if "run folder" in options:
    record.parent.mkdir(parents=True)
held = hold_open([record], usda.parent) if record.exists() else {}
if "unsaved edit" in options:
    Sdf.CreatePrimInLayer(*held.values(), "/unsaved")
before = [on_disk(usda.parent), open_layers(held)]
limit(room)
try:
    runledger.write_run_record(usda, {"cells": 3}, "aero", "aero-rans", timestamp=instant, run_id="run_b")
    outcome = "written"
except Exception as error:
    outcome = type(error).__name__
finally:
    limit(resource.RLIM_INFINITY)
print(json.dumps({"outcome": outcome, "before": before, "after": [on_disk(usda.parent), open_layers(held)]}))
""".replace("KPI_DOMAINS", repr(KPI_DOMAINS)).replace("INSTANT", repr(INSTANT.isoformat()))
EMPTY_LAYER = len("#usda 1.0\n\n")  # what a new record file holds before the record is saved into it


@pytest.mark.parametrize(
    ("room", "options"),
    [
        pytest.param(0, [], id="new record, no room at all"),
        pytest.param(1, [], id="new record, one byte"),
        pytest.param(EMPTY_LAYER, [], id="new record, room for an empty layer only"),
        pytest.param(0, ["run folder"], id="new record in a run folder that was there"),
        pytest.param(EMPTY_LAYER, ["run folder"], id="new record in a run folder that was there, room for an empty layer"),
        pytest.param(100, ["earlier record"], id="earlier record"),
        pytest.param(100, ["earlier record", "unsaved edit"], id="earlier record with unsaved edits"),
    ],
)
def test_a_record_on_a_full_disk_leaves_the_run_folder_and_an_earlier_record_as_they_were(product, room, options):
    (Path(product).parent / "simulation_runs" / "aero-rans").mkdir(parents=True)  # other runs of the solver
    seen = run_with_room(RECORD_WITH_LITTLE_ROOM, product, run_file(product), room, *options)
    assert seen["outcome"] == "ErrorException"
    assert seen["after"] == seen["before"]


@pytest.mark.parametrize("options", [[], ["run folder"], ["earlier record"], ["earlier record", "unsaved edit"]],
                         ids=["new record", "new record in a run folder that was there", "earlier record",
                              "earlier record with unsaved edits"])
def test_with_room_the_record_is_written(product, options):
    seen = run_with_room(RECORD_WITH_LITTLE_ROOM, product, run_file(product), 1 << 20, *options)
    assert seen["outcome"] == "written"
    record = os.path.relpath(run_file(product), Path(product).parent)
    files, layers = seen["after"]
    assert "run_b" in files[record] and "run_a" not in files[record]
    assert all(text == files[record] and not dirty for text, dirty in layers.values())
    assert {name for name in files if ".kept" in name or ".tmp" in name} == set()


def test_kpis_follow_the_domain_declarations(product, solver_registry, monkeypatch):
    seen = []
    monkeypatch.setattr(schema, "extract_kpis", lambda result, declarations: seen.append(declarations) or {})
    solver_registry.set_registry(domains={"aero": {"history_prefix": "domain=aero"}})
    write_run_record(product, {"cd": 0.3}, "aero", "aero-rans", timestamp=INSTANT)
    write_run_record(product, {"cd": 0.3}, "unknown-domain", "aero-rans", timestamp=INSTANT)
    assert seen == [{}, {}]


def test_skipped_results(product, tmp_path, run_dirs):
    missing = tmp_path / "nowhere" / "demo.usda"
    assert write_run_record(missing, {}, "aero", "aero-rans", run_id="mine") == {
        "status": "skipped", "reason": f"root USD not found: {missing}", "layer": None, "run_id": "",
        "attributes_written": 0}
    assert write_run_record(str(missing), {}, "aero", "aero-rans")["reason"] == f"root USD not found: {missing}"

    for text in ('#usda 1.0\n\ndef Xform "demo"\n{\n}\n', '#usda 1.0\n(\n    defaultPrim = "gone"\n)\n'):
        flat = tmp_path / "flat" / "demo.usda"
        flat.parent.mkdir(exist_ok=True)
        flat.write_text(text)
        out = write_run_record(flat, {}, "aero", "aero-rans", run_id="mine")
        assert out == {"status": "skipped", "reason": "root stage has no defaultPrim", "layer": None,
                       "run_id": "", "attributes_written": 0}
    assert run_dirs == []

    blocked = run_file(product)
    blocked.mkdir(parents=True)  # a folder where the run file should be
    out = write_run_record(product, {}, "aero", "aero-rans", timestamp=INSTANT)
    assert out == {"status": "skipped", "reason": f"cannot open/create layer {blocked}", "layer": None,
                   "run_id": "run_" + STAMP, "attributes_written": 0}


def test_a_save_that_reports_failure_raises(product, monkeypatch):
    monkeypatch.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
    with pytest.raises(RuntimeError, match="was not saved") as raised:
        write_run_record(product, {}, "aero", "aero-rans", timestamp=INSTANT)
    assert str(run_file(product)) in str(raised.value).splitlines()[0]


class Text(str):
    pass


@pytest.mark.parametrize(
    ("arguments", "argument"),
    [
        (("P", [], "aero", "s"), "result"),
        (("P", {}, None, "s"), "domain"),
        (("P", {}, "aero", Text("s")), "solver"),
        (("P", {}, "aero", "s", []), "provenance"),
        (("P", {}, "aero", "s", None, "mass"), "assumptions"),
        (("P", {}, "aero", "s", None, None, [("a", 1)]), "parameters"),
        (("P", {}, "aero", "s", None, None, None, None, 7), "run_id"),
    ],
)
def test_wrong_types_are_refused_before_anything_is_read(product, run_dirs, arguments, argument):
    with pytest.raises(TypeError, match=rf"^{argument} must be"):
        write_run_record(product, *arguments[1:])
    assert run_dirs == [] and not (Path(product).parent / "simulation_runs").exists()


def test_argument_counts(product):
    with pytest.raises(TypeError):
        write_run_record(product, {}, "aero")
    with pytest.raises(TypeError):
        write_run_record(product, {}, "aero", "s", None, None, None, None, None, "extra")
    out = write_run_record(usda_path=product, result={}, domain="aero", solver="s", provenance=None,
                           assumptions=None, parameters=None, timestamp=INSTANT, run_id="by_keyword")
    assert out["run_id"] == "by_keyword"


@pytest.mark.parametrize("solver", ["", ".", "..", "../outside", "a/b", "a\\b", "nul\0byte"])
def test_solver_that_cannot_be_a_folder_name_is_refused_before_any_file_is_touched(product, run_dirs, solver):
    with pytest.raises(ValueError, match="cannot name a run folder"):
        write_run_record(product, {}, "aero", solver, timestamp=INSTANT)
    assert run_dirs == [] and not (Path(product).parent / "simulation_runs").exists()


def test_twin_store_write_path_is_looked_up_even_without_provenance(product, monkeypatch):
    monkeypatch.delattr(twinbook, "write_provenance_attrs", raising=False)
    with pytest.raises(ImportError, match="write_provenance_attrs"):
        write_run_record(product, {}, "aero", "aero-rans", timestamp=INSTANT)


@pytest.mark.parametrize(
    ("arguments", "expected"),
    [
        (("aero", datetime.datetime(2026, 4, 19, 5, 10, 10, 123456)), "run_20260419T051010123456"),
        (("", datetime.datetime(999, 1, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc)), "run_09990102T030405000006"),
    ],
)
def test_make_run_id(arguments, expected):
    assert _make_run_id(*arguments) == expected
    assert _make_run_id(manoeuvre=arguments[0], ts_utc=arguments[1]) == expected


@pytest.mark.parametrize(
    "arguments", [(None, INSTANT), (Text("aero"), INSTANT), ("aero", datetime.date(2026, 4, 19)), ("aero", "now")]
)
def test_make_run_id_refuses_wrong_types(arguments):
    with pytest.raises(TypeError):
        _make_run_id(*arguments)


def test_writer_loads_nothing_of_its_neighbours_until_called(fresh_python):
    code = textwrap.dedent(
        """
        import sys
        import quenvar_platform.core.runledger
        neighbours = ["quenvar_platform.core." + name for name in ("twinbook", "provenance", "solver", "run_store")]
        print(sorted(name for name in neighbours + ["quenvar_platform.schema"] if name in sys.modules))
        import quenvar_platform.core.twinbook, quenvar_platform.core.provenance
        print("loaded")
        """
    )
    done = fresh_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["[]", "loaded"]


@pytest.mark.parametrize("first", ["twinbook", "provenance", "runledger"])
def test_the_three_modules_load_in_any_order(fresh_python, first):
    done = fresh_python(f"import quenvar_platform.core.{first}\n"
                        "from quenvar_platform.core import twinbook, provenance, runledger\n"
                        "print(runledger.write_run_record.__name__)")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "write_run_record"

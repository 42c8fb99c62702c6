import base64
import datetime
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from pxr import Sdf, Usd

from quenvar_platform.core import releases, twinbook

from fakes.products import write_product
from fakes.racing_mkdir import racing_mkdir

RELEASE_KEYS = ["status", "version", "path", "source", "timestamp", "git_commit", "attributes_captured",
                "layers_captured"]


@pytest.fixture
def workspace(tmp_path, monkeypatch):
    """The workspace root for this test; products live under it."""
    root = tmp_path / "ws"
    root.mkdir()
    monkeypatch.setenv("QUENVAR_ROOT", str(root))
    return root


def coupe(root):
    """A product with a twin, prototype, benchmark and design-intent layer (no manufacturing layer)."""
    return write_product(
        root / "products", "coupe",
        layers={
            "twin": {"quenvar:current:speed": ("double", 88.0)},
            "prototype": {"quenvar:current:cd": ("double", 0.29), "quenvar:release:notes": ("string", "old")},
            "benchmark": 'def Scope "Competitors"\n{\n}',
            "design_intent": 'double quenvar:current:cd = 0.31\nint doors = 2 (\n    doc = "door count"\n)\n'
                             'float3 wheel = (1, 2, 3)',
        },
        root_body={"quenvar:product:name": ("string", "coupe"), "quenvar:release:version": ("string", "stale")},
        children='    def Scope "Competitors"\n    {\n        double quenvar:current:cd = 0.2\n    }\n',
    )


def freeze(path, version="1.0", **kwargs):
    kwargs.setdefault("timestamp", datetime.datetime(2026, 4, 19, 10, 0, tzinfo=datetime.timezone.utc))
    return releases.freeze_release(path, version, **kwargs)


def test_freeze_writes_composed_and_per_layer_state(workspace):
    product = coupe(workspace)
    result = freeze(product, notes="first cut")
    release_path = product.parent / "releases" / "1.0.usda"
    assert list(result) == RELEASE_KEYS
    assert result == {
        "status": "frozen", "version": "1.0", "path": str(release_path), "source": str(product),
        "timestamp": "2026-04-19T10:00:00+00:00", "git_commit": None, "attributes_captured": 5,
        "layers_captured": ["design_intent", "prototype"],
    }

    release = releases.read_release(product, "1.0")
    builtins = {"purpose": "default", "visibility": "inherited"}
    assert release["metadata"] == {
        "version": "1.0", "timestamp": "2026-04-19T10:00:00+00:00", "notes": "first cut", "git_commit": None,
        "source": os.path.join("products", "coupe", "coupe.usda"), "validation_summary": "(no gate results recorded)",
        "layers": ["design_intent", "prototype"], "path": str(release_path),
    }
    attributes = release["attributes"]
    assert attributes == {
        **builtins, "doors": 2, "quenvar:current:cd": 0.29, "quenvar:current:speed": 88.0,
        "quenvar:product:name": "coupe", "wheel": (1.0, 2.0, 3.0),
    }
    assert type(attributes["doors"]) is int
    # The twin layer reaches the composed copy but is never captured; the
    # benchmark has the prim but authored nothing on it: an empty scope.
    assert list(release["layer_attributes"]) == ["design_intent", "prototype", "benchmark"]
    assert release["layer_attributes"] == {
        "design_intent": {**builtins, "doors": 2, "quenvar:current:cd": 0.31, "wheel": (1.0, 2.0, 3.0)},
        "prototype": {**builtins, "quenvar:current:cd": 0.29},
        "benchmark": builtins,
    }

    layer = Sdf.Layer.FindOrOpen(str(release_path))
    assert list(layer.subLayerPaths) == [] and layer.defaultPrim == "coupe"
    stage = Usd.Stage.Open(layer)
    top = stage.GetDefaultPrim()
    assert top.GetTypeName() == "Xform" and [child.GetName() for child in top.GetChildren()] == ["layers"]
    assert stage.GetPrimAtPath("/coupe/layers").GetTypeName() == ""
    assert top.GetAttribute("doors").GetDocumentation() == "door count"
    assert top.GetAttribute("quenvar:current:cd").GetDocumentation() == ""
    assert top.GetAttribute("wheel").GetTypeName() == Sdf.ValueTypeNames.Float3
    assert stage.GetPrimAtPath("/coupe/layers/design_intent").GetAttribute("doors").GetDocumentation() == "door count"
    # Only this release's own metadata lives in the release namespace.
    assert top.GetAttribute("quenvar:release:version").Get() == "1.0"
    assert top.GetAttribute("quenvar:release:notes").Get() == "first cut"
    assert not top.GetAttribute("quenvar:release:git_commit")
    assert not stage.GetPrimAtPath("/coupe/layers/prototype").GetAttribute("quenvar:release:notes")


def test_flat_product_and_values_that_are_not_copied(workspace):
    product = write_product(workspace, "flat", root_body=textwrap.dedent("""\
        double mass = 1500
        double declared
        double sampled.timeSamples = {1: 2}
        string empty_doc = "x" (
            doc = ""
        )
        rel competitor = </flat>"""))
    result = freeze(product)
    assert result["layers_captured"] == [] and result["attributes_captured"] == 2
    release = releases.read_release(product, "1.0")
    assert release["attributes"] == {"mass": 1500.0, "empty_doc": "x", "purpose": "default",
                                     "visibility": "inherited"}
    assert release["layer_attributes"] == {} and release["metadata"]["layers"] == []
    stage = Usd.Stage.Open(result["path"])
    assert not stage.GetPrimAtPath("/flat/layers")
    assert stage.GetDefaultPrim().GetAttribute("quenvar:release:layers").Get() is not None
    assert not stage.GetDefaultPrim().GetRelationship("competitor")


def test_layers_without_the_product_prim_get_no_scope(workspace):
    product = write_product(workspace, "demo", layers={"prototype": {"cd": ("double", 0.3)},
                                                       "design_intent": {"mass": ("double", 1.0)}})
    (product.parent / "layers" / "design_intent.usda").write_text('#usda 1.0\nover "other"\n{\n}\n')
    freeze(product)
    assert list(releases.read_release(product, "1.0")["layer_attributes"]) == ["prototype"]


def _asset_texts(value, part):
    if isinstance(value, Sdf.AssetPath):
        return getattr(value, part)
    return [getattr(element, part) for element in value]


def test_asset_paths_resolve_to_the_same_files_in_the_release(tmp_path, workspace):
    outside = tmp_path / "outside.png"
    prototype = textwrap.dedent(f"""\
        asset tex = @./tex.png@
        asset up = @../shared/b.png@
        asset search = @tex.png@
        asset missing = @./missing.png@
        asset absolute = @{outside}@
        asset[] many = [@./tex.png@, @./missing.png@, @{outside}@]""")
    product = write_product(workspace, "coupe", layers={
        "prototype": prototype, "design_intent": "asset tex = @./weaker.png@\nasset[] many = []",
    }, root_body='asset root = @./root.png@\nasset by_expression = @`"./${DIR}/tex.png"`@')
    # An expression resolves through the variables of the product's root layer.
    product.write_text(product.read_text().replace(
        'defaultPrim = "coupe"', 'defaultPrim = "coupe"\n    expressionVariables = {string DIR = "layers"}'))
    for made in (outside, product.parent / "layers" / "tex.png", product.parent / "layers" / "weaker.png",
                 product.parent / "shared" / "b.png", product.parent / "root.png"):
        made.parent.mkdir(exist_ok=True)
        made.touch()

    freeze(product)
    release = releases.read_release(product, "1.0")
    layers = product.parent / "layers"
    sources = [(str(product), release["attributes"]),
               (str(layers / "prototype.usda"), release["layer_attributes"]["prototype"]),
               (str(layers / "design_intent.usda"), release["layer_attributes"]["design_intent"])]
    for source, copied in sources:
        stage = Usd.Stage.Open(source)
        for attribute in stage.GetPrimAtPath("/coupe").GetAttributes():
            if attribute.GetTypeName() in (Sdf.ValueTypeNames.Asset, Sdf.ValueTypeNames.AssetArray):
                name = attribute.GetName()
                assert _asset_texts(copied[name], "resolvedPath") == _asset_texts(attribute.Get(), "resolvedPath")
    # Written relative to the releases folder; absolute paths and paths that
    # resolve to nothing stay as they were written.
    assert {name: _asset_texts(value, "path") for name, value in release["attributes"].items()
            if isinstance(value, (Sdf.AssetPath, Sdf.AssetPathArray))} == {
        "tex": "../layers/tex.png", "up": "../shared/b.png", "search": "../layers/tex.png",
        "missing": "./missing.png", "absolute": str(outside),
        "many": ["../layers/tex.png", "./missing.png", str(outside)],
        "root": "../root.png", "by_expression": "../layers/tex.png",
    }
    assert release["layer_attributes"]["design_intent"]["tex"].path == "../layers/weaker.png"


def test_udim_templates_find_the_same_tiles_from_the_release(workspace):
    from pxr import UsdShade

    tiles = UsdShade.UdimUtils.ResolveUdimTilePaths
    prototype = textwrap.dedent("""\
        asset tex = @./tex/t.<UDIM>.png@
        asset search = @tex/t.<UDIM>.png@
        asset folder = @./udim/<UDIM>/c.png@
        asset untiled = @./tex/none.<UDIM>.png@
        asset[] many = [@./tex/t.<UDIM>.png@, @./tex/none.<UDIM>.png@]""")
    product = write_product(workspace, "coupe", layers={
        "prototype": prototype, "design_intent": "asset tex = @./weak/w.<UDIM>.png@",
    }, root_body="asset root = @./tex/r.<UDIM>.png@")
    layers = product.parent / "layers"
    for made in ("layers/tex/t.1001.png", "layers/tex/t.1002.png", "layers/udim/1001/c.png",
                 "layers/udim/1002/c.png", "layers/weak/w.1001.png", "tex/r.1001.png", "tex/r.1002.png"):
        (product.parent / made).parent.mkdir(parents=True, exist_ok=True)
        (product.parent / made).touch()

    freeze(product)
    release = releases.read_release(product, "1.0")
    release_layer = Sdf.Layer.FindOrOpen(str(product.parent / "releases" / "1.0.usda"))
    prototype_layer = Sdf.Layer.FindOrOpen(str(layers / "prototype.usda"))
    found = tiles("./tex/t.<UDIM>.png", prototype_layer)
    assert [tile for _, tile in found] == ["1001", "1002"]

    composed, scope = release["attributes"], release["layer_attributes"]["prototype"]
    for copied in (composed, scope):
        assert tiles(copied["tex"].path, release_layer) == found
        assert tiles(copied["search"].path, release_layer) == found
        assert tiles(copied["folder"].path, release_layer) == tiles("./udim/<UDIM>/c.png", prototype_layer)
        assert [element.path for element in copied["many"]] == [copied["tex"].path, "./tex/none.<UDIM>.png"]
        assert copied["untiled"].path == "./tex/none.<UDIM>.png"  # no tile found: as written
    assert {name: composed[name].path for name in ("tex", "search", "folder", "root")} == {
        "tex": "../layers/tex/t.<UDIM>.png", "search": "../layers/tex/t.<UDIM>.png",
        "folder": "../layers/udim/<UDIM>/c.png", "root": "../tex/r.<UDIM>.png"}
    root_layer = Sdf.Layer.FindOrOpen(str(product))
    assert tiles(composed["root"].path, release_layer) == tiles("./tex/r.<UDIM>.png", root_layer)
    # Each scope anchors on its own layer: the design intent's weaker template finds its own tile.
    weak = release["layer_attributes"]["design_intent"]["tex"].path
    assert weak == "../layers/weak/w.<UDIM>.png"
    assert [tile for _, tile in tiles(weak, release_layer)] == ["1001"]


@pytest.mark.parametrize(
    ("version", "safe"),
    [(" 2.1 ", "2.1"), ("release 2/b", "release_2_b"), ("a _b", "a__b"), ("éü", "_"), ("\u00a0v1\u3000", "v1"),
     ("rc-1.x_y", "rc-1.x_y"), ("../../etc", ".._.._etc"), ("a\\b\x00c", "a_b_c"), ("__", "__")],
)
def test_sanitise_version(version, safe):
    assert releases._sanitise_version(version) == safe


def test_sanitised_version_names_the_file_and_is_stored(workspace):
    product = coupe(workspace)
    result = freeze(product, " 2.1 ")
    assert result["version"] == "2.1" and result["path"] == str(product.parent / "releases" / "2.1.usda")
    assert releases.read_release(product, " 2.1 ")["metadata"]["version"] == "2.1"


def test_a_version_as_long_as_a_file_name_allows(workspace):
    product = coupe(workspace)
    result = freeze(product, "v" * 250)
    assert result["status"] == "frozen" and len(Path(result["path"]).name) == 255
    assert os.listdir(product.parent / "releases") == [Path(result["path"]).name]


@pytest.mark.parametrize(
    ("version", "shown"),
    [("", "''"), ("   ", "'   '"), ("\t\n\r", r"'\t\n\r'"), ("\u3000\x85\xa0 ", r"'\u3000\x85\xa0 '")],
)
def test_blank_versions_are_invalid_and_create_nothing(workspace, version, shown):
    product = coupe(workspace)
    assert freeze(product, version) == {"status": "error", "error": "Invalid version: " + shown}
    assert not (product.parent / "releases").exists()


@pytest.mark.parametrize(
    ("version", "notes"), [(None, ""), (b"1.0", ""), (1, ""), ("1.0", None), ("1.0", 3)],
)
def test_wrong_argument_types_are_refused_before_anything(workspace, version, notes):
    product = coupe(workspace)
    with pytest.raises(TypeError):
        releases.freeze_release(product, version, notes)
    assert not (product.parent / "releases").exists()


def test_missing_product_names_the_resolved_path(tmp_path, workspace):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    result = freeze(tmp_path / "link" / "gone.usda")
    assert result == {"status": "error", "error": f"Product USD not found: {tmp_path / 'real' / 'gone.usda'}"}
    assert not (tmp_path / "real" / "releases").exists()


def releases_left(product):
    """What the product's releases folder holds, or None where there is no such folder."""
    folder = product.parent / "releases"
    return sorted(os.listdir(folder)) if folder.exists() else None


# What the releases folder holds before a freeze that fails: the folder
# stays once made, and a failed freeze adds nothing to it.
RELEASES_BEFORE = {"no folder": None, "empty folder": [], "an earlier release": ["0.9.usda"]}


def releases_as(product, before):
    if before is not None:
        (product.parent / "releases").mkdir()
    for name in before or []:
        (product.parent / "releases" / name).write_text("#usda 1.0\n")


@pytest.mark.parametrize("before", RELEASES_BEFORE.values(), ids=RELEASES_BEFORE)
def test_product_without_default_prim(workspace, before):
    product = workspace / "nodefault.usda"
    product.write_text('#usda 1.0\n\ndef Xform "car"\n{\n}\n')
    releases_as(product, before)
    assert freeze(product) == {"status": "error", "error": "Product USD has no default prim"}
    assert releases_left(product) == (before or [])


@pytest.mark.parametrize(
    ("where", "relative"),
    [("ws/products/car/car.usda", True), ("ws-old/car/car.usda", False), ("elsewhere/car.usda", False)],
)
def test_source_is_relative_only_inside_the_workspace(tmp_path, workspace, where, relative):
    product = tmp_path / where
    product.parent.mkdir(parents=True)
    product.write_text('#usda 1.0\n(\n    defaultPrim = "car"\n)\n\ndef Xform "car"\n{\n}\n')
    result = freeze(product)
    stored = releases.read_release(product, "1.0")["metadata"]["source"]
    assert result["source"] == str(product)
    assert stored == (str(product.relative_to(workspace)) if relative else str(product))


@pytest.mark.parametrize(
    ("timestamp", "text"),
    [
        (datetime.datetime(2026, 4, 19, 10, 0), "2026-04-19T10:00:00"),
        (datetime.datetime(2026, 4, 19, 10, 0, 0, 123456), "2026-04-19T10:00:00.123456"),
        (datetime.datetime(2026, 4, 19, 10, 0, 0, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=-2))),
         "2026-04-19T10:00:00.000005-02:00"),
    ],
)
def test_timestamp_text(workspace, timestamp, text):
    result = freeze(coupe(workspace), timestamp=timestamp)
    assert result["timestamp"] == text
    assert releases._read_release_metadata(result["path"])["timestamp"] == text


def test_default_timestamp_is_now_in_utc(workspace):
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    stamp = releases.freeze_release(coupe(workspace), "1.0")["timestamp"]
    assert stamp.endswith("+00:00") and datetime.datetime.fromisoformat(stamp) >= before


def test_timestamp_must_be_a_datetime(workspace):
    with pytest.raises(TypeError):
        releases.freeze_release(coupe(workspace), "1.0", "", "2026-04-19")


# -- the commit --------------------------------------------------------------

def _git(*args, cwd):
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


@pytest.fixture
def git_identity(monkeypatch):
    for key, value in {"GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1",
                       "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.invalid",
                       "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@example.invalid"}.items():
        monkeypatch.setenv(key, value)


def test_commit_of_the_products_own_repository(tmp_path, workspace, git_identity):
    product = coupe(tmp_path / "elsewhere")  # outside the workspace, in a repository of its own
    _git("init", "-q", cwd=product.parent)
    _git("add", "-A", cwd=product.parent)
    _git("commit", "-q", "-m", "product", cwd=product.parent)
    head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=product.parent, capture_output=True,
                          text=True, check=True).stdout.strip()
    result = freeze(product)
    assert result["git_commit"] == head
    assert releases.read_release(product, "1.0")["metadata"]["git_commit"] == head
    assert releases._read_git_commit(product.parent / "layers") == head
    assert releases._read_git_commit() is None  # the workspace is no repository


def test_no_commit_without_git_or_repository(tmp_path, workspace, monkeypatch):
    assert releases._read_git_commit(tmp_path) is None
    assert releases._read_git_commit(tmp_path / "missing") is None
    assert releases._read_git_commit("") is None
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    product = coupe(workspace)
    assert freeze(product)["git_commit"] is None
    assert not Usd.Stage.Open(str(product.parent / "releases" / "1.0.usda")).GetDefaultPrim().GetAttribute(
        "quenvar:release:git_commit")


def test_commit_probe_is_an_argument_vector_with_a_time_out(tmp_path, fake_commands):
    git = fake_commands["git"]
    folder = tmp_path / "a dir; echo x"
    folder.mkdir()
    undecodable = base64.b64encode(" \u00e9abc12".encode() + b"\xff \n").decode()
    git.on("rev-parse", "--short", "HEAD", stdout_b64=undecodable, times=1)
    assert releases._read_git_commit(folder) == "\u00e9abc12\ufffd"
    assert git.calls == [["rev-parse", "--short", "HEAD"]]  # run in the folder (see the repository test)
    git.on("rev-parse", "--short", "HEAD", stdout="  \n", times=1)
    assert releases._read_git_commit(folder) is None
    git.on("rev-parse", "--short", "HEAD", stdout="abc", returncode=128, times=1)
    assert releases._read_git_commit(folder) is None
    # A folder the child cannot start in is no commit, and git is never asked.
    calls = len(git.calls)
    for unusable in (tmp_path / "missing", ""):
        assert releases._read_git_commit(unusable) is None
    (tmp_path / "plain").write_text("x")
    assert releases._read_git_commit(tmp_path / "plain") is None
    assert len(git.calls) == calls
    git.on("*", hang=True)
    started = time.monotonic()
    assert releases._read_git_commit(folder) is None
    assert 2.5 < time.monotonic() - started < 30


# -- immutability --------------------------------------------------------------

def test_an_existing_release_is_never_touched(workspace):
    product = coupe(workspace)
    first = freeze(product, "1 0")
    before = Path(first["path"]).read_bytes()
    message = f"Release 1_0 already exists at {first['path']}. Releases are immutable \u2014 create a new version."
    for version in ("1 0", "1/0", " 1_0"):
        assert freeze(product, version, notes="again") == {"status": "error", "error": message}
    assert Path(first["path"]).read_bytes() == before
    assert sorted(os.listdir(product.parent / "releases")) == ["1_0.usda"]


@pytest.mark.parametrize("kind", ["directory", "dangling link"])
def test_anything_at_the_release_path_blocks_the_version(workspace, kind):
    product = coupe(workspace)
    target = product.parent / "releases" / "1.0.usda"
    target.parent.mkdir()
    if kind == "directory":
        target.mkdir()
    else:
        target.symlink_to(product.parent / "nowhere")
    assert "already exists" in freeze(product)["error"]
    assert target.is_dir() if kind == "directory" else not target.exists() and target.is_symlink()


@pytest.mark.parametrize("failing", ["summary", "layer lookup", "commit"])
def test_a_freeze_failing_half_way_leaves_no_release_behind(workspace, monkeypatch, failing):
    product = coupe(workspace)

    def broken(*args, **kwargs):
        raise RuntimeError("broken on purpose")

    module, name = {"summary": (releases, "_build_validation_summary"),
                    "layer lookup": (twinbook, "_find_layer_by_name"),
                    "commit": (releases, "_read_git_commit")}[failing]
    with monkeypatch.context() as patch:
        patch.setattr(module, name, broken)
        with pytest.raises(RuntimeError, match="broken on purpose"):
            freeze(product)
    assert releases_left(product) == []
    assert freeze(product)["status"] == "frozen"  # the version is not blocked


def test_a_value_the_release_refuses_leaves_no_release_behind(workspace, monkeypatch):
    product = coupe(workspace)
    monkeypatch.setattr(releases, "_build_validation_summary", lambda stage, path: 42)
    with pytest.raises(Exception):
        freeze(product)
    assert releases_left(product) == []


_WRITE_CUT_SHORT = """
import resource, sys
from quenvar_platform.core import releases
resource.setrlimit(resource.RLIMIT_FSIZE, (200, resource.RLIM_INFINITY))  # writes past 200 bytes fail
try:
    releases.freeze_release(sys.argv[1], "1.0")
except OSError as error:
    print(type(error).__name__, error.filename)
"""


@pytest.mark.parametrize("before", RELEASES_BEFORE.values(), ids=RELEASES_BEFORE)
def test_a_release_file_that_cannot_be_written_whole_leaves_no_release_behind(workspace, before):
    product = coupe(workspace)
    releases_as(product, before)
    done = subprocess.run([sys.executable, "-c", _WRITE_CUT_SHORT, str(product)], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout.split() == ["OSError", str(product.parent / "releases" / "1.0.usda")], done.stderr
    assert releases_left(product) == (before or [])
    assert freeze(product)["status"] == "frozen"


def test_a_failing_freeze_never_makes_another_freeze_fail(workspace, monkeypatch):
    """Two products in one folder share its releases folder. One freeze makes it and then fails (no default
    prim) while the other, which found the folder there, has yet to write into it."""
    product = coupe(workspace)
    failing = product.parent / "nodefault.usda"
    failing.write_text('#usda 1.0\n\ndef Xform "car"\n{\n}\n')

    failed = []

    def failing_freeze():
        failed.append(freeze(failing))

    racing_mkdir(monkeypatch, failing_freeze)
    assert freeze(product)["status"] == "frozen"
    assert failed == [{"status": "error", "error": "Product USD has no default prim"}]
    assert releases_left(product) == ["1.0.usda"]


_RACER = """
import os, sys, time
from quenvar_platform.core import releases
go, product, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
summary = releases._build_validation_summary
def slow_summary(stage, path):
    time.sleep(0.2)  # both racers are past the existence check before either publishes
    return summary(stage, path)
releases._build_validation_summary = slow_summary
while not os.path.exists(go):
    time.sleep(0.001)
for i in range(rounds):
    result = releases.freeze_release(product, f"v{i}", notes=str(os.getpid()))
    print(i, result["status"], result.get("error", ""), flush=True)
"""


def test_two_racing_freezes_in_two_processes_have_one_winner(tmp_path, workspace):
    product = coupe(workspace)
    go = tmp_path / "go"
    rounds = 3
    racers = [subprocess.Popen([sys.executable, "-c", _RACER, str(go), str(product), str(rounds)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        time.sleep(0.5)
        go.touch()
        outputs = [racer.communicate(timeout=120) for racer in racers]
    finally:
        for racer in racers:
            racer.kill()
            racer.wait()
    assert all(racer.returncode == 0 for racer in racers), [err for _, err in outputs]
    winners = {}
    for racer, (out, _) in zip(racers, outputs):
        for line in out.splitlines():
            index, status, error = line.split(" ", 2)
            if status == "frozen":
                assert index not in winners
                winners[index] = str(racer.pid)
            else:
                assert status == "error" and "already exists" in error
    assert sorted(winners) == [str(i) for i in range(rounds)]
    for index, pid in winners.items():
        assert releases.read_release(product, f"v{index}")["metadata"]["notes"] == pid
    assert sorted(os.listdir(product.parent / "releases")) == [f"v{i}.usda" for i in range(rounds)]


def _written_through_a_stage(product, result):
    """The release file as the stage's own authoring calls would write it, step by step."""
    stage = Usd.Stage.Open(str(product))
    prim = stage.GetDefaultPrim()
    layer = Sdf.Layer.CreateAnonymous(".usda")
    release = Usd.Stage.Open(layer)
    top = release.DefinePrim(prim.GetPath(), "Xform")
    release.SetDefaultPrim(top)

    def copy(source, target):
        count = 0
        for attribute in source.GetAttributes():
            if attribute.GetName().startswith("quenvar:release:") or not attribute.HasAuthoredValue():
                continue
            value = attribute.Get()
            if value is None:
                continue
            made = target.CreateAttribute(attribute.GetName(), attribute.GetTypeName())
            made.Set(value)
            if attribute.GetDocumentation():
                made.SetDocumentation(attribute.GetDocumentation())
            count += 1
        return count

    metadata = releases._read_release_metadata(result["path"])
    for key in ("version", "timestamp", "notes", "git_commit", "source", "validation_summary"):
        if metadata[key] is not None:
            top.CreateAttribute(f"quenvar:release:{key}", Sdf.ValueTypeNames.String).Set(metadata[key])
    copy(prim, top)
    captured = []
    for name in ("design_intent", "prototype", "manufacturing", "benchmark"):
        source = Sdf.Layer.FindOrOpen(str(product.parent / "layers" / f"{name}.usda"))
        if source is None:
            continue
        source_stage = Usd.Stage.Open(source)
        if source_stage.GetPrimAtPath(prim.GetPath()):
            scope = release.DefinePrim(prim.GetPath().AppendPath(f"layers/{name}"), "Scope")
            if copy(source_stage.GetPrimAtPath(prim.GetPath()), scope):
                captured.append(name)
    top.CreateAttribute("quenvar:release:layers", Sdf.ValueTypeNames.StringArray).Set(captured)
    return layer.ExportToString()


def test_release_file_is_what_the_stage_authoring_calls_write(workspace):
    everything = textwrap.dedent("""\
        token visibility = "invisible"
        uniform token purpose = "render"
        uniform token[] xformOpOrder = ["xformOp:translate"]
        double3 xformOp:translate = (1, 2, 3)
        half h = 0.5
        int64 big = 9223372036854775807
        uint u = 4000000000
        uchar small = 200
        string text = "line one\\nline \\"two\\"" (
            doc = "with \\"quotes\\""
        )
        token t = "tok"
        asset mesh = @./car.obj@
        asset[] meshes = [@a.obj@, @b.obj@]
        color3f paint = (0.1, 0.2, 0.3)
        matrix4d frame = ((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1))
        quatf turn = (1, 0, 0, 0)
        float2[] profile = [(1, 2), (3, 4)]
        double nothing = nan
        custom uniform double fixed = 3
        timecode at = 12""")
    product = write_product(workspace, "car", layers={
        "prototype": everything,
        "design_intent": 'token purpose = "proxy"\ndouble mass = 1500 (\n    doc = "kerb"\n)',
    }, root_body='string[] resultsHistory = ["domain=aero|cd=0.3"]\ndouble quenvar:target:cd_max = 0.31')
    result = freeze(product, notes="all kinds")
    assert Path(result["path"]).read_text(encoding="utf-8") == _written_through_a_stage(product, result)

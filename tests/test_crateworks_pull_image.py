"""The image pull: architecture refusal first, the layer plan once, one anonymous retry."""

import dataclasses
import json
import platform

import pytest

from fakes.pulls import as_chunks, terminal_pull
from quenvar_platform.core import crateworks as cw

IMAGE = "registry.example/solvers/aero-rans:1.4"
REFUSED = "Error response from daemon: Head https://registry.example/v2/: unauthorized: authentication required\n"


@pytest.fixture
def registry(monkeypatch, tmp_path):
    """The registry reads the pull makes, scripted: no refusal, no plan, an anonymous directory."""
    calls = {"resolve_pull": [], "image_layer_plan": [], "_anonymous_docker_config": 0}
    answers = {"decision": ([], None), "plan": None, "anonymous": str(tmp_path / "anon")}

    def resolve_pull(image):
        calls["resolve_pull"].append(image)
        return answers["decision"]

    def image_layer_plan(image):
        calls["image_layer_plan"].append(image)
        return answers["plan"]

    def anonymous_docker_config():
        calls["_anonymous_docker_config"] += 1
        return answers["anonymous"]

    monkeypatch.setattr(cw, "resolve_pull", resolve_pull)
    monkeypatch.setattr(cw, "image_layer_plan", image_layer_plan)
    monkeypatch.setattr(cw, "_anonymous_docker_config", anonymous_docker_config)
    return calls, answers


def test_a_foreign_architecture_is_refused_before_any_pull(registry, fake_docker):
    calls, answers = registry
    answers["decision"] = ([], "refused: no arm64 build")
    seen = []
    result = cw.pull_image(IMAGE, on_progress=seen.append, on_layers=lambda *a: seen.append(a))
    assert result == cw.PullResult(False, "refused: no arm64 build")
    assert (fake_docker.calls, seen, calls["image_layer_plan"]) == ([], [], [])


@pytest.mark.parametrize(
    ("decision", "error"),
    [(([],), "not enough values to unpack"), (([], None, "extra"), "too many values to unpack"),
     (None, "cannot unpack non-iterable NoneType object")],
)
def test_a_decision_that_is_no_pair_is_refused_before_any_pull(registry, fake_docker, decision, error):
    calls, answers = registry
    answers["decision"] = decision
    with pytest.raises((ValueError, TypeError), match=error):
        cw.pull_image(IMAGE)
    assert (fake_docker.calls, calls["image_layer_plan"]) == ([], [])


def test_the_plan_is_read_once_and_serves_the_anonymous_retry(registry, fake_docker, monkeypatch):
    calls, answers = registry
    text, ids = terminal_pull([4, 6])
    answers["plan"] = (2, 10_000_000, frozenset(ids))
    answers["decision"] = (["--flag"], None)
    monkeypatch.setenv("DOCKER_CONFIG", "/stored/login")
    monkeypatch.setenv("LC_ALL", "C.UTF-8")
    fake_docker.on("pull", times=1, returncode=1, stdout=REFUSED)
    fake_docker.on("pull", chunks=as_chunks(text, size=300))
    percents = []
    assert cw.pull_image(IMAGE, on_progress=percents.append) == cw.PullResult(True, "")
    assert calls["image_layer_plan"] == [IMAGE] and calls["resolve_pull"] == [IMAGE]
    assert fake_docker.calls == [["pull", "--flag", IMAGE]] * 2
    assert [e["env"] for e in fake_docker.log] == [{"DOCKER_CONFIG": "/stored/login", "LC_ALL": "C.UTF-8"},
                                                   {"DOCKER_CONFIG": answers["anonymous"], "LC_ALL": "C.UTF-8"}]
    assert percents[-1] == 100.0  # the retry's own model, exact with the plan


def test_a_failed_retry_answers_with_the_first_failure(registry, fake_docker):
    fake_docker.on("pull", times=1, returncode=1, stdout="denied: requested access to the resource is denied\n")
    fake_docker.on("pull", returncode=1, stdout="manifest unknown\n")
    result = cw.pull_image(IMAGE)
    assert result == cw.PullResult(False, "denied: requested access to the resource is denied")
    assert len(fake_docker.calls) == 2


@pytest.mark.parametrize("rule, timeout, detail", [
    ({"returncode": 1, "stdout": "manifest unknown\n"}, 30, "manifest unknown"),
    # the credential-helper hint alone names no refused login
    ({"returncode": 1, "stdout": "error getting credentials - err: exit status 1\n"}, 30, "error getting credentials"),
    ({"hang": True}, 1, "pull stalled (no output for 1s)"),
])
def test_failures_without_a_refused_login_are_not_retried(registry, fake_docker, rule, timeout, detail):
    calls, _ = registry
    fake_docker.on("pull", **rule)
    result = cw.pull_image(IMAGE, timeout=timeout)
    assert not result.ok and detail in result.detail
    assert len(fake_docker.calls) == 1 and calls["_anonymous_docker_config"] == 0


def test_missing_docker_is_not_retried(registry, no_docker):
    calls, _ = registry
    assert cw.pull_image(IMAGE) == cw.PullResult(False, "Docker not found")
    assert calls["_anonymous_docker_config"] == 0


def test_no_anonymous_directory_means_no_retry(registry, fake_docker):
    _, answers = registry
    answers["anonymous"] = None
    fake_docker.on("pull", returncode=1, stdout=REFUSED)
    assert cw.pull_image(IMAGE) == cw.PullResult(False, REFUSED.strip())
    assert len(fake_docker.calls) == 1


def test_a_successful_pull_never_asks_for_the_anonymous_directory(registry, fake_docker):
    calls, _ = registry
    fake_docker.on("pull", stdout="Status: Downloaded newer image\n")
    assert cw.pull_image(IMAGE).ok
    assert calls["_anonymous_docker_config"] == 0


@pytest.mark.parametrize("image, words", [("", "empty"), ("-v", '"-"'), ("--help", '"-"')])
def test_a_reference_docker_would_misread_is_refused_before_any_command(registry, fake_docker, image, words):
    calls, _ = registry
    result = cw.pull_image(image)
    assert not result.ok and words in result.detail
    assert (calls["resolve_pull"], fake_docker.calls) == ([], [])


def test_timeout_and_image_types(registry, monkeypatch):
    seen = []
    monkeypatch.setattr(cw, "_pull_once", lambda argv, **kw: seen.append(kw["timeout"]) or cw.PullResult(True))
    for given, passed in [(900, 900), (2.7, 2), (True, 1)]:
        cw.pull_image(IMAGE, timeout=given)
        assert type(seen[-1]) is int and seen[-1] == passed
    assert cw.pull_image(IMAGE) and seen[-1] == 900
    for given, named in [("10", "str"), (None, "NoneType")]:
        with pytest.raises(TypeError, match=f"^timeout must be int or float, not {named}$"):
            cw.pull_image(IMAGE, timeout=given)
    for image in (None, b"x", 3):
        with pytest.raises(TypeError, match="image"):
            cw.pull_image(image)
    with pytest.raises(TypeError):
        cw.pull_image(IMAGE, 900)  # the reference is the only positional argument


def test_pull_result_is_an_immutable_value():
    assert cw.PullResult(True) == cw.PullResult(True, "")
    assert cw.PullResult(False, "x") != cw.PullResult(False, "y")
    assert [f.name for f in dataclasses.fields(cw.PullResult)] == ["ok", "detail"]
    assert cw.PullResult.__doc__ == "The outcome of one image pull, with the reason when it failed."
    with pytest.raises(dataclasses.FrozenInstanceError):
        cw.PullResult(True).detail = "changed"
    assert hash(cw.PullResult(False, "x")) == hash(cw.PullResult(False, "x"))


# --- with the registry half of the module answering from the fake docker -----------

def test_an_amd64_only_image_is_refused_on_an_arm64_host(fake_docker, monkeypatch):
    monkeypatch.setattr(platform, "machine", lambda: "aarch64")
    index = {"manifests": [{"digest": "sha256:" + "1" * 64, "platform": {"os": "linux", "architecture": "amd64"}}]}
    fake_docker.on("manifest", "inspect", IMAGE, stdout=json.dumps(index))
    seen = []
    result = cw.pull_image(IMAGE, on_progress=seen.append)
    assert not result.ok
    assert IMAGE in result.detail and "arm64" in result.detail and "amd64" in result.detail
    assert [c for c in fake_docker.calls if c[0] == "pull"] == [] and seen == []


def test_an_unreadable_registry_gives_a_plain_pull_below_100(fake_docker):
    text, _ = terminal_pull([2, 3])
    fake_docker.on("manifest", returncode=1, stderr="no such manifest\n")
    fake_docker.on("pull", chunks=as_chunks(text, size=250))
    percents = []
    assert cw.pull_image(IMAGE, on_progress=percents.append).ok
    assert percents and max(percents) <= 99.0


def test_a_manifest_whose_sizes_pass_any_float_gives_a_plain_pull_below_100(fake_docker, monkeypatch):
    monkeypatch.setattr(platform, "machine", lambda: "x86_64")
    text, ids = terminal_pull([2, 3])
    layers = [{"digest": "sha256:" + i * 5 + "0000", "size": 10**400} for i in ids]  # a legal 401-digit size
    entry = {"Descriptor": {"platform": {"os": "linux", "architecture": "amd64"}}, "OCIManifest": {"layers": layers}}
    fake_docker.on("manifest", "inspect", "--verbose", IMAGE, stdout=json.dumps([entry]))
    fake_docker.on("manifest", "inspect", IMAGE, stdout=json.dumps([entry]))
    fake_docker.on("pull", chunks=as_chunks(text, size=250))
    percents = []
    assert cw.pull_image(IMAGE, on_progress=percents.append).ok
    assert percents and max(percents) <= 99.0

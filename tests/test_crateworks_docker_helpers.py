"""Docker helpers: escape stripping, the credential hint, the anonymous
configuration folder and the manifest read with its anonymous retry."""

import concurrent.futures
import json
import os
import shutil
import subprocess
import tempfile
import threading

import pytest

from fakes.registry import index, linux
from quenvar_platform.core import crateworks

IMAGE = "registry.example/solvers/aero:1.0"
HINT = (
    "Docker's credential helper failed, so the pull never ran. This is not an image problem.\n"
    "   Try: docker logout <registry>, or clear ~/.docker/config.json and restart Docker Desktop."
)


@pytest.fixture(autouse=True)
def fresh_anon_dir(tmp_path, monkeypatch):
    """No anonymous folder yet, and any new one made under this test's tmp_path."""
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    monkeypatch.setattr(crateworks, "_ANON_CONFIG_DIR", None)
    monkeypatch.delenv("DOCKER_CONFIG", raising=False)
    return temp


# --- _strip_ansi ----------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("\x1b[38;5;208mpulling\x1b[2K", "pulling"),
        ("\x1b[?25lhidden cursor\x1b[?25h", "hidden cursor"),
        ("keep \x1b(B and \x1b]0;title and \x1b[1~", "keep \x1b(B and \x1b]0;title and \x1b[1~"),
        ("a\rb\nc", "a\rb\nc"),
        ("\x1b[", "\x1b["),
        ("\x1b[\x1b[1mx", "\x1b[x"),
        ("é\x1b[0m\udc80 ✓", "é\udc80 ✓"),  # any string, lone surrogates too
        ("", ""),
    ],
)
def test_strip_ansi_removes_only_csi_sequences_ending_in_a_letter(text, expected):
    assert crateworks._strip_ansi(text) == expected
    assert crateworks._strip_ansi(text) == crateworks._ANSI.sub("", text)


# --- credential_helper_hint --------------------------------------------------------


@pytest.mark.parametrize(
    "text, hinted",
    [
        ("", False),
        ("Error: ERROR GETTING CREDENTIALS - err: exit status 1", True),
        ("unauthorized: authentication required", False),
        ("no basic auth CREDENTIALS", True),
        ("the credential helper crashed", True),
        ("manifest unknown", False),
    ],
)
def test_credential_helper_hint(text, hinted):
    assert crateworks.credential_helper_hint(text) == (HINT if hinted else None)


@pytest.mark.parametrize(
    "call",
    [
        lambda: crateworks._strip_ansi(None),
        lambda: crateworks._strip_ansi(b"x"),
        lambda: crateworks.credential_helper_hint(None),
        lambda: crateworks.run_manifest_inspect(None),
        lambda: crateworks.run_manifest_inspect(IMAGE, timeout=1.5),
        lambda: crateworks.run_manifest_inspect(IMAGE, timeout=True),
    ],
)
def test_arguments_of_the_wrong_type_are_refused(call, fake_docker):
    with pytest.raises(TypeError):
        call()
    assert fake_docker.calls == []


# --- _anonymous_docker_config ---------------------------------------------------


def test_anonymous_folder_is_private_holds_empty_config_and_is_made_once(fresh_anon_dir):
    first = crateworks._anonymous_docker_config()
    assert os.path.dirname(first) == str(fresh_anon_dir)
    assert os.path.basename(first).startswith("quenvar-anon-docker-")
    assert os.listdir(first) == ["config.json"]
    with open(os.path.join(first, "config.json"), "rb") as handle:
        assert handle.read() == b"{}"
    assert os.stat(first).st_mode & 0o777 == 0o700
    assert crateworks._ANON_CONFIG_DIR == first

    assert crateworks._anonymous_docker_config() == first
    assert len(os.listdir(fresh_anon_dir)) == 1


def _add_file(folder):
    with open(os.path.join(folder, "credentials.json"), "w") as handle:
        handle.write("{}")


def _rewrite_config(folder):
    with open(os.path.join(folder, "config.json"), "w") as handle:
        handle.write('{"credsStore": "evil"}')


def _open_up(folder):
    os.chmod(folder, 0o755)


def _remove(folder):
    shutil.rmtree(folder)


def _replace_config_with_link(folder):
    elsewhere = folder + "-elsewhere.json"
    with open(elsewhere, "w") as handle:
        handle.write("{}")
    os.remove(os.path.join(folder, "config.json"))
    os.symlink(elsewhere, os.path.join(folder, "config.json"))


@pytest.mark.parametrize("tamper", [_add_file, _rewrite_config, _open_up, _remove, _replace_config_with_link])
def test_a_cached_folder_that_is_no_longer_ours_is_replaced(tamper):
    first = crateworks._anonymous_docker_config()
    tamper(first)
    second = crateworks._anonymous_docker_config()
    assert second != first
    assert crateworks._ANON_CONFIG_DIR == second
    assert os.listdir(second) == ["config.json"]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="giving a folder away needs root")
def test_a_cached_folder_owned_by_someone_else_is_replaced():
    first = crateworks._anonymous_docker_config()
    os.chown(first, 12345, -1)
    assert crateworks._anonymous_docker_config() != first


MAKE_FOLDER_FORK_AND_EXIT = """
import os
from quenvar_platform.core import crateworks

folder = crateworks._anonymous_docker_config()
child = os.fork()
if child == 0:
    raise SystemExit(0)  # a normal exit: the child runs the exit handlers it inherited
os.waitpid(child, 0)
print(folder)
print(os.path.isdir(folder))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_the_folder_goes_when_the_process_that_made_it_exits(fresh_anon_dir, fresh_python):
    done = fresh_python(MAKE_FOLDER_FORK_AND_EXIT, env={"TMPDIR": str(fresh_anon_dir)})
    assert done.returncode == 0, done.stderr
    folder, kept_after_child = done.stdout.split()
    assert os.path.dirname(folder) == str(fresh_anon_dir)
    assert kept_after_child == "True"
    assert os.listdir(fresh_anon_dir) == []


def test_threads_asking_at_once_share_one_folder(fresh_anon_dir):
    barrier = threading.Barrier(8)

    def ask():
        barrier.wait()
        return crateworks._anonymous_docker_config()

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        made = set(pool.map(lambda _: ask(), range(8)))
    assert made == {crateworks._ANON_CONFIG_DIR}
    assert len(os.listdir(fresh_anon_dir)) == 1


def test_a_cached_folder_reached_through_a_link_is_replaced(tmp_path, monkeypatch):
    real = crateworks._anonymous_docker_config()
    link = tmp_path / "link"
    link.symlink_to(real)
    monkeypatch.setattr(crateworks, "_ANON_CONFIG_DIR", str(link))
    made = crateworks._anonymous_docker_config()
    assert made not in (str(link), real)


def test_anonymous_folder_that_cannot_be_made_is_none_and_nothing_is_cached(monkeypatch):
    def refuse(*args, **kwargs):
        raise PermissionError("read-only temp")

    monkeypatch.setattr(tempfile, "mkdtemp", refuse)
    assert crateworks._anonymous_docker_config() is None
    assert crateworks._ANON_CONFIG_DIR is None
    monkeypatch.undo()
    monkeypatch.setattr(crateworks, "_ANON_CONFIG_DIR", None)
    assert crateworks._anonymous_docker_config() is not None  # the next need tries again


# --- run_manifest_inspect -------------------------------------------------------


def test_manifest_read_returns_a_completed_process_decoded_as_utf8(fake_docker):
    fake_docker.on("manifest", "inspect", "--verbose", IMAGE, stdout_b64="eyJhIjogIuKAlCJ9DQr/")
    done = crateworks.run_manifest_inspect(IMAGE, verbose=1)
    assert type(done) is subprocess.CompletedProcess
    assert done.args == ["docker", "manifest", "inspect", "--verbose", IMAGE]
    assert done.returncode == 0
    assert done.stdout == '{"a": "—"}\n\ufffd'
    assert done.stderr == ""


@pytest.mark.parametrize("marker_on", ["stderr", "stdout"])
@pytest.mark.parametrize("marker", ["denied", "UNAUTHORIZED", "insufficient_scope", "Authentication Required"])
def test_a_refused_login_is_retried_once_anonymously(fake_docker, marker, marker_on):
    fake_docker.on("manifest", "inspect", IMAGE, returncode=1, times=1, **{marker_on: f"error: {marker}\n"})
    fake_docker.on("manifest", "inspect", IMAGE, stdout=index(linux("amd64")))
    done = crateworks.run_manifest_inspect(IMAGE)
    assert done.returncode == 0
    assert json.loads(done.stdout)["manifests"][0]["platform"]["architecture"] == "amd64"
    first, retry = fake_docker.log
    assert first["argv"] == retry["argv"] == ["manifest", "inspect", IMAGE]
    assert first["env"]["DOCKER_CONFIG"] is None
    assert retry["env"]["DOCKER_CONFIG"] == crateworks._ANON_CONFIG_DIR
    assert retry["docker_config_json"] == "{}"


def test_a_failed_anonymous_retry_returns_the_first_result(fake_docker, monkeypatch):
    monkeypatch.setenv("DOCKER_CONFIG", "/home/someone/.docker")
    fake_docker.on("manifest", "inspect", IMAGE, returncode=1, stderr="denied: login refused\n", times=1)
    fake_docker.on("manifest", "inspect", IMAGE, returncode=1, stderr="manifest unknown\n")
    done = crateworks.run_manifest_inspect(IMAGE)
    assert (done.returncode, done.stderr) == (1, "denied: login refused\n")
    assert [entry["env"]["DOCKER_CONFIG"] for entry in fake_docker.log] == [
        "/home/someone/.docker",
        crateworks._ANON_CONFIG_DIR,
    ]


def test_a_retry_that_hangs_returns_the_first_result(fake_docker):
    fake_docker.on("manifest", "inspect", IMAGE, returncode=1, stderr="unauthorized\n", times=1)
    fake_docker.on("manifest", "inspect", IMAGE, hang=True)
    done = crateworks.run_manifest_inspect(IMAGE, timeout=1)
    assert (done.returncode, done.stderr) == (1, "unauthorized\n")
    assert len(fake_docker.calls) == 2


def test_a_failure_without_refusal_is_not_retried_and_makes_no_folder(fake_docker, fresh_anon_dir):
    fake_docker.on("manifest", "inspect", IMAGE, returncode=1, stderr="no such manifest: " + IMAGE + "\n")
    done = crateworks.run_manifest_inspect(IMAGE)
    assert done.returncode == 1
    assert len(fake_docker.calls) == 1
    assert crateworks._ANON_CONFIG_DIR is None
    assert os.listdir(fresh_anon_dir) == []


def test_a_successful_read_makes_no_anonymous_folder(fake_docker, fresh_anon_dir):
    fake_docker.on("manifest", "inspect", IMAGE, stdout="{}")
    assert crateworks.run_manifest_inspect(IMAGE).returncode == 0
    assert crateworks._ANON_CONFIG_DIR is None
    assert os.listdir(fresh_anon_dir) == []


def test_without_an_anonymous_folder_the_refusal_is_returned(fake_docker, monkeypatch):
    monkeypatch.setattr(crateworks, "_anonymous_docker_config", lambda: None)
    fake_docker.on("manifest", "inspect", IMAGE, returncode=1, stderr="denied\n")
    assert crateworks.run_manifest_inspect(IMAGE).stderr == "denied\n"
    assert len(fake_docker.calls) == 1


def test_first_run_lets_a_missing_docker_through(no_docker):
    with pytest.raises(FileNotFoundError):
        crateworks.run_manifest_inspect(IMAGE)


def test_first_run_past_its_time_limit_raises_timeout_expired(fake_docker):
    fake_docker.on("manifest", "inspect", IMAGE, hang=True)
    with pytest.raises(subprocess.TimeoutExpired):
        crateworks.run_manifest_inspect(IMAGE, timeout=1)


def test_an_undecodable_reference_comes_back_as_given_in_the_result_and_the_time_out(fake_docker):
    image = os.fsdecode(b"registry.example/caf\xe9:1")
    fake_docker.on("manifest", "inspect", "--verbose", image, stdout="{}")
    fake_docker.on("manifest", "inspect", image, hang=True)
    done = crateworks.run_manifest_inspect(image, verbose=True)
    assert done.args == ["docker", "manifest", "inspect", "--verbose", image]
    with pytest.raises(subprocess.TimeoutExpired) as expired:
        crateworks.run_manifest_inspect(image, timeout=1)
    assert expired.value.cmd[-1] == image


@pytest.mark.parametrize("image", ["", "-", "--privileged", "-v=/:/host"])
def test_a_reference_that_reads_as_an_option_is_refused_before_docker_runs(fake_docker, image):
    with pytest.raises(ValueError):
        crateworks.run_manifest_inspect(image)
    assert fake_docker.calls == []

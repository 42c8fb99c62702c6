"""Reading a file out of an image with `docker run --entrypoint cat`."""

import base64
import os
import platform
import time

import pytest

from quenvar_platform.core import crateworks

IMAGE = "registry.example/solvers/aero:1.0"
PATH = "/solver/solver.yaml"


@pytest.fixture
def docker(fake_docker, monkeypatch):
    """The fake docker on an x86_64 host, with a native local image."""
    monkeypatch.setattr(platform, "machine", lambda: "x86_64")
    fake_docker.on("image", "inspect", IMAGE, stdout="amd64\n")
    fake_docker.on("rm", "-f", stdout="removed\n")
    return fake_docker


def run_call(fake):
    [argv] = [argv for argv in fake.calls if argv[0] == "run"]
    return argv


def name_of(argv):
    return argv[argv.index("--name") + 1]


@pytest.mark.parametrize(
    "content, text",
    [
        ("name: aero — RANS\nauthor: Zoë\r\n".encode(), "name: aero — RANS\nauthor: Zoë\r\n"),
        (b"", ""),
        (b"ok \xff\xfe end", "ok \ufffd\ufffd end"),
    ],
    ids=["non-ascii", "empty", "invalid-utf8"],
)
def test_the_file_comes_back_as_utf8_text(docker, content, text):
    docker.on("run", stdout_b64=base64.b64encode(content).decode(), stderr="warning: ignored\n")
    assert crateworks.docker_cat(IMAGE, PATH) == text


def test_the_command_line_of_a_native_image(docker):
    docker.on("run", stdout="x")
    crateworks.docker_cat(IMAGE, PATH)
    argv = run_call(docker)
    assert argv == ["run", "--rm", "--name", name_of(argv), "--entrypoint", "cat", IMAGE, PATH]
    assert name_of(argv).startswith("quenvar-cat-")
    assert docker.calls[0] == ["image", "inspect", IMAGE, "--format", "{{.Architecture}}"]


def test_a_foreign_local_image_runs_with_its_platform(docker, monkeypatch):
    monkeypatch.setattr(platform, "machine", lambda: "aarch64")
    docker.on("run", stdout="x")
    assert crateworks.docker_cat(IMAGE, PATH) == "x"
    argv = run_call(docker)
    assert argv[:4] == ["run", "--rm", "--platform", "linux/amd64"]
    assert argv[4:] == ["--name", name_of(argv), "--entrypoint", "cat", IMAGE, PATH]


def test_each_read_runs_a_container_of_its_own_name(docker):
    docker.on("run", stdout="x")
    crateworks.docker_cat(IMAGE, PATH)
    crateworks.docker_cat(IMAGE, PATH)
    names = [name_of(argv) for argv in docker.calls if argv[0] == "run"]
    assert len(set(names)) == 2


def test_a_missing_file_is_none(docker):
    docker.on("run", stderr="cat: /nope: No such file or directory\n", returncode=1)
    assert crateworks.docker_cat(IMAGE, "/nope") is None
    assert not [argv for argv in docker.calls if argv[0] == "rm"]


def test_without_docker_the_answer_is_none(no_docker):
    assert crateworks.docker_cat(IMAGE, PATH) is None


def test_a_run_past_its_time_limit_is_none_and_its_container_removed(docker):
    docker.on("run", stdout="partial", hang=True)
    started = time.monotonic()
    assert crateworks.docker_cat(IMAGE, PATH, timeout=1) is None
    assert time.monotonic() - started < 10
    assert docker.calls[-1] == ["rm", "-f", name_of(run_call(docker))]


def test_output_beyond_16_mib_is_none_and_its_container_removed(docker):
    docker.on("run", stdout="x" * (16 * 2**20 + 1))
    assert crateworks.docker_cat(IMAGE, PATH, 60) is None
    assert docker.calls[-1] == ["rm", "-f", name_of(run_call(docker))]


def test_output_of_exactly_16_mib_is_read(docker):
    docker.on("run", stdout="y" * (16 * 2**20))
    assert len(crateworks.docker_cat(IMAGE, PATH, timeout=60)) == 16 * 2**20


@pytest.mark.parametrize("image", ["", "-", "--privileged"])
def test_a_reference_that_reads_as_an_option_never_runs(docker, image):
    assert crateworks.docker_cat(image, PATH) is None
    assert docker.calls == []


@pytest.mark.parametrize(
    "args", [(None, PATH), (IMAGE, None), (IMAGE, b"/x"), (IMAGE, PATH, 1.5), (IMAGE, PATH, None), (IMAGE, PATH, True)]
)
def test_arguments_of_the_wrong_type_are_refused(docker, args):
    with pytest.raises(TypeError):
        crateworks.docker_cat(*args)
    assert docker.calls == []


def test_text_is_utf8_whatever_the_locale_says(docker, fresh_python):
    docker.on("run", stdout="Zoë — k-ω\n")
    docker.on("manifest", "inspect", stdout='{"name": "Zoë — k-ω"}')
    done = fresh_python(
        "import locale, sys\n"
        "from quenvar_platform.core import crateworks\n"
        "assert locale.getpreferredencoding(False).lower() != 'utf-8', locale.getpreferredencoding(False)\n"
        f"print(ascii(crateworks.docker_cat({IMAGE!r}, {PATH!r})))\n"
        f"print(ascii(crateworks.run_manifest_inspect({IMAGE!r}).stdout))\n",
        env={"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"},
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [ascii("Zoë — k-ω\n"), ascii('{"name": "Zoë — k-ω"}')]


def test_a_path_with_undecodable_bytes_reaches_docker_as_those_bytes(docker):
    docker.on("run", stdout="x")
    path = os.fsdecode(b"/data/caf\xe9.txt")
    assert crateworks.docker_cat(IMAGE, path) == "x"
    assert run_call(docker)[-1] == path

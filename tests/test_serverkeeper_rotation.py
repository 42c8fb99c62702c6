"""Size rotation of append-only logs: log -> log.1 -> log.2 ..., best effort."""

import os
import pathlib

import pytest

from quenvar_platform.core.serverkeeper import rotate_log_file

MB20 = 20 * 1024 * 1024


def make(path, marker, size=None):
    """A file starting with `marker`, made sparse up to `size` bytes."""
    path.write_text(marker, encoding="utf-8")
    if size is not None:
        os.truncate(path, size)


def markers(folder):
    return {p.name: p.read_bytes()[:12].rstrip(b"\0").decode() for p in sorted(folder.iterdir())}


@pytest.mark.parametrize("backups, kwargs, expected", [
    ([], {}, {"app.log.1": "log"}),
    ([1, 2], {}, {"app.log.1": "log", "app.log.2": "b1", "app.log.3": "b2"}),
    ([1, 2, 4], {}, {"app.log.1": "log", "app.log.2": "b1", "app.log.3": "b2", "app.log.4": "b4"}),
    ([1, 2, 3], {"keep": 3}, {"app.log.1": "log", "app.log.2": "b1", "app.log.3": "b2"}),
    ([1, 2, 3], {"keep": 1}, {"app.log.1": "log", "app.log.2": "b2", "app.log.3": "b3"}),
    ([2], {"keep": 3}, {"app.log.1": "log", "app.log.3": "b2"}),
    ([1, 2], {"keep": 0}, {"app.log.1": "log", "app.log.2": "b2"}),
], ids=["first", "shift", "gap-untouched", "cap-3", "cap-1", "cap-with-hole", "cap-below-1"])
def test_rotation_moves_backups_up(tmp_path, backups, kwargs, expected):
    log = tmp_path / "app.log"
    make(log, "log", MB20)
    for k in backups:
        make(tmp_path / f"app.log.{k}", f"b{k}")
    assert rotate_log_file(log, **kwargs) is None
    assert markers(tmp_path) == expected


@pytest.mark.parametrize("size, kwargs, rotated", [
    (MB20 - 1, {}, False),
    (MB20, {}, True),
    (0, {"max_bytes": 0}, True),
    (10, {"max_bytes": 10.9}, True),
    (10, {"max_bytes": 11}, False),
])
def test_threshold(tmp_path, size, kwargs, rotated):
    log = tmp_path / "mcp-server.log"
    log.touch()
    os.truncate(log, size)
    rotate_log_file(log, **kwargs)
    assert (tmp_path / "mcp-server.log.1").exists() is rotated
    assert log.exists() is not rotated


def test_a_missing_log_is_left_alone(tmp_path):
    rotate_log_file(tmp_path / "none.log", 0)
    assert list(tmp_path.iterdir()) == []


def test_text_paths_are_accepted(tmp_path):
    make(tmp_path / "a.log", "log")
    rotate_log_file(str(tmp_path / "a.log"), max_bytes=1)
    assert markers(tmp_path) == {"a.log.1": "log"}


def test_file_system_errors_stop_the_rotation_quietly(tmp_path, monkeypatch):
    log = tmp_path / "app.log"
    make(log, "log", 100)
    make(tmp_path / "app.log.1", "b1")
    make(tmp_path / "app.log.2", "b2")
    real_rename = pathlib.Path.rename
    renames = []

    def failing_rename(self, target):
        renames.append(self.name)
        if len(renames) == 2:
            raise PermissionError(13, "Permission denied", str(self))
        return real_rename(self, target)

    monkeypatch.setattr(pathlib.Path, "rename", failing_rename)
    assert rotate_log_file(log, 1) is None
    assert renames == ["app.log.2", "app.log.1"]
    assert markers(tmp_path) == {"app.log": "log", "app.log.1": "b1", "app.log.3": "b2"}


@pytest.mark.parametrize("kwargs, message", [
    ({"max_bytes": "20MB"}, "max_bytes must be int, not str"),
    ({"max_bytes": None}, "max_bytes must be int, not NoneType"),
    ({"keep": "3"}, "keep must be int, not str"),
])
def test_argument_types(tmp_path, kwargs, message):
    log = tmp_path / "app.log"
    make(log, "log")
    with pytest.raises(TypeError, match=message):
        rotate_log_file(log, **kwargs)
    assert markers(tmp_path) == {"app.log": "log"}

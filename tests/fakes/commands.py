"""Fake programs first on PATH, each replaying scripted answers (see replay.py)."""

import json
import os
import sys
from pathlib import Path

_REPLAY = Path(__file__).with_name("replay.py")


class FakeProgram:
    def __init__(self, bin_dir, name):
        self.name = name
        self._bin = Path(bin_dir)
        self._rules = []
        script = self._bin / name
        script.write_text(f"#!{sys.executable}\n" + _REPLAY.read_text(encoding="utf-8"), encoding="utf-8")
        script.chmod(0o755)
        self._save()

    def _save(self):
        (self._bin / f"{self.name}.rules.json").write_text(json.dumps(self._rules), encoding="utf-8")

    def on(self, *match, **answer):
        """Answer calls whose arguments start with ``match`` ("*" is any one token)."""
        self._rules.append({"match": list(match), **answer})
        self._save()
        return self

    def reset(self):
        self._rules.clear()
        self._save()
        for suffix in ("calls.jsonl", "state.json", "pids"):
            (self._bin / f"{self.name}.{suffix}").unlink(missing_ok=True)

    @property
    def log(self):
        """Every call so far: ``{"argv": [...], "env": {...}, ...}``."""
        path = self._bin / f"{self.name}.calls.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]

    @property
    def pids(self):
        """The process id of every call so far."""
        path = self._bin / f"{self.name}.pids"
        if not path.exists():
            return []
        return [int(line) for line in path.read_text(encoding="utf-8").split()]

    @property
    def calls(self):
        """The argument vectors of every call so far (without the program name)."""
        return [entry["argv"] for entry in self.log]


class FakeCommands:
    """A folder of fake programs put first on PATH."""

    def __init__(self, bin_dir):
        self.bin = Path(bin_dir)
        self.bin.mkdir(parents=True, exist_ok=True)
        self._programs = {}

    def __getitem__(self, name):
        if name not in self._programs:
            self._programs[name] = FakeProgram(self.bin, name)
        return self._programs[name]

    def path_with_fakes(self, path=None):
        return os.pathsep.join([str(self.bin), path if path is not None else os.environ.get("PATH", "")])

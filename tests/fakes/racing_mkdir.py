"""Two calls that need one folder, the one making it while the other finds it there.

``racing_mkdir(monkeypatch, other)`` patches ``Path.mkdir``. The first mkdir
of the call under test runs ``other()`` in its place; when ``other`` makes
the folder, the call under test's own mkdir is made right after and finds
the folder there. Whatever ``other`` does next (fail, say, and take back what
it made) happens before the call under test goes on, with what its mkdir met.
Every later mkdir is the real one.
"""

from pathlib import Path


def racing_mkdir(monkeypatch, other):
    mkdir = Path.mkdir
    race = {"step": "first mkdir"}

    def interleaved(folder, *args, **kwargs):
        step = race["step"]
        if step == "first mkdir":  # the call under test: the other call starts now
            race.update(step="other's mkdir", options=(args, kwargs))
            other()
            race["step"] = "done"
            if "met" in race:
                raise race["met"]
            return None
        mkdir(folder, *args, **kwargs)
        if step == "other's mkdir":  # the other call has made the folder: the call under test finds it there
            race["step"] = "other goes on"
            args, kwargs = race["options"]
            try:
                mkdir(folder, *args, **kwargs)
            except OSError as error:
                race["met"] = error
        return None

    monkeypatch.setattr(Path, "mkdir", interleaved)

"""A history edit whose save fails leaves the open layer as it found it.

The layers stay open in the process (the MCP server keeps them across calls),
so an edit left behind by a failed save would be written out by the next save
of that layer, whoever makes it.
"""

import datetime

import pytest
from pxr import Sdf

from quenvar_platform.core import twinbook

HISTORY = [
    "2020-01-01T00:00:00+00:00|domain=aero|cd=0.30",
    "2020-01-01T00:00:00+00:00|domain=aero|cd=0.30",
    "2099-01-01T00:00:00+00:00|domain=aero|cd=0.31",
]
SEPT_1 = datetime.datetime(2026, 9, 1, 10, 0, tzinfo=datetime.timezone.utc)


@pytest.mark.parametrize(
    ("call", "body"),
    [
        pytest.param(lambda usda: twinbook.clean_history(usda, 30), {"resultsHistory": ("string[]", HISTORY)},
                     id="trim"),
        pytest.param(lambda usda: twinbook.tag_baseline(usda, "aero", {"cd": 0.3}, timestamp=SEPT_1),
                     {"quenvar:baseline:history": ("string[]", ["2026-01-01|domain=aero: cd=0.3100"])},
                     id="baseline, list extended"),
        pytest.param(lambda usda: twinbook.tag_baseline(usda, "aero", {"cd": 0.3}, timestamp=SEPT_1), {},
                     id="baseline, list made"),
        pytest.param(lambda usda: twinbook.import_history_entries(usda, ["2026-02-02T00:00:00+00:00|run=bbbb"]),
                     {"resultsHistory": ("string[]", HISTORY)}, id="peer entries"),
    ],
)
def test_failed_save_takes_the_edit_back(make_product, monkeypatch, call, body):
    usda = make_product(layers={"prototype": body})
    path = usda.parent / "layers" / "prototype.usda"
    on_disk = path.read_text()
    layer = Sdf.Layer.FindOrOpen(str(path))
    before = layer.ExportToString()
    monkeypatch.setattr(Sdf.Layer, "Save", lambda self, force=False: False)
    with pytest.raises(RuntimeError, match="could not save layer .*prototype.usda"):
        call(usda)
    assert layer.ExportToString() == before
    assert path.read_text() == on_disk

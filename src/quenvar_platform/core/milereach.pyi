"""The highway-range model: an electric vehicle's range at highway speed against its competitors."""

import os
from pathlib import Path as Path
from typing import Any, SupportsFloat, SupportsIndex

from pxr import Usd as Usd

_GRAVITY: float
_DEFAULT_AIR_DENSITY: float
_DEFAULT_HIGHWAY_SPEED_MPS: float
_DEFAULT_DRIVETRAIN_EFFICIENCY: float
_DEFAULT_AUX_POWER_KW: float
_SEGMENT_CDA_MAJOR: float
_SEGMENT_CDA_AVERAGE: float

def range_competitiveness(
    vehicle: dict[str, Any], usd_path: str | os.PathLike[str], cd: SupportsFloat | SupportsIndex
) -> dict[str, Any]: ...
def _segment_verdict(cda: SupportsFloat | SupportsIndex) -> str: ...
def _read_double(prim: Usd.Prim, name: str, fallback: SupportsFloat | SupportsIndex) -> float: ...

"""Stand-in for the platform's workspace module."""

import os
from pathlib import Path


def workspace_root():
    """The absolute path of the workspace folder: ``QUENVAR_ROOT`` when set, else the current folder."""
    root = Path(os.environ.get("QUENVAR_ROOT") or os.getcwd()).resolve()
    root.mkdir(parents=True, exist_ok=True)
    return root

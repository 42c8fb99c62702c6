"""Stand-in for the platform's path module: the per-user home directory.

``QUENVAR_HOME`` is fixed when this module is imported, from the environment
variable of the same name, else ``~/.quenvar``. It holds ``.signing-secret``,
``logs/``, ``work/`` and ``config.yaml``.
"""

import os
from pathlib import Path

QUENVAR_HOME = Path(os.environ.get("QUENVAR_HOME") or Path.home() / ".quenvar").expanduser()

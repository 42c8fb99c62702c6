"""Stand-in for the platform's user configuration: ``QUENVAR_HOME/config.yaml``."""

import yaml


def get_config_value(key, default=None):
    """The value of ``key`` in the user's configuration file, else ``default``."""
    from .paths import QUENVAR_HOME

    try:
        with open(QUENVAR_HOME / "config.yaml", encoding="utf-8") as handle:
            data = yaml.safe_load(handle) or {}
    except (OSError, yaml.YAMLError):
        return default
    return data.get(key, default) if isinstance(data, dict) else default

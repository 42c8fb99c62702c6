"""Stand-in for the platform's API layer: finding a product by name."""

import os
from pathlib import Path


def _products_dir():
    configured = os.environ.get("QUENVAR_PRODUCTS_DIR")
    if configured:
        return Path(configured)
    from .workspace import workspace_root

    return Path(workspace_root()) / "products"


def _find_product_usd(text):
    """``<products dir>/<name>/<name>.usda`` for the product ``text``; FileNotFoundError when absent."""
    name = str(text)
    path = _products_dir() / name / f"{name}.usda"
    if not path.is_file():
        raise FileNotFoundError(f"product {name!r} not found: no {path}")
    return path

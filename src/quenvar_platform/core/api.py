"""Stand-in for the platform's API layer: finding a product by name."""

import os
from pathlib import Path


def _products_dir():
    configured = os.environ.get("QUENVAR_PRODUCTS_DIR")
    if configured:
        return Path(configured)
    from .workspace import workspace_root

    return Path(workspace_root()) / "products"


def _find_product_usd(text, products_dir=None):
    """``<products dir>/<name>/<name>.usda`` for the product ``text``; FileNotFoundError when absent.

    ``products_dir`` is the folder to look in, this process's own when None.
    A text that already ends in a USD suffix is the file's own name, which gets no second suffix.
    """
    name = str(text)
    file_name = name if Path(name).suffix in (".usda", ".usdc") else f"{name}.usda"
    path = Path(_products_dir() if products_dir is None else products_dir) / name / file_name
    if not path.is_file():
        raise FileNotFoundError(f"product {name!r} not found: no {path}")
    return path

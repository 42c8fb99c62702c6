"""Stand-in for the platform's geometry cache: nothing to resolve here."""


def resolve_product_geometry(product_dir):
    """Resolve geometry references of a product directory (nothing to do in the stand-in)."""
    return None

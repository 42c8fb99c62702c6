"""Small layered products written as .usda text.

``write_product(root, "demo", layers={...})`` writes
``root/demo/demo.usda`` whose default prim ``/demo`` is the product prim, and
one ``layers/<name>.usda`` per entry of ``layers`` (strongest first, in the
order given), each with an ``over`` of the product prim. A layer's body is
either raw USD text for inside the prim, or a mapping of attribute name to
``(type, value)``. ``extra_sublayers`` adds further sublayer paths as given
(a session layer, an imported peer) with their own bodies.
"""

from pathlib import Path


def usd_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(usd_value(v) for v in value) + "]"
    return repr(value)


def prim_body(body, indent="    "):
    if isinstance(body, str):
        lines = body.splitlines()
    else:
        lines = [f"{usd_type} {name} = {usd_value(value)}" for name, (usd_type, value) in body.items()]
    return "".join(f"{indent}{line}\n" for line in lines)


def layer_text(prim, body, specifier="over", sublayers=(), children=""):
    header = "#usda 1.0\n"
    if sublayers:
        header += "(\n    subLayers = [\n"
        header += ",\n".join(f"        @{path}@" for path in sublayers)
        header += "\n    ]\n)\n"
    kind = ' Xform' if specifier == "def" else ""
    return f'{header}\n{specifier}{kind} "{prim}"\n{{\n{prim_body(body)}{children}}}\n'


def write_product(root, name="demo", layers=None, root_body=None, extra_sublayers=None, children=""):
    """Write a product and return the path of its root .usda file."""
    product_dir = Path(root) / name
    (product_dir / "layers").mkdir(parents=True, exist_ok=True)
    sublayers = []
    for layer, body in (layers or {}).items():
        path = f"./layers/{layer}.usda"
        (product_dir / path).write_text(layer_text(name, body or {}), encoding="utf-8")
        sublayers.append(path)
    for path, body in (extra_sublayers or {}).items():
        target = product_dir / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(layer_text(name, body or {}), encoding="utf-8")
        sublayers.append(path)
    header = f'#usda 1.0\n(\n    defaultPrim = "{name}"\n'
    if sublayers:
        header += "    subLayers = [\n" + ",\n".join(f"        @{p}@" for p in sublayers) + "\n    ]\n"
    header += ")\n"
    root_file = product_dir / f"{name}.usda"
    root_file.write_text(
        f'{header}\ndef Xform "{name}"\n{{\n{prim_body(root_body or {})}{children}}}\n', encoding="utf-8"
    )
    return root_file

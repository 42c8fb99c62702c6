"""Recorded ``docker pull`` output as a terminal shows it, for the fake docker.

Docker redraws its layer bars in place: it moves the cursor up, erases the
line, writes "<id>: <status> <bar> <done>/<total>" and ends with a carriage
return. ``terminal_pull`` writes such a transcript for a made-up image; the
chunks are ``[delay, text]`` pairs for ``fake_docker.on(..., chunks=...)``.
"""

UP = "\x1b[{}A"
DOWN = "\x1b[{}B"
ERASE = "\x1b[2K"


def layer_id(i):
    return format(0xA1B2C3D4E5F6 + i * 0x111111, "012x")[:12]


def _bar(done, total):
    filled = int(50 * done / total)
    return "[" + "=" * filled + ">" + " " * (49 - filled) + "]"


def terminal_pull(layer_sizes_mb, steps=4, tag="latest", image="solvers/aero-rans"):
    """Text of a whole pull: header, "Pulling fs layer", download bars, completions, digest."""
    ids = [layer_id(i) for i in range(len(layer_sizes_mb))]
    out = [f"{tag}: Pulling from {image}\n"]
    for lid in ids:
        out.append(f"{lid}: Pulling fs layer \n")
    n = len(ids)

    def redraw(row, text):
        up = n - row
        out.append(f"{UP.format(up)}{ERASE}\r{ids[row]}: {text}\r{DOWN.format(up)}")

    for step in range(1, steps + 1):
        for row, size in enumerate(layer_sizes_mb):
            done = size * step / steps
            redraw(row, f"Downloading {_bar(done, size)}  {done:.4g}MB/{size:.4g}MB")
    for row in range(n):
        redraw(row, "Download complete ")
    for row, size in enumerate(layer_sizes_mb):
        redraw(row, f"Extracting {_bar(size, size)}  {size:.4g}MB/{size:.4g}MB")
        redraw(row, "Pull complete ")
    out.append("Digest: sha256:" + "4f" * 32 + "\n")
    out.append(f"Status: Downloaded newer image for {image}:{tag}\n")
    return "".join(out), ids


def as_chunks(text, size=200, delay=0.0):
    """Cut ``text`` into pieces of ``size`` characters written ``delay`` seconds apart."""
    return [[delay, text[i:i + size]] for i in range(0, len(text), size)]

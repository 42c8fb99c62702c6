"""Benchmarks: each of ours beside the alternative, measured in the same run.

Every ``bench_*.py`` in this folder defines ``BENCHMARKS``: a list of dicts
with ``name``, ``ours`` and ``alternative`` (callables taking no arguments),
the ``alternative``'s label and an optional ``target`` text. The runner prints
the median time of each and the ratio alternative / ours (above 1: ours is
faster). ``python bench/run.py [substring]`` runs the matching ones.
"""

import importlib.util
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def _median_seconds(fn, repeat=7, min_time=0.2):
    fn()  # warm-up
    loops, elapsed = 1, 0.0
    while True:
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= min_time / repeat or loops >= 1 << 20:
            break
        loops *= 2
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        samples.append((time.perf_counter() - start) / loops)
    return statistics.median(samples)


def _fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.2f} ns"


def main(argv):
    wanted = argv[1] if len(argv) > 1 else ""
    print(f"{'benchmark':<44} {'ours':>11} {'alternative':>11} {'ratio':>7}  target")
    for path in sorted(HERE.glob("bench_*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        for bench in module.BENCHMARKS:
            if wanted not in bench["name"]:
                continue
            ours = _median_seconds(bench["ours"])
            alternative = _median_seconds(bench["alternative"])
            print(f"{bench['name']:<44} {_fmt(ours)} {_fmt(alternative)} {alternative / ours:6.2f}x"
                  f"  {bench.get('target', '')}")
            print(f"{'':<44} alternative: {bench['alternative_label']}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

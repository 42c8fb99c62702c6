"""Benchmarks: each of ours beside its alternatives, measured side by side in one run.

Every ``bench_*.py`` in this folder defines ``BENCHMARKS``, a list of dicts:

``name``
    what is measured.
``sizes``, ``unit``
    two or three sizes, smallest first, and what a size counts ("KPIs", or
    ``("line", "lines")``), so that growth shows; a benchmark that has no size
    to vary leaves them out.
``setup(size)``
    makes the inputs for one size (``setup()`` without sizes) and returns
    ``{"ours": callable, "alternatives": [alternative, ...]}``. Each
    alternative is a dict: ``label`` (what it is), ``run`` (a callable), and
    either ``differs`` (one line saying what each side does differently,
    where their outputs cannot be equal) or nothing, in which case its output
    must equal ours; ``same(ours, theirs)`` replaces ``==`` as the test, or
    with ``differs`` checks what the two outputs do share (a count, say);
    ``goal``: the least ratio we aim for, when there is one.
``goal_size``
    the size at which the goals are judged (all sizes when absent).

Before anything is timed, every side runs once and each alternative's output
is checked against ours; a benchmark whose sides disagree is not timed and
makes the run fail. Each repetition then times one batch of calls of every
side, the order of the sides rotating from one repetition to the next, with
the garbage collector off during each timed batch; a batch is long enough to
be timed well (``--batch`` milliseconds). The table shows each side's median
batch time per call, and the ratio alternative / ours (above 1: ours is
faster) as the median of the per-repetition ratios with its interquartile
range, so that a change in the machine's load during the run weighs on both
sides alike.

``python bench/run.py [substring ...] [--repeat N] [--batch MS]`` runs the
benchmarks whose name or file name contains one of the substrings.
"""

import argparse
import gc
import importlib.util
import math
import os
import platform
import statistics
import sys
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent


def _batch_loops(fn, batch_seconds):
    """How many calls make one timed batch, from one call timed after the check run."""
    gc.disable()
    try:
        start = time.perf_counter()
        fn()
        once = time.perf_counter() - start
    finally:
        gc.enable()
    return max(1, math.ceil(batch_seconds / max(once, 1e-9)))


def _time_batch(fn, loops):
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        return (time.perf_counter() - start) / loops
    finally:
        gc.enable()


def measure(sides, repeat, batch_seconds, budget_seconds):
    """Seconds per call of each side in each repetition, the sides' order rotating."""
    loops = [_batch_loops(fn, batch_seconds) for fn in sides]
    samples = [[] for _ in sides]
    started = time.perf_counter()
    for rep in range(repeat):
        for k in range(len(sides)):
            i = (rep + k) % len(sides)
            samples[i].append(_time_batch(sides[i], loops[i]))
        gc.collect()
        # Slow benchmarks stop early, but never with fewer than seven repetitions.
        if rep + 1 >= 7 and time.perf_counter() - started > budget_seconds:
            break
    return samples


def _fmt_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            break
    else:
        unit, scale = "ns", 1e-9
    value = seconds / scale
    return f"{value:.3g} {unit}" if value < 100 else f"{value:.0f} {unit}"


def _fmt_ratio(ratios):
    quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
    digits = 2 if quartiles[1] < 10 else 1 if quartiles[1] < 100 else 0
    return f"{quartiles[1]:.{digits}f}x ({quartiles[0]:.{digits}f}–{quartiles[2]:.{digits}f})"


# The yardsticks that only the `bench` extra installs (pyproject.toml); a
# benchmark file that imports one cannot load without it.
_BENCH_EXTRA = {"orjson"}


def _load(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _unit(unit, size):
    """A unit given as (singular, plural) agrees with the size."""
    if isinstance(unit, str):
        return unit
    return unit[0] if size == 1 else unit[1]


def _same(alternative, ours, theirs):
    same = alternative.get("same")
    return same(ours, theirs) if same else ours == theirs


def run_benchmark(bench, size, args, rows, notes):
    """Checks, then times, one benchmark at one size; False when its sides disagree."""
    title = bench["name"] + (f", {size:,} {_unit(bench['unit'], size)}" if size is not None else "")
    case = bench["setup"](size) if size is not None else bench["setup"]()
    ours, alternatives = case["ours"], case["alternatives"]
    mine = ours()
    for alternative in alternatives:
        theirs = alternative["run"]()
        if "differs" in alternative:
            notes[f"{bench['name']} / {alternative['label']}: {alternative['differs']}"] = None
        if ("differs" not in alternative or "same" in alternative) and not _same(alternative, mine, theirs):
            print(f"MISMATCH: {title}: ours and {alternative['label']!r} give different outputs", file=sys.stderr)
            return False
    del mine, theirs
    samples = measure([ours] + [a["run"] for a in alternatives], args.repeat, args.batch / 1000, args.budget)
    our_time = statistics.median(samples[0])
    judged = bench.get("goal_size") in (None, size)
    for alternative, theirs in zip(alternatives, samples[1:]):
        ratios = [t / o for t, o in zip(theirs, samples[0])]
        goal = alternative.get("goal")
        verdict = ""
        if goal is not None and judged:
            met = statistics.median(ratios) >= goal
            verdict = f"≥ {goal:g}x: {'met' if met else 'NOT MET'}"
        rows.append((title, _fmt_time(our_time), alternative["label"], _fmt_time(statistics.median(theirs)),
                     _fmt_ratio(ratios), verdict))
        print(f"  {title} — {alternative['label']}: {rows[-1][4]} ({len(ratios)} repetitions)",
              file=sys.stderr, flush=True)
    return True


def _load_line():
    one, five, fifteen = os.getloadavg()
    return f"{one:.1f} / {five:.1f} / {fifteen:.1f}"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("wanted", nargs="*", help="run only benchmarks whose name or file contains one of these")
    parser.add_argument("--repeat", type=int, default=25, help="repetitions per benchmark and size (at most)")
    parser.add_argument("--batch", type=float, default=20.0, help="milliseconds of calls in one timed batch")
    parser.add_argument("--budget", type=float, default=4.0,
                        help="seconds after which a slow benchmark stops repeating (7 repetitions at least)")
    args = parser.parse_args(argv[1:])

    load_before = _load_line()
    rows, notes, failed = [], {}, []
    paths = sorted(HERE.glob("bench_*.py"))
    # Substrings that name files pick those files whole; others pick benchmarks by name.
    named_files = [path for path in paths if any(w in path.name for w in args.wanted)]
    for path in named_files or paths:
        wanted_file = not args.wanted or bool(named_files)
        try:
            module = _load(path)
        except Exception as error:
            if isinstance(error, ModuleNotFoundError) and error.name in _BENCH_EXTRA:
                print(f"{path.name} needs {error.name}, which comes with the `bench` extra: "
                      "pip install '.[bench]' (or run make bench)", file=sys.stderr)
            else:
                traceback.print_exc()
            failed.append(path.name)
            continue
        for bench in module.BENCHMARKS:
            if not wanted_file and not any(w in bench["name"] for w in args.wanted):
                continue
            for size in bench.get("sizes", [None]):
                try:
                    agreed = run_benchmark(bench, size, args, rows, notes)
                except Exception:
                    traceback.print_exc()
                    agreed = False
                if not agreed:
                    failed.append(bench["name"])
                    break

    header = ("benchmark", "ours", "alternative", "its time", "ratio (IQR)", "goal")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(cell.replace("|", "\\|") for cell in row) + " |")
    print()
    for note in notes:
        print(f"- {note}")
    print(f"\n{os.cpu_count()} CPUs, {platform.machine()}, {platform.python_implementation()} "
          f"{platform.python_version()}; load average (1/5/15 min) {load_before} at the start, "
          f"{_load_line()} at the end.")
    if failed:
        print(f"\nFAILED: {', '.join(failed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

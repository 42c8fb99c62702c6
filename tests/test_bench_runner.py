"""The benchmark runner as a user meets it: without the `bench` extra it says what to install."""

import subprocess
import sys
from pathlib import Path

RUNNER = Path(__file__).resolve().parents[1] / "bench" / "run.py"

# orjson made unimportable, whether or not this environment has it.
WITHOUT_ORJSON = """\
import runpy, sys
sys.modules["orjson"] = None
sys.argv = [sys.argv[1], "canonical"]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_a_benchmark_without_its_yardstick_names_the_bench_extra():
    done = subprocess.run([sys.executable, "-c", WITHOUT_ORJSON, str(RUNNER)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert "bench_canonical_json.py needs orjson, which comes with the `bench` extra: " \
           "pip install '.[bench]' (or run make bench)" in done.stderr
    assert "Traceback" not in done.stderr

import pytest
import yaml

from quenvar_platform.core import hostprobe
from quenvar_platform.core.hostprobe import filter_overrides

COMMENTED = """\
# tuned by hand
mesh:   {cells: 2000000}   # flow style kept
speed_kph: '120'
"""


@pytest.fixture
def owns(solver_registry):
    """Declare solver `s` owning the given parameter names (`overrides.reject`)."""
    def owns(reject, **overrides):
        solver_registry.set_registry(solvers={"s": {"overrides": {"reject": reject, **overrides}}})

    return owns


def stripped(*keys):
    return [f"stripped rejected param '{key}' from case.yaml (solver owns it)" for key in keys]


def test_a_rejected_key_is_removed_and_the_rest_kept_in_order(owns):
    owns(["nprocs"])
    text, warnings = filter_overrides("s", "zeta: 1\nnprocs: 8\nalpha: {beta: [1, 2]}\n")
    assert text == "zeta: 1\nalpha:\n  beta:\n  - 1\n  - 2\n"
    assert warnings == stripped("nprocs")


def test_removals_are_reported_in_document_order(owns):
    owns(["b", "a", 5, "absent"])
    text, warnings = filter_overrides(solver="s", case_yaml="c: 3\n5: five\nb: 2\nd: é\na: 1\n")
    assert yaml.safe_load(text) == {"c": 3, "d": "é"}
    assert list(yaml.safe_load(text)) == ["c", "d"]
    assert warnings == stripped(5, "b", "a")


def test_a_case_that_loses_nothing_comes_back_as_it_was(owns):
    owns(["nprocs"])
    text, warnings = filter_overrides("s", COMMENTED)
    assert text is COMMENTED and warnings == []


def test_nested_names_are_never_looked_at(owns):
    case = "solver:\n  nprocs: 4\nmesh.cells: 10\n"
    owns(["nprocs", "cells"])
    assert filter_overrides("s", case) == (case, [])
    owns(["mesh.cells"])
    assert filter_overrides("s", case) == ("solver:\n  nprocs: 4\n", stripped("mesh.cells"))


@pytest.mark.parametrize(
    "case",
    ["", "   \n", "# only a comment\n", "- nprocs\n- 4\n", "nprocs\n", "nprocs: [1, 2\n", "a: 1\n a: 2\n\t- x",
     "!!python/object:os.system {}\n", "{[1]: 2}\n"],
)
def test_documents_that_are_no_mapping_or_no_yaml_come_back_unchanged(owns, case):
    owns(["nprocs"])
    text, warnings = filter_overrides("s", case)
    assert text is case and warnings == []


@pytest.mark.parametrize("config", [None, {}, {"overrides": None}, {"overrides": {}}, {"overrides": {"reject": []}},
                                    {"overrides": {"allow": ["nprocs"]}}])
def test_solvers_owning_nothing_leave_the_case_alone(solver_registry, config):
    solver_registry.set_registry(solvers={"s": config})
    case = "nprocs: 4\n"
    text, warnings = filter_overrides("s", case)
    assert text is case and warnings == []
    assert filter_overrides("unknown", case) == (case, [])


def test_a_lone_rejected_name_is_one_name(owns):
    owns("nprocs")
    assert filter_overrides("s", "n: 1\nnprocs: 2\n") == ("n: 1\n", stripped("nprocs"))


@pytest.mark.parametrize("config", [{"overrides": ["nprocs"]}, {"overrides": {"reject": 5}}])
def test_a_malformed_overrides_block_is_refused(solver_registry, config):
    solver_registry.set_registry(solvers={"s": config})
    with pytest.raises(TypeError, match="solver 's'"):
        filter_overrides("s", "nprocs: 1\n")


@pytest.mark.parametrize("args", [(None, "a: 1"), ("s", None), ("s", b"a: 1"), ("s",), ("s", "a: 1", "extra")])
def test_arguments_must_be_text(owns, args):
    owns(["a"])
    with pytest.raises(TypeError):
        filter_overrides(*args)


def test_registry_errors_reach_the_caller(monkeypatch):
    def broken(alias):
        raise LookupError("registry down")

    monkeypatch.setattr(hostprobe, "get_solver_config", broken)
    with pytest.raises(LookupError, match="registry down"):
        filter_overrides("s", "a: 1\n")


def test_the_registry_is_bound_when_the_module_loads(fresh_python):
    done = fresh_python(
        "import sys\n"
        "sys.modules['quenvar_platform.core.solver'] = None\n"
        "try:\n"
        "    import quenvar_platform.core.hostprobe\n"
        "except ImportError:\n"
        "    print('refused')\n"
    )
    assert done.stdout == "refused\n", done.stderr

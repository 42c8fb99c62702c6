"""The tools of both sets are called as the agent calls any Python function."""

import gc
import inspect
import weakref

import pytest

from fakes.product_object import RecordingProduct
from quenvar_platform.agent_tools import aero, dynamics
from quenvar_platform.core.agent import AgentContext

AERO_SOLVERS = [{"alias": "aero-rans", "name": "Aero RANS"}]


@pytest.fixture(autouse=True)
def no_scenarios(solver_registry):
    solver_registry.set_registry()


def registries(ctx):
    return {"aero": aero.register(ctx, AERO_SOLVERS), "dynamics": dynamics.register(ctx)}


def all_tools(ctx):
    return {name: entry["fn"] for registry in registries(ctx).values() for name, entry in registry.items()}


@pytest.mark.parametrize(("tool", "args", "kwargs", "message"), [
    ("run_simulation", ("aero-rans", 0, "", "extra"), {},
     "run_simulation() takes from 0 to 3 positional arguments but 4 were given"),
    ("run_simulation", (), {"solvr": "aero-rans"},
     "run_simulation() got an unexpected keyword argument 'solvr'. Did you mean 'solver'?"),
    ("run_simulation", (), {"x": 1}, "run_simulation() got an unexpected keyword argument 'x'"),
    ("run_simulation", ("aero-rans",), {"solver": "aero-rans"},
     "run_simulation() got multiple values for argument 'solver'"),
    ("assess_aerodynamic_targets", (1,), {}, "assess_aerodynamic_targets() takes 0 positional arguments but 1 was given"),
    ("get_range_competitiveness", (), {"cd": 0.3},
     "get_range_competitiveness() got an unexpected keyword argument 'cd'"),
    ("run_dynamics_simulation", ("a", "b"), {},
     "run_dynamics_simulation() takes from 0 to 1 positional arguments but 2 were given"),
    ("run_dynamics_simulation", (), {"scenario": "a"},
     "run_dynamics_simulation() got an unexpected keyword argument 'scenario'"),
    ("assess_dynamics_targets", (), {"manoeuvre": "a"},
     "assess_dynamics_targets() got an unexpected keyword argument 'manoeuvre'"),
])
def test_argument_errors_read_as_python_gives_them(tool, args, kwargs, message):
    product = RecordingProduct()
    with pytest.raises(TypeError) as raised:
        all_tools(AgentContext(platform=product, vname="Aurora"))[tool](*args, **kwargs)
    assert str(raised.value) == message
    assert product.calls == []


def test_tools_show_their_signature_and_module():
    tools = all_tools(AgentContext(platform=RecordingProduct(), vname="Aurora"))
    assert {name: str(inspect.signature(fn)) for name, fn in tools.items()} == {
        "run_simulation": "(solver='', steps=0, test='')",
        "assess_aerodynamic_targets": "()",
        "get_range_competitiveness": "()",
        "run_dynamics_simulation": "(manoeuvre='')",
        "assess_dynamics_targets": "()",
    }
    for name, fn in tools.items():
        assert (fn.__name__, fn.__qualname__) == (name, name)
        assert fn.__module__ == f"quenvar_platform.agent_tools.{'dynamics' if 'dynamics' in name else 'aero'}"


@pytest.mark.parametrize("tool_set", ["aero", "dynamics"])
def test_a_context_that_keeps_its_tools_is_still_collected(tool_set):
    # An agent commonly keeps its registry on its own context: the cycle
    # context -> registry -> tool -> context must not keep the product alive.
    class Product(RecordingProduct):
        pass

    product = Product()
    ctx = AgentContext(platform=product, vname="Aurora")
    ctx.tools = registries(ctx)[tool_set]
    gone_ctx, gone_product = weakref.ref(ctx), weakref.ref(product)
    del ctx, product
    gc.collect()
    assert gone_ctx() is None and gone_product() is None


def test_loading_imports_the_context_class_and_not_the_solver_registry(fresh_python):
    done = fresh_python(
        "import sys\n"
        "from quenvar_platform.agent_tools import aero, dynamics\n"
        "from quenvar_platform.core.agent import AgentContext\n"
        "assert aero.AgentContext is AgentContext and dynamics.AgentContext is AgentContext\n"
        "assert 'quenvar_platform.core.solver' not in sys.modules\n")
    assert done.returncode == 0, done.stderr

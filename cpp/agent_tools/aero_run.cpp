/*
 * Runs one aero simulation for the model and answers a text summary. run_simulation validates its
 * three arguments, selects the solver on the product, and turns a positive step count into the
 * timesteps or iterations overrides the solver declares. It then merges a named test preset from
 * the solver registry, calls the product's simulate, and stores the result on the context before
 * reading it. Refusals the model can act on come back as "Simulation error" text, while an
 * argument of the wrong type raises.
 */
#include <utility>

#include "aero.hpp"
#include "qv/args.hpp"
#include "qv/from_import.hpp"
#include "qv/interp.hpp"
#include "tool_text.hpp"

namespace aero {
namespace {

using agent_tools::concat;
using agent_tools::contains;
using agent_tools::get;
using agent_tools::Lines;
using agent_tools::fmt;
using agent_tools::or_zero;
using agent_tools::text;

constexpr const char* kSolverRegistry = "quenvar_platform.core.solver";

// A model may send 2000.0 for 2000: any real number counts, cut to a whole
// step count. Text, None and the like are refused by name, and so are NaN and
// the infinities (the client decodes them from the model's JSON), which have
// no whole count.
py::object whole_steps(const py::object& steps) {
    // Exact ints return unchanged; a bool, being an int subclass, takes the longer path and
    // becomes 0 or 1.
    if (PyLong_CheckExact(steps.ptr())) return steps;
    py::module_ numbers = qv::import("numbers");
    const bool real = py::isinstance(steps, numbers.attr("Real"));
    // Decimal is a Number but not Real, so it passes through plain_number; complex fails both
    // tests.
    const bool plain_number =
        py::isinstance(steps, numbers.attr("Number")) && !py::isinstance(steps, numbers.attr("Complex"));
    if (!real && !plain_number) throw py::type_error("steps must be a number, not " + qv::type_name(steps));
    // PyNumber_Long truncates toward zero: 2000.9 gives 2000, Decimal("2000.5") gives 2000, and
    // -3.5 gives -3. NaN raises ValueError and the infinities raise OverflowError.
    PyObject* whole = PyNumber_Long(steps.ptr());
    if (!whole && (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OverflowError))) {
        PyErr_Clear();
        throw py::type_error("steps must be a finite number, not " + qv::repr(steps));
    }
    return qv::steal(whole);
}

bool is_positive(const py::object& number) {
    // This is Python's > against 0, so zero and negative counts both mean the solver default; -1
    // signals a failed comparison.
    const int positive = PyObject_RichCompareBool(number.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    return positive == 1;
}

// `preset, error = answer`, with the errors Python's unpacking raises.
std::pair<py::object, py::object> unpack_pair(const py::object& answer) {
    auto iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(answer.ptr()));
    if (!iterator) {
        // Only a TypeError from iter() becomes Python's unpacking message; any other error
        // propagates as raised.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error("cannot unpack non-iterable " + qv::type_name(answer) + " object");
    }
    py::object items[3];
    int count = 0;
    // At most three items are drawn: a third already proves there are too many, and an endless
    // iterator is never exhausted.
    for (; count < 3; ++count) {
        auto item = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items[count] = std::move(item);
    }
    if (count < 2)
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
    if (count > 2) throw py::value_error("too many values to unpack (expected 2)");
    return {std::move(items[0]), std::move(items[1])};
}

py::object as_float(const py::object& value) { return qv::steal(PyNumber_Float(value.ptr())); }

py::str simulation_summary(const py::object& result, const py::object& alias) {
    // The optional lines stand only for keys the result holds with a value.
    Lines lines;
    lines.add("SIMULATION COMPLETE (solver: ", text(get(result, "solver", alias)), "):");
    // Cd and Cl always print: absent, None and zero all show as 0.000000.
    lines.add("  Cd = ", fmt(or_zero(get(result, "cd")), ".6f"));
    lines.add("  Cl = ", fmt(or_zero(get(result, "cl")), ".6f"));
    if (py::object value = get(result, "cm_pitch"); !value.is_none())
        lines.add("  CmPitch = ", fmt(as_float(value), ".6f"));
    if (py::object value = get(result, "converged"); !value.is_none()) lines.add("  Converged = ", text(value));
    if (py::object value = get(result, "timesteps_run"); !value.is_none())
        lines.add("  Timesteps run = ", text(value));
    if (py::object value = get(result, "wall_clock_seconds"); !value.is_none())
        lines.add("  Wall time = ", fmt(value, ".1f"), "s");
    return lines.joined_with_final_newline();
}

}  // namespace

py::str run_simulation(const py::object& ctx, const py::object& default_solver, const py::object& solver,
                       const py::object& steps, const py::object& test) {
    // All three arguments are checked before the product is touched, so a bad argument never
    // switches the solver.
    qv::require(solver, qv::Kind::Str, "solver");
    py::object step_count = whole_steps(steps);
    qv::require(test, qv::Kind::Str, "test");

    // An empty solver string takes the default bound at registration, the first alias.
    py::object alias = py::len(solver) ? solver : default_solver;
    py::object platform = ctx.attr("platform");
    // The selection stays in place even when a later step returns an error text.
    platform.attr("set_solver")(py::arg("domain") = "aero", py::arg("backend") = alias);

    py::object product_name;  // read only on the paths that ask the registry
    auto product = [&]() -> py::object {
        // This is read at most once per call; a platform without a name attribute gives "".
        if (!product_name) product_name = agent_tools::attr_or(platform, "name", py::str(""));
        return product_name;
    };

    py::dict overrides;
    if (is_positive(step_count)) {
        py::object declared = qv::from_import(kSolverRegistry, "get_solver_inputs")(
            alias, py::arg("product_name") = product());
        if (qv::truthy(declared)) {
            // Both inputs get the count when both are declared. With steps=2000 and only
            // "iterations" declared, overrides becomes {"iterations": 2000}.
            for (const char* input : {"timesteps", "iterations"})
                if (contains(declared, input)) overrides[input] = step_count;
        }
        // This is reached when the solver declares neither input, so a positive step count is
        // never silently dropped.
        if (py::len(overrides) == 0)
            return concat("Simulation error: solver '", text(alias),
                          "' declares no timesteps/iterations input — cannot honour steps=", text(step_count), ".");
    }
    if (py::len(test)) {
        // The registry must answer a two-item iterable; an error text wins over any preset.
        auto [preset, error] = unpack_pair(qv::from_import(kSolverRegistry, "resolve_test_preset")(
            alias, test, py::arg("product_name") = product()));
        if (qv::truthy(error)) return concat("Simulation error: ", text(error));
        // The preset is merged after the step overrides, so a preset's own "timesteps" replaces
        // the count from steps.
        if (qv::truthy(preset)) overrides.attr("update")(preset);
    }

    py::dict options;
    options["solver"] = alias;
    options["domain"] = "aero";
    if (py::len(overrides)) options["overrides"] = overrides;
    py::object result = platform.attr("simulate")(**options);
    if (result.is_none()) return py::str("Simulation error: the solver returned no result");

    // Kept before anything is read from it: a failed run is the last run too.
    ctx.attr("last_aero_result") = result;
    // Any status other than "success" is an error; a result without "error" reports "unknown".
    if (!agent_tools::equals(get(result, "status"), "success"))
        return concat("Simulation error: ", text(get(result, "error", py::str("unknown"))));
    return simulation_summary(result, alias);
}

}  // namespace aero

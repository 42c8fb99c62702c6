// Internals shared by the two halves of the single save path: the results
// save (tallywrite_save.cpp) and the design-intent target population
// (tallywrite_targets.cpp), both printing through the module's console.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>

#include "qv/hint.hpp"
#include "qv/interp.hpp"

namespace tallywrite {
namespace py = pybind11;

constexpr const char* kModule = "quenvar_platform.core.tallywrite";

// The module's own attribute, read at call time as a Python module reads its
// globals, so that a patched console, style or function is what runs.
py::object own(const char* name);

// One console line in markup: `lead`, then "  [STYLE_HEADER]│[/] " and `rest`
// with its "{}" fields filled by the text of `values`. Only the bar is markup:
// the rest is escaped and read without emoji codes, so that a server's
// message or a domain name prints as it stands: a "[" in it can never end the
// line in a markup error, nor a ":x:" turn into a picture.
void say(const char* lead, const char* rest, std::initializer_list<py::object> values = {});

// A run's convergence as the gates judge it: absent counts as converged; a
// text is converged only as yes, true, 1 or converged (in any case); any
// other value counts by its truth value.
bool run_converged(py::handle result);

// The KPIs without those whose value is a float that derives no target range
// (NaN, an infinity, or so large that a bound overflows), in the same order;
// `kpis` itself when every value is kept. The save tool would write no range
// from them, so nobody is asked whether it should follow the run.
py::object kpis_with_a_range(py::handle kpis);

// The name of the directory that holds the product's root USD file: the
// product name the MCP server's save tool knows the product by.
py::object product_name(py::handle product);

using qv::truthy;

// `mapping.get(key)` or `fallback` when that is false: the `x.get(k) or y`
// of the result dictionaries.
py::object get_or(py::handle mapping, const char* key, py::object fallback);

// True when `value` is a collections.abc.Mapping.
bool is_mapping(py::handle value);

// The solver a result names: its executor id, else its solver, else "".
py::object solver_of(py::handle result);

// Raises TypeError unless the save tool's answer is a mapping.
void require_answer_mapping(py::handle answer);

// Whether the save tool's answer (a mapping, or None) reports success.
bool answered_ok(py::handle answer);

// Why a save failed, as the server put it: its error, else its message.
py::object failure_text(py::handle answer);

qv::Hint<"bool"> prompt_save_usd(py::object product, qv::Hint<"Mapping[Any, Any] | None"> results,
                                 py::object all_gates_passed, qv::Hint<"str"> save_target, py::object force_targets,
                                 qv::Hint<"Mapping[Any, Any] | None"> gates_payload);

qv::Hint<"None"> populate_design_intent(py::object product, qv::Hint<"dict[Any, Any]"> results_by_domain,
                                        py::object force);

}  // namespace tallywrite

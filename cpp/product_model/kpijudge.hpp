// KPI range gates: what the translation units of the module share.
#pragma once
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "qv/interp.hpp"

// The gates compare with NaN exactly as the interpreter does (every ordered
// comparison with NaN is false); a build that assumes finite arithmetic would
// quietly change verdicts.
#if defined(__FAST_MATH__) || defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "kpijudge must not be built with fast or finite-only floating-point math"
#endif

namespace kpijudge {
namespace py = pybind11;

// Texts used as keys and fixed values on every row: made once, interned, and
// kept for the life of the process.
struct Texts {
    // gate row
    PyObject *req_id, *domain, *kpi, *passed, *value, *target_min, *target_nominal, *target_max,
        *description, *status, *message;
    // report
    PyObject *gates, *all_passed, *summary, *attestation, *coverage, *reason;
    PyObject *declared, *evaluated, *failed, *inconclusive, *not_run, *skipped;
    // statuses
    PyObject *PASS, *WARN, *FAIL, *INCONCLUSIVE, *NOT_RUN, *SKIPPED;
    // fixed values and names read from results and schemas
    PyObject *unknown, *empty, *neutral, *converged, *lower, *upper, *get, *kpis, *direction;
    PyObject *nominal_only, *neutral_not_gated, *no_matching_kpi, *not_converged;
    PyObject *evaluate_gates, *kpi_directions, *targets, *vehicle, *name;
    PyObject *get_kpi, *get_kpi_display_name;
};
const Texts& texts();
void init_texts();

// The module object, whose attributes are this module's globals: the
// registry and schema functions bound at load are read from it at call time,
// so a test that patches them is obeyed.
py::handle module();
void set_module(py::handle m);

// A bound or a value: None is absent; a float or an int (bool included)
// is converted; any other type is refused with a type error naming `what`.
std::optional<double> optional_number(py::handle value, const char* what);

// Whether `value` is a str holding exactly `text` (ASCII), read in place.
inline bool is_text(py::handle value, std::string_view text) {
    PyObject* object = value.ptr();
    return PyUnicode_Check(object) && PyUnicode_IS_ASCII(object) &&
           PyUnicode_GET_LENGTH(object) == static_cast<Py_ssize_t>(text.size()) &&
           std::memcmp(PyUnicode_DATA(object), text.data(), text.size()) == 0;
}

enum class Verdict { Fail, Pass, None };

// A KPI's direction, compared exactly (letter case included); nullopt when
// it is not text at all.
enum class Direction { Minimize, Maximize, Other };
std::optional<Direction> direction_of(py::handle direction);
enum class Status { Pass, Warn, Fail, Inconclusive, NotRun, Skipped };
PyObject* status_text(Status status);

struct Bounds {
    std::optional<double> min, nominal, max;
    // Where a bound came as a float, that float (borrowed) for the row to
    // show, as float() would hand it back; null makes a new one.
    PyObject* shown[3] = {nullptr, nullptr, nullptr};
};

struct RangeOutcome {
    bool passed;
    Status status;
};

// The range test: strict comparisons, so a value on a bound or on the
// nominal is inside; only the bound the direction watches turns a value
// beyond the nominal into a WARN.
RangeOutcome evaluate_range(double value, const Bounds& bounds, Direction direction);

inline bool not_a_number(const std::optional<double>& bound) { return bound && std::isnan(*bound); }

// The message of a row that fails because its value or one of its bounds is
// NaN, naming which; None when every number can be judged. A single-value
// target is the row's nominal.
py::object not_a_number_message(py::handle kpi, double value, const Bounds& bounds, bool ranged);

// A gate row in the report's key order; `description` is the registry's
// display name of the KPI, asked here through `display_name`. `value` is a
// float or None, `message` None or text (left out when None or empty).
py::object make_gate(py::handle kpi, py::handle domain, py::handle value, Verdict passed, const Bounds& bounds,
                     py::handle status, py::handle message, py::handle display_name);

// The coverage reason of a row, from its status and message.
py::object coverage_reason(std::optional<Status> status, py::handle message);
std::optional<Status> status_of(py::handle status);

using qv::steal;
using qv::truthy;

// `callable(a)` / `callable(a, b)` without building argument tuples.
py::object call(py::handle callable, py::handle a);
py::object call(py::handle callable, py::handle a, py::handle b);

// mapping.get(key, fallback), read straight from the table of a plain dict.
py::object get(py::handle mapping, PyObject* key, py::handle fallback);

// A dict or any other collections.abc.Mapping.
bool is_mapping(py::handle value);

// `results` must be a mapping or None.
void require_results(py::handle results);

// Registration of each concern on the module.
void register_rows(py::module_& m);
void register_gates(py::handle mixin);
void register_shapes(py::module_& m, py::handle mixin);

}  // namespace kpijudge

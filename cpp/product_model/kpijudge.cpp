// KPI range gates: the module, the mixin class and the helpers its parts share.
#include "kpijudge.hpp"

#include <utility>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/from_import.hpp"
#include "qv/interp.hpp"
#include "qv/pyclass.hpp"

namespace kpijudge {

namespace {

// Process-wide state, filled once while the module loads and never released: the interned texts,
// the module object and, from its first use, collections.abc.Mapping.
Texts g_texts{};
PyObject* g_module = nullptr;
PyObject* g_mapping_abc = nullptr;

// The returned reference is owned and kept for the life of the process; interning lets equal keys
// share one object.
PyObject* intern(const char* text) {
    PyObject* value = PyUnicode_InternFromString(text);
    if (!value) throw py::error_already_set();
    return value;
}

}  // namespace

const Texts& texts() { return g_texts; }

// Must run before anything reads texts(): until then every slot is null. If interning fails
// part-way, the error propagates out of the module's initialisation with the later slots still
// null.
void init_texts() {
    Texts& t = g_texts;
    for (auto [slot, text] : std::initializer_list<std::pair<PyObject**, const char*>>{
             {&t.req_id, "req_id"},
             {&t.domain, "domain"},
             {&t.kpi, "kpi"},
             {&t.passed, "passed"},
             {&t.value, "value"},
             {&t.target_min, "target_min"},
             {&t.target_nominal, "target_nominal"},
             {&t.target_max, "target_max"},
             {&t.description, "description"},
             {&t.status, "status"},
             {&t.message, "message"},
             {&t.gates, "gates"},
             {&t.all_passed, "all_passed"},
             {&t.summary, "summary"},
             {&t.attestation, "attestation"},
             {&t.coverage, "coverage"},
             {&t.reason, "reason"},
             {&t.declared, "declared"},
             {&t.evaluated, "evaluated"},
             {&t.failed, "failed"},
             {&t.inconclusive, "inconclusive"},
             {&t.not_run, "not_run"},
             {&t.skipped, "skipped"},
             {&t.PASS, "PASS"},
             {&t.WARN, "WARN"},
             {&t.FAIL, "FAIL"},
             {&t.INCONCLUSIVE, "INCONCLUSIVE"},
             {&t.NOT_RUN, "NOT RUN"},
             {&t.SKIPPED, "SKIPPED"},
             {&t.unknown, "unknown"},
             {&t.empty, ""},
             {&t.neutral, "neutral"},
             {&t.converged, "converged"},
             {&t.lower, "lower"},
             {&t.upper, "upper"},
             {&t.get, "get"},
             {&t.kpis, "kpis"},
             {&t.direction, "direction"},
             {&t.nominal_only, "nominal-only target — no range bounds"},
             {&t.neutral_not_gated, "neutral KPI — reported, not gated"},
             {&t.no_matching_kpi, "no matching KPI in solver results"},
             {&t.not_converged, "run not converged — results not gateable"},
             {&t.evaluate_gates, "evaluate_gates"},
             {&t.kpi_directions, "_kpi_directions"},
             {&t.targets, "targets"},
             {&t.vehicle, "_vehicle"},
             {&t.name, "name"},
             {&t.get_kpi, "_get_kpi"},
             {&t.get_kpi_display_name, "get_kpi_display_name"},
         }) {
        *slot = intern(text);
    }
}

py::handle module() { return g_module; }

// A new strong reference that is never dropped, so module() can hand out a borrowed handle for the
// life of the process.
void set_module(py::handle m) { g_module = Py_NewRef(m.ptr()); }

// Example: Status::NotRun gives the interned "NOT RUN", with a space, unlike its key "not_run".
PyObject* status_text(Status status) {
    const Texts& t = texts();
    switch (status) {
        case Status::Pass: return t.PASS;
        case Status::Warn: return t.WARN;
        case Status::Fail: return t.FAIL;
        case Status::Inconclusive: return t.INCONCLUSIVE;
        case Status::NotRun: return t.NOT_RUN;
        case Status::Skipped: return t.SKIPPED;
    }
    // Only a value outside the enumerators reaches this; it reads as FAIL.
    return t.FAIL;
}

std::optional<double> optional_number(py::handle value, const char* what) {
    PyObject* object = value.ptr();
    if (object == Py_None) return std::nullopt;
    if (PyFloat_Check(object)) return PyFloat_AS_DOUBLE(object);
    // bool is an int subclass, so True gives 1.0; 3 gives 3.0; "3" falls through to the type
    // error.
    if (PyLong_Check(object)) {
        // An int too large for a double raises OverflowError; -1.0 alone is also a legal result,
        // so PyErr_Occurred tells the two apart.
        double converted = PyLong_AsDouble(object);
        if (converted == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return converted;
    }
    throw py::type_error(std::string(what) + " must be a float, an int or None, not " + qv::type_name(value));
}

py::object call(py::handle callable, py::handle a) {
    PyObject* result = PyObject_CallOneArg(callable.ptr(), a.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object call(py::handle callable, py::handle a, py::handle b) {
    // The unused leading slot with PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee put a bound self
    // there without copying the arguments.
    PyObject* stack[] = {nullptr, a.ptr(), b.ptr()};
    PyObject* result = PyObject_Vectorcall(callable.ptr(), stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object get(py::handle mapping, PyObject* key, py::handle fallback) {
    // Only an exact dict is read directly; a subclass, which may override get, goes through its
    // method like any other mapping.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = nullptr;
        // PyDict_GetItemRef gives a new reference, or null with 0 when the key is absent; a
        // negative result is a hashing or comparison error.
        if (PyDict_GetItemRef(mapping.ptr(), key, &value) < 0) throw py::error_already_set();
        return value ? py::reinterpret_steal<py::object>(value) : py::reinterpret_borrow<py::object>(fallback);
    }
    // An object without a get method raises AttributeError here.
    PyObject* method = PyObject_GetAttr(mapping.ptr(), texts().get);
    if (!method) throw py::error_already_set();
    py::object bound = py::reinterpret_steal<py::object>(method);
    return call(bound, key, fallback);
}

bool is_mapping(py::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    // Imported on first need and cached; the reference is never released.
    if (!g_mapping_abc) g_mapping_abc = qv::module_attr("collections.abc", "Mapping").release().ptr();
    // isinstance against the ABC may run Python code (registered classes, __subclasshook__), so it
    // can fail.
    int answer = PyObject_IsInstance(value.ptr(), g_mapping_abc);
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

void require_results(py::handle results) {
    // None passes: evaluate_gates then has no domains, so every KPI that reaches the domain walk
    // comes out NOT RUN.
    if (results.is_none() || is_mapping(results)) return;
    throw py::type_error("results must be a mapping of domain name to result, or None, not " +
                         qv::type_name(results));
}

}  // namespace kpijudge

PYBIND11_MODULE(kpijudge, m) {
    qv::install_exit_barrier();
    namespace py = pybind11;
    m.doc() = "KPI range gates: simulation results judged against a product's design-intent targets.";
    // Texts come first: every function registered below reads them.
    kpijudge::init_texts();
    kpijudge::set_module(m);

    // The value lookup and the display names are bound when the module loads:
    // without them no gate row can be made.
    m.attr("_get_kpi") = qv::from_import("quenvar_platform.schema", "_get_kpi");
    m.attr("get_kpi_display_name") = qv::from_import("quenvar_platform.core.solver", "get_kpi_display_name");

    // A plain class with no base and no data of its own, joined by the
    // product class behind the product object's own members: the placeholders
    // are plain class attributes, so whatever the joined object defines
    // (a property, a class attribute or an instance attribute) wins, and the
    // vehicle dict is only declared, never a descriptor of ours.
    py::dict ns;
    ns["__doc__"] =
        "Range gates of KPI results against the design-intent targets of the object it is joined into.\n\n"
        "Reads ``targets``, ``name`` and ``_vehicle`` of that object; ``targets`` and ``name`` here are\n"
        "placeholders that yield None.";
    py::dict annotations;
    annotations["_vehicle"] = py::module_::import("builtins").attr("dict");
    ns["__annotations__"] = annotations;
    // With these placeholders a None targets makes evaluate_gates return the baseline report.
    ns["targets"] = py::none();
    ns["name"] = py::none();
    // An empty tuple of bases; the namespace above becomes the class body.
    py::object mixin = qv::make_class(m, "GatesMixin", py::tuple(), ns);

    // The mixin must exist before register_gates and register_shapes receive it.
    kpijudge::register_rows(m);
    kpijudge::register_gates(mixin);
    kpijudge::register_shapes(m, mixin);
}

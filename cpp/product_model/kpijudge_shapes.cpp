// The gate report in its other shapes: one text line per row, the legacy
// shape of run_gates and the assessment of assess.
#include <charconv>
#include <cmath>
#include <string>

#include "kpijudge.hpp"
#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/pyclass.hpp"

namespace kpijudge {

namespace {

// Subscription, not get(): these keys are required in every gate row.
py::object item(py::handle mapping, PyObject* key) { return steal(PyObject_GetItem(mapping.ptr(), key)); }

// format(number, ".4f"): finite floats are written here (the same correctly
// rounded digits), everything else by the interpreter's own format.
std::string fixed4(py::handle number) {
    // Only exact, finite floats take the fast path. to_chars with fixed precision 4 rounds
    // correctly, so 0.31 gives "0.3100". The 400-byte buffer holds the widest finite double. Ints,
    // subclasses, NaN and infinities are formatted by the interpreter.
    if (PyFloat_CheckExact(number.ptr())) {
        double value = PyFloat_AS_DOUBLE(number.ptr());
        if (std::isfinite(value)) {
            char buffer[400];
            auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4);
            if (error == std::errc()) return std::string(buffer, end);
        }
    }
    return qv::format(number, ".4f");
}

py::object text_of(py::handle value) { return steal(PyObject_Str(value.ptr())); }

py::object gate_message(py::handle g) {
    const Texts& t = texts();
    py::object value = item(g, t.value);
    // A row without a value is either SKIPPED, which shows its message when that message is
    // truthy, or gets "<kpi>: not run".
    if (value.is_none()) {
        py::object message = get(g, t.message, Py_None);
        py::object status = get(g, t.status, Py_None);
        if (is_text(status, "SKIPPED")) {
            if (truthy(message)) return message;
        }
        return steal(PyUnicode_FromFormat("%U: not run", text_of(item(g, t.kpi)).ptr()));
    }
    py::object low = get(g, t.target_min, Py_None), nominal = get(g, t.target_nominal, Py_None),
               high = get(g, t.target_max, Py_None);
    std::string parts = "=" + fixed4(value);
    // Both bounds give a range; a single bound gives ≤ or ≥. Nominal is appended in every case,
    // e.g. "cd=0.3100 range [0.2500, 0.3000] (nominal 0.2700) → FAIL".
    if (!low.is_none() && !high.is_none())
        parts += " range [" + fixed4(low) + ", " + fixed4(high) + "]";
    else if (!high.is_none())
        parts += " ≤ " + fixed4(high);
    else if (!low.is_none())
        parts += " ≥ " + fixed4(low);
    if (!nominal.is_none()) parts += " (nominal " + fixed4(nominal) + ")";
    parts += " → ";
    return steal(PyUnicode_FromFormat("%U%s%U", text_of(item(g, t.kpi)).ptr(), parts.c_str(),
                                      text_of(item(g, t.status)).ptr()));
}

py::object evaluate(py::handle self, py::handle results) {
    require_results(results);
    py::object method = steal(PyObject_GetAttr(self.ptr(), texts().evaluate_gates));
    py::tuple names = py::make_tuple(py::str("results"));
    PyObject* stack[] = {nullptr, results.ptr()};
    // This calls evaluate_gates(results=results): no positional arguments and one keyword named in
    // the tuple. The null slot before the arguments is what PY_VECTORCALL_ARGUMENTS_OFFSET lets
    // the callee overwrite.
    return steal(PyObject_Vectorcall(method.ptr(), stack + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

py::dict run_gates(py::object self, qv::Hint<"Mapping[str, Mapping[str, Any]] | None"> results) {
    const Texts& t = texts();
    py::object report = evaluate(self, results);
    py::list gates;
    // Each legacy row renames req_id to "name" and replaces the row's own message with the
    // one-line text.
    for (py::handle g : item(report, t.gates)) {
        py::dict row;
        row["name"] = item(g, t.req_id);
        row[t.passed] = item(g, t.passed);
        row[t.domain] = item(g, t.domain);
        row[t.message] = gate_message(g);
        row[t.status] = item(g, t.status);
        gates.append(row);
    }
    py::dict out;
    out[t.gates] = gates;
    out[t.all_passed] = item(report, t.all_passed);
    out["report"] = item(report, t.summary);
    out[t.attestation] = item(report, t.attestation);
    out[t.coverage] = item(report, t.coverage);
    return out;
}

py::dict assess(py::object self, qv::Hint<"Mapping[str, Mapping[str, Any]] | None"> results) {
    const Texts& t = texts();
    py::object report = evaluate(self, results);
    py::dict assessment;
    py::list recommendations;
    for (py::handle g : item(report, t.gates)) {
        py::object value = item(g, t.value);
        // Rows without a value are left out, and KPIs repeated in the report overwrite earlier
        // entries.
        if (value.is_none()) continue;
        py::object passed = item(g, t.passed);
        py::dict entry;
        entry[t.value] = value;
        entry[t.target_min] = item(g, t.target_min);
        entry[t.target_nominal] = item(g, t.target_nominal);
        entry[t.target_max] = item(g, t.target_max);
        entry["pass"] = passed;
        assessment[item(g, t.kpi)] = entry;
        // Any row whose passed is not exactly True gets a recommendation, including a None
        // verdict.
        if (passed.ptr() != Py_True) recommendations.append(gate_message(g));
    }
    bool all_passed = truthy(item(report, t.all_passed));
    py::dict out;
    out["product"] = steal(PyObject_GetAttr(self.ptr(), t.name));
    out["overall"] = py::str(all_passed ? "PASS" : "FAIL");
    out["assessment"] = assessment;
    out["recommendations"] = recommendations;
    return out;
}

}  // namespace

void register_shapes(py::module_& m, py::handle mixin) {
    m.def(
        "_gate_message",
        [](qv::Hint<"Mapping[str, Any]"> g) -> qv::Hint<"str"> {
            if (!is_mapping(g)) throw py::type_error("g must be a gate row (a mapping), not " + qv::type_name(g));
            return gate_message(g);
        },
        py::arg("g"), "The one-line text of a gate row, e.g. \"cd=0.3100 range [0.2500, 0.3000] (nominal 0.2700) → FAIL\".",
        qv::exit_guard);
    // Both methods are attached to the mixin, so an instance must provide evaluate_gates and a
    // name attribute.
    qv::def_method(mixin, "run_gates", &run_gates, py::arg("results") = py::none(),
                   "The gate report in the legacy shape: gates (name, passed, domain, message, status), all_passed,\n"
                   "report, attestation, coverage.");
    qv::def_method(mixin, "assess", &assess, py::arg("results") = py::none(),
                   "The gate report as an assessment: product, overall \"PASS\"/\"FAIL\", assessment per KPI with a\n"
                   "value, recommendations for the FAIL and INCONCLUSIVE rows; NOT RUN and SKIPPED rows are left out.");
}

}  // namespace kpijudge

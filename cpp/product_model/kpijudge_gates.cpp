// The gate evaluation: which KPIs are declared, where each one's value comes
// from, and the report with its counts and coverage.
#include <algorithm>
#include <string>
#include <vector>

#include "kpijudge.hpp"
#include "qv/args.hpp"
#include "qv/from_import.hpp"
#include "qv/interp.hpp"
#include "qv/pyclass.hpp"

namespace kpijudge {

namespace {

py::object borrow(PyObject* object) { return py::reinterpret_borrow<py::object>(object); }

bool equals(py::handle a, const char* text) {
    py::str other(text);
    int answer = PyObject_RichCompareBool(a.ptr(), other.ptr(), Py_EQ);
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

bool is_text(py::handle value, const char* text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

bool ends_with(PyObject* text, const char* suffix) {
    py::str tail(suffix);
    Py_ssize_t answer = PyUnicode_Tailmatch(text, tail.ptr(), 0, PY_SSIZE_T_MAX, +1);
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

bool starts_with(PyObject* text, PyObject* prefix) {
    Py_ssize_t answer = PyUnicode_Tailmatch(text, prefix, 0, PY_SSIZE_T_MAX, -1);
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

// The (key, value) pairs of a mapping as a list of pairs that holds them: a
// plain dict's own snapshot, any other mapping's items() unpacked as a for
// loop would unpack them.
py::list items_of(py::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) return py::reinterpret_steal<py::list>(steal(PyDict_Items(mapping.ptr())).release());
    py::object items = steal(PyObject_CallMethodNoArgs(mapping.ptr(), texts().items));
    py::list pairs;
    for (py::handle item : items) {
        py::object pair = PyTuple_CheckExact(item.ptr()) ? py::reinterpret_borrow<py::object>(item)
                                                         : steal(PySequence_Tuple(item.ptr()));
        if (PyTuple_GET_SIZE(pair.ptr()) != 2)
            throw py::value_error("items() of " + qv::type_name(mapping) + " must give (key, value) pairs");
        pairs.append(pair);
    }
    return pairs;
}

// Suffixes of the keys that are range targets, and of the vehicle-dict keys
// that are never single-value targets.
constexpr const char* kRangeSuffixes[] = {"_min", "_nominal", "_max"};
constexpr const char* kNotSingleSuffixes[] = {"_min", "_nominal", "_max", "_tol", "_tolerance"};

// One declared KPI: a range target (its three entries of the targets as
// given, None or absent meaning no such entry) or a single-value target.
struct Declared {
    py::object kpi;
    bool ranged = false;
    py::object entries[3];  // "<kpi>_min", "<kpi>_nominal", "<kpi>_max"
    double single = 0.0;
};

class DeclaredKpis {
public:
    std::vector<Declared> list;

    Declared* find(py::handle kpi) {
        PyObject* found = PyDict_GetItemWithError(index_.ptr(), kpi.ptr());
        if (found) return &list[PyLong_AsSsize_t(found)];
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }

    Declared& entry(py::handle kpi) {
        if (Declared* known = find(kpi)) return *known;
        py::object position = steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(list.size())));
        if (PyDict_SetItem(index_.ptr(), kpi.ptr(), position.ptr()) < 0) throw py::error_already_set();
        list.push_back(Declared{py::reinterpret_borrow<py::object>(kpi)});
        return list.back();
    }

    // Plain character-code order, as Python compares text.
    void sort() {
        std::stable_sort(list.begin(), list.end(), [](const Declared& a, const Declared& b) {
            return PyUnicode_Compare(a.kpi.ptr(), b.kpi.ptr()) < 0;
        });
    }

private:
    py::dict index_;
};

// Range KPIs: every key of the targets that ends in a range suffix names the
// KPI before its last underscore.
void collect_ranges(py::handle targets, DeclaredKpis& declared) {
    py::list items = items_of(targets);
    for (py::handle item : items) {
        PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);
        if (!PyUnicode_Check(key)) continue;
        for (int which = 0; which < 3; ++which) {
            if (!ends_with(key, kRangeSuffixes[which])) continue;
            Py_ssize_t cut = PyUnicode_GET_LENGTH(key) - static_cast<Py_ssize_t>(std::char_traits<char>::length(kRangeSuffixes[which]));
            py::object kpi = steal(PyUnicode_Substring(key, 0, cut));
            Declared& entry = declared.entry(kpi);
            entry.ranged = true;
            entry.entries[which] = borrow(PyTuple_GET_ITEM(item.ptr(), 1));
            break;
        }
    }
}

// Single-value targets from the vehicle dict's "target_<kpi>" and
// "quenvar_target_<kpi>" numbers, for KPIs without a range; a later entry
// for the same KPI replaces an earlier one.
void collect_singles(py::handle vehicle, DeclaredKpis& declared) {
    py::str target_prefix("target_"), quenvar_prefix("quenvar_target_"), source_prefix("quenvar_target_src_");
    py::list items = items_of(vehicle);
    for (py::handle item : items) {
        PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);
        PyObject* value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyLong_Check(value) && !PyFloat_Check(value)) continue;  // None, text and the rest; bool is an int
        if (!PyUnicode_Check(key)) continue;
        bool excluded = false;
        for (const char* suffix : kNotSingleSuffixes) excluded = excluded || ends_with(key, suffix);
        if (excluded) continue;
        Py_ssize_t start;
        if (starts_with(key, target_prefix.ptr())) {
            start = PyUnicode_GET_LENGTH(target_prefix.ptr());
        } else if (starts_with(key, quenvar_prefix.ptr()) && !starts_with(key, source_prefix.ptr())) {
            start = PyUnicode_GET_LENGTH(quenvar_prefix.ptr());
        } else {
            continue;
        }
        if (PyUnicode_GET_LENGTH(key) == start) continue;
        py::object kpi = steal(PyUnicode_Substring(key, start, PY_SSIZE_T_MAX));
        Declared* known = declared.find(kpi);
        if (known && known->ranged) continue;
        double number = PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyLong_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        (known ? *known : declared.entry(kpi)).single = number;
    }
}

// A target entry of a range KPI as a bound; a value of the wrong type is
// refused with the entry's name.
std::optional<double> target_bound(py::handle entry, py::handle kpi, int which) {
    if (!entry || entry.is_none()) return std::nullopt;
    PyObject* value = entry.ptr();
    if (PyFloat_Check(value)) return PyFloat_AS_DOUBLE(value);
    py::object key = steal(PyUnicode_FromFormat("%U%s", kpi.ptr(), kRangeSuffixes[which]));
    std::string name = "target " + qv::repr(key);
    return optional_number(entry, name.c_str());
}

// The results in ascending order of domain name; whether each is usable and
// converged is decided once, when the walk first needs it.
class DomainWalk {
public:
    explicit DomainWalk(py::handle results) : results_(py::reinterpret_borrow<py::object>(results)) {}

    // The index of the first usable domain whose result carries the KPI, and
    // the value it gives; -1 when none does.
    Py_ssize_t find(py::handle kpi, py::handle get_kpi, py::object& value) {
        order();
        for (std::size_t i = 0; i < domains_.size(); ++i) {
            Domain& domain = domains_[i];
            if (!usable(domain)) continue;
            py::object found = call(get_kpi, domain.result, kpi);
            if (found.is_none()) continue;
            value = std::move(found);
            return static_cast<Py_ssize_t>(i);
        }
        return -1;
    }

    py::handle name(Py_ssize_t i) const { return domains_[i].name; }

    // Absent: converged. Text: one of yes, true, 1, converged in any case.
    // Anything else by its truth value.
    bool converged(Py_ssize_t i) {
        Domain& domain = domains_[i];
        if (domain.converged < 0) {
            py::object flag = get(domain.result, texts().converged, Py_True);
            if (PyUnicode_Check(flag.ptr())) {
                py::object lowered = steal(PyObject_CallMethodNoArgs(flag.ptr(), texts().lower));
                domain.converged = is_text(lowered, "yes") || is_text(lowered, "true") || is_text(lowered, "1") ||
                                   is_text(lowered, "converged");
            } else {
                domain.converged = truthy(flag);
            }
        }
        return domain.converged == 1;
    }

private:
    struct Domain {
        py::object name, result;
        int usable = -1, converged = -1;
    };

    void order() {
        if (ordered_) return;
        ordered_ = true;
        if (results_.is_none()) return;
        for (py::handle item : items_of(results_)) {
            PyObject* name = PyTuple_GET_ITEM(item.ptr(), 0);
            if (!PyUnicode_CheckExact(name))
                throw py::type_error("results must be keyed by domain name (str), not " + qv::type_name(name));
            domains_.push_back(Domain{borrow(name), borrow(PyTuple_GET_ITEM(item.ptr(), 1))});
        }
        std::stable_sort(domains_.begin(), domains_.end(), [](const Domain& a, const Domain& b) {
            return PyUnicode_Compare(a.name.ptr(), b.name.ptr()) < 0;
        });
    }

    // Non-empty, with status "success" or "ok" (a missing status is the empty text).
    bool usable(Domain& domain) {
        if (domain.usable < 0) {
            bool ok = false;
            if (truthy(domain.result)) {
                py::object status = get(domain.result, texts().status, texts().empty);
                ok = equals(status, "success") || equals(status, "ok");
            }
            domain.usable = ok;
        }
        return domain.usable == 1;
    }

    py::object results_;
    bool ordered_ = false;
    std::vector<Domain> domains_;
};

struct Counts {
    long passed = 0, failed = 0, inconclusive = 0, not_run = 0, skipped = 0, declared = 0;
};

py::dict report(py::list gates, bool all_passed, py::object summary, const Counts& counts, py::list coverage) {
    const Texts& t = texts();
    py::dict attestation;
    attestation[t.declared] = counts.declared;
    attestation[t.evaluated] = counts.declared - counts.not_run - counts.skipped;
    attestation[t.passed] = counts.passed;
    attestation[t.failed] = counts.failed;
    attestation[t.inconclusive] = counts.inconclusive;
    attestation[t.not_run] = counts.not_run;
    attestation[t.skipped] = counts.skipped;
    py::dict out;
    out[t.gates] = gates;
    out[t.all_passed] = py::bool_(all_passed);
    out[t.summary] = summary;
    out[t.attestation] = attestation;
    out[t.coverage] = coverage;
    return out;
}

py::dict baseline_report() {
    return report(py::list(), false, py::str("Baseline — no targets yet. Results will populate design intent."),
                  Counts{}, py::list());
}

// One row of the report, kept with what the counts need.
struct Judged {
    py::object row;
    Verdict verdict = Verdict::None;
    Status status = Status::Skipped;
    bool made = false;
};

py::dict evaluate_gates(py::object self, py::object results) {
    require_results(results);
    const Texts& t = texts();
    py::object targets = steal(PyObject_GetAttr(self.ptr(), t.targets));
    if (targets.is_none() || !truthy(targets)) return baseline_report();

    py::object directions = steal(PyObject_CallMethodNoArgs(self.ptr(), t.kpi_directions));

    DeclaredKpis declared;
    collect_ranges(targets, declared);
    py::object vehicle = steal(PyObject_GetAttr(self.ptr(), t.vehicle));
    collect_singles(vehicle, declared);
    declared.sort();

    py::object get_kpi = module().attr(t.get_kpi);
    py::object display_name = module().attr(t.get_kpi_display_name);
    DomainWalk walk(results);
    std::vector<Judged> judged(declared.list.size());
    py::handle none = Py_None;

    for (std::size_t i = 0; i < declared.list.size(); ++i) {
        const Declared& kpi = declared.list[i];
        Bounds bounds;
        if (kpi.ranged) {
            bounds = {target_bound(kpi.entries[0], kpi.kpi, 0), target_bound(kpi.entries[1], kpi.kpi, 1),
                      target_bound(kpi.entries[2], kpi.kpi, 2)};
            if (!bounds.min && !bounds.max) continue;  // nominal only: skipped below
        }
        Judged& out = judged[i];
        py::object found;
        Py_ssize_t at = walk.find(kpi.kpi, get_kpi, found);
        if (at < 0) {
            out = {make_gate(kpi.kpi, t.unknown, none, Verdict::None, bounds, t.NOT_RUN, none, display_name),
                   Verdict::None, Status::NotRun, true};
            continue;
        }
        py::object value = steal(PyNumber_Float(found.ptr()));
        double number = PyFloat_AS_DOUBLE(value.ptr());
        if (!walk.converged(at)) {
            out = {make_gate(kpi.kpi, walk.name(at), value, Verdict::None, bounds, t.INCONCLUSIVE, none, display_name),
                   Verdict::None, Status::Inconclusive, true};
            continue;
        }
        py::object direction = get(directions, kpi.kpi.ptr(), t.neutral);
        bool passed;
        Status status;
        if (kpi.ranged) {
            RangeOutcome outcome = evaluate_range(number, bounds, direction);
            passed = outcome.passed;
            status = outcome.status;
        } else {
            if (is_text(direction, "neutral")) continue;  // reported, not gated: skipped below
            double target = kpi.single;
            if (is_text(direction, "minimize")) {
                passed = number <= target;
                bounds = {std::nullopt, target, target};
            } else {
                passed = number >= target;
                bounds = {target, target, std::nullopt};
            }
            status = passed ? Status::Pass : Status::Fail;
        }
        Verdict verdict = passed ? Verdict::Pass : Verdict::Fail;
        out = {make_gate(kpi.kpi, walk.name(at), value, verdict, bounds, status_text(status), none, display_name),
               verdict, status, true};
    }

    bool any_passed = false, any_failed = false;
    for (const Judged& row : judged) {
        any_passed = any_passed || row.verdict == Verdict::Pass;
        any_failed = any_failed || row.verdict == Verdict::Fail;
    }

    for (std::size_t i = 0; i < declared.list.size(); ++i) {
        if (judged[i].made) continue;
        const Declared& kpi = declared.list[i];
        Bounds bounds;
        if (kpi.ranged)
            bounds = {target_bound(kpi.entries[0], kpi.kpi, 0), target_bound(kpi.entries[1], kpi.kpi, 1),
                      target_bound(kpi.entries[2], kpi.kpi, 2)};
        py::handle reason = kpi.ranged ? t.nominal_only : t.neutral_not_gated;
        judged[i] = {make_gate(kpi.kpi, t.unknown, none, Verdict::None, bounds, t.SKIPPED, reason, display_name),
                     Verdict::None, Status::Skipped, true};
    }

    Counts counts;
    counts.declared = static_cast<long>(judged.size());
    py::list gates(judged.size()), coverage(judged.size());
    for (std::size_t i = 0; i < judged.size(); ++i) {
        const Judged& row = judged[i];
        counts.passed += row.verdict == Verdict::Pass;
        counts.failed += row.verdict == Verdict::Fail;
        counts.inconclusive += row.status == Status::Inconclusive;
        counts.not_run += row.status == Status::NotRun;
        counts.skipped += row.status == Status::Skipped;
        PyObject* message = row.status == Status::Skipped ? PyDict_GetItemWithError(row.row.ptr(), t.message) : nullptr;
        if (!message && PyErr_Occurred()) throw py::error_already_set();
        py::dict entry;
        entry[t.kpi] = declared.list[i].kpi;
        entry[t.status] = status_text(row.status);
        entry[t.reason] = coverage_reason(status_text(row.status), message ? message : t.empty);
        gates[i] = row.row;
        coverage[i] = entry;
    }
    std::string summary = std::to_string(counts.passed) + " passed, " + std::to_string(counts.failed) + " failed, " +
                          std::to_string(counts.inconclusive) + " inconclusive, " + std::to_string(counts.not_run) +
                          " not run, " + std::to_string(counts.skipped) + " skipped (" +
                          std::to_string(counts.declared) + " declared)";
    return report(gates, any_passed && !any_failed, py::str(summary), counts, coverage);
}

// KPI name -> direction from the registry's domain schemas, the last schema
// that declares a KPI winning. A registry that fails part-way leaves the
// directions read so far (every other KPI is then judged neutral).
py::dict kpi_directions(py::object /*self*/) {
    py::object get_domain_schemas = qv::from_import("quenvar_platform.core.solver", "get_domain_schemas");
    const Texts& t = texts();
    py::dict directions;
    try {
        py::object schemas = get_domain_schemas();
        for (py::handle item : items_of(schemas)) {
            py::object schema = borrow(PyTuple_GET_ITEM(item.ptr(), 1));
            py::object kpis = get(schema, t.kpis, Py_None);
            if (!truthy(kpis)) continue;
            for (py::handle declaration_item : items_of(kpis)) {
                py::handle declaration = PyTuple_GET_ITEM(declaration_item.ptr(), 1);
                if (!is_mapping(declaration)) continue;
                directions[PyTuple_GET_ITEM(declaration_item.ptr(), 0)] = get(declaration, t.direction, t.neutral);
            }
        }
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    return directions;
}

}  // namespace

void register_gates(py::module_& m, py::handle mixin) {
    (void)m;
    qv::def_method(mixin, "evaluate_gates", &evaluate_gates, py::arg("results") = py::none(),
                   "The gate report of `results` (domain -> result dictionary, or None) against the targets:\n"
                   "gates, all_passed, summary, attestation and coverage.");
    qv::def_method(mixin, "_kpi_directions", &kpi_directions,
                   "KPI name -> direction (\"minimize\", \"maximize\", \"neutral\", ...) from the domain schemas.");
}

}  // namespace kpijudge

// The gate evaluation: which KPIs are declared, where each one's value comes
// from, and the report with its counts and coverage.
#include <algorithm>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kpijudge.hpp"
#include "qv/args.hpp"
#include "qv/from_import.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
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

// Affix tests of text against ASCII, read in place: they run for every key
// of the targets and the vehicle dict, where making a str of the affix each
// time would cost more than the test.
bool ends_with(PyObject* text, std::string_view suffix) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text), size = static_cast<Py_ssize_t>(suffix.size());
    if (length < size) return false;
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < size; ++i)
        if (PyUnicode_READ(kind, data, length - size + i) != static_cast<Py_UCS4>(suffix[i])) return false;
    return true;
}

bool starts_with(PyObject* text, std::string_view prefix) {
    Py_ssize_t size = static_cast<Py_ssize_t>(prefix.size());
    if (PyUnicode_GET_LENGTH(text) < size) return false;
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < size; ++i)
        if (PyUnicode_READ(kind, data, i) != static_cast<Py_UCS4>(prefix[i])) return false;
    return true;
}

// The keys and values of a mapping, held for the walk (see qv/items.hpp),
// read by position.
struct Pairs {
    std::vector<qv::Item> items;  // held strongly: reading them runs Python code
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(items.size()); }
    PyObject* key(Py_ssize_t i) const { return items[static_cast<std::size_t>(i)].first.ptr(); }
    PyObject* value(Py_ssize_t i) const { return items[static_cast<std::size_t>(i)].second.ptr(); }
};

Pairs pairs_of(py::handle mapping) { return {qv::item_snapshot(mapping)}; }

// Suffixes of the keys that are range targets, and of the vehicle-dict keys
// that are never single-value targets.
constexpr std::string_view kRangeSuffixes[] = {"_min", "_nominal", "_max"};
constexpr std::string_view kNotSingleSuffixes[] = {"_min", "_nominal", "_max", "_tol", "_tolerance"};

// One declared KPI: a range target (its three entries of the targets as
// given, None or absent meaning no such entry) or a single-value target.
struct Declared {
    py::object kpi;
    bool ranged = false;
    py::object entries[3];  // "<kpi>_min", "<kpi>_nominal", "<kpi>_max"
    double single = 0.0;
};

// A run of a str's code points seen in place. Two runs hold the same text
// exactly when their widths and bytes agree: a str is stored in the narrowest
// width its characters allow, and what is cut off a key to leave a KPI name
// is ASCII, so the name keeps the key's width.
struct Span {
    int kind;
    std::string_view bytes;
    bool operator==(const Span&) const = default;
};

struct SpanHash {
    std::size_t operator()(const Span& span) const {
        return std::hash<std::string_view>{}(span.bytes) * 31 + static_cast<std::size_t>(span.kind);
    }
};

Span span_of(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    int kind = PyUnicode_KIND(text);
    const char* data = static_cast<const char*>(PyUnicode_DATA(text));
    return {kind, std::string_view(data + start * kind, static_cast<std::size_t>(end - start) * kind)};
}

class DeclaredKpis {
public:
    std::vector<Declared> list;

    void reserve(std::size_t count) {
        list.reserve(count);
        index_.reserve(count);
    }

    // The KPI named by text[start:end], if declared so far.
    Declared* find(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
        auto found = index_.find(span_of(text, start, end));
        return found == index_.end() ? nullptr : &list[found->second];
    }

    // The KPI named by text[start:end], declared now if it was not; only a
    // new name becomes a str of its own.
    Declared& entry(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
        if (Declared* known = find(text, start, end)) return *known;
        py::object kpi = steal(PyUnicode_Substring(text, start, end));
        index_.emplace(span_of(kpi.ptr(), 0, PyUnicode_GET_LENGTH(kpi.ptr())), list.size());
        list.emplace_back().kpi = std::move(kpi);
        return list.back();
    }

    // Plain character-code order, as Python compares text. Names often come
    // in order already (attributes are read in the order they are stored).
    void sort() {
        auto before = [](const Declared& a, const Declared& b) {
            PyObject *x = a.kpi.ptr(), *y = b.kpi.ptr();
            if (PyUnicode_IS_ASCII(x) && PyUnicode_IS_ASCII(y))
                return std::string_view(static_cast<const char*>(PyUnicode_DATA(x)), PyUnicode_GET_LENGTH(x)) <
                       std::string_view(static_cast<const char*>(PyUnicode_DATA(y)), PyUnicode_GET_LENGTH(y));
            return PyUnicode_Compare(x, y) < 0;
        };
        if (!std::is_sorted(list.begin(), list.end(), before)) std::stable_sort(list.begin(), list.end(), before);
    }

private:
    // The index lives as long as one evaluation: its nodes come from one
    // arena and go with it.
    std::pmr::monotonic_buffer_resource arena_;
    std::pmr::unordered_map<Span, std::size_t, SpanHash> index_{&arena_};
};

// Range KPIs: every key of the targets that ends in a range suffix names the
// KPI before its last underscore.
void collect_ranges(py::handle targets, DeclaredKpis& declared) {
    Pairs pairs = pairs_of(targets);
    declared.reserve(static_cast<std::size_t>(pairs.size()));
    for (Py_ssize_t i = 0; i < pairs.size(); ++i) {
        PyObject* key = pairs.key(i);
        if (!PyUnicode_Check(key)) continue;
        for (int which = 0; which < 3; ++which) {
            if (!ends_with(key, kRangeSuffixes[which])) continue;
            Py_ssize_t cut = PyUnicode_GET_LENGTH(key) - static_cast<Py_ssize_t>(kRangeSuffixes[which].size());
            Declared& entry = declared.entry(key, 0, cut);
            entry.ranged = true;
            entry.entries[which] = borrow(pairs.value(i));
            break;
        }
    }
}

// Single-value targets from the vehicle dict's "target_<kpi>" and
// "quenvar_target_<kpi>" numbers, for KPIs without a range; a later entry
// for the same KPI replaces an earlier one.
void collect_singles(py::handle vehicle, DeclaredKpis& declared) {
    constexpr std::string_view target = "target_", quenvar_target = "quenvar_target_",
                               source = "quenvar_target_src_";
    Pairs pairs = pairs_of(vehicle);
    for (Py_ssize_t i = 0; i < pairs.size(); ++i) {
        PyObject* key = pairs.key(i);
        PyObject* value = pairs.value(i);
        if (!PyLong_Check(value) && !PyFloat_Check(value)) continue;  // None, text and the rest; bool is an int
        if (!PyUnicode_Check(key)) continue;
        bool excluded = false;
        for (std::string_view suffix : kNotSingleSuffixes) excluded = excluded || ends_with(key, suffix);
        if (excluded) continue;
        std::size_t start;
        if (starts_with(key, target))
            start = target.size();
        else if (starts_with(key, quenvar_target) && !starts_with(key, source))
            start = quenvar_target.size();
        else
            continue;
        Py_ssize_t length = PyUnicode_GET_LENGTH(key), begin = static_cast<Py_ssize_t>(start);
        if (length == begin) continue;
        Declared* known = declared.find(key, begin, length);
        if (known && known->ranged) continue;
        double number = PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyLong_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        (known ? *known : declared.entry(key, begin, length)).single = number;
    }
}

// The bounds of a range KPI from its target entries; an entry of the wrong
// type is refused with its name.
Bounds range_bounds(const Declared& kpi) {
    Bounds bounds;
    std::optional<double>* numbers[3] = {&bounds.min, &bounds.nominal, &bounds.max};
    for (int which = 0; which < 3; ++which) {
        PyObject* entry = kpi.entries[which].ptr();
        if (!entry || entry == Py_None) continue;
        if (PyFloat_CheckExact(entry)) {
            *numbers[which] = PyFloat_AS_DOUBLE(entry);
            bounds.shown[which] = entry;
            continue;
        }
        if (!PyFloat_Check(entry) && !PyLong_Check(entry)) {
            py::object key = steal(PyUnicode_FromFormat("%U%s", kpi.kpi.ptr(), kRangeSuffixes[which].data()));
            throw py::type_error("target " + qv::repr(key) + " must be a float, an int or None, not " +
                                 qv::type_name(entry));
        }
        *numbers[which] = optional_number(entry, "target");
    }
    return bounds;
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
        Pairs pairs = pairs_of(results_);
        for (Py_ssize_t i = 0; i < pairs.size(); ++i) {
            PyObject* name = pairs.key(i);
            if (!PyUnicode_Check(name))
                throw py::type_error("results must be keyed by domain name (str), not " + qv::type_name(name));
            domains_.push_back(Domain{borrow(name), borrow(pairs.value(i))});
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
    py::object message;  // a SKIPPED row's reason, or why a row failed; null when none
    Bounds bounds;                // of a range KPI skipped for want of a hard bound
};

py::dict evaluate_gates(py::object self, qv::Hint<"Mapping[str, Mapping[str, Any]] | None"> results) {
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
        Judged& out = judged[i];
        Bounds bounds;
        if (kpi.ranged) {
            bounds = range_bounds(kpi);
            if (!bounds.min && !bounds.max) {  // nominal only: skipped below
                out.bounds = bounds;
                continue;
            }
        }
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
        py::object message = py::none();
        if (kpi.ranged) {
            std::optional<Direction> judged_by = direction_of(direction);
            if (!judged_by)
                throw py::type_error("the direction of " + qv::repr(kpi.kpi) + " must be str, not " +
                                     qv::type_name(direction));
            RangeOutcome outcome = evaluate_range(number, bounds, *judged_by);
            passed = outcome.passed;
            status = outcome.status;
        } else {
            if (is_text(direction, "neutral")) continue;  // reported, not gated: skipped below
            double target = kpi.single;
            if (direction_of(direction) == Direction::Minimize) {
                passed = number <= target;
                bounds = {std::nullopt, target, target};
            } else {
                passed = number >= target;
                bounds = {target, target, std::nullopt};
            }
            status = passed ? Status::Pass : Status::Fail;
        }
        if (!passed) message = not_a_number_message(kpi.kpi, number, bounds, kpi.ranged);
        Verdict verdict = passed ? Verdict::Pass : Verdict::Fail;
        out = {make_gate(kpi.kpi, walk.name(at), value, verdict, bounds, status_text(status), message, display_name),
               verdict, status, true};
        if (!message.is_none()) out.message = std::move(message);
    }

    bool any_passed = false, any_failed = false;
    for (const Judged& row : judged) {
        any_passed = any_passed || row.verdict == Verdict::Pass;
        any_failed = any_failed || row.verdict == Verdict::Fail;
    }

    for (std::size_t i = 0; i < declared.list.size(); ++i) {
        if (judged[i].made) continue;
        const Declared& kpi = declared.list[i];
        PyObject* reason = kpi.ranged ? t.nominal_only : t.neutral_not_gated;
        Judged& out = judged[i];
        out = {make_gate(kpi.kpi, t.unknown, none, Verdict::None, out.bounds, t.SKIPPED, reason, display_name),
               Verdict::None, Status::Skipped, true, py::reinterpret_borrow<py::object>(reason)};
    }

    Counts counts;
    counts.declared = static_cast<long>(judged.size());
    py::list gates(judged.size()), coverage(judged.size());
    for (std::size_t i = 0; i < judged.size(); ++i) {
        Judged& row = judged[i];
        counts.passed += row.verdict == Verdict::Pass;
        counts.failed += row.verdict == Verdict::Fail;
        counts.inconclusive += row.status == Status::Inconclusive;
        counts.not_run += row.status == Status::NotRun;
        counts.skipped += row.status == Status::Skipped;
        py::object entry = steal(PyDict_New());
        py::object reason = coverage_reason(row.status, row.message ? row.message.ptr() : t.empty);
        for (auto [key, value] : {std::pair{t.kpi, declared.list[i].kpi.ptr()},
                                  std::pair{t.status, status_text(row.status)}, std::pair{t.reason, reason.ptr()}})
            if (PyDict_SetItem(entry.ptr(), key, value) < 0) throw py::error_already_set();
        PyList_SET_ITEM(gates.ptr(), static_cast<Py_ssize_t>(i), row.row.release().ptr());
        PyList_SET_ITEM(coverage.ptr(), static_cast<Py_ssize_t>(i), entry.release().ptr());
    }
    std::string summary = std::to_string(counts.passed) + " passed, " + std::to_string(counts.failed) + " failed, " +
                          std::to_string(counts.inconclusive) + " inconclusive, " + std::to_string(counts.not_run) +
                          " not run, " + std::to_string(counts.skipped) + " skipped (" +
                          std::to_string(counts.declared) + " declared)";
    return report(gates, any_passed && !any_failed, py::str(summary), counts, coverage);
}

// `for key, value in mapping.items(): body(key, value)`, a pair at a time as
// Python's loop takes them, so that what the pairs before a failing one did
// stays done. An exact dict is walked over a snapshot of its entries.
template <class Body>
void each_item(py::handle mapping, Body&& body) {
    if (PyDict_CheckExact(mapping.ptr())) {
        Pairs pairs = pairs_of(mapping);
        for (Py_ssize_t i = 0; i < pairs.size(); ++i) body(pairs.key(i), pairs.value(i));
        return;
    }
    py::object items = steal(PyObject_CallMethodNoArgs(mapping.ptr(), py::str("items").ptr()));
    py::object iterator = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        const auto [key, value] = qv::unpack_pair(py::reinterpret_steal<py::object>(next));
        body(key, value);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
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
        each_item(schemas, [&](py::handle, py::handle schema) {
            py::object kpis = get(schema, t.kpis, Py_None);
            if (!truthy(kpis)) return;
            each_item(kpis, [&](py::handle kpi, py::handle declaration) {
                if (!is_mapping(declaration)) return;
                py::object direction = get(declaration, t.direction, t.neutral);
                if (PyDict_SetItem(directions.ptr(), kpi.ptr(), direction.ptr()) < 0) throw py::error_already_set();
            });
        });
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    return directions;
}

}  // namespace

void register_gates(py::handle mixin) {
    qv::def_method(mixin, "evaluate_gates", &evaluate_gates, py::arg("results") = py::none(),
                   "The gate report of `results` (domain -> result dictionary, or None) against the targets:\n"
                   "gates, all_passed, summary, attestation and coverage.");
    qv::def_method(mixin, "_kpi_directions", &kpi_directions,
                   "KPI name -> direction (\"minimize\", \"maximize\", \"neutral\", ...) from the domain schemas.");
}

}  // namespace kpijudge

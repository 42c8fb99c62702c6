// One gate row: the range test that decides it, the row builder and the
// coverage reason that says why a row has its status.
#include <cmath>
#include <cstring>

#include "kpijudge.hpp"
#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"

namespace kpijudge {

namespace {

// "KPI-" and the KPI name upper-cased as str.upper() does it; names in
// plain ASCII (nearly all) skip the call into the interpreter.
py::object requirement_id(py::handle kpi) {
    // The fast path reads the string's one-byte storage directly, so only exact str objects whose
    // characters are all ASCII take it. Subclasses and non-ASCII names go to the interpreter's
    // upper().
    PyObject* name = kpi.ptr();
    if (PyUnicode_CheckExact(name) && PyUnicode_IS_ASCII(name)) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(name);
        // PyUnicode_New with a maximum character of 127 makes a compact ASCII string with four
        // more slots than the name, e.g. 6 for "cd" to hold "KPI-CD". Every slot is written below
        // before the string is returned.
        py::object id = steal(PyUnicode_New(length + 4, 127));
        auto* out = static_cast<char*>(PyUnicode_DATA(id.ptr()));
        const auto* in = static_cast<const char*>(PyUnicode_DATA(name));
        std::memcpy(out, "KPI-", 4);
        for (Py_ssize_t i = 0; i < length; ++i) {
            char c = in[i];
            // Only a–z are shifted; digits, underscores and other ASCII characters are copied
            // unchanged, which is what str.upper() does for ASCII.
            out[i + 4] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        return id;
    }
    // Upper-casing outside ASCII can change the length (upper() turns "ß" into "SS"), so this path
    // cannot size a buffer in advance.
    py::object upper = steal(PyObject_CallMethodNoArgs(name, texts().upper));
    return steal(PyUnicode_Concat(py::str("KPI-").ptr(), upper.ptr()));
}

// An empty optional becomes None; a held number becomes a new float, including NaN and infinities.
py::object float_or_none(const std::optional<double>& value) {
    if (!value) return py::none();
    return steal(PyFloat_FromDouble(*value));
}

// PyDict_SetItem does not steal either reference, so the caller keeps ownership of key and value;
// a failure is raised as the pending Python error.
void set(PyObject* row, PyObject* key, py::handle value) {
    if (PyDict_SetItem(row, key, value.ptr()) < 0) throw py::error_already_set();
}

// The results are the borrowed singletons. The return after the switch covers an enum value
// outside the three cases.
py::handle verdict_object(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass: return Py_True;
        case Verdict::Fail: return Py_False;
        case Verdict::None: return Py_None;
    }
    return Py_None;
}

// Identity tests accept only the bool singletons and None, so 1, 0 or another bool-like object
// raises TypeError.
Verdict verdict_from(py::handle passed) {
    if (passed.ptr() == Py_True) return Verdict::Pass;
    if (passed.ptr() == Py_False) return Verdict::Fail;
    if (passed.is_none()) return Verdict::None;
    throw py::type_error("passed must be True, False or None, not " + qv::type_name(passed));
}

}  // namespace

// Only a non-str gives nullopt, which the callers turn into a TypeError. Any str other than the
// two recognised texts becomes Other.
std::optional<Direction> direction_of(py::handle direction) {
    if (!PyUnicode_Check(direction.ptr())) return std::nullopt;
    if (is_text(direction, "minimize")) return Direction::Minimize;
    if (is_text(direction, "maximize")) return Direction::Maximize;
    return Direction::Other;
}

RangeOutcome evaluate_range(double value, const Bounds& bounds, Direction direction) {
    const auto& t_min = bounds.min;
    const auto& t_nom = bounds.nominal;
    const auto& t_max = bounds.max;
    // Every strict comparison with NaN is false, so a NaN value would pass any
    // range and a NaN bound would let every value through: neither is judged.
    if (std::isnan(value) || not_a_number(t_min) || not_a_number(t_nom) || not_a_number(t_max))
        return {false, Status::Fail};
    // Minimize treats max as the hard limit and nominal as the soft one, and ignores min. With
    // nominal 0.27 and max 0.30: 0.31 fails, 0.28 gives Warn with passed still true, and 0.25
    // passes.
    switch (direction) {
        case Direction::Minimize:
            if (t_max && value > *t_max) return {false, Status::Fail};
            // With no max, a value above nominal has no tolerance band, so it fails outright
            // instead of warning.
            if (t_nom && value > *t_nom)
                return t_max ? RangeOutcome{true, Status::Warn} : RangeOutcome{false, Status::Fail};
            return {true, Status::Pass};
        case Direction::Maximize:
            if (t_min && value < *t_min) return {false, Status::Fail};
            // Maximize mirrors Minimize: min is the hard floor and nominal the soft one. Above
            // nominal passes, between min and nominal warns, and below nominal with no min fails.
            if (t_nom && value < *t_nom)
                return t_min ? RangeOutcome{true, Status::Warn} : RangeOutcome{false, Status::Fail};
            return {true, Status::Pass};
        case Direction::Other:
            break;
    }
    // Other directions test only the min/max window; nominal plays no part. A missing bound leaves
    // that side open.
    if (t_min && value < *t_min) return {false, Status::Fail};
    if (t_max && value > *t_max) return {false, Status::Fail};
    return {true, Status::Pass};
}

// Only the first NaN is named, checked in order: value, then min, nominal, max. For kpi "cd" with
// a NaN nominal, a ranged row gives "target cd_nominal is not a number". An unranged row looks
// only at nominal and names the bare KPI. %U requires kpi to be a str.
py::object not_a_number_message(py::handle kpi, double value, const Bounds& bounds, bool ranged) {
    if (std::isnan(value)) return py::str("value is not a number");
    if (!ranged) {
        if (not_a_number(bounds.nominal)) return steal(PyUnicode_FromFormat("target %U is not a number", kpi.ptr()));
        return py::none();
    }
    const std::optional<double>* numbers[3] = {&bounds.min, &bounds.nominal, &bounds.max};
    const char* suffixes[3] = {"_min", "_nominal", "_max"};
    for (int which = 0; which < 3; ++which)
        if (not_a_number(*numbers[which]))
            return steal(PyUnicode_FromFormat("target %U%s is not a number", kpi.ptr(), suffixes[which]));
    return py::none();
}

// Rows are copies of one row with every key in place: a copy is one block
// copied, and each value then replaces its None without growing the table.
PyObject* row_template() {
    // The dict is built on the first call and kept for the life of the process. Every row copies
    // it, so it must hold all ten keys. The message key is left out, so a row that gets a message
    // grows by one entry.
    static PyObject* row = nullptr;
    if (!row) {
        const Texts& t = texts();
        py::dict keys;
        for (PyObject* key : {t.req_id, t.domain, t.kpi, t.passed, t.value, t.target_min, t.target_nominal,
                              t.target_max, t.description, t.status})
            keys[key] = py::none();
        row = keys.release().ptr();
    }
    return row;
}

py::object make_gate(py::handle kpi, py::handle domain, py::handle value, Verdict passed, const Bounds& bounds,
                     py::handle status, py::handle message, py::handle display_name) {
    const Texts& t = texts();
    // The id and the display name are computed before the row exists. If display_name raises, no
    // row has been built.
    py::object id = requirement_id(kpi);
    py::object description = call(display_name, kpi);
    // PyDict_Copy gives a new dict that this object owns. All later writes go to the copy and
    // leave the template untouched.
    py::object owned = steal(PyDict_Copy(row_template()));
    PyObject* row = owned.ptr();
    set(row, t.req_id, id);
    set(row, t.domain, domain);
    set(row, t.kpi, kpi);
    set(row, t.passed, verdict_object(passed));
    set(row, t.value, value);
    PyObject* keys[3] = {t.target_min, t.target_nominal, t.target_max};
    const std::optional<double>* numbers[3] = {&bounds.min, &bounds.nominal, &bounds.max};
    // For each bound, a shown object is stored as it is. Otherwise a present number is stored as a
    // float. Otherwise the key keeps the template's None.
    for (int i = 0; i < 3; ++i) {
        if (bounds.shown[i])
            set(row, keys[i], bounds.shown[i]);
        else if (*numbers[i])
            set(row, keys[i], float_or_none(*numbers[i]));
    }
    set(row, t.description, description);
    set(row, t.status, status);
    // PyUnicode_GET_LENGTH requires a str; _make_gate guarantees message is a str or None. An
    // empty message is left out rather than stored.
    if (!message.is_none() && PyUnicode_GET_LENGTH(message.ptr()) > 0) set(row, t.message, message);
    return owned;
}

// Each known status is first compared by identity with its text object, then by its characters, so
// an equal str built elsewhere still matches. An unrecognised status gives nullopt.
std::optional<Status> status_of(py::handle status) {
    for (Status known : {Status::Pass, Status::Warn, Status::Fail, Status::Inconclusive, Status::NotRun,
                         Status::Skipped}) {
        PyObject* text = status_text(known);
        if (status.ptr() == text ||
            is_text(status, std::string_view(PyUnicode_AsUTF8(text), PyUnicode_GET_LENGTH(text))))
            return known;
    }
    return std::nullopt;
}

// The checks run in a fixed order. A SKIPPED row's reason is its own message, even an empty one.
// NOT RUN and INCONCLUSIVE rows get fixed texts. Anything else, including an unrecognised status,
// gets the empty text unless it is a FAIL row carrying a str message.
py::object coverage_reason(std::optional<Status> status, py::handle message) {
    const Texts& t = texts();
    if (status == Status::Skipped) return py::reinterpret_borrow<py::object>(message);
    if (status == Status::NotRun) return py::reinterpret_borrow<py::object>(t.no_matching_kpi);
    if (status == Status::Inconclusive) return py::reinterpret_borrow<py::object>(t.not_converged);
    // A failed row that says why it failed (a NaN) gives that as its reason.
    if (status == Status::Fail && PyUnicode_Check(message.ptr())) return py::reinterpret_borrow<py::object>(message);
    return py::reinterpret_borrow<py::object>(t.empty);
}

void register_rows(py::module_& m) {
    m.def(
        "_make_gate",
        [](qv::Hint<"str"> kpi_key, qv::Hint<"str"> domain, qv::Hint<"float | None"> value,
           qv::Hint<"bool | None"> passed, qv::Hint<"float | None"> t_min, qv::Hint<"float | None"> t_nom,
           qv::Hint<"float | None"> t_max, qv::Hint<"str"> status,
           qv::Hint<"str | None"> message) -> qv::Hint<"dict[str, Any]"> {
            // Arguments are checked in parameter order, so an error names the first bad one. The
            // display-name function is looked up on the module at each call.
            qv::require(kpi_key, qv::Kind::Str, "kpi_key");
            qv::require(domain, qv::Kind::Str, "domain");
            py::object number = float_or_none(optional_number(value, "value"));
            Verdict verdict = verdict_from(passed);
            Bounds bounds{optional_number(t_min, "t_min"), optional_number(t_nom, "t_nom"),
                          optional_number(t_max, "t_max")};
            qv::require(status, qv::Kind::Str, "status");
            qv::require_or_none(message, qv::Kind::Str, "message");
            return make_gate(kpi_key, domain, number, verdict, bounds, status, message,
                             module().attr(texts().get_kpi_display_name));
        },
        py::arg("kpi_key"), py::arg("domain"), py::arg("value"), py::arg("passed"), py::kw_only(),
        py::arg("t_min"), py::arg("t_nom"), py::arg("t_max"), py::arg("status"), py::arg("message") = py::none(),
        "A gate row: req_id, domain, kpi, passed, value, the three bounds, the registry's display name, status,\n"
        "and message when it is not empty.", qv::exit_guard);

    m.def(
        "_evaluate_range",
        [](qv::Hint<"float"> value, qv::Hint<"float | None"> t_min, qv::Hint<"float | None"> t_nom,
           qv::Hint<"float | None"> t_max, qv::Hint<"str"> direction) -> qv::Hint<"tuple[bool, str]"> {
            // optional_number accepts None for the bounds, so a missing value is refused here by
            // hand.
            std::optional<double> number = optional_number(value, "value");
            if (!number) throw py::type_error("value must be a float or an int, not NoneType");
            Bounds bounds{optional_number(t_min, "t_min"), optional_number(t_nom, "t_nom"),
                          optional_number(t_max, "t_max")};
            std::optional<Direction> judged_by = direction_of(direction);
            if (!judged_by) throw py::type_error("direction must be str, not " + qv::type_name(direction));
            RangeOutcome outcome = evaluate_range(*number, bounds, *judged_by);
            // status_text gives a borrowed object, so the tuple takes a reference of its own.
            return py::make_tuple(py::bool_(outcome.passed), py::reinterpret_borrow<py::object>(status_text(outcome.status)));
        },
        py::arg("value"), py::arg("t_min"), py::arg("t_nom"), py::arg("t_max"), py::arg("direction"),
        "The range test of one value: (verdict, \"PASS\" | \"WARN\" | \"FAIL\").", qv::exit_guard);

    m.def(
        "_coverage_reason",
        [](qv::Hint<"Mapping[str, Any]"> g) -> qv::Hint<"str"> {
            if (!is_mapping(g)) throw py::type_error("g must be a gate row (a mapping), not " + qv::type_name(g));
            // A row without a status gives None, which matches no status, so its reason is the
            // empty text.
            py::object status = get(g, texts().status, py::none());
            // A missing message defaults to the empty text; a SKIPPED row without one then has an
            // empty reason.
            py::object message = get(g, texts().message, texts().empty);
            return coverage_reason(status_of(status), message);
        },
        py::arg("g"), "Why a gate row has its status; the empty text for PASS, WARN and FAIL rows.", qv::exit_guard);
}

}  // namespace kpijudge

// The one-line gate record of a release: for each domain, how the KPIs of its
// latest recorded run stand against their hand-set ranges. A record, not a
// gate: whatever it says, the release is frozen.
#include <pybind11/pybind11.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "releases.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"

namespace releases {

namespace {

constexpr const char* kNothingRecorded = "(no gate results recorded)";
constexpr const char* kDomainSeparator = " \u00b7 ";

std::string_view utf8_of(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

bool is_domain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

// The first match of (?:^|\|)domain=([a-z0-9_+-]+) in the entry.
std::optional<std::string_view> domain_of(std::string_view entry) {
    constexpr std::string_view kField = "domain=";
    for (std::size_t start = 0; start <= entry.size();) {
        if (entry.substr(start, kField.size()) == kField) {
            const std::size_t first = start + kField.size();
            std::size_t end = first;
            while (end < entry.size() && is_domain_char(entry[end])) ++end;
            if (end > first) return entry.substr(first, end - first);
        }
        const std::size_t bar = entry.find('|', start);
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return std::nullopt;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Keys that describe the run rather than measure it.
bool is_never_evaluated(std::string_view key) {
    return key == "domain" || key == "timestamp" || starts_with(key, "override_") || starts_with(key, "solver") ||
           starts_with(key, "status");
}

struct Field {
    py::str key;
    py::str value;
};

// The entry's key=value fields in order of first appearance, last value winning.
std::vector<Field> fields_of(std::string_view entry) {
    std::vector<Field> fields;
    std::unordered_map<std::string, std::size_t> position;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = entry.find('|', start);
        const std::string_view field = entry.substr(start, bar == std::string_view::npos ? bar : bar - start);
        const std::size_t equals = field.find('=');
        if (equals != std::string_view::npos) {
            py::str key = py::str(field.data(), equals).attr("strip")().attr("lower")();
            py::str value = py::str(field.data() + equals + 1, field.size() - equals - 1).attr("strip")();
            auto [where, fresh] = position.try_emplace(std::string(utf8_of(key)), fields.size());
            if (fresh) fields.push_back({key, value});
            else fields[where->second].value = value;
        }
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return fields;
}

// float(text), or nothing when the text is not a number.
std::optional<double> number_of(const py::str& text) {
    PyObject* number = PyFloat_FromString(text.ptr());
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    const double value = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return value;
}

using Range = std::pair<std::optional<double>, std::optional<double>>;

// The hand-set bounds of a KPI. A bound that has a value which is no number
// is a broken target: the error float() raises keeps its type, and says which
// bound it is and what it holds.
Range target_range(const py::object& prim, const py::str& kpi) {
    auto bound = [&](const char* suffix) -> std::optional<double> {
        py::str name = py::str("quenvar:target:") + kpi + py::str(suffix);
        py::object attribute = prim.attr("GetAttribute")(name);
        if (!truthy(attribute) || !truthy(attribute.attr("HasValue")())) return std::nullopt;
        py::object value = attribute.attr("Get")();
        try {
            return py::float_(value).cast<double>();
        } catch (py::error_already_set& e) {
            PyObject* kind = e.matches(PyExc_ValueError) ? PyExc_ValueError
                             : e.matches(PyExc_TypeError) ? PyExc_TypeError
                                                          : nullptr;
            if (!kind) throw;
            const std::string message = "the target bound " + qv::str(name) + " is not a number: " + qv::repr(value);
            py::raise_from(e, kind, message.c_str());
            throw py::error_already_set();
        }
    };
    std::optional<double> low = bound("_min");
    return {low, bound("_max")};
}

// "{domain} {passed}/{n} pass{fail_str}", or nothing when no KPI was evaluated.
std::optional<std::string> domain_text(std::string_view domain, std::string_view entry, const py::object& prim) {
    std::size_t evaluated = 0, passed = 0;
    std::string failed;
    for (const Field& field : fields_of(entry)) {
        if (is_never_evaluated(utf8_of(field.key))) continue;
        const std::optional<double> value = number_of(field.value);
        if (!value) continue;
        const auto [low, high] = target_range(prim, field.key);
        if (!low && !high) continue;
        // NaN compares false both ways, so it fails every bound it meets.
        const bool passes = (!low || *value >= *low) && (!high || *value <= *high);
        ++evaluated;
        if (passes) ++passed;
        else failed += (failed.empty() ? "" : ", ") + std::string(utf8_of(field.key));
    }
    if (evaluated == 0) return std::nullopt;
    std::string text = std::string(domain) + " " + std::to_string(passed) + "/" + std::to_string(evaluated) + " pass";
    if (!failed.empty()) text += " (" + failed + " FAIL)";
    return text;
}

py::str build_validation_summary(qv::Hint<"Usd.Stage"> stage, qv::Hint<"str | os.PathLike[str]"> /*usda_path*/) {
    const py::str nothing(kNothingRecorded);
    py::object prim = stage.attr("GetDefaultPrim")();
    if (!is_valid_prim(prim)) return nothing;
    py::object history = prim.attr("GetAttribute")("resultsHistory");
    if (!truthy(history) || !truthy(history.attr("HasValue")())) return nothing;
    // The latest entry of each domain is the last one in list order; the times
    // written inside the entries are not compared. The texts are copied: what
    // follows asks the stage, which may drop the values it handed out.
    std::map<std::string, std::string> latest;
    for (py::handle entry : qv::elements(history.attr("Get")()))
        if (const auto domain = domain_of(utf8_of(entry))) latest[std::string(*domain)] = utf8_of(entry);

    std::string line;
    for (const auto& [domain, entry] : latest) {
        const std::optional<std::string> text = domain_text(domain, entry, prim);
        if (!text) continue;
        if (!line.empty()) line += kDomainSeparator;
        line += *text;
    }
    return line.empty() ? nothing : py::str(line);
}

}  // namespace

void register_summary(py::module_& m) {
    m.def("_build_validation_summary", &build_validation_summary, py::arg("stage"), py::arg("usda_path"),
          "One line: per domain, how many KPIs of its latest recorded run lie inside their hand-set ranges.",
          qv::exit_guard);
}

}  // namespace releases

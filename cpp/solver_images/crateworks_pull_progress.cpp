// Pull progress model: Docker's per-layer bars folded into one byte-weighted
// percent and a finished-layer count.
//
// This runs on every line of every pull, so the three line forms are matched
// by hand rather than through the regular-expression engine. Each matcher
// below takes exactly the decisions the module's patterns take (`\d`, `\s`
// and `\S` with their Unicode meaning, leftmost match first), which is why
// the patterns themselves are still published as `_LAYER_LINE`,
// `_LayerProgress._BYTES` and the explicit-percent form.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>
#include <string>
#include <type_traits>
#include <string_view>

#include "crateworks.hpp"
#include "crateworks_pull.hpp"
#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"

namespace crateworks {

namespace {

constexpr const char* kLayerLinePattern =
    R"(^(\S+):\s+(?:Downloading|Extracting|Verifying|Download complete|Pull complete|Waiting|Already exists|Pulling fs layer))";
constexpr const char* kBytesPattern = R"((\d+(?:\.\d+)?)\s*([KMG]?B)\s*/\s*(\d+(?:\.\d+)?)\s*([KMG]?B))";

constexpr std::string_view kStatusWords[] = {
    "Downloading", "Extracting",     "Verifying",     "Download complete",
    "Pull complete", "Waiting",      "Already exists", "Pulling fs layer",
};

// --- character classes, as the regular-expression engine sees a str ---------

inline bool is_space(Py_UCS4 c) {
    if (c < 128) return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
    return Py_UNICODE_ISSPACE(c);
}

inline bool is_digit(Py_UCS4 c) {
    if (c < 128) return c >= '0' && c <= '9';
    return Py_UNICODE_ISDECIMAL(c);
}

template <class Ch>
inline bool at(const Ch* s, std::size_t n, std::size_t i, char c) {
    return i < n && s[i] == static_cast<Ch>(static_cast<unsigned char>(c));
}

template <class Ch>
std::size_t skip_space(const Ch* s, std::size_t n, std::size_t i) {
    while (i < n && is_space(s[i])) ++i;
    return i;
}

template <class Ch>
std::size_t skip_digits(const Ch* s, std::size_t n, std::size_t i) {
    while (i < n && is_digit(s[i])) ++i;
    return i;
}

// `\d+(?:\.\d+)?` from a digit at `i`. Greedy runs followed by a non-digit
// leave the engine nothing to backtrack into, so the match is the whole run
// plus the fraction when a digit follows the point.
template <class Ch>
std::size_t number_end(const Ch* s, std::size_t n, std::size_t i) {
    std::size_t end = skip_digits(s, n, i);
    if (at(s, n, end, '.') && end + 1 < n && is_digit(s[end + 1])) end = skip_digits(s, n, end + 1);
    return end;
}

// float() of a matched number: its digits may be any decimal digits.
template <class Ch>
double number_value(const Ch* s, std::size_t begin, std::size_t end) {
    // Up to 15 significant digits and 22 decimals, the digits as an integer and
    // the power of ten are both exact doubles, so one division rounds exactly
    // as float() does; only longer numbers need the full conversion.
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (end - begin <= 16) {
        long long digits = 0;
        int decimals = -1;
        std::size_t count = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const Py_UCS4 c = s[i];
            if (c == '.') { decimals = 0; continue; }
            digits = digits * 10 + (c < 128 ? c - '0' : Py_UNICODE_TODECIMAL(c));
            ++count;
            if (decimals >= 0) ++decimals;
        }
        if (count <= 15) return static_cast<double>(digits) / kPowers[decimals < 0 ? 0 : decimals];
    }
    std::string ascii;
    ascii.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        Py_UCS4 c = s[i];
        ascii.push_back(c == '.' ? '.' : static_cast<char>('0' + (c < 128 ? c - '0' : Py_UNICODE_TODECIMAL(c))));
    }
    // Without an overflow exception a number too large for a double is
    // infinity, exactly as float() gives it.
    return PyOS_string_to_double(ascii.c_str(), nullptr, nullptr);
}

// `[KMG]?B` at `i`: the multiplier and the unit's length, or 0 for no unit.
template <class Ch>
std::size_t unit_at(const Ch* s, std::size_t n, std::size_t i, double& scale) {
    if (i >= n) return 0;
    if (at(s, n, i + 1, 'B')) {
        switch (s[i]) {
            case 'K': scale = 1e3; return 2;
            case 'M': scale = 1e6; return 2;
            case 'G': scale = 1e9; return 2;
            default: break;
        }
    }
    if (s[i] == 'B') { scale = 1.0; return 1; }
    return 0;
}

struct BytePair {
    double done;
    double total;
};

template <class Ch>
std::size_t find_char(const Ch* s, std::size_t n, std::size_t from, char c) {
    if constexpr (sizeof(Ch) == 1) {
        if (from >= n) return n;
        const void* hit = std::memchr(s + from, c, n - from);
        return hit ? static_cast<std::size_t>(static_cast<const Ch*>(hit) - s) : n;
    } else {
        while (from < n && s[from] != static_cast<Ch>(c)) ++from;
        return from;
    }
}

template <class Ch>
std::size_t digits_before(const Ch* s, std::size_t end) {
    while (end > 0 && is_digit(s[end - 1])) --end;
    return end;
}

// Both patterns below end in, or turn on, one fixed character ("/" or "%"),
// and nothing a match covers before that character can be another one. So
// the leftmost match belongs to the first such character that has one, and
// its start is found by reading back from there; the scan then skips the long
// bars of "=" in between at memchr speed.

// The byte-pair pattern, searched: the first match anywhere in the line.
template <class Ch>
std::optional<BytePair> find_bytes(const Ch* s, std::size_t n) {
    for (std::size_t slash = find_char(s, n, 0, '/'); slash < n; slash = find_char(s, n, slash + 1, '/')) {
        // Back from the slash: white space, the unit, white space, the number.
        std::size_t p = slash;
        while (p > 0 && is_space(s[p - 1])) --p;
        if (p == 0 || s[p - 1] != 'B') continue;
        --p;
        if (p > 0 && (s[p - 1] == 'K' || s[p - 1] == 'M' || s[p - 1] == 'G')) --p;
        double first_scale = 0, second_scale = 0;
        unit_at(s, n, p, first_scale);
        while (p > 0 && is_space(s[p - 1])) --p;
        const std::size_t first_end = p;
        std::size_t first_begin = digits_before(s, first_end);
        if (first_begin == first_end) continue;
        if (first_begin >= 2 && s[first_begin - 1] == '.' && is_digit(s[first_begin - 2]))
            first_begin = digits_before(s, first_begin - 1);
        // On from the slash: white space, the number, white space, the unit.
        p = skip_space(s, n, slash + 1);
        if (p >= n || !is_digit(s[p])) continue;
        const std::size_t second_begin = p;
        const std::size_t second_end = number_end(s, n, p);
        if (!unit_at(s, n, skip_space(s, n, second_end), second_scale)) continue;
        return BytePair{number_value(s, first_begin, first_end) * first_scale,
                        number_value(s, second_begin, second_end) * second_scale};
    }
    return std::nullopt;
}

// The explicit percent `(\d{1,3}(?:\.\d+)?)%`, searched.
template <class Ch>
std::optional<double> find_percent(const Ch* s, std::size_t n) {
    for (std::size_t sign = find_char(s, n, 0, '%'); sign < n; sign = find_char(s, n, sign + 1, '%')) {
        const std::size_t run_begin = digits_before(s, sign);
        if (run_begin == sign) continue;
        // With a fraction, the whole part is the (at most three) digits before
        // the point; without one, the last three digits before the sign.
        std::size_t whole_end = sign;
        if (run_begin >= 2 && s[run_begin - 1] == '.' && is_digit(s[run_begin - 2])) whole_end = run_begin - 1;
        const std::size_t whole_begin = digits_before(s, whole_end);
        const std::size_t begin = whole_end - whole_begin > 3 ? whole_end - 3 : whole_begin;
        return number_value(s, begin, sign);
    }
    return std::nullopt;
}

// `_LAYER_LINE` matched at the start: the length of the layer id, or 0.
template <class Ch>
std::size_t layer_id_length(const Ch* s, std::size_t n) {
    // `(\S+):` backtracks to the last colon of the first word, and `\s+`
    // must follow it at once.
    std::size_t word_end = 0;
    while (word_end < n && !is_space(s[word_end])) ++word_end;
    if (word_end < 2 || s[word_end - 1] != ':') return 0;
    const std::size_t status = skip_space(s, n, word_end);
    if (status == word_end) return 0;
    for (std::string_view word : kStatusWords) {
        if (n - status < word.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < word.size() && same; ++k)
            same = s[status + k] == static_cast<Ch>(static_cast<unsigned char>(word[k]));
        if (same) return word_end - 1;
    }
    return 0;
}

// `"complete" in line.lower()`. No character outside ASCII lower-cases into
// any of these letters, so an ASCII comparison is the same test.
template <class Ch>
bool mentions_complete(const Ch* s, std::size_t n) {
    constexpr std::string_view word = "complete";
    for (std::size_t i = 0; i + word.size() <= n; ++i) {
        std::size_t k = 0;
        for (; k < word.size(); ++k) {
            Py_UCS4 c = s[i + k];
            if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
            if (c != static_cast<Py_UCS4>(word[k])) break;
        }
        if (k == word.size()) return true;
    }
    return false;
}

// Layer ids as map keys: the code points in UTF-8, lone surrogates included.
template <class Ch>
std::string key_of(const Ch* s, std::size_t begin, std::size_t end) {
    std::string key;
    key.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        Py_UCS4 c = s[i];
        if (c < 0x80) {
            key.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            key.push_back(static_cast<char>(0xC0 | (c >> 6)));
            key.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            key.push_back(static_cast<char>(0xE0 | (c >> 12)));
            key.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            key.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            key.push_back(static_cast<char>(0xF0 | (c >> 18)));
            key.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            key.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            key.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return key;
}

py::str key_to_str(const std::string& key) {
    PyObject* text = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "surrogatepass");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Runs `f(const Ch* s, std::size_t n)` on the code points of a str.
template <class F>
decltype(auto) with_code_points(py::handle text, F&& f) {
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    const void* data = PyUnicode_DATA(text.ptr());
    switch (PyUnicode_KIND(text.ptr())) {
        case PyUnicode_1BYTE_KIND: return f(static_cast<const Py_UCS1*>(data), n);
        case PyUnicode_2BYTE_KIND: return f(static_cast<const Py_UCS2*>(data), n);
        default: return f(static_cast<const Py_UCS4*>(data), n);
    }
}

// min() and max() of two floats as the builtins decide them (the first one
// stays unless the second compares smaller or larger; NaN included).
inline double py_min(double a, double b) { return b < a ? b : a; }
inline double py_max(double a, double b) { return b > a ? b : a; }

// sum() of floats as this interpreter adds them: compensated from 3.12 on,
// plain left-to-right addition before.
class Sum {
public:
    void add(double x) {
        const double t = total_ + x;
#if PY_VERSION_HEX >= 0x030C0000
        if (std::abs(total_) >= std::abs(x)) compensation_ += (total_ - t) + x;
        else compensation_ += (x - t) + total_;
#endif
        total_ = t;
    }
    double value() const {
        return compensation_ != 0.0 && std::isfinite(compensation_) ? total_ + compensation_ : total_;
    }

private:
    double total_ = 0.0;
    double compensation_ = 0.0;
};

template <class Ch>
std::optional<double> percent_of_line(const Ch* s, std::size_t n) {
    if (std::optional<double> stated = find_percent(s, n)) return py_min(*stated, 100.0);
    std::optional<BytePair> pair = find_bytes(s, n);
    if (!pair || !(pair->total > 0)) return std::nullopt;
    return py_min(100.0 * pair->done / pair->total, 100.0);
}

py::object as_result(std::optional<double> value) {
    if (!value) return py::none();
    return py::float_(*value);
}

void require_str(py::handle line) { qv::require(line, qv::Kind::Str, "line"); }

// The escape codes `_ANSI` matches: ESC, "[", digits, ";" and "?", a letter.
template <class Ch>
std::size_t escape_length(const Ch* s, std::size_t n, std::size_t i) {
    if (s[i] != 0x1b || !at(s, n, i + 1, '[')) return 0;
    std::size_t j = i + 2;
    while (j < n && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == '?')) ++j;
    if (j < n && ((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) return j + 1 - i;
    return 0;
}

// `feed` is called once per output line, so it is a plain method of the
// type that finds its object directly instead of going through the general
// argument dispatch.
PyObject* feed_method(PyObject* self, PyObject* line) {
    qv::CallGuard guard;
    try {
        auto* instance = reinterpret_cast<py::detail::instance*>(self);
        auto* model = static_cast<LayerProgress*>(instance->get_value_and_holder().value_ptr());
        if (!model) throw py::type_error("_LayerProgress.feed() on an object that was never initialised");
        return model->feed(line).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

PyMethodDef feed_definition = {
    "feed", feed_method, METH_O,
    "feed($self, line, /)\n--\n\nTake one cleaned output line; the aggregate percent, or None when the line carries no "
    "progress."};

}  // namespace

// --- the model ----------------------------------------------------------------

LayerProgress::LayerProgress(py::object layer_count, py::object total_bytes, py::object layer_ids)
    : plan_layers_(py::none()) {
    qv::require_or_none(layer_count, qv::Kind::Int, "layer_count");
    qv::require_or_none(total_bytes, qv::Kind::Int, "total_bytes");
    if (!layer_ids.is_none() && !PyFrozenSet_CheckExact(layer_ids.ptr()))
        throw py::type_error("layer_ids must be frozenset or None, not " + qv::type_name(layer_ids));
    if (!layer_ids.is_none()) {
        for (py::handle id : layer_ids) {
            if (!PyUnicode_CheckExact(id.ptr()))
                throw py::type_error("layer_ids must hold str, not " + qv::type_name(id));
        }
    }

    const py::int_ zero(0);
    if (!layer_count.is_none() && layer_count > zero) {
        plan_layers_ = layer_count;
        int overflow = 0;
        plan_layers_cap_ = PyLong_AsLongLongAndOverflow(layer_count.ptr(), &overflow);
        if (overflow) plan_layers_cap_ = LLONG_MAX;
    }
    if (!total_bytes.is_none() && total_bytes > zero) {
        const double bytes = PyLong_AsDouble(total_bytes.ptr());  // OverflowError, as float() raises
        if (bytes == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        plan_bytes_ = bytes;
    }
    if (!layer_ids.is_none()) {
        for (py::handle id : layer_ids)
            want_ids_.insert(with_code_points(id, [](auto s, std::size_t n) { return key_of(s, 0, n); }));
    }
}

LayerProgress::Entry& LayerProgress::entry_for(const std::string& id) {
    auto [it, inserted] = index_.try_emplace(id, entries_.size());
    if (inserted) entries_.push_back(Entry{id});
    return entries_[it->second];
}

template <class Ch>
std::optional<double> LayerProgress::feed_text(const Ch* s, std::size_t n) {
    const std::size_t id_length = layer_id_length(s, n);
    if (id_length == 0) {
        std::optional<double> stated = percent_of_line(s, n);
        if (!stated) return std::nullopt;
        const double cap = plan_bytes_ ? 100.0 : 99.0;
        shown_ = py_max(shown_, py_min(*stated, cap));
        return shown_;
    }

    const std::string id = key_of(s, 0, id_length);
    if (std::optional<BytePair> pair = find_bytes(s, n)) {
        Entry& entry = entry_for(id);
        entry.done = py_max(entry.done, pair->done);
        entry.total = py_max(entry.total, pair->total);
    } else if (mentions_complete(s, n)) {
        if (auto it = index_.find(id); it != index_.end()) entries_[it->second].done = entries_[it->second].total;
        done_ids_.insert(id);
    }

    Sum done;
    for (const Entry& entry : entries_) done.add(entry.done);
    if (plan_bytes_) {
        shown_ = py_min(100.0 * done.value() / *plan_bytes_, 100.0);
        return shown_;
    }

    // Without a plan the denominator is what has been revealed so far.
    std::size_t known = 0;
    bool incomplete = false;
    Sum total;
    for (const Entry& entry : entries_) {
        if (!(entry.total > 0)) continue;
        ++known;
        incomplete = incomplete || entry.done < entry.total;
        total.add(entry.total);
    }
    if (known < 2 && !incomplete) return std::nullopt;
    const double pct = py_min(100.0 * done.value() / total.value(), 99.0);
    // A newly revealed layer may lower the figure: the pull is larger than it knew.
    shown_ = known > known_count_ ? pct : py_max(shown_, pct);
    known_count_ = known;
    return shown_;
}

py::object LayerProgress::feed(py::handle line) {
    require_str(line);
    return as_result(with_code_points(line, [this](auto s, std::size_t n) { return feed_text(s, n); }));
}

py::tuple LayerProgress::layers() const {
    long long finished = 0;
    for (const std::string& id : done_ids_) {
        if (want_ids_.empty() || want_ids_.count(id)) ++finished;
    }
    if (!plan_layers_.is_none()) finished = std::min(finished, plan_layers_cap_);
    return py::make_tuple(finished, plan_layers_);
}

py::dict LayerProgress::layers_field() const {
    py::dict result;
    for (const Entry& entry : entries_) {
        py::list pair;
        pair.append(entry.done);
        pair.append(entry.total);
        result[key_to_str(entry.id)] = pair;
    }
    return result;
}

py::object LayerProgress::plan_bytes() const {
    return plan_bytes_ ? py::object(py::float_(*plan_bytes_)) : py::object(py::none());
}

py::frozenset LayerProgress::want_ids() const {
    py::set ids;
    for (const std::string& id : want_ids_) ids.add(key_to_str(id));
    return py::frozenset(ids);
}

py::set LayerProgress::done_layers() const {
    py::set ids;
    for (const std::string& id : done_ids_) ids.add(key_to_str(id));
    return ids;
}

qv::Hint<"float | None"> pull_percent(qv::Hint<"str"> line) {
    require_str(line);
    return as_result(with_code_points(line, [](auto s, std::size_t n) { return percent_of_line(s, n); }));
}

py::str clean_piece(py::handle text) {
    return with_code_points(text, [&](auto s, std::size_t n) -> py::str {
        using Ch = std::remove_cv_t<std::remove_pointer_t<decltype(s)>>;
        std::basic_string<Ch> kept;
        kept.reserve(n);
        for (std::size_t i = 0; i < n;) {
            if (std::size_t skip = escape_length(s, n, i)) { i += skip; continue; }
            kept.push_back(s[i++]);
        }
        std::size_t begin = 0, end = kept.size();
        while (begin < end && is_space(kept[begin])) ++begin;
        while (end > begin && is_space(kept[end - 1])) --end;
        constexpr int kind = sizeof(Ch) == 1 ? PyUnicode_1BYTE_KIND
                             : sizeof(Ch) == 2 ? PyUnicode_2BYTE_KIND
                                               : PyUnicode_4BYTE_KIND;
        PyObject* line = PyUnicode_FromKindAndData(kind, kept.data() + begin, static_cast<Py_ssize_t>(end - begin));
        if (!line) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(line);
    });
}

void register_progress(py::module_& m) {
    py::object re = qv::import("re");
    m.attr("_LAYER_LINE") = re.attr("compile")(kLayerLinePattern);

    py::class_<LayerProgress> cls(m, "_LayerProgress",
                                  "Byte-weighted percent of one pull over all its layers, and the finished-layer count.");
    cls.def(py::init<qv::Hint<"int | None">, qv::Hint<"int | None">, qv::Hint<"frozenset[str] | None">>(),
            py::kw_only(), py::arg("layer_count") = py::none(),
            py::arg("total_bytes") = py::none(), py::arg("layer_ids") = py::none(), qv::exit_guard)
        .def("layers", &LayerProgress::layers, "(finished layers, planned layers or None).", qv::exit_guard)
        .def_property_readonly("_layers", py::cpp_function(&LayerProgress::layers_field, qv::exit_guard))
        .def_property_readonly("_shown", py::cpp_function(&LayerProgress::shown, qv::exit_guard))
        .def_property_readonly("_known_count", py::cpp_function(&LayerProgress::known_count, qv::exit_guard))
        .def_property_readonly("_plan_layers", py::cpp_function(&LayerProgress::plan_layers, qv::exit_guard))
        .def_property_readonly("_plan_bytes", py::cpp_function(&LayerProgress::plan_bytes, qv::exit_guard))
        .def_property_readonly("_want_ids", py::cpp_function(&LayerProgress::want_ids, qv::exit_guard))
        .def_property_readonly("_done_layers", py::cpp_function(&LayerProgress::done_layers, qv::exit_guard));
    PyObject* feed = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &feed_definition);
    if (!feed) throw py::error_already_set();
    cls.attr("feed") = py::reinterpret_steal<py::object>(feed);
    cls.attr("_BYTES") = re.attr("compile")(kBytesPattern);
    py::dict scale;
    scale["B"] = 1.0;
    scale["KB"] = 1e3;
    scale["MB"] = 1e6;
    scale["GB"] = 1e9;
    cls.attr("_SCALE") = scale;

    m.def("_pull_percent", &pull_percent, py::arg("line"), "The percent that one line states, or None.",
          qv::exit_guard);
}

}  // namespace crateworks

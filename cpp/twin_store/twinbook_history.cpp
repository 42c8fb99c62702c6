// The run history of a product: the reader that turns the resultsHistory
// entries of the result layers into records, the cleaning that trims or wipes
// the prototype's list, and the baseline-promotion entry.
//
// The reader is on the path of every history view, and products collect
// thousands of entries, so it splits entries on their UTF-8 bytes and parses
// the usual number and timestamp forms itself; whatever it does not recognise
// is handed to the interpreter (float(), datetime.fromisoformat), which stays
// the judge of the rarer forms.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/nested_writes.hpp"
#include "twinbook.hpp"
#include "twinbook_history.hpp"
#include "twinbook_results.hpp"

namespace twinbook {

namespace {

// Read from the prototype and benchmark layers' prim specs, or from the composed vehicle dict; it
// is the only list that clean_history trims or empties.
constexpr const char* kHistory = "resultsHistory";
// A separate list in the prototype layer that tag_baseline appends to; neither the trim nor the
// wipe in clean_history touches it.
constexpr const char* kBaselineHistory = "quenvar:baseline:history";

using qv::steal;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Space and the five controls from tab to carriage return. Non-ASCII blanks are never stripped
// here; text holding them goes to float() instead.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// lower_word must already be lower case. Only ASCII letters are folded, so "INF" and "Infinity"
// match but other cased letters never do.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

// Decimal digits with single underscores between them. False when no digit
// stands at `i`.
bool scan_digits(std::string_view s, size_t& i, bool& underscores) {
    if (i >= s.size() || !is_digit(s[i])) return false;
    ++i;
    while (i < s.size()) {
        if (is_digit(s[i])) {
            ++i;
        } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
            underscores = true;
            i += 2;
        } else {
            break;
        }
    }
    return true;
}

// Number means out holds the value, Text means float() would refuse the text too, and AskHost
// means only float() can decide.
enum class Reading { Number, Text, AskHost };

// The number rule on ASCII text. Values the correctly rounded parser cannot
// give (overflow to infinity, underflow to zero) are left to the host.
Reading read_ascii_number(std::string_view s, double& out) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    // Blank text is Text: it is not a number, and the host is never asked.
    if (s.empty()) return Reading::Text;
    bool negative = false;
    // At most one sign is taken. It is stripped here and applied again after parsing, so "+1"
    // reaches std::from_chars without a '+'.
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    // A lone sign is not a number.
    if (s.empty()) return Reading::Text;
    // Text that starts with neither a digit nor '.' can only be one of the words inf, infinity or
    // nan, in any case.
    if (!is_digit(s.front()) && s.front() != '.') {
        if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
            out = sign * std::numeric_limits<double>::infinity();
            return Reading::Number;
        }
        if (equals_ignoring_case(s, "nan")) {
            // copysign keeps the sign bit, so "-nan" gives a negative NaN.
            out = std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
            return Reading::Number;
        }
        return Reading::Text;
    }
    size_t i = 0;
    bool underscores = false;
    // Both the whole and the fractional part are optional on their own: ".5" and "5." are numbers,
    // but "." alone is Text.
    const bool whole = scan_digits(s, i, underscores);
    bool fraction = false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fraction = scan_digits(s, i, underscores);
    }
    if (!whole && !fraction) return Reading::Text;
    // An exponent must have digits after its optional sign: "1e" and "1e+" are Text.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!scan_digits(s, i, underscores)) return Reading::Text;
    }
    // Any trailing character that is not part of the form, such as "1.5x", makes the text Text.
    if (i != s.size()) return Reading::Text;
    std::string without_underscores;
    // from_chars does not accept underscores, so they are removed into a local copy; s then views
    // that copy, which lives until the end of the function.
    if (underscores) {
        for (char c : s)
            if (c != '_') without_underscores += c;
        s = without_underscores;
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A value out of double range makes from_chars fail, so "1e400" goes to float(), which gives
    // infinity.
    if (error != std::errc() || end != s.data() + s.size()) return Reading::AskHost;
    // The sign is applied after parsing, so "-0" yields negative zero.
    out = negative ? -value : value;
    return Reading::Number;
}

// float(text) by the host: the judge of non-ASCII digits and blanks and of
// the values beyond the parser's range.
bool host_number(py::handle text, double& out) {
    PyObject* number = PyFloat_FromString(text.ptr());
    if (!number) {
        // Only ValueError means "not a number". Any other error, such as MemoryError, is raised
        // again to the caller.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return true;
}

// ---- Sort keys: microseconds since 0001-01-01T00:00:00 (the minimum) ----

using Key = std::int64_t;
// Zero is also the key of the very first moment, so timestamps that name no time sort together
// with it. The stable sort keeps their input order.
constexpr Key kMinimumKey = 0;

std::optional<Key> wall_clock_key(int year, int month, int day, int hour, int minute, int second, int micro) {
    using namespace std::chrono;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    // The same year range as datetime. date.ok() rejects days that do not exist, such as February
    // 30 or February 29 in a common year.
    if (year < 1 || year > 9999 || !date.ok()) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59 || micro > 999999) return std::nullopt;
    static const sys_days kFirstDay = sys_days{std::chrono::year{1} / January / 1};
    // Whole days since the first day. The largest result, about 3.2e17 microseconds, fits easily
    // in 64 bits.
    const Key days = (sys_days{date} - kFirstDay).count();
    // One day and 1.5 seconds after the first moment gives 86,400,000,000 + 1,000,000 + 500,000 =
    // 86,401,500,000.
    return ((days * 24 + hour) * 60 + minute) * 60 * 1'000'000LL + second * 1'000'000LL + micro;
}

// The caller must have checked the range with all_digits; no check is made here.
int digits_value(std::string_view s, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) value = value * 10 + (s[i] - '0');
    return value;
}

bool all_digits(std::string_view s, size_t at, size_t count) {
    // A range past the end of the text counts as not digits, so callers can test before they know
    // the length.
    if (at + count > s.size()) return false;
    for (size_t i = at; i < at + count; ++i)
        if (!is_digit(s[i])) return false;
    return true;
}

// The forms the results writer produces (YYYY-MM-DD, optionally with
// THH:MM:SS, a fraction of up to six digits and Z or +HH:MM), read without
// the interpreter. Anything else, or anything out of range, is left to
// datetime.fromisoformat.
std::optional<Key> common_iso_key(std::string_view s) {
    if (s.size() < 10 || !all_digits(s, 0, 4) || s[4] != '-' || !all_digits(s, 5, 2) || s[7] != '-' ||
        !all_digits(s, 8, 2))
        return std::nullopt;
    const int year = digits_value(s, 0, 4), month = digits_value(s, 5, 2), day = digits_value(s, 8, 2);
    // A date on its own stands for midnight of that day.
    if (s.size() == 10) return wall_clock_key(year, month, day, 0, 0, 0, 0);
    // Only 'T' is accepted as the separator. A space or a lower-case 't' goes to
    // datetime.fromisoformat instead.
    if (s.size() < 19 || s[10] != 'T' || !all_digits(s, 11, 2) || s[13] != ':' || !all_digits(s, 14, 2) ||
        s[16] != ':' || !all_digits(s, 17, 2))
        return std::nullopt;
    size_t i = 19;
    int micro = 0;
    if (i < s.size() && s[i] == '.') {
        size_t digits = 0;
        while (i + 1 + digits < s.size() && is_digit(s[i + 1 + digits])) ++digits;
        // Fractions of seven or more digits go to the host.
        if (digits == 0 || digits > 6) return std::nullopt;
        micro = digits_value(s, i + 1, digits);
        // Short fractions are padded to microseconds: ".5" becomes 500000 and ".25" becomes
        // 250000.
        for (size_t pad = digits; pad < 6; ++pad) micro *= 10;
        i += 1 + digits;
    }
    if (i < s.size()) {
        if (s[i] == 'Z') {
            ++i;
        } else if ((s[i] == '+' || s[i] == '-') && all_digits(s, i + 1, 2) && i + 3 < s.size() && s[i + 3] == ':' &&
                   all_digits(s, i + 4, 2)) {
            // The offset is checked for range but not applied. Keys compare wall-clock times as
            // written, not instants.
            if (digits_value(s, i + 1, 2) > 23 || digits_value(s, i + 4, 2) > 59) return std::nullopt;
            i += 6;
        } else {
            return std::nullopt;
        }
    }
    // Any text after the offset, or a malformed offset, means this reader does not claim the text.
    if (i != s.size()) return std::nullopt;
    return wall_clock_key(year, month, day, digits_value(s, 11, 2), digits_value(s, 14, 2), digits_value(s, 17, 2),
                          micro);
}

// The compact legacy form YYYYMMDDTHHMMSS at the start of the text.
Key legacy_key(std::string_view s) {
    // Only the first fifteen characters must match, so a suffix such as "Z" is allowed. A wrong
    // form or an impossible date gives the minimum.
    if (!all_digits(s, 0, 8) || s.size() < 15 || s[8] != 'T' || !all_digits(s, 9, 6)) return kMinimumKey;
    return wall_clock_key(digits_value(s, 0, 4), digits_value(s, 4, 2), digits_value(s, 6, 2), digits_value(s, 9, 2),
                          digits_value(s, 11, 2), digits_value(s, 13, 2), 0)
        .value_or(kMinimumKey);
}

// Holds datetime.fromisoformat, looked up once, so sorting thousands of entries does not repeat
// the import.
class SortKeys {
public:
    SortKeys() : fromisoformat_(qv::import("datetime").attr("datetime").attr("fromisoformat")) {}

    // The wall-clock time a timestamp names, its offset ignored; the minimum
    // for a timestamp that names none, including one that is not text.
    Key of(PyObject* timestamp) const {
        // A null pointer means the record had no timestamp key. A non-text value appears when a
        // "timestamp=" field was parsed as a number and overwrote the leading text.
        if (!timestamp || !PyUnicode_Check(timestamp)) return kMinimumKey;
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(timestamp, &size);
        if (!data) {  // lone surrogates: no date-time form holds them
            PyErr_Clear();
            return kMinimumKey;
        }
        const std::string_view text(data, static_cast<size_t>(size));
        // The readers are tried in a fixed order: the writer's own ISO forms, then fromisoformat,
        // and the compact legacy form last.
        if (auto key = common_iso_key(text)) return *key;
        if (auto key = host_iso_key(timestamp)) return *key;
        return legacy_key(text);
    }

private:
    std::optional<Key> host_iso_key(PyObject* timestamp) const {
        try {
            // The moment's own fields are used, not its UTC conversion, so the key stays the wall
            // clock as written, the same as common_iso_key.
            py::object moment = fromisoformat_(py::handle(timestamp));
            auto field = [&](const char* name) { return moment.attr(name).cast<int>(); };
            return wall_clock_key(field("year"), field("month"), field("day"), field("hour"), field("minute"),
                                  field("second"), field("microsecond"));
        } catch (py::error_already_set& e) {
            // Exception subclasses such as ValueError mean "not an ISO form". Other
            // BaseExceptions, such as KeyboardInterrupt, propagate.
            if (!e.matches(PyExc_Exception)) throw;
            return std::nullopt;
        } catch (py::cast_error&) {
            return std::nullopt;
        }
    }

    py::object fromisoformat_;
};

// ---- History records ----

class RecordBuilder {
public:
    // The fixed key strings are built once per builder and reused for every record. nothing_ is
    // the empty string, used both as the default type and as the text that replaces "simulated:".
    RecordBuilder()
        : raw_("raw"), timestamp_("timestamp"), type_("type"), domain_("domain"), simulated_("simulated:"),
          nothing_("") {}

    py::dict build(py::handle entry) {
        Py_ssize_t size = 0;
        // The entry is split on its UTF-8 bytes. Each piece is decoded back with the same error
        // handler, so every field round-trips to the characters it held.
        const char* data = PyUnicode_AsUTF8AndSize(entry.ptr(), &size);
        py::object encoded;
        const char* errors = nullptr;
        // Encoding fails only for lone surrogates. surrogatepass encodes them anyway, and decode
        // later uses the same handler to restore them.
        if (!data) {
            PyErr_Clear();
            encoded = steal(PyUnicode_AsEncodedString(entry.ptr(), "utf-8", "surrogatepass"));
            data = PyBytes_AS_STRING(encoded.ptr());
            size = PyBytes_GET_SIZE(encoded.ptr());
            errors = "surrogatepass";
        }
        // When the whole entry is ASCII, every field is too, so the per-field ASCII scans can be
        // skipped.
        const bool all_ascii = errors == nullptr && PyUnicode_IS_ASCII(entry.ptr());
        const std::string_view text(data, static_cast<size_t>(size));

        // Sized for every field at once: records are built by the thousand.
        const auto fields = static_cast<Py_ssize_t>(std::count(text.begin(), text.end(), '='));
        // One slot for each '=' plus four for raw, timestamp, domain and type, which is enough
        // even when every field holds a value.
        PyObject* presized = _PyDict_NewPresized(fields + 4);
        if (!presized) throw py::error_already_set();
        auto record = py::reinterpret_steal<py::dict>(presized);
        set(record, raw_, entry);

        // For "T|domain=cfd|drag=0.31" the timestamp is the text "T", domain is "cfd", type is
        // "simulated:cfd" and drag is 0.31. An entry with no '|' is its own timestamp, the same
        // object.
        size_t bar = text.find('|');
        set(record, timestamp_, bar == std::string_view::npos ? py::reinterpret_borrow<py::object>(entry)
                                                                : decode(text.substr(0, bar), errors));
        // position counts every field after a '|', including those without '=', so positions line
        // up between entries of the same shape.
        for (size_t position = 0; bar != std::string_view::npos; ++position) {
            const size_t start = bar + 1;
            bar = text.find('|', start);
            const std::string_view field =
                text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
            // Only the first '=' splits the field, so a value may itself contain '='. A field
            // without '=' adds nothing.
            const size_t equals = field.find('=');
            if (equals == std::string_view::npos) continue;
            KeyInfo& key = key_for(position, field.substr(0, equals), all_ascii, errors);
            read_value(record, key, field.substr(equals + 1), all_ascii, errors);
        }

        // With no domain field, domain is derived from type by deleting every "simulated:" from
        // its text. With no type either, domain is "".
        if (!PyDict_Contains(record.ptr(), domain_.ptr())) {
            PyObject* type = PyDict_GetItemWithError(record.ptr(), type_.ptr());
            if (!type && PyErr_Occurred()) throw py::error_already_set();
            // type may be a float when a "type=" field read as a number, so it is turned into text
            // first.
            py::object type_text = type ? steal(PyObject_Str(type)) : nothing_;
            set(record, domain_, steal(PyUnicode_Replace(type_text.ptr(), simulated_.ptr(), nothing_.ptr(), -1)));
        }
        return record;
    }

private:
    // What one key spelling stands for, and the last text value read for it:
    // entries repeat their domain, zone, solver and such from line to line,
    // and the records then share one text object.
    struct KeyInfo {
        // The key exactly as written in the entry's bytes, used to check the position cache.
        std::string spelled;
        py::object key;
        bool is_domain = false;
        // last_value, last_text and last_type are set only for values that read as text; see
        // read_value.
        std::string last_value;
        py::object last_text, last_type;
    };

    static void set(py::dict& record, py::handle key, py::handle value) {
        if (PyDict_SetItem(record.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }

    static py::object decode(std::string_view bytes, const char* errors) {
        return steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), errors));
    }

    // Entries of one history list their fields in the same order, so the key
    // last seen at a field's position is tried before the table.
    KeyInfo& key_for(size_t position, std::string_view spelled, bool all_ascii, const char* errors) {
        // This is a hit only when the field at this position has the same spelling as before.
        // Otherwise it falls back to the table and the slot is rewritten.
        if (position < by_position_.size() && by_position_[position] && by_position_[position]->spelled == spelled)
            return *by_position_[position];
        KeyInfo* info = &lookup(spelled, all_ascii, errors);
        // The pointers stay valid because unordered_map never moves its elements when it grows.
        if (position >= by_position_.size()) by_position_.resize(position + 1, nullptr);
        by_position_[position] = info;
        return *info;
    }

    KeyInfo& lookup(std::string_view spelled, bool all_ascii, const char* errors) {
        // The transparent hash and equal_to<> let a string_view be looked up without building a
        // std::string for each field.
        auto found = keys_.find(spelled);
        if (found != keys_.end()) return found->second;
        KeyInfo info;
        info.spelled = spelled;
        // ASCII spellings are lower-cased here. Others use Python's str.lower, which folds
        // non-ASCII letters as well.
        if (all_ascii || is_ascii(spelled)) {
            std::string lower(spelled);
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            // "Domain", "DOMAIN" and "domain" all mark the domain key.
            info.is_domain = lower == "domain";
            info.key = py::str(lower);
        } else {
            info.key = decode(spelled, errors).attr("lower")();
            info.is_domain = PyUnicode_Compare(info.key.ptr(), domain_.ptr()) == 0;
        }
        return keys_.emplace(std::string(spelled), std::move(info)).first->second;
    }

    void read_value(py::dict& record, KeyInfo& key, std::string_view value, bool all_ascii, const char* errors) {
        // When the same key gives the same bytes as the last time they read as text, the earlier
        // objects are reused, including the type that a domain value produced.
        if (key.last_text && value == key.last_value) {
            set(record, key.key, key.last_text);
            if (key.is_domain) set(record, type_, key.last_type);
            return;
        }
        double number = 0.0;
        py::object text;
        Reading reading = Reading::AskHost;
        // Only non-ASCII values and numbers the fast reader cannot judge cost a decode and a
        // float() call.
        if (all_ascii || is_ascii(value)) reading = read_ascii_number(value, number);
        // A domain value always needs its text, because the type is built from the value as
        // written.
        if (reading == Reading::AskHost || key.is_domain) text = decode(value, errors);
        if (reading == Reading::AskHost) reading = host_number(text, number) ? Reading::Number : Reading::Text;
        py::object type;
        // "domain=2" stores the float 2.0 as domain but "simulated:2" as type.
        if (key.is_domain) {
            // The type keeps the value as written, also when it reads as a number.
            type = steal(PyUnicode_Concat(simulated_.ptr(), text.ptr()));
            set(record, key.key, reading == Reading::Number ? steal(PyFloat_FromDouble(number)) : text);
            set(record, type_, type);
        } else if (reading == Reading::Number) {
            set(record, key.key, steal(PyFloat_FromDouble(number)));
        } else {
            // The decode is deferred to here, so a value read as text in the ASCII path is decoded
            // only once.
            if (!text) text = decode(value, errors);
            set(record, key.key, text);
        }
        // Numbers are not cached: a cached text would stand in for the wrong type of value.
        if (reading == Reading::Text) {
            key.last_value = value;
            key.last_text = std::move(text);
            key.last_type = std::move(type);
        }
    }

    struct ViewHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, KeyInfo, ViewHash, std::equal_to<>> keys_;
    // Index is the field position; each pointer points into keys_, and a null marks a position not
    // seen yet.
    std::vector<KeyInfo*> by_position_;
    py::str raw_, timestamp_, type_, domain_, simulated_, nothing_;
};

// ---- Shared list reading ----

bool is_valid_prim(const py::object& prim) { return prim.attr("IsValid")().cast<bool>(); }

py::list texts_of(py::handle value) {
    // None, a single string, bytes and non-sequences all give an empty list, so a lone string is
    // never split into its characters.
    if (value.is_none() || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
        !PySequence_Check(value.ptr()))
        return py::list();
    // The items go into a fresh list; only that copy is changed below.
    PyObject* items = PySequence_List(value.ptr());
    if (!items) throw py::error_already_set();
    auto texts = py::reinterpret_steal<py::list>(items);
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(texts.ptr()); i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(texts.ptr(), i);
        // Items that are not exact str, numbers as much as str subclasses, become their str()
        // text. Later code therefore sees only exact strings.
        if (!PyUnicode_CheckExact(item)) texts[static_cast<size_t>(i)] = py::str(item);
    }
    return texts;
}

}  // namespace

// An attribute that is missing gives an empty list, and so does a default that texts_of does not
// accept.
py::list string_list_default(py::handle prim_spec, const char* name) {
    py::object attribute = prim_spec.attr("attributes").attr("get")(name);
    if (attribute.is_none()) return py::list();
    return texts_of(attribute.attr("default"));
}

py::str path_text(py::handle usda_path) {
    py::module_ os = qv::import("os");
    // fspath followed by fsdecode gives text for str, bytes and PathLike paths alike.
    return py::str(os.attr("fsdecode")(os.attr("fspath")(usda_path)));
}

bool number_from_text(py::handle text, double& out) {
    Py_ssize_t size = 0;
    // Only an ASCII str takes the fast path. Its UTF-8 form is then the same bytes, so no decoding
    // is needed.
    const char* data = PyUnicode_IS_ASCII(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
    if (data) {
        const Reading reading = read_ascii_number(std::string_view(data, static_cast<size_t>(size)), out);
        // A definite Text answer is trusted without asking the host. Only AskHost, and non-ASCII
        // text, reach float().
        if (reading != Reading::AskHost) return reading == Reading::Number;
    }
    return host_number(text, out);
}

namespace {

// ---- load_product_history ----

py::list load_product_history(qv::Hint<"str | os.PathLike[str]"> usda_path) {
    py::object stage = open_stage(usda_path);
    py::object prim_path = py::none();
    if (!stage.is_none()) {
        py::object prim = stage.attr("GetDefaultPrim")();
        // A stage or default prim that is missing leaves prim_path as None; the layers are then
        // skipped and only the composed fallback is read.
        if (is_valid_prim(prim)) prim_path = prim.attr("GetPath")();
    }

    // The result layers are the homes of the history; a copy that older
    // flows left on the root would hide them in a composed read.
    py::list collected;
    if (!prim_path.is_none()) {
        // Prototype entries are collected before benchmark ones. With equal keys, the stable sort
        // keeps that order.
        for (const char* name : {"prototype", "benchmark"}) {
            py::object layer = find_layer(stage, name);
            if (layer.is_none()) continue;
            py::object prim_spec = layer.attr("GetPrimAtPath")(prim_path);
            if (prim_spec.is_none()) continue;
            // The entries come from each layer's own prim spec, not from the composed stage. Each
            // layer adds its own list.
            py::list entries = string_list_default(prim_spec, kHistory);
            // A slice assignment at the end extends collected in place with the layer's entries.
            if (PyList_SetSlice(collected.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, entries.ptr()) != 0)
                throw py::error_already_set();
        }
    }
    // The composed vehicle dict is read only when neither layer gave an entry, including when both
    // lists exist but are empty.
    if (collected.empty()) {
        py::object vehicle = member("load_product")(usda_path);
        collected = texts_of(vehicle.attr("get")(kHistory));
    }

    // One builder serves every entry, so its key and value caches carry over from line to line.
    RecordBuilder builder;
    const SortKeys sort_keys;
    std::vector<std::pair<Key, py::dict>> records;
    records.reserve(collected.size());
    py::str timestamp("timestamp");
    for (py::handle entry : collected) {
        py::dict record = builder.build(entry);
        PyObject* stamp = PyDict_GetItemWithError(record.ptr(), timestamp.ptr());
        if (!stamp && PyErr_Occurred()) throw py::error_already_set();
        records.emplace_back(sort_keys.of(stamp), std::move(record));
    }
    // Oldest first. Entries with the same key, including all those with no readable time, keep
    // their collection order.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    py::list sorted(records.size());
    for (size_t i = 0; i < records.size(); ++i) sorted[i] = std::move(records[i].second);
    return sorted;
}

// ---- clean_history ----

py::object now_utc() {
    py::module_ datetime = qv::import("datetime");
    return datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
}

// The date written at the start of an entry, as YYYY-MM-DD: the dashed date
// of an ISO timestamp or the eight digits of the legacy compact one.
std::optional<std::string> entry_date(py::handle entry) {
    // Code points are read straight from the str storage. Entries are exact str here because
    // texts_of has converted any other item.
    const Py_ssize_t length = PyUnicode_GET_LENGTH(entry.ptr());
    const int kind = PyUnicode_KIND(entry.ptr());
    const void* data = PyUnicode_DATA(entry.ptr());
    // Past the end, char_at gives 0, which is not a digit or '-', so a short entry fails the
    // checks without reading out of range.
    auto char_at = [&](Py_ssize_t i) -> Py_UCS4 { return i < length ? PyUnicode_READ(kind, data, i) : 0; };
    auto digits = [&](Py_ssize_t from, Py_ssize_t count) {
        for (Py_ssize_t i = from; i < from + count; ++i)
            if (char_at(i) < '0' || char_at(i) > '9') return false;
        return true;
    };
    auto ascii = [&](Py_ssize_t from, Py_ssize_t count) {
        std::string out;
        for (Py_ssize_t i = from; i < from + count; ++i) out += static_cast<char>(char_at(i));
        return out;
    };
    // Only the characters are checked, not month or day ranges. The text is compared later as a
    // string.
    if (digits(0, 4) && char_at(4) == '-' && digits(5, 2) && char_at(7) == '-' && digits(8, 2)) return ascii(0, 10);
    // The compact form's first eight digits are rewritten with dashes, so both forms compare alike
    // against the cut-off.
    if (digits(0, 8)) return ascii(0, 4) + "-" + ascii(4, 2) + "-" + ascii(6, 2);
    return std::nullopt;
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The same keys appear whether the history was trimmed or wiped; only their values differ.
py::dict outcome(py::ssize_t before, py::ssize_t after, py::ssize_t duplicates, py::ssize_t old, bool cleared) {
    py::dict result;
    result["status"] = "ok";
    result["before"] = before;
    result["after"] = after;
    result["duplicates_removed"] = duplicates;
    result["old_removed"] = old;
    result["prototype_cleared"] = cleared;
    return result;
}

py::dict trim_history(const py::object& layer, const py::object& prim_spec, const py::list& entries,
                      const py::object& keep_days) {
    py::module_ datetime = qv::import("datetime");
    py::object cutoff_moment = now_utc() - datetime.attr("timedelta")(py::arg("days") = keep_days);
    // A YYYY-MM-DD string with four-digit years sorts like the date itself, so a plain string
    // comparison tells whether an entry is old.
    const std::string cutoff = py::str(cutoff_moment.attr("date")().attr("isoformat")()).cast<std::string>();

    py::set seen;
    py::list distinct;
    for (py::handle entry : entries) {
        // Duplicates are found by Python equality, and the first copy keeps its place.
        if (seen.contains(entry)) continue;
        seen.add(entry);
        distinct.append(entry);
    }
    py::list staying;
    py::ssize_t old = 0;
    for (py::handle entry : distinct) {
        const auto date = entry_date(entry);
        // Only entries dated strictly before the cut-off day are dropped. Entries on that day, and
        // entries with no readable date, stay.
        if (date && *date < cutoff)
            ++old;
        else
            staying.append(entry);
    }
    results::SpecEdits edits(prim_spec);
    edits.set(kHistory, sdf().attr("ValueTypeNames").attr("StringArray"), staying);
    edits.commit(layer);
    // Duplicates are counted against the original list; old entries are counted among the distinct
    // ones, so before = after + duplicates + old.
    const auto before = static_cast<py::ssize_t>(entries.size());
    return outcome(before, static_cast<py::ssize_t>(staying.size()),
                   before - static_cast<py::ssize_t>(distinct.size()), old, false);
}

void reset_authored(const py::object& prim_spec, const std::string& name, py::handle value) {
    // The name comes from the spec's own attribute keys, so the attribute exists; only the value
    // assigned can be refused.
    prim_spec.attr("attributes")[py::str(name)].attr("default") = value;
}

void wipe_results(const py::object& prim_spec) {
    set_attribute(prim_spec, kHistory, sdf().attr("ValueTypeNames").attr("StringArray"), py::list());
    // The names are copied first, so later edits are not made while the live attributes view is
    // being iterated.
    std::vector<std::string> names;
    for (py::handle name : prim_spec.attr("attributes").attr("keys")()) names.push_back(name.cast<std::string>());

    for (const auto& name : names) {
        // Every quenvar:current: value is reset except last_updated.
        if (!starts_with(name, "quenvar:current:") || name == "quenvar:current:last_updated") continue;
        try {
            // Zero is tried first. If it is refused, the value is reset to empty text instead.
            reset_authored(prim_spec, name, py::float_(0.0));
        } catch (py::error_already_set& e) {
            // Only ordinary exceptions trigger that fallback; others propagate out of the edit.
            if (!e.matches(PyExc_Exception)) throw;
            reset_authored(prim_spec, name, py::str(""));  // a current value declared as text
        }
    }
    py::object attributes = prim_spec.attr("attributes");
    for (const auto& [name, value] : {std::pair{"lastUpdated", ""}, std::pair{"lastModifiedBy", ""},
                                      std::pair{"simulationStatus", "CLEAN"}}) {
        py::object attribute = attributes.attr("get")(name);
        // Each of the three is reset only if the spec authors it. simulationStatus becomes "CLEAN"
        // and the other two become empty.
        if (!attribute.is_none()) attribute.attr("default") = py::str(value);
    }
    for (const auto& name : names)
        if (starts_with(name, "quenvar:provenance:") || starts_with(name, "quenvar:run:"))
            reset_authored(prim_spec, name, py::str(""));
}

py::dict clean_history(qv::Hint<"str | os.PathLike[str]"> usda_path, qv::Hint<"int"> keep_days) {
    // Any numbers.Number is accepted, so floats and bools pass.
    if (!py::isinstance(keep_days, qv::import("numbers").attr("Number")))
        throw py::type_error("keep_days must be a number, not " + qv::type_name(keep_days));
    // Truncation toward zero: keep_days 2.9 keeps two days.
    py::object days = qv::import("math").attr("trunc")(keep_days);
    py::int_ zero(0);
    // A negative age would put the cut-off in the future and drop every dated entry.
    if (days < zero) throw py::value_error("keep_days must not be negative, got " + qv::repr(keep_days));

    py::object stage = open_stage(usda_path);
    py::object prim_path = stage.attr("GetDefaultPrim")().attr("GetPath")();
    py::object layer = layer_or_root(stage, "prototype");
    py::object prim_spec = layer.attr("GetPrimAtPath")(prim_path);
    // A missing prim spec returns an error mapping, and nothing is written.
    if (prim_spec.is_none()) {
        py::dict failure;
        failure["status"] = "error";
        failure["error"] = "Prim " + qv::str(prim_path) + " not found";
        return failure;
    }
    py::list entries = string_list_default(prim_spec, kHistory);
    // Any non-zero day count trims the list. Only zero wipes the history and resets the results.
    if (!days.equal(zero)) return trim_history(layer, prim_spec, entries, days);

    // The layer is shared by every writer in this process: a wipe that fails
    // half-way must not leave half-reset results for the next save to write.
    edit_and_save(layer, [&] { wipe_results(prim_spec); });
    const auto before = static_cast<py::ssize_t>(entries.size());
    // A wipe counts every earlier entry as old and reports no duplicates.
    return outcome(before, 0, 0, before, true);
}

// ---- tag_baseline ----

double kpi_value(py::handle name, py::handle value) {
    // bool is a subclass of int, so True counts as 1.0.
    if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    if (PyLong_Check(value.ptr())) {
        const double number = PyLong_AsDouble(value.ptr());
        // An int too large for a double raises OverflowError, which is passed on to the caller.
        if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return number;
    }
    if (PyUnicode_Check(value.ptr())) {
        double number = 0.0;
        // Text that reads as a number counts, such as "0.5" or " 1_000 ". Any other text is a
        // ValueError that names the KPI.
        if (number_from_text(value, number)) return number;
        throw py::value_error("KPI " + qv::repr(name) + " is not a number: " + qv::repr(value));
    }
    throw py::type_error("KPI " + qv::repr(name) + " must be a number, not " + qv::type_name(value));
}

std::string baseline_entry(const py::object& timestamp, const py::str& domain, const py::dict& kpis,
                           const py::str& run) {
    // Stored text: what UTF-8 cannot hold is refused (UnicodeEncodeError), as
    // the layer itself would refuse it, before the layer is touched.
    py::object moment = py::bool_(timestamp) ? timestamp : now_utc();
    std::string entry = qv::utf8(py::str(moment.attr("isoformat")()));
    // With domain "cfd", kpis {"drag": 0.312345} and run "" the entry reads "<iso>|domain=cfd:
    // drag=0.3123".
    entry += "|domain=" + qv::utf8(domain) + ": ";
    bool first = true;
    // The KPIs appear in the dict's insertion order, each rounded to four decimals.
    for (const auto& [name, value] : qv::items(kpis)) {
        if (!first) entry += ", ";
        first = false;
        entry += qv::utf8(py::str(name)) + "=" + qv::format(py::float_(kpi_value(name, value)), ".4f");
    }
    const std::string pin = qv::utf8(run);
    // A run field is added only for a run text that is not empty.
    if (!pin.empty()) entry += "|run=" + pin;
    return entry;
}

bool tag_baseline(qv::Hint<"str | os.PathLike[str]"> usda_path, qv::Hint<"str"> domain, qv::Hint<"dict[str, Any]"> kpis,
                  qv::Hint<"datetime | None"> timestamp, qv::Hint<"str"> run) {
    // All arguments are checked before the stage is opened, so bad input never reaches the file.
    qv::require(domain, qv::Kind::Str, "domain");
    qv::require(kpis, qv::Kind::Dict, "kpis");
    qv::require(run, qv::Kind::Str, "run");

    py::object stage = open_stage(usda_path);
    // Each missing piece (stage, default prim, prim spec) returns False, and nothing is written.
    if (stage.is_none()) return false;
    py::object prim = stage.attr("GetDefaultPrim")();
    if (!is_valid_prim(prim)) return false;
    py::object layer = layer_or_root(stage, "prototype");
    py::object prim_spec = layer.attr("GetPrimAtPath")(prim.attr("GetPath")());
    if (prim_spec.is_none()) return false;

    // The entry is built, with its KPI and encoding checks, before the existing list is read or
    // any edit starts.
    const std::string entry = baseline_entry(timestamp, py::reinterpret_borrow<py::str>(domain),
                                             py::reinterpret_borrow<py::dict>(kpis),
                                             py::reinterpret_borrow<py::str>(run));
    py::list entries = string_list_default(prim_spec, kBaselineHistory);
    // The whole list, old entries plus the new one, is written back as one string array.
    entries.append(py::str(entry));
    results::SpecEdits edits(prim_spec);
    edits.set(kBaselineHistory, sdf().attr("ValueTypeNames").attr("StringArray"), entries);
    edits.commit(layer);
    return true;
}

}  // namespace

void register_history(py::module_& m) {
    m.def("load_product_history", &load_product_history, py::arg("usda_path"),
          "The product's run history as records, oldest first: the resultsHistory entries of the prototype "
          "and benchmark layers (the composed list when those hold none).", qv::exit_guard);
    // keep_days defaults to 90; with 0 the history is wiped and the results are reset.
    m.def("clean_history", &clean_history, py::arg("usda_path"), py::arg("keep_days") = 90,
          "Trim the prototype's resultsHistory (duplicates, and entries dated before keep_days ago), or with "
          "keep_days 0 wipe it and reset the results of earlier runs. Returns a status mapping.", qv::writer_guard);
    // timestamp and run are keyword-only, so they cannot be passed by position after kpis.
    m.def("tag_baseline", &tag_baseline, py::arg("usda_path"), py::arg("domain"), py::arg("kpis"), py::kw_only(),
          py::arg("timestamp") = py::none(), py::arg("run") = "",
          "Append a baseline-promotion entry to quenvar:baseline:history in the prototype layer.", qv::writer_guard);
}

}  // namespace twinbook

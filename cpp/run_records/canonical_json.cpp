#include "canonical_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/recursion.hpp"

namespace canonical {

namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr const char* kDepthContext = "while writing canonical JSON";

void append_u_escape(std::string& out, Py_UCS4 unit) {
    const char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                         kHex[unit & 0xF]};
    out.append(esc, 6);
}

void append_string(std::string& out, PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    out.push_back('"');
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c > 0xFFFF) {
                    const Py_UCS4 v = c - 0x10000;
                    append_u_escape(out, 0xD800 | (v >> 10));
                    append_u_escape(out, 0xDC00 | (v & 0x3FF));
                } else {
                    append_u_escape(out, c);
                }
        }
    }
    out.push_back('"');
}

void append_str_of(std::string& out, PyObject* obj) {
    py::object text = qv::steal(PyObject_Str(obj));
    append_string(out, text.ptr());
}

void append_text_of(std::string& out, PyObject* obj) {  // str(obj), unquoted
    py::object text = qv::steal(PyObject_Str(obj));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    out.append(utf8, static_cast<std::size_t>(size));
}

// Six decimals by the interpreter's own float formatting (exact value, ties to
// even), then trailing zeros and a bare point removed.
void append_float(std::string& out, double value) {
    if (value == 0.0) { out.push_back('0'); return; }
    if (std::isnan(value)) { out += "nan"; return; }
    if (std::isinf(value)) { out += value > 0 ? "inf" : "-inf"; return; }
    char* formatted = PyOS_double_to_string(value, 'f', 6, 0, nullptr);
    if (!formatted) throw py::error_already_set();
    std::string_view text(formatted);
    if (text.find('.') != std::string_view::npos) {
        text.remove_suffix(text.size() - (text.find_last_not_of('0') + 1));
        if (text.back() == '.') text.remove_suffix(1);
    }
    out.append(text);
    PyMem_Free(formatted);
}

void append_int(std::string& out, PyObject* obj) {
    if (PyLong_CheckExact(obj)) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (!overflow) {
            char buffer[24];
            auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
            out.append(buffer, end);
            return;
        }
    }
    append_text_of(out, obj);
}

// The entries of a mapping, each held by a strong reference: a value's own
// text conversion (or a key's comparison) runs Python code that may change
// the mapping, and must not free an entry still to be written. A dict
// subclass is read through its own items(), as Python code would see it.
using Entry = qv::Item;

// Ascending order of the keys as Python orders them: text keys by code point
// in a fast path, anything else through the interpreter's own sort (which
// raises TypeError for keys that cannot be ordered against each other).
void sort_entries(std::vector<Entry>& entries) {
    const bool all_text = std::all_of(entries.begin(), entries.end(),
                                      [](const auto& e) { return PyUnicode_CheckExact(e.first.ptr()); });
    if (all_text) {
        // Stable: a mapping's items() may repeat a key, and the repeats keep
        // their given order, as they do on the other path below.
        std::stable_sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return PyUnicode_Compare(a.first.ptr(), b.first.ptr()) < 0; });
        return;
    }
    py::list keys(entries.size());
    // A dict subclass's items() may name one key object more than once: each
    // occurrence takes the next of its entries, in their original order.
    std::unordered_map<PyObject*, std::vector<std::size_t>> positions;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        keys[i] = entries[i].first;
        positions[entries[i].first.ptr()].push_back(i);
    }
    if (PyList_Sort(keys.ptr()) != 0) throw py::error_already_set();
    std::unordered_map<PyObject*, std::size_t> taken;
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (py::handle key : keys)
        sorted.push_back(std::move(entries[positions.at(key.ptr())[taken[key.ptr()]++]]));
    entries.swap(sorted);
}

void append_value(std::string& out, PyObject* obj);

// The containers are written by functions of their own, so that the frame
// of each level of nesting holds only what that level needs.
[[gnu::noinline]] void append_mapping(std::string& out, PyObject* obj) {
    qv::RecursionGuard level(kDepthContext);
    auto entries = qv::item_snapshot(obj);
    sort_entries(entries);
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : entries) {
        if (!first) out.push_back(',');
        first = false;
        if (PyUnicode_CheckExact(key.ptr())) append_string(out, key.ptr());
        else append_str_of(out, key.ptr());
        out.push_back(':');
        append_value(out, value.ptr());
    }
    out.push_back('}');
}

[[gnu::noinline]] void append_sequence(std::string& out, PyObject* obj) {
    qv::RecursionGuard level(kDepthContext);
    // A list may change under a callback (str() of an element), so index it
    // afresh each time rather than through a cached item pointer.
    py::object seq = py::reinterpret_borrow<py::object>(obj);
    out.push_back('[');
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
        if (i) out.push_back(',');
        py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(obj, i));
        append_value(out, item.ptr());
    }
    out.push_back(']');
}

// `normalise` set: anything outside the JSON kinds becomes its text, as
// canonicalisation would make it; emission proper does the same by its last
// rule, so both paths give identical text.
void append_value(std::string& out, PyObject* obj) {
    if (obj == Py_None) { out += "null"; return; }
    if (obj == Py_True) { out += "true"; return; }
    if (obj == Py_False) { out += "false"; return; }
    if (PyLong_Check(obj)) { append_int(out, obj); return; }
    if (PyFloat_Check(obj)) { append_float(out, PyFloat_AS_DOUBLE(obj)); return; }
    if (PyUnicode_Check(obj)) { append_string(out, obj); return; }
    if (PyDict_Check(obj)) { append_mapping(out, obj); return; }
    if (PyList_Check(obj) || PyTuple_Check(obj)) { append_sequence(out, obj); return; }
    append_str_of(out, obj);
}

[[gnu::noinline]] py::object canonical_mapping(PyObject* obj) {
    qv::RecursionGuard level(kDepthContext);
    py::dict result;
    for (const auto& [key, value] : qv::item_snapshot(obj)) result[key] = canonicalise(value);
    return std::move(result);
}

[[gnu::noinline]] py::object canonical_sequence(PyObject* obj) {
    qv::RecursionGuard level(kDepthContext);
    py::list result;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(obj, i));
        result.append(canonicalise(item));
    }
    return std::move(result);
}

}  // namespace

py::object canonicalise(py::handle handle) {
    PyObject* obj = handle.ptr();
    if (obj == Py_None || PyBool_Check(obj) || PyLong_Check(obj) || PyUnicode_Check(obj) || PyFloat_Check(obj))
        return py::reinterpret_borrow<py::object>(obj);
    if (PyDict_Check(obj)) return canonical_mapping(obj);
    if (PyList_Check(obj) || PyTuple_Check(obj)) return canonical_sequence(obj);
    return qv::steal(PyObject_Str(obj));
}

std::string emit(py::handle obj) {
    std::string out;
    append_value(out, obj.ptr());
    return out;
}

std::string canonical_json(py::handle obj) { return emit(obj); }

}  // namespace canonical

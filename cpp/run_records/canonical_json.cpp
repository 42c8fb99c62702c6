#include "canonical_json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/recursion.hpp"
#include "qv/six_decimals.hpp"

namespace canonical {

namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr const char* kDepthContext = " while writing canonical JSON";

// The text being written. Every token asks for room once and is then
// written through a plain pointer: the text of a large snapshot is hundreds
// of thousands of small tokens, and a string's append per token would cost
// more than writing most of them.
//
// The storage is kept for the thread's next text (up to a bound): fresh
// memory for every text costs page faults on each call, and the texts of
// one caller tend to be alike in size. A text written while another is
// under way on the thread (a value's str() may write one) gets its own.
class Output {
public:
    Output() {
        if (spare_) {
            data_ = std::move(spare_);
            capacity_ = spare_capacity_;
        } else {
            data_.reset(new char[capacity_]);
        }
    }
    ~Output() {
        if (!spare_ && capacity_ <= kKeptCapacity) {
            spare_ = std::move(data_);
            spare_capacity_ = capacity_;
        }
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    char* room(std::size_t size) {
        if (capacity_ - size_ < size) grow(size);
        return data_.get() + size_;
    }
    void commit(const char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
    void put(char c) {
        *room(1) = c;
        ++size_;
    }
    void put(const char* text, std::size_t size) {
        std::memcpy(room(size), text, size);
        size_ += size;
    }
    std::size_t size() const { return size_; }
    const char* data() const { return data_.get(); }

private:
    static constexpr std::size_t kKeptCapacity = std::size_t{4} << 20;

    [[gnu::noinline]] void grow(std::size_t size) {
        const std::size_t capacity = std::max(2 * capacity_, size_ + size);
        std::unique_ptr<char[]> data(new char[capacity]);
        std::memcpy(data.get(), data_.get(), size_);
        data_.swap(data);
        capacity_ = capacity;
    }

    static thread_local std::unique_ptr<char[]> spare_;
    static thread_local std::size_t spare_capacity_;

    std::size_t size_ = 0;
    std::size_t capacity_ = 4096;
    std::unique_ptr<char[]> data_;
};

thread_local std::unique_ptr<char[]> Output::spare_;
thread_local std::size_t Output::spare_capacity_ = 0;

// The ASCII characters written as they are: all printable ones but the
// quotation mark and the reverse solidus.
constexpr auto kAsIs = [] {
    std::array<bool, 128> as_is{};
    for (int c = 0x20; c < 0x7F; ++c) as_is[c] = c != '"' && c != '\\';
    return as_is;
}();

// The longest escape of one code point: a surrogate pair, \uXXXX\uXXXX.
constexpr std::size_t kLongestEscape = 12;

char* write_u_escape(char* out, Py_UCS4 unit) {
    out[0] = '\\';
    out[1] = 'u';
    out[2] = kHex[(unit >> 12) & 0xF];
    out[3] = kHex[(unit >> 8) & 0xF];
    out[4] = kHex[(unit >> 4) & 0xF];
    out[5] = kHex[unit & 0xF];
    return out + 6;
}

char* write_escape(char* out, Py_UCS4 c) {
    char short_form = 0;
    switch (c) {
        case '"': short_form = '"'; break;
        case '\\': short_form = '\\'; break;
        case 0x08: short_form = 'b'; break;
        case 0x09: short_form = 't'; break;
        case 0x0A: short_form = 'n'; break;
        case 0x0C: short_form = 'f'; break;
        case 0x0D: short_form = 'r'; break;
        default: break;
    }
    if (short_form) {
        out[0] = '\\';
        out[1] = short_form;
        return out + 2;
    }
    if (c > 0xFFFF) {
        const Py_UCS4 v = c - 0x10000;
        return write_u_escape(write_u_escape(out, 0xD800 | (v >> 10)), 0xDC00 | (v & 0x3FF));
    }
    return write_u_escape(out, c);
}

// Whether eight ASCII characters hold one that needs an escape: a control
// character, the quotation mark, the reverse solidus or delete. Each test
// sets a byte's high bit where it holds; bytes above 0x7F do not occur.
bool needs_escape(std::uint64_t chars) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    return (((chars - 0x20 * kOnes) & ~chars & kHigh) | has_zero(chars ^ ('"' * kOnes)) |
            has_zero(chars ^ ('\\' * kOnes)) | has_zero(chars ^ (0x7F * kOnes))) != 0;
}

bool needs_escape(const unsigned char* data, std::size_t length) {
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t chars;
        std::memcpy(&chars, data + i, 8);
        if (needs_escape(chars)) return true;
    }
    for (; i < length; ++i)
        if (!kAsIs[data[i]]) return true;
    return false;
}

void append_string(Output& out, PyObject* text) {
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    if (PyUnicode_IS_ASCII(text)) {
        const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(text));
        if (!needs_escape(data, length)) {  // the usual text: copied whole
            char* at = out.room(2 + length);
            *at = '"';
            std::memcpy(at + 1, data, length);
            at[length + 1] = '"';
            out.commit(at + length + 2);
            return;
        }
        // Runs of characters that need no escape are copied whole.
        const auto* chars = reinterpret_cast<const char*>(data);
        out.put('"');
        std::size_t run = 0;
        for (std::size_t i = 0; i < length; ++i) {
            if (kAsIs[data[i]]) continue;
            out.put(chars + run, i - run);
            out.commit(write_escape(out.room(kLongestEscape), data[i]));
            run = i + 1;
        }
        out.put(chars + run, length - run);
        out.put('"');
        return;
    }
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    out.put('"');
    for (std::size_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        char* at = out.room(kLongestEscape);
        if (c < 0x80 && kAsIs[c]) *at++ = static_cast<char>(c);
        else at = write_escape(at, c);
        out.commit(at);
    }
    out.put('"');
}

void append_str_of(Output& out, PyObject* obj) {
    py::object text = qv::steal(PyObject_Str(obj));
    append_string(out, text.ptr());
}

// str(obj), unquoted; false when that text is not all ASCII.
bool append_text_of(Output& out, PyObject* obj) {
    py::object text = qv::steal(PyObject_Str(obj));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    out.put(utf8, static_cast<std::size_t>(size));
    return PyUnicode_IS_ASCII(text.ptr());
}

// Six decimals (the exact value, ties to even), then trailing zeros and a
// bare point removed; the words nan, inf and -inf have no point to trim.
void append_float(Output& out, double value) {
    if (value == 0.0) return out.put('0');
    char* end = qv::write_fixed6(out.room(qv::kSixDecimalsRoom), value);
    if (std::isfinite(value)) {
        while (end[-1] == '0') --end;
        if (end[-1] == '.') --end;
    }
    out.commit(end);
}

// An integer's digits when it is an exact int that fits in 64 bits; false
// (nothing written) otherwise.
bool append_small_int(Output& out, PyObject* obj) {
    if (!PyLong_CheckExact(obj)) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow) return false;
    char* at = out.room(24);
    out.commit(std::to_chars(at, at + 24, value).ptr);
    return true;
}

// The objects of a value lie scattered in memory, and most of the writing
// waits for them to arrive: each container asks for its items a few places
// ahead of the one it writes, so that their loads overlap. A hint only: it
// reads nothing and cannot fault.
constexpr std::size_t kPrefetchAhead = 8;

inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// A mapping's entry on the writer's stack. Its references are borrowed
// while no Python code can have run since it was taken (the usual case: a
// value made of dicts, lists, texts and numbers is written without running
// any), and held from the first moment Python code may run: a value's own
// text conversion, a key's comparison or a dict subclass's items() may
// change a mapping and must not free an entry still to be written.
struct Entry {
    PyObject* key;
    PyObject* value;
};
using EntryIt = std::vector<Entry>::iterator;

// Code point order of two exact str, as the interpreter compares them. Texts
// of one byte per character (the usual keys) are compared here, eight
// characters at a time.
bool text_less(PyObject* a, PyObject* b) {
    if (PyUnicode_KIND(a) != PyUnicode_1BYTE_KIND || PyUnicode_KIND(b) != PyUnicode_1BYTE_KIND)
        return PyUnicode_Compare(a, b) < 0;
    const auto* pa = static_cast<const unsigned char*>(PyUnicode_DATA(a));
    const auto* pb = static_cast<const unsigned char*>(PyUnicode_DATA(b));
    const auto la = static_cast<std::size_t>(PyUnicode_GET_LENGTH(a));
    const auto lb = static_cast<std::size_t>(PyUnicode_GET_LENGTH(b));
    const std::size_t common = std::min(la, lb);
    std::size_t i = 0;
    for (; i + 8 <= common; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, pa + i, 8);
        std::memcpy(&y, pb + i, 8);
        if (x != y) {  // the first byte that differs decides
            const std::uint64_t differ = x ^ y;
            const int at = std::endian::native == std::endian::little ? std::countr_zero(differ) / 8
                                                                       : std::countl_zero(differ) / 8;
            return pa[i + at] < pb[i + at];
        }
    }
    for (; i < common; ++i)
        if (pa[i] != pb[i]) return pa[i] < pb[i];
    return la < lb;
}

// Ascending order of the keys as Python orders them: text keys by code point
// in a fast path, anything else through the interpreter's own sort (which
// raises TypeError for keys that cannot be ordered against each other; the
// entries must be held by then).
void sort_entries(EntryIt first, EntryIt last, bool text_keys) {
    if (text_keys) {
        // Stable: a mapping's items() may repeat a key, and the repeats keep
        // their given order, as they do on the other path below.
        const auto less = [](const Entry& a, const Entry& b) { return text_less(a.key, b.key); };
        if (last - first <= 16) {  // the usual record: sorted in place, no buffer to allocate
            for (auto it = first + (first != last ? 1 : 0); it < last; ++it)
                for (auto at = it; at != first && less(*at, *(at - 1)); --at) std::iter_swap(at, at - 1);
        } else {
            std::stable_sort(first, last, less);
        }
        return;
    }
    const auto count = static_cast<std::size_t>(last - first);
    py::list keys(count);
    // A dict subclass's items() may name one key object more than once: each
    // occurrence takes the next of its entries, in their original order.
    std::unordered_map<PyObject*, std::vector<std::size_t>> positions;
    for (std::size_t i = 0; i < count; ++i) {
        keys[i] = py::reinterpret_borrow<py::object>(first[i].key);
        positions[first[i].key].push_back(i);
    }
    if (PyList_Sort(keys.ptr()) != 0) throw py::error_already_set();
    std::unordered_map<PyObject*, std::size_t> taken;
    std::vector<Entry> sorted;
    sorted.reserve(count);
    for (py::handle key : keys) sorted.push_back(first[positions.at(key.ptr())[taken[key.ptr()]++]]);
    std::copy(sorted.begin(), sorted.end(), first);
}

// One text being written. The entries of the mappings on the way down share
// one stack, so that a mapping costs no allocation of its own.
class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { release(0); }

    void value(PyObject* obj);
    py::str text() const;

private:
    void mapping(PyObject* obj);
    void sequence(PyObject* obj);
    void take_sorted(PyObject* obj);
    void take_items(PyObject* obj);
    void key_text(PyObject* key);

    // Before anything that may run Python code: every entry on the stack,
    // and every one taken from now on, holds its key and value.
    void hold_all() {
        if (holding_) return;
        for (const Entry& entry : entries_) {
            Py_INCREF(entry.key);
            Py_INCREF(entry.value);
        }
        holding_ = true;
    }
    void take(PyObject* key, PyObject* value) {
        entries_.push_back({key, value});
        if (holding_) {
            Py_INCREF(key);
            Py_INCREF(value);
        }
    }
    // The entries from `first` on leave the stack.
    [[gnu::noinline]] void release(std::size_t first) {
        if (holding_) {
            for (std::size_t i = entries_.size(); i-- > first;) {
                // The stack is cut first: a value freed here may run Python code.
                const Entry entry = entries_[i];
                entries_.pop_back();
                Py_DECREF(entry.key);
                Py_DECREF(entry.value);
            }
        }
        entries_.resize(first);
    }

    Output out_;
    bool ascii_ = true;  // everything is escaped but an integer subclass's own text
    bool holding_ = false;
    std::vector<Entry> entries_;
};

// `normalise` set: anything outside the JSON kinds becomes its text, as
// canonicalisation would make it; emission proper does the same by its last
// rule, so both paths give identical text. The exact types come first, for
// speed; the identity tests keep a truth value from counting as an integer.
void Writer::value(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyFloat_Type) return append_float(out_, PyFloat_AS_DOUBLE(obj));
    if (type == &PyUnicode_Type) return append_string(out_, obj);
    if (obj == Py_None) return out_.put("null", 4);
    if (obj == Py_True) return out_.put("true", 4);
    if (obj == Py_False) return out_.put("false", 5);
    if (type == &PyDict_Type) return mapping(obj);
    if (type == &PyList_Type) return sequence(obj);
    if (PyLong_Check(obj)) {
        if (append_small_int(out_, obj)) return;
        hold_all();  // str() of the integer: a derived type's own may be Python code
        if (!append_text_of(out_, obj)) ascii_ = false;
        return;
    }
    if (PyFloat_Check(obj)) return append_float(out_, PyFloat_AS_DOUBLE(obj));
    if (PyUnicode_Check(obj)) return append_string(out_, obj);
    if (PyDict_Check(obj)) return mapping(obj);
    if (PyList_Check(obj) || PyTuple_Check(obj)) return sequence(obj);
    hold_all();
    append_str_of(out_, obj);
}

// A mapping's entries onto the stack, in the order they are written.
[[gnu::noinline]] void Writer::take_sorted(PyObject* obj) {
    const std::size_t first = entries_.size();
    if (PyDict_CheckExact(obj)) {
        // Nothing runs Python code while the entries are taken.
        Py_ssize_t position = 0;
        PyObject *key = nullptr, *item = nullptr;
        while (PyDict_Next(obj, &position, &key, &item)) take(key, item);
    } else {
        take_items(obj);
    }
    const auto begin = entries_.begin() + static_cast<std::ptrdiff_t>(first);
    const bool text_keys =
        std::all_of(begin, entries_.end(), [](const Entry& e) { return PyUnicode_CheckExact(e.key); });
    if (!text_keys) hold_all();  // other keys are compared by the interpreter
    sort_entries(begin, entries_.end(), text_keys);
}

// A mapping other than an exact dict: its items() is the subclass's own.
[[gnu::noinline]] void Writer::take_items(PyObject* obj) {
    hold_all();
    for (const auto& [key, item] : qv::item_snapshot(obj)) take(key.ptr(), item.ptr());
}

// A key other than an exact str: its text.
[[gnu::noinline]] void Writer::key_text(PyObject* key) {
    hold_all();
    append_str_of(out_, key);
}

// The containers are written by functions of their own, so that the frame
// of each level of nesting holds only what that level needs: what a level
// does before and after its items, and what only some mappings need, is
// done in functions of its own.
[[gnu::noinline]] void Writer::mapping(PyObject* obj) {
    qv::RecursionGuard level(kDepthContext);
    const std::size_t first = entries_.size();
    // This mapping's entries leave the stack however the writing ends.
    struct Release {
        Writer& writer;
        std::size_t first;
        ~Release() { writer.release(first); }
    } release{*this, first};
    take_sorted(obj);
    out_.put('{');
    // By index: the entries of nested mappings may move the stack's storage.
    const std::size_t last = entries_.size();
    for (std::size_t i = first; i < std::min(last, first + kPrefetchAhead); ++i) prefetch(entries_[i].value);
    for (std::size_t i = first; i < last; ++i) {
        if (i > first) out_.put(',');
        if (i + kPrefetchAhead < last) prefetch(entries_[i + kPrefetchAhead].value);
        PyObject* key = entries_[i].key;
        if (PyUnicode_CheckExact(key)) append_string(out_, key);
        else key_text(key);
        out_.put(':');
        value(entries_[i].value);
    }
    out_.put('}');
}

[[gnu::noinline]] void Writer::sequence(PyObject* obj) {
    qv::RecursionGuard level(kDepthContext);
    // A list may change under a callback (str() of an element), so index it
    // afresh each time rather than through a cached item pointer.
    py::object seq = py::reinterpret_borrow<py::object>(obj);
    out_.put('[');
    for (Py_ssize_t i = 0; i < std::min(PySequence_Fast_GET_SIZE(obj), static_cast<Py_ssize_t>(kPrefetchAhead)); ++i)
        prefetch(PySequence_Fast_GET_ITEM(obj, i));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
        if (i) out_.put(',');
        const Py_ssize_t ahead = i + static_cast<Py_ssize_t>(kPrefetchAhead);
        if (ahead < PySequence_Fast_GET_SIZE(obj)) prefetch(PySequence_Fast_GET_ITEM(obj, ahead));
        PyObject* item = PySequence_Fast_GET_ITEM(obj, i);
        // A float or a text is written without running Python code, and
        // so without a reference of our own.
        if (Py_TYPE(item) == &PyFloat_Type) {
            append_float(out_, PyFloat_AS_DOUBLE(item));
        } else if (Py_TYPE(item) == &PyUnicode_Type) {
            append_string(out_, item);
        } else {
            py::object held = py::reinterpret_borrow<py::object>(item);
            value(held.ptr());
        }
    }
    out_.put(']');
}

// All ASCII as a rule, copied into a str without a decoding pass.
py::str Writer::text() const {
    const auto size = static_cast<Py_ssize_t>(out_.size());
    if (!ascii_) return py::str(qv::steal(PyUnicode_DecodeUTF8(out_.data(), size, nullptr)));
    PyObject* made = PyUnicode_New(size, 127);
    if (made == nullptr) throw py::error_already_set();
    std::memcpy(PyUnicode_DATA(made), out_.data(), out_.size());
    return py::reinterpret_steal<py::str>(made);
}

// Written into the loops of the containers, so that a level of nesting
// costs the frame of its container alone.
[[gnu::always_inline]] inline py::object canonical_value(PyObject* obj);

// A mapping's entries, held; taken by a function of its own, which keeps
// the snapshot's making out of the frame of each level of nesting.
[[gnu::noinline]] std::vector<qv::Item> entries_of(PyObject* obj) { return qv::item_snapshot(obj); }

[[gnu::noinline]] py::object canonical_mapping(PyObject* obj) {
    qv::RecursionGuard level(kDepthContext);
    const std::vector<qv::Item> entries = entries_of(obj);
    py::dict result;
    for (const auto& [key, value] : entries)
        if (PyDict_SetItem(result.ptr(), key.ptr(), canonical_value(value.ptr()).ptr()) != 0)
            throw py::error_already_set();
    return std::move(result);
}

[[gnu::noinline]] py::object canonical_sequence(PyObject* obj) {
    qv::RecursionGuard level(kDepthContext);
    py::list result;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(obj, i));
        if (PyList_Append(result.ptr(), canonical_value(item.ptr()).ptr()) != 0) throw py::error_already_set();
    }
    return std::move(result);
}

inline py::object canonical_value(PyObject* obj) {
    if (obj == Py_None || PyBool_Check(obj) || PyLong_Check(obj) || PyUnicode_Check(obj) || PyFloat_Check(obj))
        return py::reinterpret_borrow<py::object>(obj);
    if (PyDict_Check(obj)) return canonical_mapping(obj);
    if (PyList_Check(obj) || PyTuple_Check(obj)) return canonical_sequence(obj);
    return qv::steal(PyObject_Str(obj));
}

}  // namespace

// Each entry looks at the stack's room first: a caller's own recursion may
// enter here again from a value's str(), with no mapping or list of ours in
// between whose guard would look.
py::object canonicalise(py::handle obj) {
    qv::check_stack_room(kDepthContext);
    return canonical_value(obj.ptr());
}

py::str emit(py::handle obj) {
    qv::check_stack_room(kDepthContext);
    Writer writer;
    writer.value(obj.ptr());
    return writer.text();
}

py::str canonical_json(py::handle obj) { return emit(obj); }

}  // namespace canonical

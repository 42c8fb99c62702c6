// Answers for the language model, built as Python text throughout: a vehicle
// name or a solver message passes through exactly as given (lone surrogates
// included), and every number is written by Python's own format(), so the
// model reads the digits a Python caller would print.
#pragma once
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

namespace agent_tools {
namespace py = pybind11;

// "PASS"_w: a str made on first use and kept for the life of the process, for
// the fixed words and keys of loops over many rows, which would otherwise
// decode the same literal again on every row.
template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&source)[N]) { std::copy_n(source, N, text); }
};

template <Literal L>
py::handle operator""_w() {
    static PyObject* const word = [] {
        PyObject* made = PyUnicode_InternFromString(L.text);
        if (!made) throw py::error_already_set();
        return made;
    }();
    return word;
}

py::str text(py::handle value);                   // str(value)
py::str fmt(py::handle value, py::handle spec);   // format(value, spec)
inline py::str fmt(py::handle value, const char* spec) { return fmt(value, py::str(spec)); }

// separator.join(pieces), the pieces all being str.
py::str join(const char* separator, const py::list& pieces);

inline void put(py::list& out, const char* piece) { out.append(py::str(piece)); }
inline void put(py::list& out, py::handle piece) { out.append(piece); }

// The pieces run together: literal text and Python str objects alike.
template <class... Pieces>
py::str concat(const Pieces&... pieces) {
    py::list out;
    (put(out, pieces), ...);
    return join("", out);
}

// One line built piece by piece. Unlike the arguments of a call, the operands
// of `<<` are evaluated left to right, so when a piece fails (a missing report
// field, a value that cannot be formatted) it is the first such piece in
// reading order that raises, as it would in a Python f-string.
class Line {
public:
    Line& operator<<(const char* piece) { put(pieces_, piece); return *this; }
    Line& operator<<(py::handle piece) { put(pieces_, piece); return *this; }
    py::str joined() const { return join("", pieces_); }

private:
    py::list pieces_;
};

// The lines of one answer.
class Lines {
public:
    template <class... Pieces>
    void add(const Pieces&... pieces) { lines_.append(concat(pieces...)); }
    void add(const Line& line) { lines_.append(line.joined()); }
    py::str joined() const;                     // "\n".join(lines)
    py::str joined_with_final_newline() const;  // the same, plus one "\n"

private:
    py::list lines_;
};

// `key in container`, as Python's operator asks it.
bool contains(py::handle container, const char* key);

// value or 0, as Python's `value or 0`.
py::object or_zero(py::handle value);

// value == word, as Python's operator answers it.
bool equals(py::handle value, const char* word);

// mapping.get(key, fallback)
py::object get(py::handle mapping, py::handle key, py::handle fallback = py::none());
inline py::object get(py::handle mapping, const char* key, py::handle fallback = py::none()) {
    return get(mapping, py::str(key), fallback);
}

// mapping[key]
py::object item(py::handle mapping, py::handle key);

// getattr(obj, name, fallback): only an AttributeError counts as absent.
py::object attr_or(py::handle obj, const char* name, py::handle fallback);

}  // namespace agent_tools

// Exact-type argument checks. The interfaces promise exact built-in types:
// a subclass of str, dict or list is refused like any other wrong type,
// before the operation reads or writes anything.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace qv {
namespace py = pybind11;

enum class Kind { Str, Dict, List, Tuple, Int, Float, Bool, Bytes };

// True when `value` is exactly of the built-in type `kind` (no subclasses).
bool is_exact(py::handle value, Kind kind);

// Raises TypeError("<name> must be <type>, not <given type>") unless `value`
// is exactly of type `kind` (or None, with the *_or_none variant).
void require(py::handle value, Kind kind, const char* name);
void require_or_none(py::handle value, Kind kind, const char* name);

// Raises TypeError("<name> must be a real number, not <given type>") unless
// float() takes `value` as a number: an int or a float (their subclasses
// included), or any type with __float__ or __index__ (Fraction, Decimal).
// For an argument declared as a floating-point number; text is refused.
void require_real(py::handle value, const char* name);

// float(value) for an argument that require_real() let through; raises
// ValueError("<name> must be a finite number, not nan") when that is NaN or
// an infinity, which no comparison or formula of ours gives a meaning.
double require_finite(py::handle value, const char* name);

// The same check of a number already converted, or worked out from others;
// `number` itself is returned when it is finite.
double require_finite(double number, const std::string& name);

// The type name of `value` as Python shows it (`type(value).__name__`).
std::string type_name(py::handle value);

}  // namespace qv

// The type a bound function's parameter or result shows in the signature line
// of its docstring. Our functions take `py::object` and check types exactly
// themselves, so pybind11 would show every one as `object`; a `qv::Hint`
// is that same object, accepted whatever it is, shown as the text given:
//
//     py::dict load_product(qv::Hint<"str | os.PathLike[str]"> usda_path);
//
// The module's stub states the types that tools check; the texts here say
// the same for a reader of help(), and the suite holds them to the stub.
#pragma once
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

namespace qv {
namespace py = pybind11;

namespace detail {
inline bool any_object(PyObject*) { return true; }
}  // namespace detail

template <py::typing::StringLiteral Text>
class Hint : public py::object {
    PYBIND11_OBJECT_DEFAULT(Hint, py::object, detail::any_object)
    // Callers inside the module may hand over a borrowed handle, as before.
    Hint(py::handle borrowed) : py::object(borrowed, borrowed_t{}) {}  // NOLINT(google-explicit-constructor)
};

}  // namespace qv

namespace pybind11::detail {

template <typing::StringLiteral Text>
struct handle_type_name<qv::Hint<Text>> {
    static constexpr auto name = const_name(sanitize_string_literal<Text>().name);
};

}  // namespace pybind11::detail

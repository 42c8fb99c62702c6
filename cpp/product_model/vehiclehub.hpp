// The product object's core, `VehicleHub`: a plain Python class (made with
// type(...)) so that an outside class can join it with the gates mixin. Its
// members live in two files by concern: the views of the product
// (vehiclehub_views.cpp) and the solver choice with the simulation dispatch
// (vehiclehub_dispatch.cpp). Every member reaches the others through the
// object, so a subclass or a test that overrides one is obeyed.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/interp.hpp"

namespace vehiclehub {
namespace py = pybind11;

inline constexpr const char* kModule = "quenvar_platform.core.vehiclehub";

// Members in the order of the class: the views up to `current`, then the
// solver choice and dispatch, then the remaining views.
void register_views_head(py::handle cls);  // vehiclehub_views.cpp
void register_dispatch(py::handle cls);    // vehiclehub_dispatch.cpp
void register_views_tail(py::handle cls);  // vehiclehub_views.cpp

// A name the module bound when it loaded, as it is now (a test may patch it).
py::object module_member(const char* name);

using qv::steal;
using qv::truthy;

// Raises ValueError with the (Python) text `message` as it is.
[[noreturn]] void raise_value_error(py::handle message);

// The product name: the object's `name`.
py::object product_name(py::handle self);

}  // namespace vehiclehub

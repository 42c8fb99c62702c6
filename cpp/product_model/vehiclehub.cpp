/*
 * Builds the Python module behind VehicleHub. At load it binds `load_product` and four
 * solver-registry functions as module attributes, which members read back by name at call time. It
 * exposes `_kpi_in_domains` and creates `VehicleHub` as a plain class from an empty namespace,
 * then lets the views and dispatch files add their members in class order. The shared helpers look
 * up module members, raise ValueError with a given message and read a product's name.
 */
#include "vehiclehub.hpp"

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/from_import.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/pyclass.hpp"

namespace vehiclehub {

// The attribute is read from the module each time, so a name patched after load is the one used.
py::object module_member(const char* name) { return qv::module_attr(kModule, name); }

void raise_value_error(py::handle message) {
    // Setting the Python error first and then throwing `error_already_set` carries the exact
    // message object through to the Python caller.
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

// This reads `name` through the object, so a subclass that overrides the property is obeyed.
py::object product_name(py::handle self) { return self.attr("name"); }

namespace {

// A KPI may belong to several domains (a solver serving two domains lends its
// KPIs to both), so membership is an intersection, never one chosen domain.
bool kpi_in_domains(qv::Hint<"str"> kpi_key, qv::Hint<"set[str] | frozenset[str]"> available) {
    qv::require(kpi_key, qv::Kind::Str, "kpi_key");
    if (!PyAnySet_Check(available.ptr()))
        throw py::type_error("available must be set, not " + qv::type_name(available));
    // Each domain the registry gives for the KPI is tested in turn. A KPI with no domains gives
    // false.
    py::object domains = qv::from_import("quenvar_platform.core.solver", "get_kpi_domains")(kpi_key);
    for (py::handle domain : domains) {
        const int found = PySet_Contains(available.ptr(), domain.ptr());
        // `PySet_Contains` returns -1 when the test fails, for example on an unhashable domain.
        // The pending Python error is re-raised.
        if (found < 0) throw py::error_already_set();
        if (found) return true;
    }
    return false;
}

}  // namespace
}  // namespace vehiclehub

PYBIND11_MODULE(vehiclehub, m) {
    qv::install_exit_barrier();
    namespace py = pybind11;
    m.doc() = "The product object's core: one product's files, views, solver choice and simulation dispatch.";

    m.attr("load_product") = qv::from_import("quenvar_platform.core.twinbook", "load_product");
    // These are bound once at load, and `module_member` reads the current binding on each call.
    for (const char* name : {"default_solver_for", "get_solver_config", "get_solvers_for_product", "list_domains"})
        m.attr(name) = qv::from_import("quenvar_platform.core.solver", name);

    m.def("_kpi_in_domains", &vehiclehub::kpi_in_domains, py::arg("kpi_key"), py::arg("available"),
          "Whether the registry places the KPI in at least one of the available domains.", qv::exit_guard);

    py::dict ns;
    ns["__doc__"] = "One product: its root USD file, its vehicle dict and every question that needs no simulation.";
    py::object cls = qv::make_class(m, "VehicleHub", py::tuple(), ns);
    // Registration order sets the class's member order: views up to `current`, then dispatch, then
    // the remaining views.
    vehiclehub::register_views_head(cls);
    vehiclehub::register_dispatch(cls);
    vehiclehub::register_views_tail(cls);
}

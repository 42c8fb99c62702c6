/*
 * Builds the twinbook module: installs the exit barrier, binds OpenUSD's Usd and Sdf, the run
 * ledger's time helpers and a logger as module attributes, then has each concern register its
 * members.
 */
#include <pybind11/pybind11.h>

#include "qv/exit_barrier.hpp"
#include "qv/interp.hpp"
#include "twinbook.hpp"

namespace py = pybind11;

PYBIND11_MODULE(twinbook, m) {
    qv::install_exit_barrier();
    m.doc() = "The product twin store: the one reader and writer of a product's layered USD files.";

    // usd() and sdf() return these module attributes.
    m.attr("Sdf") = py::module_::import("pxr.Sdf");
    m.attr("Usd") = py::module_::import("pxr.Usd");
    py::module_ runledger = py::module_::import("quenvar_platform.core.runledger");
    m.attr("local_iso") = runledger.attr("local_iso");
    m.attr("local_zone_name") = runledger.attr("local_zone_name");
    m.attr("logger") = qv::logger(twinbook::kModule);

    // Called in the module's member order.
    twinbook::register_loader(m);
    twinbook::register_order(m);
    twinbook::register_history(m);
    twinbook::register_results(m);
    twinbook::register_store(m);
    twinbook::register_peers(m);
    twinbook::register_diff(m);
}

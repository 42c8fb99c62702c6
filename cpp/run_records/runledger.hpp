// The run-record module is built from several units; each adds its share of
// the module's functions here.
#pragma once
#include <pybind11/pybind11.h>

namespace runledger {

// write_run_record and _make_run_id.
void register_run_record(pybind11::module_& m);

}  // namespace runledger

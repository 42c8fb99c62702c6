#pragma once
#include <pybind11/pybind11.h>

namespace crateworks {
namespace py = pybind11;

void register_registry(py::module_& m);  // docker helpers, manifests, layer plan, docker_cat
void register_pull(py::module_& m);      // progress model, one pull attempt, the image pull

}  // namespace crateworks

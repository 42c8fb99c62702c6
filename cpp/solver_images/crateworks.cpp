// Solver container images: registry reads and architecture decisions
// (crateworks_registry.cpp), and the one image pull (crateworks_pull.cpp).
#include <pybind11/pybind11.h>

#include "crateworks.hpp"
#include "qv/exit_barrier.hpp"

PYBIND11_MODULE(crateworks, m) {
    qv::install_exit_barrier();
    m.doc() = "Solver container images: registry reads, architecture decisions and the image pull.";
    crateworks::register_registry(m);
    crateworks::register_pull(m);
}

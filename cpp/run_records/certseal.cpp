#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(certseal, m) {
    m.doc() = "Solver registration certificates signed with the local key.";
}

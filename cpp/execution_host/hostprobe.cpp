#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(hostprobe, m) {
    m.doc() = "Host hardware probe, resource gate and case override filter.";
}

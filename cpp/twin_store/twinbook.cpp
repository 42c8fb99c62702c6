#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(twinbook, m) {
    m.doc() = "The product twin store: the one reader and writer of a product's layered USD files.";
}

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(serverkeeper, m) {
    m.doc() = "Life cycle of the MCP server process.";
}

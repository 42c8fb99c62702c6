// The gate answer both tool sets give: the product's judgement of one
// domain's last result, written as lines for the model.
#pragma once
#include <pybind11/pybind11.h>

namespace agent_tools {
namespace py = pybind11;

// The "gates" rows of the product's gate report on {domain: last}; an empty
// list when the report has none.
py::object gate_rows(const py::object& ctx, const char* domain, const py::object& last);

// The heading, a line per PASS, FAIL and NOT RUN row, and the overall verdict,
// which only FAIL rows can fail (the report's own verdict is not read).
py::str gate_report(py::handle heading, py::handle rows);

}  // namespace agent_tools

#include "crateworks.hpp"

namespace crateworks {

void register_pull(py::module_& m) { (void)m; }

}  // namespace crateworks

#include "crateworks.hpp"

namespace crateworks {

void register_registry(py::module_& m) { (void)m; }

}  // namespace crateworks

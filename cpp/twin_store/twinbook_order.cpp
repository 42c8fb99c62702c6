#include "twinbook.hpp"

namespace twinbook {

void register_order(py::module_& m) { (void)m; }

}  // namespace twinbook

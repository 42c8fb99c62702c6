#include "twinbook.hpp"

namespace twinbook {

void register_diff(py::module_& m) { (void)m; }

}  // namespace twinbook

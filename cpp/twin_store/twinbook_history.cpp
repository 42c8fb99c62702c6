#include "twinbook.hpp"

namespace twinbook {

void register_history(py::module_& m) { (void)m; }

}  // namespace twinbook

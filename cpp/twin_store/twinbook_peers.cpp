#include "twinbook.hpp"

namespace twinbook {

void register_peers(py::module_& m) { (void)m; }

}  // namespace twinbook

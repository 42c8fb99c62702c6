#include "twinbook.hpp"

namespace twinbook {

void register_loader(py::module_& m) { (void)m; }

}  // namespace twinbook

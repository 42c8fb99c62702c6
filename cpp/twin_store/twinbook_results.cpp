#include "twinbook.hpp"

namespace twinbook {

void register_results(py::module_& m) { (void)m; }

}  // namespace twinbook

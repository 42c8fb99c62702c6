#include "qv/recursion.hpp"

#include <string>

namespace qv {

thread_local int RecursionGuard::depth_ = 0;

RecursionGuard::RecursionGuard(const char* what) {
    if (depth_ >= Py_GetRecursionLimit()) {
        PyErr_SetString(PyExc_RecursionError, (std::string("maximum recursion depth exceeded ") + what).c_str());
        throw pybind11::error_already_set();
    }
    ++depth_;
}

}  // namespace qv

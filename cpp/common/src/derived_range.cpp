/*
 * Brackets a value by ten percent either way, or by 0.01 around zero, so 50 gives 45 to 55; a
 * non-finite bound gives nullopt.
 */
#include "qv/derived_range.hpp"

#include <cmath>

namespace qv {

std::optional<DerivedRange> derived_range(double value) {
    const double margin = value == 0 ? 0.01 : 0.1 * std::fabs(value);
    const DerivedRange range{value - margin, value, value + margin};
    if (!std::isfinite(range.min) || !std::isfinite(range.nominal) || !std::isfinite(range.max)) return std::nullopt;
    return range;
}

}  // namespace qv

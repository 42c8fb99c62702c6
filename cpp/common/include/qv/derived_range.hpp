// The target range that a KPI value derives: the value as nominal, and a
// margin on either side of it, 0.01 around zero and a tenth of the value's
// size otherwise. The rule lives here once because the results writer derives
// the range and the target population must know, before it asks anyone,
// whether a value would give one.
#pragma once
#include <optional>

namespace qv {

struct DerivedRange {
    double min, nominal, max;
};

// No range when any of its three bounds is not finite, whichever of them a
// KPI's direction writes: NaN and the infinities, and also values of a size
// above about 1.63e308 (the largest double is a solver's usual "no result"),
// whose far bound overflows. Such bounds would pass or fail every later value
// alike, and would replace a range that someone set.
std::optional<DerivedRange> derived_range(double value);

}  // namespace qv

#pragma once

#include <cstdint>
#include <vector>

namespace vornhale::ui {

// Divides `width` among the values in proportion, `spacing` between neighbours, none narrower
// than `minimum`; the widest gives back what the minimums took, but never below the minimum
// itself, so the widths may add up to more than there is. Equal shares when nothing is counted.
std::vector<double> segmentWidths(const std::vector<std::int64_t>& values, double width, double spacing,
                                  double minimum);

} // namespace vornhale::ui

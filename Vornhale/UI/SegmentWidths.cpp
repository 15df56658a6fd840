/*
 * Shares a width out in proportion to counts, raises small shares to the minimum and takes the
 * excess from the widest.
 */
#include "Vornhale/UI/SegmentWidths.hpp"

#include <algorithm>
#include <cmath>

#include "Vornhale/UI/SaturatingSum.hpp"

namespace vornhale::ui {

std::vector<double> segmentWidths(const std::vector<std::int64_t>& values, double width, double spacing,
                                  double minimum) {
    const std::size_t n = values.size();
    if (n == 0) return {};
    double available = width - spacing * static_cast<double>(n - 1);
    if (!(available >= 0)) available = 0; // below 0 or not a number
    const std::int64_t total = saturatingSum(values);
    // Equal shares are not raised to the minimum.
    if (total <= 0) return std::vector<double>(n, available / static_cast<double>(n));

    std::vector<double> widths;
    widths.reserve(n);
    for (const std::int64_t value : values)
        widths.push_back(std::max(static_cast<double>(value) / static_cast<double>(total) * available, minimum));
    double sum = 0;
    for (const double w : widths) sum += w;
    const double excess = sum - available;
    if (excess > 0) {
        // max_element finds the first of equal ones.
        double& largest = *std::max_element(widths.begin(), widths.end());
        // With 100 available, values 98, 1, 1 and minimum 4, the widths 98, 4, 4 are 6 too many,
        // so the first becomes 92.
        largest = std::max(largest - excess, minimum);
    }
    return widths;
}

} // namespace vornhale::ui

/*
 * Builds the compact status line of a step from its short or full text, its fraction and an
 * ellipsis where no fraction is known.
 */
#include "Vornhale/Model/ProgressStep.hpp"

#include <cmath>
#include <string_view>

namespace vornhale {

std::string ProgressStep::statusText() const {
    constexpr std::string_view ellipsis = "\u2026";
    const std::string& base = shortText ? *shortText : text;
    if (!fraction) {
        const bool ends = base.size() >= ellipsis.size() && base.compare(base.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0;
        return ends ? base : base + std::string(ellipsis);
    }
    // Rounds down, so 0.999 gives 99 and 100% appears only once the fraction reaches 1.
    const auto percent = static_cast<long long>(std::floor(*fraction * 100));
    return base + " \u00B7 " + std::to_string(percent) + "%";
}

} // namespace vornhale

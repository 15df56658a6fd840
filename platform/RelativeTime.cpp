/*
 * Words the distance between two moments: 59 seconds either way gives fixed text, exactly 60 goes
 * to the formatter.
 */
#include "platform/RelativeTime.hpp"

#include <chrono>

#include "platform/Formatters.hpp"

namespace vornhale {

std::string relativeTimeText(Date date, Date reference) {
    if (std::chrono::abs(date - reference) < std::chrono::seconds(60)) return "Just now";
    return relativeTimeFormatter().string(date, reference);
}

} // namespace vornhale

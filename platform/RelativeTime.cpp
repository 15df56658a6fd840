#include "platform/RelativeTime.hpp"

#include <chrono>
#include <cmath>
#include <memory>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

namespace vornhale {

std::string relativeTimeText(Date date, Date reference) {
    const double seconds = std::chrono::duration<double>(date - reference).count();
    const double magnitude = std::fabs(seconds);
    if (magnitude < 60) return "Just now";
    struct Unit {
        double seconds;
        URelativeDateTimeUnit unit;
        const char* name; // should the locale's formatter fail
    };
    // Largest first; a month and a year as their average lengths.
    static const Unit units[] = {
        {365.2425 * 86400, UDAT_REL_UNIT_YEAR, "yr."}, {30.436875 * 86400, UDAT_REL_UNIT_MONTH, "mo."},
        {7 * 86400, UDAT_REL_UNIT_WEEK, "wk."},        {86400, UDAT_REL_UNIT_DAY, "days"},
        {3600, UDAT_REL_UNIT_HOUR, "hr."},             {60, UDAT_REL_UNIT_MINUTE, "min."},
    };
    const Unit* chosen = &units[5];
    for (const auto& unit : units) {
        if (magnitude >= unit.seconds) {
            chosen = &unit;
            break;
        }
    }
    const double count = std::copysign(std::floor(magnitude / chosen->seconds), seconds);
    UErrorCode error = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), nullptr, UDAT_STYLE_SHORT,
                                             UDISPCTX_CAPITALIZATION_NONE, error);
    icu::UnicodeString text;
    if (U_SUCCESS(error)) formatter.formatNumeric(count, chosen->unit, text, error);
    std::string out;
    if (U_FAILURE(error)) {
        const std::string amount = std::to_string(static_cast<long long>(std::fabs(count))) + " " + chosen->name;
        return count < 0 ? amount + " ago" : "in " + amount;
    }
    text.toUTF8String(out);
    return out;
}

} // namespace vornhale

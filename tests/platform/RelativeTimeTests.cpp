/*
 * Checks the English wording for times before and after a fixed now, with the default ICU locale
 * switched to en_US for the duration.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include "platform/RelativeTime.hpp"

namespace vornhale {
namespace {

TEST(RelativeTime, JustNowWithinAMinuteElseTheLargestWholeUnit) {
    UErrorCode error = U_ZERO_ERROR;
    const icu::Locale previous = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("en_US"), error);
    ASSERT_TRUE(U_SUCCESS(error));
    const Date now = dateNow();
    using std::chrono::seconds;
    struct Case {
        std::int64_t offset; // seconds from now
        std::string text;
    };
    // Units are cut down, not rounded: 3599 seconds are 59 whole minutes, 13 days are one week and
    // 800 days are two years. Below 60 seconds both directions read "Just now".
    for (const auto& c : std::vector<Case>{
             {0, "Just now"},
             {-59, "Just now"},
             {59, "Just now"},
             {-60, "1 min. ago"},
             {-3599, "59 min. ago"},
             {-3 * 3600 - 5, "3 hr. ago"},
             {-86400, "1 day ago"},
             {-6 * 86400, "6 days ago"},
             {-13 * 86400, "1 wk. ago"},
             {-100 * 86400, "3 mo. ago"},
             {-800 * 86400, "2 yr. ago"},
             {2 * 3600, "in 2 hr."},
         }) {
        EXPECT_EQ(relativeTimeText(now + seconds(c.offset), now), c.text) << c.offset;
    }
    // The default locale belongs to the whole process, so later tests need the former one back.
    icu::Locale::setDefault(previous, error);
}

} // namespace
} // namespace vornhale

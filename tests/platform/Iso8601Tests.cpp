/*
 * Checks that dates are written in UTC to the whole second, and that parsing accepts just this
 * form with Z or an offset written with a colon. Everything near it is refused with an empty
 * result, while a date that cannot be written throws. The last test ties both directions together.
 */
#include <gtest/gtest.h>

#include "platform/Error.hpp"
#include "platform/Iso8601.hpp"

using namespace vornhale;
using namespace std::chrono;

namespace {
Date at(sys_days day, seconds time = seconds(0)) { return Date(day + time); }
} // namespace

TEST(Iso8601, FormatsUtcWholeSeconds) {
    EXPECT_EQ(iso8601::format(at(2025y / March / 1, hours(8) + minutes(30))), "2025-03-01T08:30:00Z");
    EXPECT_EQ(iso8601::format(Date(seconds(0))), "1970-01-01T00:00:00Z");
    // A fraction is cut off, also before 1970.
    EXPECT_EQ(iso8601::format(at(2024y / February / 29, seconds(86399)) + milliseconds(999)), "2024-02-29T23:59:59Z");
    // Half a second before 1970 goes down to the second before it; cutting toward zero would give
    // 1970-01-01T00:00:00Z.
    EXPECT_EQ(iso8601::format(Date(seconds(-1)) + milliseconds(500)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(iso8601::format(at(9999y / December / 31)), "9999-12-31T00:00:00Z");
    // The year has four digits in this form, so 10000 does not fit.
    EXPECT_THROW(iso8601::format(at(year(10000) / January / 1)), Error);
}

TEST(Iso8601, ParsesInternetDateTime) {
    struct Case {
        const char* text;
        Date expected;
    };
    // The offset is taken away from the written time: 09:30 at +01:00 and 03:00 at -05:30 are both
    // 08:30 UTC.
    const Case cases[] = {
        {"2025-03-01T08:30:00Z", at(2025y / March / 1, hours(8) + minutes(30))},
        {"2025-03-01T09:30:00+01:00", at(2025y / March / 1, hours(8) + minutes(30))},
        {"2025-03-01T03:00:00-05:30", at(2025y / March / 1, hours(8) + minutes(30))},
        {"0000-01-01T00:00:00Z", at(year(0) / January / 1)},
        {"2024-02-29T23:59:59Z", at(2024y / February / 29, seconds(86399))},
    };
    for (const auto& c : cases) {
        auto parsed = iso8601::parse(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(Iso8601, RefusesEveryOtherForm) {
    // Several of these begin with a valid date and time, like the one with a blank after "+01:00",
    // so the whole text has to match, not just its start. Fields out of range are refused, not
    // carried over into the next.
    for (const char* text : {
             "",
             "2025-03-01T08:30:00.5Z",   // fractional seconds
             "2025-03-01T08:30:00.000Z", // even a zero fraction
             "2025-03-01T08:30:00",      // no zone
             "2025-03-01 08:30:00Z",     // blank instead of T
             "2025-03-01t08:30:00z",
             "2025-02-29T00:00:00Z", // not a leap year
             "2025-13-01T00:00:00Z",
             "2025-03-01T24:00:00Z",
             "2025-03-01T08:60:00Z",
             "2025-03-01T08:30:60Z",
             "2025-03-01T08:30:00+0100",
             "2025-03-01T08:30:00+01:00 ",
             "25-03-01T08:30:00Z",
             "+2025-03-01T08:30:00Z",
             "1741250000",
         })
        EXPECT_FALSE(iso8601::parse(text)) << text;
}

TEST(Iso8601, RoundTripLosesOnlyTheFraction) {
    const Date now = dateNow();
    const auto back = iso8601::parse(iso8601::format(now));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, iso8601::wholeSeconds(now));
    EXPECT_LE(now - *back, seconds(1));
    // A whole second is left as it is, so a date that was read back can be written again without
    // loss.
    EXPECT_EQ(iso8601::wholeSeconds(*back), *back);
}

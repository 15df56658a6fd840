/*
 * Pins the exact English texts of the shared formatters for byte counts, relative times, days,
 * long dates and numbers. These depend on the process's locale and time zone, so a global test
 * environment sets both before the first test runs. The last test uses four of the formatters from
 * several threads at once, as the accessors hand them out to any caller.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "platform/Formatters.hpp"

using namespace vornhale;
using namespace std::chrono;

namespace {

// The formatters are made once, on first use: en_US and UTC before any test uses one.
class EnglishInUtc : public testing::Environment {
public:
    // The C library and ICU each keep a default zone of their own, so both are set. ICU takes
    // ownership of the zone it is given.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
};

// Registered while the program's statics are initialized, so ahead of the run of all tests.
// GoogleTest owns the object and deletes it.
testing::Environment* const englishInUtc = testing::AddGlobalTestEnvironment(new EnglishInUtc);

} // namespace

TEST(Formatters, ByteCountsInTheFileStyleWithZeroAsADigit) {
    // 999,999 rounds to 1,000 KB and so moves on to 1 MB.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 bytes"},       {1, "1 byte"},         {999, "999 bytes"},    {1'000, "1 KB"},
        {999'999, "1 MB"},    {1'234'567, "1.2 MB"}, {1'500'000'000, "1.5 GB"}, {-5, "-5 bytes"},
        {std::numeric_limits<std::int64_t>::max(), "9,223,372.04 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byteCountFormatter().string(bytes), text) << bytes;
}

TEST(Formatters, RelativeTimesAreShortInTheLargestWholeUnit) {
    const Date reference = dateNow();
    // Units are cut off, not rounded: 119 minutes are 1 hour, 49 hours 2 days and 15 days 2 weeks.
    const std::pair<Date, const char*> cases[] = {
        {reference - seconds(5), "5 sec. ago"},  {reference - seconds(60), "1 min. ago"},
        {reference - minutes(119), "1 hr. ago"}, {reference - hours(49), "2 days ago"},
        {reference + hours(3), "in 3 hr."},      {reference - days(15), "2 wk. ago"},
    };
    for (const auto& [date, text] : cases)
        EXPECT_EQ(relativeTimeFormatter().string(date, reference), text) << (reference - date).count();
}

TEST(Formatters, DaysNearTodayTakeTheirWordOthersAreWrittenInFull) {
    const Date now = dateNow();
    EXPECT_EQ(dayFormatter().string(now), "Today");
    // In UTC no day is longer or shorter than 24 hours, so this always lands on the neighbouring
    // date.
    EXPECT_EQ(dayFormatter().string(now - hours(24)), "Yesterday");
    EXPECT_EQ(dayFormatter().string(now + hours(24)), "Tomorrow");
    // 2024-02-29 12:00 UTC, a Thursday.
    EXPECT_EQ(dayFormatter().string(Date(seconds(1'709'208'000))), "Thursday, February 29, 2024");
}

TEST(Formatters, LongDatesHaveNoTimeAndNumbersTheLocalesDefaultForm) {
    // 2024-02-29 23:30 UTC: still the 29th in the process's zone.
    EXPECT_EQ(longDateFormatter().string(Date(seconds(1'709'249'400))), "February 29, 2024");
    EXPECT_EQ(longDateFormatter().string(Date(seconds(0))), "January 1, 1970");
    const std::pair<double, const char*> numbers[] = {{45, "45"}, {0.5, "0.5"}, {1234.5, "1,234.5"}, {2.25, "2.25"}};
    for (const auto& [value, text] : numbers) EXPECT_EQ(defaultNumberFormatter().string(value), text) << value;
}

TEST(Formatters, SharedAcrossThreads) {
    const Date day(seconds(1'709'208'000));
    std::vector<std::jthread> threads;
    // The threads only count wrong texts, and the test's own thread judges the total once they are
    // done.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (dayFormatter().string(day) != "Thursday, February 29, 2024") ++wrong;
                if (relativeTimeFormatter().string(day - minutes(5), day) != "5 min. ago") ++wrong;
                if (longDateFormatter().string(day) != "February 29, 2024") ++wrong;
                if (defaultNumberFormatter().string(0.5) != "0.5") ++wrong;
            }
        });
    // Destroying a jthread joins it, so all 800 rounds are over before the count is read.
    threads.clear();
    EXPECT_EQ(wrong, 0);
}

/*
 * Pins the text ByteCount::text gives for a count of bytes, in units that are powers of 1000.
 * Fixed tables cover the edges between units, the wording of zero and negative counts. The last
 * test instead works out the expected text a second way, through doubles and snprintf, and
 * compares the two over some 300,000 counts of either sign.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/ByteCount.hpp"

using namespace vornhale;

TEST(ByteCount, WritesEachRangeInItsUnitWithItsDigits) {
    struct Case {
        std::int64_t bytes;
        std::string text;
    };
    // A half is rounded up, so 1,250,000 is 1.3 MB, and the unit is chosen after rounding:
    // 999,949,999 stays at 999.9 MB while 999,950,000 would be 1,000.0 MB and becomes 1 GB.
    // Nothing follows TB, so there the whole part grows and is grouped.
    const Case cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"}, // 1,000 KB after rounding is the next unit
        {1'000'000, "1 MB"},
        {1'250'000, "1.3 MB"},
        {1'240'000, "1.2 MB"},
        {10'000'000, "10 MB"},
        {999'949'999, "999.9 MB"},
        {999'950'000, "1 GB"},
        {1'234'567'890, "1.23 GB"},
        {5'000'000'000, "5 GB"},
        {5'100'000'000, "5.1 GB"},
        {999'995'000'000, "1 TB"},
        {2'345'678'901'234, "2.35 TB"},
        {1'500'000'000'000'000, "1,500 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(ByteCount::text(c.bytes), c.text) << c.bytes;
}

TEST(ByteCount, WithoutWordsZeroIsANumber) {
    EXPECT_EQ(ByteCount::text(0, false), "0 bytes");
    EXPECT_EQ(ByteCount::text(1, false), "1 byte");
    EXPECT_EQ(ByteCount::text(2'000, false), "2 KB");
}

TEST(ByteCount, NegativeCountsKeepTheirSign) {
    EXPECT_EQ(ByteCount::text(-5), "-5 bytes");
    EXPECT_EQ(ByteCount::text(-2'500'000), "-2.5 MB");
    // The smallest value has no positive counterpart in 64 bits, so negating it first would
    // overflow.
    EXPECT_EQ(ByteCount::text(std::numeric_limits<std::int64_t>::min()), "-9,223,372.04 TB");
}

// Each figure is the count over its unit with the unit's decimals as printf writes that double
// ("%.1f" of 1.235 and the like, where the double falls just below or above a half), trailing
// zeros dropped, the whole part grouped. Counts about each unit's rounding steps and a spread of
// random ones, up to the largest.
TEST(ByteCount, FiguresAreThoseOfTheFormattedQuotient) {
    const auto reference = [](std::int64_t bytes) -> std::string {
        struct Unit {
            const char* name;
            double size;
            int digits;
        };
        const Unit units[] = {{"KB", 1e3, 0}, {"MB", 1e6, 1}, {"GB", 1e9, 2}, {"TB", 1e12, 2}};
        for (std::size_t i = 0; i < 4; ++i) {
            // Ten to the power of the unit's digits; the two have to agree, or snprintf would
            // round a second time.
            const double scale = i == 0 ? 1 : i == 1 ? 10 : 100;
            const double rounded = std::round(static_cast<double>(bytes) / units[i].size * scale) / scale;
            // For 999,500 bytes, KB gives 999.5, rounded to 1000, so the loop goes on and MB gives
            // 1.0. TB is taken whatever its size.
            if (rounded >= 1000 && i < 3) continue;
            char text[64];
            std::snprintf(text, sizeof text, "%.*f", units[i].digits, rounded);
            std::string figure = text;
            // Only behind a decimal point are zeros dropped; "10" has to keep its own.
            if (figure.find('.') != std::string::npos) {
                while (figure.back() == '0') figure.pop_back();
                if (figure.back() == '.') figure.pop_back();
            }
            // Without a point, find gives npos and the minimum is the length. Commas go in from
            // the right, so positions still to come do not shift: "1500" gets one at 1 and becomes
            // "1,500".
            const std::size_t point = std::min(figure.find('.'), figure.size());
            for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(point) - 3; at > 0; at -= 3)
                figure.insert(static_cast<std::size_t>(at), ",");
            return figure + " " + units[i].name;
        }
        return {};
    };
    std::vector<std::int64_t> counts;
    // Multiples of 5, 50, 500 and so on land on the halves where rounding turns, and each is tried
    // with its neighbours. The added 1000 keeps counts out of the plain bytes range, which the
    // reference does not cover.
    for (std::int64_t step = 1; step <= 10'000'000'000; step *= 10)
        for (std::int64_t k = 1; k < 3000; ++k)
            for (const std::int64_t off : {-1, 0, 1}) counts.push_back(1000 + k * step * 5 + off);
    // A fixed seed, so each run tries the same counts.
    std::mt19937_64 random(3);
    for (int i = 0; i < 200'000; ++i) {
        // The magnitude is drawn first; drawing evenly from the whole range would give almost only
        // TB counts.
        const int digits = static_cast<int>(random() % 19);
        std::int64_t top = 1;
        for (int d = 0; d < digits; ++d) top *= 10;
        counts.push_back(1000 + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(top)));
    }
    counts.push_back(std::numeric_limits<std::int64_t>::max());
    for (const std::int64_t bytes : counts) {
        ASSERT_EQ(ByteCount::text(bytes), reference(bytes)) << bytes;
        ASSERT_EQ(ByteCount::text(-bytes), "-" + reference(bytes)) << -bytes;
    }
}

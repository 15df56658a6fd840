#include <gtest/gtest.h>

#include <limits>

#include "platform/ByteCount.hpp"

using namespace vornhale;

TEST(ByteCount, WritesEachRangeInItsUnitWithItsDigits) {
    struct Case {
        std::int64_t bytes;
        std::string text;
    };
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
    EXPECT_EQ(ByteCount::text(std::numeric_limits<std::int64_t>::min()), "-9,223,372.04 TB");
}

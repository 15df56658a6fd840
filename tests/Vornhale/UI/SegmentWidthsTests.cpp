// Dividing a bar among its values, and byte sums that hold at the 64-bit limits.
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "Vornhale/UI/SaturatingSum.hpp"
#include "Vornhale/UI/SegmentWidths.hpp"

using namespace vornhale::ui;

namespace {

constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();

struct Case {
    const char* what;
    std::vector<std::int64_t> values;
    double width;
    std::vector<double> widths;
};

// Each case gives values, a total width and the widths expected, for a gap of 2 between segments
// and a minimum of 4.
class Widths : public testing::TestWithParam<Case> {};

TEST_P(Widths, AreAsTheRuleGives) {
    const Case& c = GetParam();
    const std::vector<double> seen = segmentWidths(c.values, c.width, 2, 4);
    // Stops the test on a wrong count, since the loop below indexes both lists.
    ASSERT_EQ(seen.size(), c.widths.size());
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_NEAR(seen[i], c.widths[i], 1e-9) << i;
}

// Gaps come off first: {1, 3} in 42 leaves 40, shared as 10 and 30. For {1, 1'000'000} in 100, 98
// is left; the first is raised to 4 and the largest gives back the excess, ending at 94. With two
// huge counts in 102, each reads as the whole 100; the first would give back all of it but stops
// at 4. The test names use the index because gtest names take only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Widths,
    testing::Values(Case{"none", {}, 100, {}},
                    Case{"one and a million: the minimum, the rest gives it back", {1, 1'000'000}, 100, {4, 94}},
                    Case{"nothing counted: equal shares without the minimum", {0, 0}, 10, {4, 4}},
                    Case{"no room: every one at the minimum, 12 in all", {5, 6, 7}, 3, {4, 4, 4}},
                    Case{"proportional", {1, 3}, 42, {10, 30}},
                    Case{"the first of equal largest gives back", {1, 1'000, 1'000}, 100,
                         {4, 96.0 * 1000 / 2001 - (4 + 2 * 96.0 * 1000 / 2001 - 96), 96.0 * 1000 / 2001}},
                    Case{"a negative value is raised to the minimum", {-5, 10}, 52, {4, 46}},
                    Case{"not a number of width counts as none", {1, 1}, std::numeric_limits<double>::quiet_NaN(),
                         {4, 4}},
                    // Damaged counts: the total stops at the limit instead of wrapping negative
                    // (which would share the width equally); each then reads as the whole.
                    Case{"huge counts", {most, most}, 102, {4, 100}}),
    [](const testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// The raw shares are 0.5, 0.5 and 1. The minimum wins over the width, so the segments and gaps
// take 16 where 6 was offered.
TEST(Widths, TheLargestNeverGoesBelowTheMinimum) {
    const std::vector<double> seen = segmentWidths({1, 1, 2}, 6, 2, 4);
    // available 2: 4, 4, 4 after raising; the largest cannot give anything.
    EXPECT_EQ(seen, (std::vector<double>{4, 4, 4}));
}

struct Sum {
    std::vector<std::int64_t> values;
    std::int64_t total;
};

class Sums : public testing::TestWithParam<Sum> {};

TEST_P(Sums, HoldAtTheLimits) {
    EXPECT_EQ(saturatingSum(GetParam().values), GetParam().total);
}

// A sum past either limit stays at that limit. Opposite extremes need no clamping: the lowest
// value is one further from zero than the highest, so they add up to -1.
INSTANTIATE_TEST_SUITE_P(Cases, Sums,
                         testing::Values(Sum{{}, 0}, Sum{{1, 2, 3}, 6}, Sum{{most, 1}, most}, Sum{{most, most, most}, most},
                                         Sum{{least, -1}, least}, Sum{{most, least}, -1}, Sum{{-5, 5}, 0}));

TEST(Sums, AddingTwoHoldsEitherWay) {
    EXPECT_EQ(saturatingAdd(most, most), most);
    EXPECT_EQ(saturatingAdd(least, least), least);
    // Operands of opposite sign cannot overflow, so this must be exact even when it starts at the
    // limit.
    EXPECT_EQ(saturatingAdd(most, -1), most - 1);
    EXPECT_EQ(saturatingSum({4, 5}), 9);
}

} // namespace

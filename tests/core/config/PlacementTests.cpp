/*
 * Checks which provider is picked for an object of a given size. The tests build candidates with a
 * small helper, send them through a wrapper around Placement::choose and compare the optional
 * result with an expected id and reason. Together they pin the order of decisions: candidates
 * without room or with too low a size limit drop out, a sole survivor wins under both strategies
 * tried, and otherwise the strategy decides. Placement::fill and the reason texts are also tested
 * directly.
 */
#include "core/config/Placement.hpp"

#include <limits>

#include <gtest/gtest.h>

using namespace vornhale;

namespace vornhale {
// Googletest finds this by argument-dependent lookup when a comparison fails, so it has to stand
// in the namespace of PlacementChoice.
void PrintTo(const PlacementChoice& c, std::ostream* os) { *os << c.providerID << " (" << toString(c.reason) << ")"; }
} // namespace vornhale
using Reason = PlacementChoice::Reason;

namespace {

constexpr auto included = ProviderBilling::included;
constexpr auto metered = ProviderBilling::metered;
// An empty optional for a figure that is not known. It comes before candidate(), which uses it as
// a default argument.
const std::optional<std::int64_t> unknown;

PlacementCandidate candidate(std::string id, ProviderBilling billing, std::optional<std::int64_t> free,
                             std::optional<std::int64_t> total, std::optional<std::int64_t> maxObjectSize = unknown) {
    return PlacementCandidate{std::move(id), billing, free, total, maxObjectSize};
}

std::optional<PlacementChoice> choose(std::int64_t size, PlacementStrategy strategy,
                                      const std::vector<PlacementCandidate>& candidates) {
    return Placement::choose(size, strategy, candidates);
}

PlacementChoice chose(std::string id, Reason reason) { return PlacementChoice{std::move(id), reason}; }

} // namespace

// Covers an empty list, 9 bytes free for an object of 10, a known free value of 0 beside an
// unknown total, and a size limit of 9 with free space unknown. Zero free is a real figure and
// rules the candidate out, while unknown does not.
TEST(PlacementTest, NothingFitsGivesNoChoice) {
    for (auto strategy : allPlacementStrategies) {
        EXPECT_EQ(choose(10, strategy, {}), std::nullopt);
        EXPECT_EQ(choose(10, strategy, {candidate("a", included, 9, 100), candidate("b", metered, 0, unknown)}),
                  std::nullopt);
        EXPECT_EQ(choose(10, strategy, {candidate("a", included, unknown, unknown, 9)}), std::nullopt);
    }
}

// Both bounds are inclusive. Unknown free space with no limit accepts even the largest 64-bit
// size, and an empty object fits into 0 bytes free but not into -1, so a negative figure is not
// treated as zero or unknown.
TEST(PlacementTest, ExactRoomAndExactLimitFitOneByteMoreDoesNot) {
    struct Case {
        PlacementCandidate c;
        std::int64_t size;
        bool fits;
    };
    for (const auto& t :
         {Case{candidate("a", included, 10, 100), 10, true}, Case{candidate("a", included, 10, 100), 11, false},
          Case{candidate("a", included, unknown, unknown, 10), 10, true},
          Case{candidate("a", included, unknown, unknown, 10), 11, false},
          Case{candidate("a", included, unknown, unknown), std::numeric_limits<std::int64_t>::max(), true},
          Case{candidate("a", included, 0, 0, 0), 0, true}, Case{candidate("a", included, -1, 0), 0, false}}) {
        EXPECT_EQ(choose(t.size, PlacementStrategy::balanced, {t.c}).has_value(), t.fits)
            << t.c.free.value_or(-99) << " " << t.c.maxObjectSize.value_or(-99) << " " << t.size;
    }
}

// Only "big" has room for 50 bytes, so the reason is onlyOption even where inOrder or balanced
// would name another. Being metered does not count against it, since "small" was already out.
TEST(PlacementTest, OneFittingCandidateIsTheOnlyOptionWhateverTheStrategy) {
    const std::vector<PlacementCandidate> list = {candidate("small", included, 5, 100),
                                                  candidate("big", metered, 500, 1000)};
    EXPECT_EQ(choose(50, PlacementStrategy::balanced, list), chose("big", Reason::onlyOption));
    EXPECT_EQ(choose(50, PlacementStrategy::inOrder, list), chose("big", Reason::onlyOption));
}

// "tiny" has 3 bytes free and is skipped. Two candidates remain, so the reason is firstInOrder and
// not onlyOption, and "roomy" loses although it is included and far emptier.
TEST(PlacementTest, InOrderTakesTheFirstThatFitsEvenWithLessRoom) {
    const std::vector<PlacementCandidate> list = {candidate("tiny", included, 3, 100),
                                                  candidate("first", metered, 20, 1'000'000),
                                                  candidate("roomy", included, 900'000, 1'000'000)};
    EXPECT_EQ(choose(10, PlacementStrategy::inOrder, list), chose("first", Reason::firstInOrder));
}

// Fill is taken after the 1,000 bytes are stored: for A that is (100,000 - 9,000) / 100,000 =
// 0.91, for B 0.951. Billing outranks fill, and a tie such as 5,000 of 10,000 against 10,000 of
// 20,000 goes to the earlier candidate. At least two candidates fit in these lists, as the
// expected reason is mostRoom.
TEST(PlacementTest, BalancedPicksTheLowestFillAfterBilling) {
    struct Case {
        std::string what;
        std::vector<PlacementCandidate> list;
        std::string chosen;
    };
    const std::vector<Case> cases = {
        {"fill 0.91 beats 0.951",
         {candidate("A", included, 10'000, 100'000), candidate("B", included, 50'000, 1'000'000)},
         "A"},
        {"unknown (0.5) beats 0.6",
         {candidate("known", included, 40'999, 100'000), candidate("unknown", included, unknown, unknown)},
         "unknown"},
        {"0.4 beats unknown",
         {candidate("unknown", included, unknown, 100'000), candidate("known", included, 60'999, 100'000)},
         "known"},
        {"included 0.99 beats metered 0.1",
         {candidate("metered", metered, 900'000, 1'000'000), candidate("included", included, 10'001, 1'000'000)},
         "included"},
        {"all unknown: the first",
         {candidate("one", included, unknown, unknown), candidate("two", included, unknown, 0)},
         "one"},
        {"equal fill: the earlier",
         {candidate("early", included, 6'000, 10'000), candidate("late", included, 11'000, 20'000)},
         "early"},
        {"free above total clamps to 0",
         {candidate("half", included, 5'000, 10'000), candidate("over", included, 100'000, 1'000)},
         "over"},
        {"metered only: lowest fill",
         {candidate("m1", metered, 1'000, 10'000), candidate("m2", metered, 9'000, 10'000)},
         "m2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose(1'000, PlacementStrategy::balanced, c.list), chose(c.chosen, Reason::mostRoom)) << c.what;
}

// A missing free figure, a missing total or a total of 0 gives 0.5, which also avoids dividing by
// zero. Other results stay between 0 and 1: 500 free of 100 gives 0, and 0 free with 1,000 bytes
// to add gives 1.
TEST(PlacementTest, FillIsClampedAndHalfWhenUnknown) {
    EXPECT_DOUBLE_EQ(Placement::fill(candidate("a", included, 10'000, 100'000), 1'000), 0.91);
    EXPECT_DOUBLE_EQ(Placement::fill(candidate("a", included, unknown, 100), 1), 0.5);
    EXPECT_DOUBLE_EQ(Placement::fill(candidate("a", included, 10, unknown), 1), 0.5);
    EXPECT_DOUBLE_EQ(Placement::fill(candidate("a", included, 10, 0), 1), 0.5);
    EXPECT_DOUBLE_EQ(Placement::fill(candidate("a", included, 500, 100), 1), 0.0);
    EXPECT_DOUBLE_EQ(Placement::fill(candidate("a", included, 0, 100), 1'000), 1.0);
    // The used space here is huge - (-huge - 1), which does not fit in 64 bits. The result must
    // still be 1.0 and not a wrapped value.
    const auto huge = std::numeric_limits<std::int64_t>::max();
    EXPECT_DOUBLE_EQ(Placement::fill(candidate("a", included, -huge, huge), 1), 1.0);
}

// Text and reason convert both ways without loss. Matching is case-sensitive, and an unknown text
// gives nullopt instead of a default reason.
TEST(PlacementTest, ReasonsReadAndWriteTheirTexts) {
    for (auto reason : {Reason::onlyOption, Reason::firstInOrder, Reason::mostRoom})
        EXPECT_EQ(placementReasonFromString(toString(reason)), reason);
    EXPECT_EQ(toString(Reason::mostRoom), "mostRoom");
    EXPECT_EQ(placementReasonFromString("MostRoom"), std::nullopt);
    EXPECT_EQ(placementReasonFromString(""), std::nullopt);
}

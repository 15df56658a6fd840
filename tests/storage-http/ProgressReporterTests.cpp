/*
 * Checks that ProgressReporter turns byte counts per part, which may fall back on a retry, into
 * one strictly rising series that stops at the total. Callers pass update a part number and that
 * part's bytes so far, and finish closes the series with the whole size if it was not reported
 * yet. Each test collects the callback's values in a vector and compares them.
 */
#include "storage-http/ProgressReporter.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vornhale {
namespace {

TEST(ProgressReporter, RisesAcrossPartsAndRetries) {
    std::vector<std::int64_t> reports;
    ProgressReporter reporter(100, [&](std::int64_t n) { reports.push_back(n); });
    struct Step {
        int part;
        std::int64_t sent;
        std::vector<std::int64_t> expected; // all reports so far
    };
    // A new count replaces the part's earlier one and is not added to it: after {1, 30}, {2, 50}
    // gives 80, and the restart at 10 gives 10 + 50 = 60, below the 80 already reported.
    const std::vector<Step> steps = {
        {1, 0, {0}},                 // the first report, even of 0, goes out
        {1, 30, {0, 30}},
        {2, 50, {0, 30, 80}},
        {1, 10, {0, 30, 80}},        // part 1 restarts: sum 60, nothing reported
        {1, 40, {0, 30, 80, 90}},    // sum 90
        {2, 70, {0, 30, 80, 90, 100}}, // sum 110 is reported as the total
        {3, 5, {0, 30, 80, 90, 100}},
    };
    for (const auto& step : steps) {
        reporter.update(step.part, step.sent);
        EXPECT_EQ(reports, step.expected) << "part " << step.part << " sent " << step.sent;
    }
    reporter.finish();
    EXPECT_EQ(reports.size(), 5u); // the total was reported already
}

TEST(ProgressReporter, FinishReportsTheWholeSizeOnce) {
    std::vector<std::int64_t> reports;
    ProgressReporter reporter(100, [&](std::int64_t n) { reports.push_back(n); });
    reporter.update(0, 97);
    reporter.finish();
    reporter.finish();
    EXPECT_EQ(reports, (std::vector<std::int64_t>{97, 100}));
}

TEST(ProgressReporter, ReportsFromManyThreadsArriveRising) {
    std::vector<std::int64_t> reports;
    const std::int64_t partSize = 1000;
    // The callback appends without a lock, so this test also relies on the reporter running its
    // callbacks one at a time.
    ProgressReporter reporter(8 * partSize, [&](std::int64_t n) { reports.push_back(n); });
    std::vector<std::thread> parts;
    for (int p = 1; p <= 8; ++p)
        parts.emplace_back([&, p] {
            // The bound is inclusive, so each part ends on 1000 and the sum reaches 8000 with no
            // call to finish.
            for (std::int64_t s = 0; s <= partSize; s += 10) reporter.update(p, s);
        });
    for (auto& t : parts) t.join();
    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LT(reports[i - 1], reports[i]);
    EXPECT_EQ(reports.back(), 8 * partSize);
}

} // namespace
} // namespace vornhale

/*
 * Reports of 0, 30, 10, 50, 40 against a total of 40 pass on 0, 30, 40: 10 falls back, 50 becomes
 * 40, and the last 40 repeats.
 */
#include "storage-drives/ProgressReporter.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace vornhale::drives {
namespace {

TEST(DriveProgressReporter, PassesOnlyARisingSeriesHeldToTheTotal) {
    std::vector<std::int64_t> seen;
    ProgressReporter reporter(40, [&](std::int64_t done) { seen.push_back(done); });
    for (std::int64_t report : {0, 30, 10, 50, 40}) reporter.report(report);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 30, 40}));
}

} // namespace
} // namespace vornhale::drives

/*
 * Checks that cancelling a progress reaches its handler exactly once, also across threads, and
 * that its unit counts read back as set.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fp/Progress.hpp"

using vornhale::fp::Progress;

TEST(ProgressTests, TheCancellationHandlerRunsOnceWhicheverComesFirst) {
    Progress progress(10);
    int calls = 0;
    progress.setCancellationHandler([&] { ++calls; });
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 8; ++i) cancellers.emplace_back([&] { progress.cancel(); });
    for (auto& t : cancellers) t.join();
    EXPECT_TRUE(progress.isCancelled());
    // Eight threads cancel the same progress; the joins above make the plain counter readable
    // here.
    EXPECT_EQ(calls, 1);
    // A handler set after the cancellation runs at once.
    int late = 0;
    progress.setCancellationHandler([&] { ++late; });
    EXPECT_EQ(late, 1);
    progress.cancel();
    // One call from each handler: cancelling again wakes neither.
    EXPECT_EQ(calls + late, 2);
}

TEST(ProgressTests, UnitCountsAreKept) {
    Progress progress;
    EXPECT_EQ(progress.totalUnitCount(), 0);
    progress.setTotalUnitCount(512);
    progress.setCompletedUnitCount(256);
    EXPECT_EQ(progress.totalUnitCount(), 512);
    EXPECT_EQ(progress.completedUnitCount(), 256);
    EXPECT_FALSE(progress.isCancelled());
}

#include <gtest/gtest.h>

#include <future>

#include "RuntimeWorld.hpp"
#include "fileprovider/MaterializedSet.hpp"

namespace vornhale {
namespace {

using namespace vornhale::testing;

TEST(MaterializedHoldBack, WaitsForQuietWithinItsBounds) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        double now;
        double lastCreated;
        std::optional<double> waitingSince;
        std::optional<double> delay; // none: reads now
        double since;
    };
    const std::vector<Case> cases = {
        {"no creation ever", 1000, -inf, std::nullopt, std::nullopt, 0},
        {"creation long ago", 1000, 960, std::nullopt, std::nullopt, 0},
        {"creation exactly 30 s ago", 1000, 970, std::nullopt, std::nullopt, 0},
        {"creation 10 s ago, first hold", 1000, 990, std::nullopt, 20, 1000},
        {"creation 25 s ago, held 290 s", 1000, 975, 710, 5, 710},
        {"creation 1 s ago, held 290 s", 1000, 999, 710, 10, 710},
        {"held 300 s, creations go on", 1000, 999, 700, std::nullopt, 0},
        {"held longer still", 1000, 999, 500, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto hold = RoomRuntime::materializedHoldBack(c.now, c.lastCreated, c.waitingSince);
        ASSERT_EQ(hold.has_value(), c.delay.has_value()) << c.name;
        if (!hold) continue;
        EXPECT_DOUBLE_EQ(hold->delay, *c.delay) << c.name;
        EXPECT_DOUBLE_EQ(hold->waitingSince, c.since) << c.name;
    }
}

class MaterializedTest : public RuntimeTest {
protected:
    // Files named by item ids, written through the view: their content is on this machine.
    void writeThroughView(int count) {
        for (int n = 1; n <= count; ++n) writeText(visible() / std::to_string(n), "x");
        writeText(visible() / "notes.txt", "not an item id");
        // The view hands creations to the extension on its own time; until then an item
        // goes by the view's own name for it.
        const auto delivered = [&] {
            std::error_code error;
            const auto entries = std::distance(fs::directory_iterator(extensionFolder(), error), fs::directory_iterator());
            return !error && entries == count + 1;
        };
        ASSERT_TRUE(within(30s, delivered));
    }

    // One read of the whole set; how often the completion came.
    std::pair<std::optional<std::set<std::int64_t>>, int> readOnce() {
        std::promise<std::optional<std::set<std::int64_t>>> answer;
        std::atomic<int> calls{0};
        MaterializedSet::read(*manager, [&](const std::optional<std::set<std::int64_t>>& ids) {
            if (calls++ == 0) answer.set_value(ids);
        });
        auto future = answer.get_future();
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        auto ids = future.get();
        std::this_thread::sleep_for(200ms);
        return {ids, calls.load()};
    }
};

TEST_F(MaterializedTest, ASetOfSeveralPagesIsDeliveredOnce) {
    writeThroughView(450);
    std::set<std::int64_t> expected;
    for (std::int64_t n = 1; n <= 450; ++n) expected.insert(n);
    // The view takes the extension's identifiers as its answers come in; every read
    // completes once, and one soon sees them all.
    std::optional<std::set<std::int64_t>> ids;
    for (int round = 0; round < 20 && ids != expected; ++round) {
        int calls = 0;
        std::tie(ids, calls) = readOnce();
        ASSERT_EQ(calls, 1);
        ASSERT_TRUE(ids);
    }
    EXPECT_EQ(ids, expected) << "all pages, and the name that is no item id passed over";
}

TEST_F(MaterializedTest, AnEnumerationFailingAfterItsFirstPageDeliversNothing) {
    writeThroughView(450);
    manager->failMaterializedAfterFirstPage = true;
    const auto [ids, calls] = readOnce();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(ids);
}

TEST_F(MaterializedTest, TheFirstReadComesTwoSecondsAfterBootAndASecondRequestAddsNone) {
    const auto boot = std::chrono::steady_clock::now();
    const auto runtime = RoomRuntime::acquire(domain);
    std::this_thread::sleep_for(1s);
    runtime->requestMaterializedRead();
    ASSERT_TRUE(within(4s, [&] { return manager->materializedReads().size() == 1; }));
    const double at = std::chrono::duration<double>(manager->materializedReads()[0] - boot).count();
    EXPECT_GE(at, 2.0);
    EXPECT_LT(at, 4.0); // boot itself is slower on a loaded machine
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(manager->materializedReads().size(), 1u);
}

TEST_F(MaterializedTest, TheNextReadWaitsTenTimesTheLastOnesCost) {
    manager->materializedDelayMs = 1500;
    const auto runtime = RoomRuntime::acquire(domain);
    ASSERT_TRUE(within(5s, [&] { return manager->materializedReads().size() == 1; }));
    std::this_thread::sleep_for(2s); // the read's 1.5 s are over
    manager->materializedDelayMs = 0;
    const auto requested = std::chrono::steady_clock::now();
    runtime->requestMaterializedRead();
    ASSERT_TRUE(within(25s, [&] { return manager->materializedReads().size() == 2; }));
    const double after = std::chrono::duration<double>(manager->materializedReads()[1] - requested).count();
    EXPECT_GE(after, 14.9);
    // The read's measured cost is a little over its 1.5 s on a loaded machine, and ten times
    // that over.
    EXPECT_LT(after, 18.0);
}

TEST_F(MaterializedTest, CreationsHoldTheReadBackForThirtyQuietSeconds) {
    const auto runtime = RoomRuntime::acquire(domain);
    const auto created = std::chrono::steady_clock::now();
    runtime->noteCreation();
    std::this_thread::sleep_for(25s);
    EXPECT_TRUE(manager->materializedReads().empty());
    ASSERT_TRUE(within(8s, [&] { return manager->materializedReads().size() == 1; }));
    const double after = std::chrono::duration<double>(manager->materializedReads()[0] - created).count();
    EXPECT_GE(after, 30.0);
    EXPECT_LT(after, 32.0);
}

} // namespace
} // namespace vornhale

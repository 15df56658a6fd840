// Watching the folders' health: a refresh at once, then one 4 s after each, until the
// watcher's token stops it.
#include <gtest/gtest.h>

#include <thread>

#include "ModelFolders.hpp"
#include "Vornhale/Model/FolderHealth.hpp"
#include "support/ManualClock.hpp"

using namespace vornhale;
using namespace vornhale::testing;

namespace {

// Runs the health watch on a clock the test moves by hand. One folder of each kind is kept, and
// the domain lookup counts its calls, so the number of lookups is the number of refreshes.
class FolderHealthWatch : public ModelFolders {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    // Atomic because the lookup runs on the watcher's thread while the test reads and changes
    // these.
    std::atomic<int> lookups{0};
    std::atomic<bool> enabled{true};

    void SetUp() override {
        ModelFolders::SetUp();
        keep({folder("P", "Provided", MountKind::fileProvider), folder("F", "Mounted")});
        auto& health = model->folderHealth();
        health.setWaitClock(clock);
        health.setDomainLookup([this](const RoomConfig& room) -> std::optional<bool> {
            EXPECT_EQ(room.id, "P"); // only File Provider folders are looked up
            ++lookups;
            return enabled.load();
        });
    }
};

TEST_F(FolderHealthWatch, RefreshesAtOnceThenEveryFourSecondsUntilStopped) {
    // Declared before the watcher so that it outlives it: the jthread joins in its destructor,
    // which runs first.
    std::atomic<bool> ended{false};
    std::jthread watcher([&](std::stop_token stop) {
        model->folderHealth().watch(*model, stop);
        ended = true;
    });
    ASSERT_TRUE(eventually([&] { return lookups.load() == 1; }));
    // Waiting until the watcher sleeps towards 1000 + 4 = 1004 makes sure the advance below is not
    // made before its wait has begun.
    ASSERT_TRUE(clock->awaitWaitUntil(1004.0));
    EXPECT_TRUE(model->folderHealth().switchedOff().empty());

    enabled = false;
    // At 1003.9 the wait is not over; the short real sleep gives a refresh that came too early
    // time to show itself.
    clock->advance(3.9);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(lookups.load(), 1);
    clock->advance(0.1);
    // The next wait, 1004 + 4 = 1008, starts after the second refresh is done, so its results can
    // be read now.
    ASSERT_TRUE(clock->awaitWaitUntil(1008.0));
    EXPECT_EQ(lookups.load(), 2);
    EXPECT_EQ(model->folderHealth().switchedOff(), (std::set<std::string>{"P"}));

    // The clock stands still from here, so the stop itself has to end the wait.
    watcher.request_stop();
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_EQ(lookups.load(), 2);
}

TEST_F(FolderHealthWatch, AStoppedTokenEndsTheWatchBeforeAnyRefresh) {
    std::stop_source source;
    source.request_stop();
    // Called on the test's own thread: it must return by itself, since nothing advances the clock.
    model->folderHealth().watch(*model, source.get_token());
    EXPECT_EQ(lookups.load(), 0);
}

} // namespace

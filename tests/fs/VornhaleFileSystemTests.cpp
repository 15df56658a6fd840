// Loading a folder's directory: kept or not, its engine, its notifications and its lock.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/config/ConfigStore.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/VornhalePaths.hpp"
#include "fs/VolumeTesting.hpp"
#include "fs/VornhaleFileSystem.hpp"
#include "platform/Notifications.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets its own container in a temporary directory and one fake engine. The fixture holds
// that engine too, so its recorded calls can still be read after a file system has unloaded or
// gone.
class VornhaleFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The override is shared by the whole process, so TearDown clears it before another test
        // can pick it up.
        VornhalePaths::setContainerOverride(dir / "container");
        fs::create_directories(resource);
    }
    void TearDown() override { VornhalePaths::setContainerOverride(std::nullopt); }

    // Each call replaces the whole saved configuration. "Other" gets the id R2 and any other name
    // gets R1, so configure({"Other"}) leaves the folder under test without an entry, while
    // "Photos" then "Pictures" renames the same folder.
    void configure(std::vector<std::string> names, bool paused = false) {
        AppConfig config;
        for (const auto& name : names)
            config.rooms.push_back(RoomConfig(name == "Other" ? "R2" : "R1", name, MountKind::fskit, "/kept", {}));
        config.paused = paused;
        ConfigStore::save(config, VornhalePaths::configURL());
    }
    // The factory captures the fixture and hands out the same engine each time, noting root and
    // name in `made`. With a zero lock wait, a folder that is already taken fails at once instead
    // of delaying the test.
    VornhaleFileSystem::Options options() {
        return {.makeEngine =
                    [this](const RoomLayout& layout, const RoomConfig& room, const AppConfig&) {
                        made.push_back(layout.root.string() + " " + room.name);
                        return engine;
                    },
                .lockWait = 0ms};
    }
    // Waits (boundedly) until the engine has received `count` calls.
    std::vector<std::string> callsOnceThereAre(std::size_t count) {
        // At most 400 sleeps of 50 ms, about 20 s. On a timeout the calls so far are returned, so
        // the caller's comparison fails instead of hanging.
        for (int i = 0; i < 400 && engine->calls().size() < count; ++i) std::this_thread::sleep_for(50ms);
        return engine->calls();
    }
    void post(const std::string& name) { Notifications(VornhalePaths::notifyURL()).post(name); }

    TempDir dir{"vornhale-filesystem"};
    fs::path resource = dir / "container/Rooms/R1";
    std::shared_ptr<FakeVolumeEngine> engine = std::make_shared<FakeVolumeEngine>();
    std::vector<std::string> made;
};

TEST_F(VornhaleFileSystemTest, AFolderWithoutAnEntryIsServedAsItIs) {
    configure({"Other"});
    VornhaleFileSystem fileSystem(options());
    auto volume = fileSystem.load(resource);
    EXPECT_FALSE(fileSystem.managed());
    EXPECT_EQ(volume->engine(), nullptr);
    // With no entry for R1 there is no configured name, so the volume goes by the folder's own.
    EXPECT_EQ(volume->name(), "R1");
    EXPECT_TRUE(fs::is_directory(resource / "tree"));
    EXPECT_TRUE(made.empty());
    fileSystem.unload();
    EXPECT_TRUE(engine->calls().empty());
}

TEST_F(VornhaleFileSystemTest, AKeptFolderRunsItsEngineAndFollowsTheConfiguration) {
    configure({"Photos"});
    VornhaleFileSystem fileSystem(options());
    auto volume = fileSystem.load(resource);
    EXPECT_TRUE(fileSystem.managed());
    EXPECT_EQ(volume->engine(), engine);
    EXPECT_EQ(volume->name(), "Photos");
    EXPECT_EQ(made, std::vector<std::string>{resource.string() + " Photos"});
    EXPECT_EQ(engine->calls(), std::vector<std::string>{"start"});

    // The test posts nothing here: saving is enough for the new name and the pause to reach the
    // engine, together in one call.
    configure({"Pictures"}, true);
    EXPECT_EQ(callsOnceThereAre(2), (std::vector<std::string>{"start", "apply Pictures paused"}));
    post(VornhaleFileSystem::commandNotification("R1"));
    EXPECT_EQ(callsOnceThereAre(3), (std::vector<std::string>{"start", "apply Pictures paused", "nudge"}));
    // Gone from the configuration, the folder keeps its last one.
    configure({"Other"});
    // Start, apply and nudge make three calls, so the fourth must come from this save; the one
    // before it, without R1, adds none.
    configure({"Again"});
    const auto calls = callsOnceThereAre(4);
    EXPECT_EQ(calls.back(), "apply Again");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "apply Again"), 1);
    fileSystem.unload();
    EXPECT_EQ(engine->calls().back(), "stop");
}

// The late save and command arrive while the unloaded object still exists, and the last check runs
// after its destructor, so a second stop would show as well.
TEST_F(VornhaleFileSystemTest, UnloadingStopsTheEngineOnceNothingReachesItAnyMore) {
    configure({"Photos"});
    {
        VornhaleFileSystem fileSystem(options());
        fileSystem.load(resource);
        fileSystem.unload();
        EXPECT_EQ(engine->calls(), (std::vector<std::string>{"start", "stop"}));
        configure({"Renamed"});
        post(VornhaleFileSystem::commandNotification("R1"));
    }
    EXPECT_EQ(engine->calls(), (std::vector<std::string>{"start", "stop"}));
}

// Nothing is configured here, so the lock is shown to cover folders served without an engine too.
TEST_F(VornhaleFileSystemTest, OneProcessServesAFolderAtATime) {
    VornhaleFileSystem first(options());
    VornhaleFileSystem second(options());
    first.load(resource);
    EXPECT_TRUE(FileLock::isHeld(resource / "fs.lock"));
    // The directory's own lock stays free for giving the folder back.
    EXPECT_FALSE(FileLock::isHeld(resource));
    // Another process sees the folder taken, as flock(1) does.
    EXPECT_EQ(run("flock -n " + shellQuote((resource / "fs.lock").string()) + " true").exitCode, 1);
    // Caught by hand because the error number matters, not just that something was thrown.
    try {
        second.load(resource);
        ADD_FAILURE() << "a second load went through";
    } catch (const std::exception& e) {
        EXPECT_EQ(posixError(e), EBUSY);
    }
    first.unload();
    // `first` is still alive, so it is unload that frees the lock, not destruction.
    EXPECT_NO_THROW(second.load(resource));
}

TEST_F(VornhaleFileSystemTest, AFailedLoadKeepsNothing) {
    configure({"Photos"});
    {
        VornhaleFileSystem fileSystem(
            {.makeEngine = [](const RoomLayout&, const RoomConfig&, const AppConfig&) -> std::shared_ptr<VolumeEngine> {
                 throw Error("The state database cannot be opened.");
             },
             .lockWait = 0ms});
        EXPECT_THROW(fileSystem.load(resource), Error);
        // Checked while the object still exists: the failed load itself must have let the lock go.
        EXPECT_FALSE(FileLock::isHeld(resource / "fs.lock"));
        EXPECT_FALSE(fileSystem.managed());
    }
    // With no factory at all, a folder that has an entry is refused rather than served as a plain
    // one.
    VornhaleFileSystem withoutEngines({.makeEngine = nullptr, .lockWait = 0ms});
    try {
        withoutEngines.load(resource);
        ADD_FAILURE() << "a kept folder was served without its engine";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("\"Photos\" is kept"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(FileLock::isHeld(resource / "fs.lock"));
    VornhaleFileSystem missing(options());
    EXPECT_THROW(missing.load(dir / "container/Rooms/absent"), PosixError);
}

TEST(VornhaleFileSystemNamesTest, TheRoomIsTheLastComponentOfTheResource) {
    EXPECT_EQ(VornhaleFileSystem::roomID("/c/Rooms/ABC-123"), "ABC-123");
    // A trailing slash must not yield an empty id, which is what path::filename() gives for such a
    // path.
    EXPECT_EQ(VornhaleFileSystem::roomID("/c/Rooms/ABC-123/"), "ABC-123");
    EXPECT_EQ(VornhaleFileSystem::roomID("Rooms/x/../y"), "y");
    // The id ends the notification's name, so a command reaches one folder and not its neighbours.
    EXPECT_EQ(VornhaleFileSystem::commandNotification("ABC"), "app.kelvo.vornhale.room.ABC");
}

} // namespace
} // namespace vornhale::testing

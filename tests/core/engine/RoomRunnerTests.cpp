// The room runner run as a real process over a temporary container.
#include <csignal>

#include <gtest/gtest.h>

#include "core/config/ConfigStore.hpp"
#include "core/engine/RoomStatus.hpp"
#include "core/record/RoomStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "support/DamagedDatabase.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::eventually;
using vornhale::testing::RoomRunnerProcess;
using vornhale::testing::TempDir;

namespace {

// Each test launches the runner program as a separate process over its own temporary container,
// whose config.json SetUp fills with one room, R1, backed by a local folder provider. The tests
// judge the runner from outside: by its status.json, the meta entries in state.sqlite, its output
// and its exit code. A test that needs particular files in the room's folder has to put them there
// before the launch.
class RoomRunnerTest : public ::testing::Test {
protected:
    // Must stay the first member: roomDir and log are built from it, and members are initialised
    // in declaration order.
    TempDir container;
    fs::path roomDir = container / "Rooms" / "R1";
    fs::path log = container / "runner.log";

    void SetUp() override {
        // Saving announces the change in the container's Notify folder: this container's.
        VornhalePaths::setContainerOverride(container.path());
        ProviderConfig disk;
        disk.id = "disk";
        disk.name = "Disk";
        disk.kind = ProviderKind::localFolder;
        disk.settings = {{"path", (container / "storage").string()}};
        AppConfig config;
        config.providers.push_back(ProviderEntry(disk, ProviderBilling::included));
        config.rooms.push_back(RoomConfig("R1", "Docs", MountKind::fskit, (container / "Docs").string(), {"disk"}));
        ConfigStore::save(config, container / "config.json");
    }
    // The override is static state that would outlive the fixture and point later tests at this
    // test's container.
    void TearDown() override { VornhalePaths::setContainerOverride(std::nullopt); }

    // Loads the file afresh on each call. The tests take the first non-empty result as the sign
    // that the runner is up.
    std::optional<RoomStatus> status() { return RoomStatus::load(roomDir / "status.json"); }
    std::optional<std::string> meta(const std::string& key) {
        return RoomStore(roomDir / "state.sqlite", true).meta(key);
    }
    RoomRunnerProcess::Options runnerOptions() const {
        return {.container = container.path(), .room = "R1", .log = log, .program = VORNHALE_ROOM_RUNNER};
    }
    std::string output() { return vornhale::testing::readText(log); }
    // For runs expected to end by themselves. The path is quoted because the whole string is read
    // as a shell command line.
    std::string command() {
        return std::string(VORNHALE_ROOM_RUNNER) + " --container " +
               vornhale::testing::shellQuote(container.path().string()) + " --room R1";
    }
};

} // namespace

TEST_F(RoomRunnerTest, ServesTheFolderAndStopsCleanlyOnEitherSignal) {
    for (int signal : {SIGTERM, SIGINT}) {
        // Without this the SIGINT pass would find the status.json left by the SIGTERM pass, and
        // the wait below would succeed before the new process had reported.
        fs::remove_all(roomDir);
        vornhale::testing::writeText(roomDir / "staging" / "left-over", "x");
        RoomRunnerProcess runner(runnerOptions());
        ASSERT_TRUE(eventually([&] { return status().has_value(); })) << output();
        const auto first = *status();
        EXPECT_EQ(first.roomID, "R1");
        EXPECT_EQ(first.pid, runner.pid());
        EXPECT_TRUE(first.providers.contains("disk"));
        EXPECT_EQ(first.downloaded, 0);
        EXPECT_TRUE(first.build.has_value());
        EXPECT_GT(first.diskTotal, 0);
        // The entry reads 0 while the runner is working and 1 once it has stopped in order, so the
        // second read has to follow stop().
        EXPECT_EQ(meta("clean"), "0");
        EXPECT_TRUE(fs::is_empty(roomDir / "staging"));
        // The report is written anew every second.
        ASSERT_TRUE(eventually([&] {
            // One load serves both the empty check and the comparison, so they look at the same
            // report.
            auto now = status();
            return now && now->updatedAt > first.updatedAt;
        })) << output();

        EXPECT_EQ(runner.stop(signal), 0) << output();
        EXPECT_EQ(meta("clean"), "1");
        EXPECT_TRUE(status().has_value());
    }
}

TEST_F(RoomRunnerTest, AppliesConfigurationChanges) {
    RoomRunnerProcess runner(runnerOptions());
    ASSERT_TRUE(eventually([&] { return status().has_value(); })) << output();
    EXPECT_FALSE(status()->paused);
    AppConfig config = ConfigStore::load(container / "config.json");
    // Copied before paused is set, because save is given both the edited configuration and the one
    // it started from.
    const AppConfig base = config;
    config.paused = true;
    ConfigStore::save(config, base, container / "config.json");
    EXPECT_TRUE(eventually([&] {
        auto now = status();
        return now && now->paused;
    })) << output();
    EXPECT_EQ(runner.stop(SIGTERM), 0) << output();
}

TEST_F(RoomRunnerTest, ADamagedRecordEndsItWithTheReason) {
    const auto problem = vornhale::testing::writeDamagedDatabase(roomDir / "state.sqlite");
    VORNHALE_REQUIRE_PEER(problem.empty(), problem);
    auto result = vornhale::testing::run(command());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("The folder's record is damaged ("), std::string::npos) << result.output;
    // No report at all shows that the run ended before it reached its first status write.
    EXPECT_FALSE(fs::exists(roomDir / "status.json"));
}

TEST_F(RoomRunnerTest, AFolderMissingFromTheConfigurationOrBadArgumentsAreRefused) {
    auto missing = vornhale::testing::run(std::string(VORNHALE_ROOM_RUNNER) + " --container " +
                                          vornhale::testing::shellQuote(container.path().string()) + " --room R2");
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("no folder R2"), std::string::npos) << missing.output;
    // Here --room lacks its value, which gives 64, while the well-formed request for the unknown
    // R2 gives 1.
    auto usage = vornhale::testing::run(std::string(VORNHALE_ROOM_RUNNER) + " --room");
    EXPECT_EQ(usage.exitCode, 64);
}

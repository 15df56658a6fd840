// The vornhale-fs program as the mount command runs it: a real process serving a real tree.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/config/ConfigStore.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/VornhalePaths.hpp"
#include "fs/VolumeTesting.hpp"
#include "platform/MountInfo.hpp"

#ifndef VORNHALE_FS_PROGRAM
#error "the tests are told where vornhale-fs is built"
#endif

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

std::optional<MountEntry> mountAt(const fs::path& place) {
    const auto entries = parseMountInfo(readText("/proc/self/mountinfo"));
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->mountPoint == place.string()) return *it;
    return std::nullopt;
}

// Waits, within a generous bound, for a condition that the process under test brings about.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 600; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

class VornhaleFsTest : public ::testing::Test {
protected:
    void SetUp() override {
        VORNHALE_REQUIRE_FUSE();
        fs::create_directories(resource);
        fs::create_directories(place);
        fs::create_directories(secondPlace);
        VornhalePaths::setContainerOverride(container);
    }
    void TearDown() override {
        // Whatever happened, nothing stays mounted and no process of ours stays behind.
        for (const auto& mounted : {place, secondPlace})
            if (mountAt(mounted)) run("umount -l " + shellQuote(mounted.string()));
        for (pid_t pid : started) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        VornhalePaths::setContainerOverride(std::nullopt);
    }

    std::string command(const std::string& arguments) const {
        return "VORNHALE_CONTAINER=" + shellQuote(container.string()) + " " + shellQuote(VORNHALE_FS_PROGRAM) + " " +
               arguments;
    }
    std::string places(const fs::path& at) const {
        return shellQuote(resource.string()) + " " + shellQuote(at.string());
    }
    // Starts the program with these arguments as a child of the test.
    pid_t start(std::vector<std::string> arguments) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(VORNHALE_FS_PROGRAM)};
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(VORNHALE_FS_PROGRAM, argv.data());
            ::_exit(127);
        }
        started.push_back(pid);
        return pid;
    }
    static int exitCodeOf(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TempDir dir{"vornhale-fs-process"};
    fs::path container = dir / "container";
    fs::path resource = container / "Rooms/R1";
    fs::path place = dir / "place";
    fs::path secondPlace = dir / "second";
    std::vector<pid_t> started;
};

TEST_F(VornhaleFsTest, MountsInTheBackgroundAndEndsWhenUnmounted) {
    const auto mounting = run(command(places(place)));
    ASSERT_EQ(mounting.exitCode, 0) << mounting.output;
    // The volume is there as soon as the command returns.
    const auto entry = mountAt(place);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "fuse.vornhale");
    EXPECT_EQ(entry->source, resource.string());
    EXPECT_TRUE(FileLock::isHeld(resource / "fs.lock"));

    writeText(place / "note.txt", "through the volume");
    EXPECT_EQ(readText(resource / "tree/note.txt"), "through the volume");

    const auto unmounting = run("fusermount3 -u " + shellQuote(place.string()));
    ASSERT_EQ(unmounting.exitCode, 0) << unmounting.output;
    EXPECT_FALSE(mountAt(place));
    // The serving process lets the folder go as it ends.
    EXPECT_TRUE(eventually([&] { return !FileLock::isHeld(resource / "fs.lock"); }));
}

TEST_F(VornhaleFsTest, RefusesToMountOverAPlaceThatIsNotEmpty) {
    writeText(place / "already here", "x");
    const auto result = run(command(places(place)));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("not an empty folder"), std::string::npos) << result.output;
    EXPECT_FALSE(mountAt(place));
    EXPECT_EQ(readText(place / "already here"), "x");
}

TEST_F(VornhaleFsTest, WrongArgumentsAreAUsageError) {
    for (const std::string& arguments :
         {std::string(), shellQuote(resource.string()), places(place) + " extra", "-x " + places(place)}) {
        const auto result = run(command(arguments));
        EXPECT_EQ(result.exitCode, 64) << arguments;
        EXPECT_NE(result.output.find("usage: vornhale-fs"), std::string::npos) << result.output;
    }
    EXPECT_FALSE(mountAt(place));
}

TEST_F(VornhaleFsTest, AKeptFolderWhoseEngineCannotBeMadeIsNotServed) {
    AppConfig config;
    config.rooms.push_back(RoomConfig("R1", "Photos", MountKind::fskit, "/kept", {}));
    ConfigStore::save(config, VornhalePaths::configURL());
    // The state database cannot be opened where a folder stands in its place.
    fs::create_directories(resource / "state.sqlite");
    const auto result = run(command(places(place)));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("vornhale-fs: "), std::string::npos) << result.output;
    EXPECT_FALSE(mountAt(place));
    EXPECT_FALSE(FileLock::isHeld(resource / "fs.lock"));
}

TEST_F(VornhaleFsTest, ASecondServerOfTheFolderWaitsForTheFirstToEnd) {
    ASSERT_EQ(run(command(places(place))).exitCode, 0);
    const pid_t second = start({resource.string(), secondPlace.string()});
    // While the first serves the folder, the second cannot have mounted it.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(mountAt(secondPlace));
    EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0);

    ASSERT_EQ(run("fusermount3 -u " + shellQuote(place.string())).exitCode, 0);
    EXPECT_EQ(exitCodeOf(second), 0);
    EXPECT_TRUE(mountAt(secondPlace));
    writeText(secondPlace / "after", "second server");
    EXPECT_EQ(readText(resource / "tree/after"), "second server");
    EXPECT_EQ(run("fusermount3 -u " + shellQuote(secondPlace.string())).exitCode, 0);
}

// The mount command decides by these two statuses: 75 to try again later, 69 to say that
// FUSE cannot be used on this machine.
TEST_F(VornhaleFsTest, AFolderStillServedAfterTheWaitEndsWithTryAgain) {
    const auto held = FileLock::acquire(resource / "fs.lock", true, false);
    ASSERT_TRUE(held);
    const auto result = run(command(places(place)));
    EXPECT_EQ(result.exitCode, 75) << result.output;
    EXPECT_NE(result.output.find("Another process serves"), std::string::npos) << result.output;
    EXPECT_FALSE(mountAt(place));
}

TEST_F(VornhaleFsTest, WithoutAUsableFuseDeviceItEndsWithUnavailable) {
    // In a mount namespace of its own, an empty /dev: there is no device to open, not even for root.
    const auto result =
        run("unshare --mount sh -c " + shellQuote(detachCopiedFuseMounts() + "mount -t tmpfs none /dev && exec env " +
                                               command(places(place))));
    EXPECT_EQ(result.exitCode, 69) << result.output;
    EXPECT_FALSE(mountAt(place));
}

TEST_F(VornhaleFsTest, AKilledServerLeavesTheTreeIntactAndTheMountCleanable) {
    const pid_t server = start({"-f", resource.string(), place.string()});
    ASSERT_TRUE(eventually([&] { return mountAt(place).has_value(); }));
    ASSERT_EQ(run("head -c 3000000 /dev/urandom > " + shellQuote((dir / "data").string())).exitCode, 0);
    ASSERT_EQ(run("mkdir " + shellQuote((place / "folder").string()) + " && cp " + shellQuote((dir / "data").string()) +
                  " " + shellQuote((place / "folder/data").string()))
                  .exitCode,
              0);

    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ::waitpid(server, nullptr, 0);
    EXPECT_EQ(readText(resource / "tree/folder/data"), readText(dir / "data"));
    // Anything the kernel must ask the dead server finds the connection gone.
    struct stat st {};
    EXPECT_NE(::stat((place / "never looked up").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOTCONN);

    const auto cleaning = run("fusermount3 -u " + shellQuote(place.string()));
    EXPECT_EQ(cleaning.exitCode, 0) << cleaning.output;
    EXPECT_FALSE(mountAt(place));
    // The folder is free for the next server.
    ASSERT_EQ(run(command(places(place))).exitCode, 0);
    EXPECT_EQ(readText(place / "folder/data"), readText(dir / "data"));
    EXPECT_EQ(run("fusermount3 -u " + shellQuote(place.string())).exitCode, 0);
}

} // namespace
} // namespace vornhale::testing

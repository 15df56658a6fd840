#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "RuntimeWorld.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "fp/DomainRegistry.hpp"
#include "fp/HostControl.hpp"
#include "fp/System.hpp"
#include "platform/MountInfo.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using namespace std::chrono_literals;
using namespace vornhale::testing;
namespace fs = std::filesystem;

// A kept folder over a local-folder storage, in a container and home of the test's own, served
// by vornhale-fileprovider as a real process. Every host it started is ended by its pid.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VORNHALE_CONTAINER", (dir_ / "container").c_str(), 1);
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "storage");
        fp::System::setRoots(dir_ / "container" / "FileProvider", dir_ / "home" / "CloudStorage");
        VornhalePaths::createContainer();
        ProviderConfig provider;
        provider.id = "disk";
        provider.kind = ProviderKind::localFolder;
        provider.name = "Disk";
        provider.settings["path"] = (dir_ / "storage").string();
        AppConfig config;
        config.providers.push_back(ProviderEntry(provider, ProviderBilling::included));
        config.rooms.push_back(RoomConfig("R1", "Docs", MountKind::fileProvider, "", {"disk"}));
        ConfigStore::save(config, VornhalePaths::configURL());
        fp::DomainRecord record{"R1", "Docs", true, fp::DomainRegistry::chooseVisibleFolder("Docs", "R1"), 1};
        fp::DomainRegistry::write(record);
    }

    void TearDown() override {
        for (const pid_t pid : started_) {
            if (::kill(pid, 0) != 0) continue;
            ::kill(pid, SIGTERM);
            if (!within(10s, [&] { return ::kill(pid, 0) != 0 || zombie(pid); })) ::kill(pid, SIGKILL);
        }
        unmountInside();
    }

    static bool zombie(pid_t pid) {
        const auto text = readText("/proc/" + std::to_string(pid) + "/stat");
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    }
    void unmountInside() {
        const auto prefix = dir_.path().string() + "/";
        for (const auto& entry : parseMountInfo(readText("/proc/self/mountinfo")))
            if (entry.mountPoint.rfind(prefix, 0) == 0) run("fusermount3 -u -z " + shellQuote(entry.mountPoint));
    }

    CommandResult program(const std::string& arguments) {
        return run(shellQuote(VORNHALE_FILEPROVIDER_PROGRAM) + " " + arguments);
    }
    // Starts the host; it answers once the view is mounted.
    pid_t serve() {
        // The host stays in the background: its output goes to a file, not to our pipe.
        const auto log = dir_ / "host.log";
        const auto result = program("--domain R1 >>" + shellQuote(log.string()) + " 2>&1");
        EXPECT_EQ(result.exitCode, 0) << readText(log);
        const auto answer = fp::HostControl::tryCall("R1", {{"call", "present"}});
        EXPECT_TRUE(answer);
        const pid_t pid = answer ? (*answer)["pid"].get<pid_t>() : 0;
        if (pid > 0) started_.push_back(pid);
        return pid;
    }
    fs::path view() const { return dir_ / "home" / "CloudStorage" / "Vornhale-Docs"; }
    std::string sql(const std::string& statement) {
        return sqliteReadOnly(RoomLayout(VornhalePaths::roomURL("R1")).database(), statement).output;
    }

    TempDir dir_{"vornhale-program"};
    std::vector<pid_t> started_;
};

TEST_F(ProgramTest, FilesCopiedIntoTheViewBecomeItemsAndSurviveAKilledHost) {
    const pid_t first = serve();
    ASSERT_GT(first, 0);
    writeText(dir_ / "source.txt", std::string(100000, 'v') + "end");
    ASSERT_EQ(run("cp " + shellQuote((dir_ / "source.txt").string()) + " " + shellQuote((view() / "a.txt").string()))
                  .exitCode,
              0);
    ASSERT_EQ(run("mkdir " + shellQuote((view() / "sub").string())).exitCode, 0);
    ASSERT_EQ(run("python3 -c \"open('" + (view() / "sub" / "p.txt").string() + "','w').write('py')\"").exitCode, 0);
    EXPECT_TRUE(within(20s, [&] { return sql("SELECT name FROM items ORDER BY name").find("p.txt") != std::string::npos; }))
        << sql("SELECT name FROM items");
    EXPECT_TRUE(within(20s, [&] { return sql("SELECT count(*) FROM items WHERE name IN ('a.txt', 'sub')") == "2"; }));

    ::kill(first, SIGKILL);
    ASSERT_TRUE(within(10s, [&] { return ::kill(first, 0) != 0 || zombie(first); }));
    unmountInside();
    const pid_t second = serve();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(readText(view() / "a.txt"), readText(dir_ / "source.txt"));
    EXPECT_EQ(readText(view() / "sub" / "p.txt"), "py");
}

TEST_F(ProgramTest, AWrongUseSaysSo) {
    EXPECT_EQ(program("--nonsense").exitCode, 64);
}

} // namespace
} // namespace vornhale

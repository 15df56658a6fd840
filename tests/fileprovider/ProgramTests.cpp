#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <random>
#include <thread>

#include "RuntimeWorld.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/ImportNote.hpp"
#include "core/engine/RoomCommand.hpp"
#include "fileprovider/RoomRuntime.hpp"
#include "fp/DomainManager.hpp"
#include "fp/DomainRegistry.hpp"
#include "fp/HostControl.hpp"
#include "fp/System.hpp"
#include "fphost/DomainView.hpp"
#include "platform/MountInfo.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using namespace std::chrono_literals;
using namespace vornhale::testing;
namespace fs = std::filesystem;

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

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
        const auto result = run("VORNHALE_LOG_STDERR=1 " + shellQuote(VORNHALE_FILEPROVIDER_PROGRAM) + " --domain R1 >>" +
                                shellQuote(log.string()) + " 2>&1");
        EXPECT_EQ(result.exitCode, 0) << readText(log);
        const auto answer = fp::HostControl::tryCall("R1", {{"call", "present"}});
        EXPECT_TRUE(answer);
        const pid_t pid = answer ? (*answer)["pid"].get<pid_t>() : 0;
        if (pid > 0) started_.push_back(pid);
        return pid;
    }
    fs::path view() const { return dir_ / "home" / "CloudStorage" / "Vornhale-Docs"; }
    std::string sql(const std::string& statement) {
        return sqliteReadOnly(layout().database(), statement).output;
    }
    RoomLayout layout() const { return RoomLayout(VornhalePaths::roomURL("R1")); }
    fs::path storage() const { return dir_ / "storage"; }
    void send(const RoomCommand& command) { command.send(layout(), "R1"); }
    // Asks the engine to upload now, once a second, until the condition holds.
    template <typename Condition> bool uploadingUntil(std::chrono::milliseconds limit, Condition condition) {
        auto asked = std::chrono::steady_clock::time_point{};
        return within(limit, [&] {
            if (std::chrono::steady_clock::now() - asked > 1s) {
                send(RoomCommand(RoomCommand::Operation::uploadNow, ""));
                asked = std::chrono::steady_clock::now();
            }
            return condition();
        });
    }
    // Ends the host with the signal and clears any mount it leaves behind. Its lock goes only
    // with its last thread, which may outlive the process's first one by a while; a host that
    // stops its runtime first may take long on a loaded machine.
    void endHost(pid_t pid, int signal) {
        ::kill(pid, signal);
        ASSERT_TRUE(within(60s, [&] { return !FileLock::isHeld(fp::DomainRegistry::hostLock("R1")); }));
        unmountInside();
    }
    void killHost(pid_t pid) { endHost(pid, SIGKILL); }
    // The fetches' temporary files the runtime has in the domain's temporary directory.
    std::vector<fs::path> fetchFiles() const {
        std::vector<fs::path> found;
        std::error_code none;
        for (const auto& entry : fs::directory_iterator(fp::DomainRegistry::temporaryDirectory("R1"), none))
            if (entry.path().filename().string().rfind(RoomRuntime::temporaryPrefix, 0) == 0)
                found.push_back(entry.path());
        return found;
    }
    int synced() { return std::atoi(sql("SELECT count(*) FROM files WHERE state = 1").c_str()); }
    bool dataless(const fs::path& path) {
        return ::getxattr(path.c_str(), fp::DomainView::datalessAttribute, nullptr, 0) >= 0;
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

    killHost(first);
    const pid_t second = serve();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(readText(view() / "a.txt"), readText(dir_ / "source.txt"));
    EXPECT_EQ(readText(view() / "sub" / "p.txt"), "py");
}

TEST_F(ProgramTest, AHostKilledWhileUploadingAndWhileFetchingLosesNoByte) {
    pid_t host = serve();
    ASSERT_GT(host, 0);
    // Many files, so that the kill meets the uploads part-way; one of them written twice.
    std::map<std::string, std::string> written;
    for (int i = 0; i < 150; ++i) written["d" + std::to_string(i % 5) + "/f" + std::to_string(i)] = randomBytes(600000, i);
    written["big.bin"] = randomBytes(96 << 20, 1000);
    for (const auto& [name, bytes] : written) {
        fs::create_directories((view() / name).parent_path());
        writeText(view() / name, bytes);
    }
    written["d0/f0"] = "written again " + randomBytes(1000, 7);
    writeText(view() / "d0/f0", written["d0/f0"]);
    const int files = static_cast<int>(written.size());
    ASSERT_TRUE(within(60s, [&] { return sql("SELECT count(*) FROM files") == std::to_string(files); }))
        << sql("SELECT path FROM files");

    // Uploading: the host dies once the first upload settled.
    ASSERT_TRUE(uploadingUntil(120s, [&] { return synced() > 0; }));
    killHost(host);
    EXPECT_LT(synced(), files) << "the kill came after the uploads";
    EXPECT_EQ(sql("SELECT value FROM meta WHERE key = 'clean'"), "0");
    host = serve();
    ASSERT_GT(host, 0);
    for (const auto& [name, bytes] : written) EXPECT_EQ(readText(view() / name), bytes) << name;
    ASSERT_TRUE(uploadingUntil(120s, [&] { return synced() == files; })) << sql("SELECT path, state FROM files WHERE state != 1");

    // Fetching: every file freed, then the host dies while the big one comes back.
    send(RoomCommand(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail)));
    ASSERT_TRUE(within(60s, [&] {
        return std::all_of(written.begin(), written.end(), [&](const auto& file) { return dataless(view() / file.first); });
    }));
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        const auto path = (view() / "big.bin").string();
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execlp("cat", "cat", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const bool fetching = within(60s, [&] {
        const auto found = fetchFiles();
        std::error_code none;
        return !found.empty() && fs::file_size(found.front(), none) > 0 && !none;
    });
    killHost(host);
    int status = 0;
    ::waitpid(reader, &status, 0);
    ASSERT_TRUE(fetching) << "the fetch was never seen under way";
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the read ended whole before the kill";
    EXPECT_TRUE(dataless(view() / "big.bin") || !fs::exists(view() / "big.bin")); // the mount is gone
    host = serve();
    ASSERT_GT(host, 0);
    EXPECT_TRUE(dataless(view() / "big.bin")) << "a fetch cut short leaves the file cloud-only";
    EXPECT_TRUE(within(20s, [&] { return fetchFiles().empty(); })) << "the cut fetch's temporary file stays";
    for (const auto& [name, bytes] : written) EXPECT_EQ(readText(view() / name), bytes) << name;
    EXPECT_TRUE(within(30s, [&] { return sql("SELECT state FROM files WHERE path = 'big.bin'") == "1"; }))
        << "the file read whole again is synced";

    // The record the kills left is recovered: a stop now leaves it clean.
    endHost(host, SIGTERM);
    EXPECT_EQ(sql("SELECT value FROM meta WHERE key = 'clean'"), "1");
}

TEST_F(ProgramTest, AThousandFileImportEndsWithItsMarkGoneAndEveryFileAnItem) {
    fp::System::setHostProgram(VORNHALE_FILEPROVIDER_PROGRAM);
    const pid_t host = serve();
    ASSERT_GT(host, 0);
    const auto incoming = dir_ / "incoming";
    for (int i = 0; i < 1000; ++i)
        writeText(incoming / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)), randomBytes(100 + i, i));
    ImportNote note;
    note.files = 1000;
    note.since = std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
    note.save(layout());

    fp::DomainManager::import(fp::Domain("R1", "Docs"), incoming);
    EXPECT_TRUE(within(120s, [&] { return !fs::exists(layout().importing()); })) << "the import's mark stays";
    EXPECT_EQ(sql("SELECT count(*) FROM items WHERE kind = 1"), "1000");
    EXPECT_EQ(sql("SELECT count(*) FROM items WHERE kind = 0"), "10");
    EXPECT_TRUE(within(60s, [&] { return sql("SELECT count(*) FROM files") == "1000"; }));
    for (int i = 0; i < 1000; i += 97) {
        const auto name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i);
        EXPECT_EQ(readText(view() / name), randomBytes(100 + i, i)) << name;
    }
}

TEST_F(ProgramTest, ChangesComeInBatchesUnderTheAnchorAndAnUnreadableAnchorIsListedAgain) {
    pid_t host = serve();
    ASSERT_GT(host, 0);
    // More files than one batch of changes or one page of a folder's listing holds, written by python3.
    const int files = 1200;
    ASSERT_EQ(run("python3 -c \"import os\nfor i in range(" + std::to_string(files) + "):\n d = '" + view().string() +
                  "/d%d' % (i % 2)\n os.makedirs(d, exist_ok=True)\n open(d + '/f%d' % i, 'w').write('file %d' % i)\"")
                  .exitCode,
              0);
    ASSERT_TRUE(uploadingUntil(180s, [&] { return synced() == files; })) << sql("SELECT count(*) FROM files");
    // Freeing changes every item at once: the view hears of each through batches that say more is coming.
    send(RoomCommand(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail)));
    const auto allDataless = [&] {
        for (int i = 0; i < files; ++i)
            if (!dataless(view() / ("d" + std::to_string(i % 2)) / ("f" + std::to_string(i)))) return false;
        return true;
    };
    EXPECT_TRUE(within(60s, allDataless)) << sql("SELECT count(*) FROM files WHERE state = 2");

    // The host's anchor, unreadable while no host runs.
    endHost(host, SIGTERM);
    const auto system = fp::DomainRegistry::folderOf("R1") / "system.sqlite";
    const auto anchor = [&] { return sqliteReadOnly(system, "SELECT CAST(value AS TEXT) FROM meta WHERE key = 'anchor'").output; };
    EXPECT_NE(anchor().find('.'), std::string::npos) << anchor();
    ASSERT_EQ(run("sqlite3 " + shellQuote(system.string()) + " \"UPDATE meta SET value = CAST('garbage' AS BLOB) WHERE key = 'anchor'\"")
                  .exitCode,
              0);
    host = serve();
    ASSERT_GT(host, 0);
    EXPECT_TRUE(within(30s, [&] { return readText(dir_ / "host.log").find("anchor expired") != std::string::npos; }))
        << readText(dir_ / "host.log");
    EXPECT_TRUE(within(30s, [&] {
        const auto text = anchor();
        const auto dot = text.find('.');
        return dot != std::string::npos && dot > 0 && text.find_first_not_of("0123456789.") == std::string::npos;
    })) << anchor();
    std::size_t listed = 0;
    for (int d = 0; d < 2; ++d) listed += std::distance(fs::directory_iterator(view() / ("d" + std::to_string(d))), {});
    EXPECT_EQ(listed, static_cast<std::size_t>(files));
    EXPECT_TRUE(allDataless());
    EXPECT_EQ(readText(view() / "d1" / "f7"), "file 7");
    // The host serves on: a new file becomes an item.
    writeText(view() / "after.txt", "after");
    EXPECT_TRUE(within(30s, [&] { return sql("SELECT count(*) FROM items WHERE name = 'after.txt'") == "1"; }));
}

TEST_F(ProgramTest, AWrongUseSaysSo) {
    EXPECT_EQ(program("--nonsense").exitCode, 64);
}

} // namespace
} // namespace vornhale

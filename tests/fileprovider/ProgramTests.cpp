#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "ItemTemplate.hpp"
#include "RuntimeWorld.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/ImportNote.hpp"
#include "core/engine/RoomCommand.hpp"
#include "fileprovider/FileProviderExtension.hpp"
#include "fileprovider/RoomRuntime.hpp"
#include "fp/DomainManager.hpp"
#include "fp/DomainRegistry.hpp"
#include "fp/HostControl.hpp"
#include "fp/System.hpp"
#include "fphost/DomainView.hpp"
#include "fphost/ViewStore.hpp"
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
        // What the hosts said goes with a failure: the folder that holds it goes with the test.
        if (HasFailure()) std::fprintf(stderr, "host log:\n%s\n", readText(dir_ / "host.log").c_str());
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
    std::string idOf(const std::string& name) { return sql("SELECT id FROM items WHERE name = '" + name + "'"); }
    // Runs the body with the folder's extension in the test's own process, once no host serves
    // the folder. What it makes or removes at a caller's request is not reported back through
    // the feed: the host's view learns of it only as the feed tells.
    template <typename Body> void withExtensionHere(Body&& body) {
        {
            FileProviderExtension extension(fp::Domain("R1", "Docs"));
            body(extension);
            extension.invalidate();
        }
        RoomRuntime::stopAll();
        ASSERT_FALSE(FileLock::isHeld(servingLock()));
    }
    // Held by the runtime that serves the folder, whichever process it runs in.
    fs::path servingLock() const { return layout().root / "fs.lock"; }
    std::string hostLog() { return readText(dir_ / "host.log"); }
    // The host's own record of its view, and the working set's anchor it keeps there.
    static fs::path viewStore() { return fp::DomainRegistry::folderOf("R1"); }
    static std::string viewAnchor() {
        return sqliteReadOnly(viewStore() / "system.sqlite", "SELECT CAST(value AS TEXT) FROM meta WHERE key = 'anchor'")
            .output;
    }
    // The anchor made unreadable while no host runs: the next host learns every item again.
    static bool spoilViewAnchor() {
        return run("sqlite3 " + shellQuote((viewStore() / "system.sqlite").string()) +
                   " \"UPDATE meta SET value = CAST('garbage' AS BLOB) WHERE key = 'anchor'\"")
                   .exitCode == 0;
    }
    // Once the view has followed every change of the items up to now.
    bool followed() {
        return within(30s, [&] {
            return std::atoll(viewAnchor().c_str()) >= std::atoll(sql("SELECT max(sequence) FROM items").c_str());
        });
    }
    // The host ended and started again with the anchor unreadable, once the new one has
    // learned every item again from the extension, as the view does when the extension changes
    // them all (freeing them, say). Its pid, or 0 when it did not get that far.
    pid_t serveListingAgain(pid_t host) {
        endHost(host, SIGTERM);
        const auto expiries = [&] {
            std::size_t count = 0;
            const auto log = hostLog();
            for (auto at = log.find("anchor expired"); at != std::string::npos; at = log.find("anchor expired", at + 1))
                ++count;
            return count;
        };
        const auto before = expiries();
        if (!spoilViewAnchor()) return 0;
        const pid_t again = serve();
        if (again <= 0) return 0;
        if (!within(30s, [&] { return expiries() > before; })) {
            ADD_FAILURE() << "the anchor never expired: " << hostLog();
            return 0;
        }
        if (!followed()) {
            ADD_FAILURE() << "the view stays at " << viewAnchor();
            return 0;
        }
        return again;
    }
    // The domain removed by the program with what its view holds, as a folder is given back;
    // where that is, or nothing when it failed.
    fs::path giveBack() {
        const auto removed = program("--remove preserve --domain R1");
        EXPECT_EQ(removed.exitCode, 0) << removed.output;
        // The program names the folder it kept them in on a line of its own.
        fs::path kept;
        std::istringstream lines(removed.output);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind('/', 0) == 0) kept = line;
        EXPECT_FALSE(kept.empty()) << removed.output;
        return kept;
    }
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
    const StepClock progress;
    pid_t host = serve();
    ASSERT_GT(host, 0);
    progress("served");
    // More files than one batch of changes or one page of a folder's listing holds, written by python3.
    const int files = 1200;
    ASSERT_EQ(run("python3 -c \"import os\nfor i in range(" + std::to_string(files) + "):\n d = '" + view().string() +
                  "/d%d' % (i % 2)\n os.makedirs(d, exist_ok=True)\n open(d + '/f%d' % i, 'w').write('file %d' % i)\"")
                  .exitCode,
              0);
    progress("written");
    ASSERT_TRUE(uploadingUntil(180s, [&] { return synced() == files; })) << sql("SELECT count(*) FROM files");
    progress("uploaded");
    // Freeing changes every item at once: the view hears of each through batches that say more is coming.
    send(RoomCommand(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail)));
    const auto allDataless = [&] {
        for (int i = 0; i < files; ++i)
            if (!dataless(view() / ("d" + std::to_string(i % 2)) / ("f" + std::to_string(i)))) return false;
        return true;
    };
    EXPECT_TRUE(within(60s, allDataless)) << sql("SELECT count(*) FROM files WHERE state = 2");
    progress("freed");

    // The host's anchor, unreadable while no host runs.
    endHost(host, SIGTERM);
    progress("ended");
    EXPECT_NE(viewAnchor().find('.'), std::string::npos) << viewAnchor();
    ASSERT_TRUE(spoilViewAnchor());
    host = serve();
    ASSERT_GT(host, 0);
    progress("served again");
    EXPECT_TRUE(within(30s, [&] { return readText(dir_ / "host.log").find("anchor expired") != std::string::npos; }))
        << readText(dir_ / "host.log");
    progress("anchor expired");
    EXPECT_TRUE(within(30s, [&] {
        const auto text = viewAnchor();
        const auto dot = text.find('.');
        return dot != std::string::npos && dot > 0 && text.find_first_not_of("0123456789.") == std::string::npos;
    })) << viewAnchor();
    progress("anchor restored");
    std::size_t listed = 0;
    for (int d = 0; d < 2; ++d) listed += std::distance(fs::directory_iterator(view() / ("d" + std::to_string(d))), {});
    EXPECT_EQ(listed, static_cast<std::size_t>(files));
    progress("listed");
    EXPECT_TRUE(allDataless());
    EXPECT_EQ(readText(view() / "d1" / "f7"), "file 7");
    progress("fetched");
    // The host serves on: a new file becomes an item.
    writeText(view() / "after.txt", "after");
    EXPECT_TRUE(within(30s, [&] { return sql("SELECT count(*) FROM items WHERE name = 'after.txt'") == "1"; }));
}

TEST_F(ProgramTest, ACreationOfANameTakenBehindTheViewsBackIsRenamedAndMadeAgain) {
    pid_t host = serve();
    ASSERT_GT(host, 0);
    writeText(view() / "before.txt", "before");
    ASSERT_TRUE(within(20s, [&] { return !idOf("before.txt").empty(); }));
    endHost(host, SIGTERM);
    // Another caller makes report.txt; the view never hears of it.
    writeText(dir_ / "theirs", "their bytes");
    withExtensionHere([&](FileProviderExtension& extension) {
        Template theirs;
        theirs.identifier = "THEIRS";
        theirs.name = "report.txt";
        theirs.size = 11;
        std::optional<fp::Error> failure;
        bool made = false;
        extension.createItem(theirs, fp::ItemFields::filename, dir_ / "theirs", {}, [&](auto item, auto, auto, auto error) {
            made = item != nullptr;
            failure = error;
        });
        EXPECT_TRUE(made && !failure) << (failure ? failure->description() : "");
    });
    const auto theirs = idOf("report.txt");
    ASSERT_FALSE(theirs.empty());

    host = serve();
    ASSERT_GT(host, 0);
    EXPECT_FALSE(fs::exists(view() / "report.txt"));
    ASSERT_EQ(run("printf 'my bytes' > " + shellQuote((view() / "report.txt").string())).exitCode, 0);
    EXPECT_TRUE(within(30s, [&] { return fs::exists(view() / "report.txt 2"); })) << hostLog();
    EXPECT_EQ(readText(view() / "report.txt 2"), "my bytes");
    EXPECT_NE(hostLog().find("report.txt collides at the extension; it is now report.txt 2"), std::string::npos);
    EXPECT_TRUE(within(30s, [&] { return !idOf("report.txt 2").empty(); }));
    EXPECT_EQ(idOf("report.txt"), theirs);

    // Both upload with their own bytes; the upload's change brings the other item to the view.
    ASSERT_TRUE(uploadingUntil(120s, [&] { return synced() == 3; })) << sql("SELECT path, state FROM files");
    ASSERT_TRUE(within(30s, [&] { return fs::exists(view() / "report.txt"); }));
    EXPECT_EQ(readText(view() / "report.txt"), "their bytes");
    EXPECT_EQ(readText(view() / "report.txt 2"), "my bytes");
    EXPECT_EQ(sql("SELECT path FROM files ORDER BY path"), "before.txt\nreport.txt\nreport.txt 2");
}

TEST_F(ProgramTest, WhileRetiringEveryCallIsUnavailableNoRuntimeServesAndDownloadedFilesStillRead) {
    const pid_t host = serve();
    ASSERT_GT(host, 0);
    const auto freed = randomBytes(200000, 5);
    writeText(view() / "kept.txt", "kept bytes");
    writeText(view() / "freed.bin", freed);
    ASSERT_TRUE(uploadingUntil(120s, [&] { return synced() == 2; })) << sql("SELECT path, state FROM files");
    send(RoomCommand(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail)));
    ASSERT_TRUE(within(60s, [&] { return dataless(view() / "kept.txt") && dataless(view() / "freed.bin"); }));
    // Read once: its bytes are now downloaded into the view.
    EXPECT_EQ(readText(view() / "kept.txt"), "kept bytes");
    EXPECT_FALSE(dataless(view() / "kept.txt"));
    ASSERT_TRUE(FileLock::isHeld(servingLock()));

    writeText(layout().retiring(), "{}");
    EXPECT_TRUE(within(30s, [&] { return !FileLock::isHeld(servingLock()); })) << "the runtime serves on";
    // A fetch and a creation both reach the extension, which serves neither.
    EXPECT_NE(run("cat " + shellQuote((view() / "freed.bin").string()) + " >/dev/null").exitCode, 0);
    writeText(view() / "new.txt", "new");
    EXPECT_TRUE(within(30s, [&] { return hostLog().find("create failed: ") != std::string::npos; })) << hostLog();
    EXPECT_NE(hostLog().find("cannot serve R1: "), std::string::npos) << hostLog();
    EXPECT_TRUE(idOf("new.txt").empty());
    EXPECT_FALSE(FileLock::isHeld(servingLock())) << "a runtime booted while retiring";
    EXPECT_TRUE(dataless(view() / "freed.bin"));
    EXPECT_EQ(readText(view() / "kept.txt"), "kept bytes");

    // Once the record goes, the next call is served again.
    fs::remove(layout().retiring());
    EXPECT_TRUE(within(120s, [&] { return !idOf("new.txt").empty(); })) << hostLog();
    EXPECT_EQ(readText(view() / "freed.bin"), freed);
}

TEST_F(ProgramTest, RenamesAndDeletionsReachTheTablesAndTheFeedsRemovalsGoOnceTheAnchorPassesThem) {
    pid_t host = serve();
    ASSERT_GT(host, 0);
    for (const auto* name : {"a.txt", "b.txt", "c.txt", "d/e.txt", "d/f/g.txt", "old/x.txt", "old/y/z.txt"}) {
        fs::create_directories((view() / name).parent_path());
        writeText(view() / name, name);
    }
    ASSERT_TRUE(within(30s, [&] { return sql("SELECT count(*) FROM files") == "7"; })) << sql("SELECT path FROM files");
    const auto a = idOf("a.txt");
    // A rename over another file, a removal and a removal of a tree, by coreutils and python3.
    const auto at = [&](const char* name) { return shellQuote((view() / name).string()); };
    ASSERT_EQ(run("mv " + at("a.txt") + " " + at("b.txt") + " && rm " + at("c.txt")).exitCode, 0);
    ASSERT_EQ(run("python3 -c \"import shutil; shutil.rmtree('" + (view() / "d").string() + "')\"").exitCode, 0);
    EXPECT_TRUE(within(30s, [&] {
        return sql("SELECT name FROM items WHERE kind = 1 ORDER BY name") == "b.txt\nx.txt\nz.txt";
    })) << sql("SELECT name FROM items");
    EXPECT_EQ(idOf("b.txt"), a);
    EXPECT_TRUE(within(30s, [&] { return sql("SELECT path FROM files ORDER BY path") == "b.txt\nold/x.txt\nold/y/z.txt"; }))
        << sql("SELECT path FROM files");
    endHost(host, SIGTERM);
    // The view made each of them itself, one item at a time: nothing of it comes back through the feed.
    EXPECT_EQ(sql("SELECT count(*) FROM removed_items"), "0");

    // A removal of a tree at another caller's request reports what went with the folder.
    const auto old = idOf("old"), x = idOf("x.txt"), y = idOf("y"), z = idOf("z.txt");
    withExtensionHere([&](FileProviderExtension& extension) {
        std::optional<fp::Error> failure = fp::Error::cocoa(1);
        extension.deleteItem(old, {}, fp::DeletionOptions::recursive, [&](auto error) { failure = error; });
        EXPECT_FALSE(failure) << failure->description();
    });
    const std::vector<std::string> below{x, y, z};
    std::vector<std::string> recorded;
    for (const auto& id : below) recorded.push_back(sql("SELECT id FROM removed_items WHERE id = " + id));
    EXPECT_EQ(recorded, below);

    // The host's first batch tells the view of them; the batch after an anchor past their
    // sequence drops the records.
    host = serve();
    ASSERT_GT(host, 0);
    EXPECT_TRUE(within(30s, [&] { return !fs::exists(view() / "old" / "x.txt") && !fs::exists(view() / "old" / "y"); }));
    EXPECT_EQ(readText(view() / "b.txt"), "a.txt");
    const auto anchored = [&] { return std::atoll(viewAnchor().c_str()); };
    const auto last = std::atoll(sql("SELECT max(sequence) FROM removed_items").c_str());
    // An upload's change moves the anchor past them; the batch of the next upload's change
    // starts beyond them.
    ASSERT_TRUE(uploadingUntil(120s, [&] { return synced() == 1 && anchored() > last; }))
        << sql("SELECT path, state FROM files") << " anchor " << anchored() << " last removal " << last;
    writeText(view() / "later.txt", "later");
    EXPECT_TRUE(uploadingUntil(120s, [&] { return synced() == 2 && sql("SELECT count(*) FROM removed_items") == "0"; }))
        << sql("SELECT id, sequence FROM removed_items") << " anchor " << anchored();
}

TEST_F(ProgramTest, AnImportedFileOfUnknownContentIsAnsweredWithNeitherItemNorError) {
    pid_t host = serve();
    ASSERT_GT(host, 0);
    endHost(host, SIGTERM);
    // Taken in by an import, yet without its content in the view: its creation goes with a size
    // and no content, which the extension has never seen.
    std::uint64_t unknown = 0;
    {
        fp::ViewStore store(viewStore());
        fp::ViewNode node;
        node.parent = fp::ViewNode::rootID;
        node.name = "unknown.bin";
        node.kind = fp::NodeKind::file;
        node.mode = 0644;
        node.size = 100;
        node.pending = (fp::ItemFields::contents | fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier).raw();
        node.changes = 1;
        node.imported = true;
        node.sequence = store.nextSequence();
        unknown = store.insert(node).id;
    }
    host = serve();
    ASSERT_GT(host, 0);
    writeText(view() / "known.txt", "known");
    const auto answered = "the change item " + std::to_string(unknown) + " failed (The extension answered no item.)";
    EXPECT_TRUE(within(30s, [&] { return hostLog().find(answered) != std::string::npos; })) << hostLog();
    EXPECT_EQ(hostLog().find("create failed: "), std::string::npos) << "the extension answered an error";
    EXPECT_TRUE(within(30s, [&] { return !idOf("known.txt").empty(); }));
    EXPECT_TRUE(idOf("unknown.bin").empty());
    EXPECT_EQ(sql("SELECT path FROM files"), "known.txt");
    EXPECT_TRUE(dataless(view() / "unknown.bin"));
}

TEST_F(ProgramTest, AFilesModeAsMadeOrChangedInTheViewIsKeptThroughRelistingRestartsSwitchingAndGivingBack) {
    pid_t host = serve();
    ASSERT_GT(host, 0);
    // Each mode twice: made with it, and changed to it after the file was made.
    std::map<std::string, mode_t> modes;
    const mode_t oldMask = ::umask(0);
    for (const mode_t mode : {0600, 0640, 0700, 0755, 0644, 0200}) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        const auto made = std::string("made-") + octal, changed = std::string("changed-") + octal;
        const int fd = ::open((view() / made).c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        EXPECT_GE(fd, 0) << made;
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, made.data(), made.size()), static_cast<ssize_t>(made.size()));
            ::close(fd);
        }
        writeText(view() / changed, changed);
        EXPECT_EQ(::chmod((view() / changed).c_str(), mode), 0) << changed;
        modes[made] = mode;
        modes[changed] = mode;
    }
    ::umask(oldMask);
    const auto shown = [&](const fs::path& root) {
        std::map<std::string, mode_t> found;
        for (const auto& [name, mode] : modes) {
            struct stat st {};
            found[name] = ::lstat((root / name).c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
        }
        return found;
    };
    const auto kept = [&] {
        std::map<std::string, mode_t> found;
        std::istringstream rows(sql("SELECT name, quote(mode) FROM items WHERE kind = 1"));
        for (std::string row; std::getline(rows, row);) {
            const auto bar = row.find('|');
            found[row.substr(0, bar)] = static_cast<mode_t>(std::strtol(row.c_str() + bar + 1, nullptr, 10));
        }
        return found;
    };
    EXPECT_EQ(shown(view()), modes) << "as made";
    EXPECT_TRUE(within(30s, [&] { return kept() == modes; })) << sql("SELECT name, quote(mode) FROM items");

    host = serveListingAgain(host);
    ASSERT_GT(host, 0);
    EXPECT_EQ(shown(view()), modes) << "listed again";

    endHost(host, SIGTERM);
    host = serve();
    ASSERT_GT(host, 0);
    EXPECT_EQ(shown(view()), modes) << "served again";

    ASSERT_EQ(program("--disable R1").exitCode, 0);
    ASSERT_TRUE(within(60s, [&] { return !FileLock::isHeld(fp::DomainRegistry::hostLock("R1")); }));
    const auto enabled = program("--enable R1");
    ASSERT_EQ(enabled.exitCode, 0) << enabled.output;
    const auto answer = fp::HostControl::tryCall("R1", {{"call", "present"}});
    ASSERT_TRUE(answer);
    host = (*answer)["pid"].get<pid_t>();
    started_.push_back(host);
    ASSERT_TRUE(followed());
    EXPECT_EQ(shown(view()), modes) << "switched off and on";
    EXPECT_EQ(kept(), modes);

    endHost(host, SIGTERM);
    EXPECT_EQ(shown(giveBack()), modes) << "given back";
}

TEST_F(ProgramTest, ATimeSetRightAfterTheWritesIsKeptThroughDeliveryFreeingRelistingAndGivingBack) {
    const StepClock progress;
    pid_t host = serve();
    ASSERT_GT(host, 0);
    // As rsync -a does, by several at once: a file written and closed, then given its time of
    // the past at once, while the kernel's release of the file is still on its way.
    const int writers = 8, each = 150;
    const auto nameOf = [](int n) { return "f" + std::to_string(n); };
    const auto placeOf = [&](const std::string& name) {
        return fs::path("w" + std::to_string(std::stoi(name.substr(1)) / each)) / name;
    };
    // By name, in nanoseconds since 1970: whole microseconds, as fine as an item's dates are.
    std::map<std::string, std::int64_t> times;
    for (int n = 0; n < writers * each; ++n)
        times[nameOf(n)] = (978307200LL + n * 61LL) * 1'000'000'000LL + (123456LL + n) * 1000;
    std::vector<std::string> failures(writers);
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < writers; ++w) {
            fs::create_directories(view() / ("w" + std::to_string(w)));
            threads.emplace_back([&, w] {
                for (int n = w * each; n < (w + 1) * each; ++n) {
                    const auto path = view() / placeOf(nameOf(n));
                    const auto text = "file " + std::to_string(n);
                    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                    const bool closed = fd >= 0 && ::close(fd) == 0;
                    const std::int64_t time = times.at(nameOf(n));
                    const timespec set[2] = {{time / 1'000'000'000LL, time % 1'000'000'000LL},
                                             {time / 1'000'000'000LL, time % 1'000'000'000LL}};
                    if (!written || !closed || ::utimensat(AT_FDCWD, path.c_str(), set, 0) != 0) {
                        failures[w] = path.string() + ": " + std::strerror(errno);
                        return;
                    }
                }
            });
        }
    }
    for (const auto& failure : failures) ASSERT_EQ(failure, "");
    progress("written");

    // The files whose time, as `found` holds it, is not the one set; a few of them named.
    const auto wrong = [&](const std::map<std::string, std::int64_t>& found) {
        std::size_t count = 0;
        std::string named;
        for (const auto& [name, time] : times) {
            const auto at = found.find(name);
            if (at != found.end() && at->second == time) continue;
            if (++count <= 5) named += " " + name + " " + (at == found.end() ? "missing" : std::to_string(at->second));
        }
        return count == 0 ? std::string()
                          : std::to_string(count) + " of " + std::to_string(times.size()) + " wrong:" + named;
    };
    // As a folder shows them, and as a table records them.
    const auto shown = [&](const fs::path& root) {
        std::map<std::string, std::int64_t> found;
        for (const auto& [name, time] : times) {
            struct stat st {};
            if (::lstat((root / placeOf(name)).c_str(), &st) == 0)
                found[name] = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
        }
        return found;
    };
    const auto recorded = [&](const fs::path& database, const std::string& statement) {
        std::map<std::string, std::int64_t> found;
        std::istringstream rows(sqliteReadOnly(database, statement).output);
        for (std::string row; std::getline(rows, row);) {
            const auto bar = row.find('|');
            if (bar != std::string::npos) found[row.substr(0, bar)] = std::atoll(row.c_str() + bar + 1);
        }
        return found;
    };
    // The view as it shows them, its own rows and the extension's items.
    const auto everywhere = [&](const std::string& step) {
        EXPECT_EQ(wrong(shown(view())), "") << step << ": the view";
        EXPECT_EQ(wrong(recorded(viewStore() / "system.sqlite", "SELECT name, modified FROM nodes WHERE kind = 1")), "")
            << step << ": the view's rows";
        EXPECT_EQ(wrong(recorded(layout().database(), "SELECT name, modified FROM items WHERE kind = 1")), "")
            << step << ": the items";
    };
    const auto files = static_cast<int>(times.size());
    ASSERT_TRUE(within(120s, [&] {
        return sqliteReadOnly(viewStore() / "system.sqlite",
                              "SELECT count(*) FROM nodes WHERE kind = 1 AND (pending != 0 OR identifier IS NULL)")
                       .output == "0" &&
               sql("SELECT count(*) FROM items WHERE kind = 1") == std::to_string(files);
    })) << hostLog();
    progress("delivered");
    everywhere("delivered");

    ASSERT_TRUE(uploadingUntil(180s, [&] { return synced() == files; })) << sql("SELECT count(*) FROM files");
    progress("uploaded");
    send(RoomCommand(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail)));
    ASSERT_TRUE(within(60s, [&] {
        return std::all_of(times.begin(), times.end(), [&](const auto& file) { return dataless(view() / placeOf(file.first)); });
    })) << sql("SELECT count(*) FROM files WHERE state = 2");
    ASSERT_TRUE(followed()) << viewAnchor();
    progress("freed");
    everywhere("freed");

    host = serveListingAgain(host);
    ASSERT_GT(host, 0);
    progress("listed again");
    everywhere("listed again");

    // Brought back, as a folder given back is first, then kept by the domain's removal.
    for (const auto& [name, time] : times)
        ASSERT_EQ(readText(view() / placeOf(name)), "file " + name.substr(1)) << name;
    progress("downloaded");
    everywhere("downloaded");
    endHost(host, SIGTERM);
    const auto back = giveBack();
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(wrong(shown(back)), "") << "given back";
}

TEST_F(ProgramTest, FoldersMadeAndRemovedWhileACopyIsDeliveredLeaveNoItemAndNothingToGiveBack) {
    const pid_t host = serve();
    ASSERT_GT(host, 0);
    const auto source = dir_ / "source";
    const int files = 300;
    for (int i = 0; i < files; ++i)
        writeText(source / ("d" + std::to_string(i % 6)) / ("f" + std::to_string(i)),
                  randomBytes(1000 + static_cast<std::size_t>(i) * 13, static_cast<unsigned>(i)));
    // rsync copies into the view, by its pid, while folders and files come and go beside it.
    const pid_t copying = ::fork();
    ASSERT_GE(copying, 0);
    if (copying == 0) {
        const auto from = source.string() + "/", to = (view() / "copy").string();
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execlp("rsync", "rsync", "-a", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const bool began = within(30s, [&] { return fs::exists(view() / "copy"); });
    // Four shells at once, each ten times: a folder with one inside made and both removed, a
    // file made and removed.
    const auto churn = run("cd " + shellQuote(view().string()) +
                           " && for p in 1 2 3 4; do (set -e; for n in $(seq 10); do mkdir -p brief$p-$n/inner && "
                           "rmdir brief$p-$n/inner brief$p-$n && echo x > brief$p-$n.txt && rm brief$p-$n.txt; done) & "
                           "done; failed=0; for job in $(jobs -p); do wait $job || failed=1; done; exit $failed");
    int status = 0;
    ::waitpid(copying, &status, 0);
    ASSERT_TRUE(began);
    ASSERT_EQ(churn.exitCode, 0) << churn.output;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Every change reaches the extension: nothing stays pending in the view's store.
    const auto viewSql = [&](const std::string& statement) {
        return sqliteReadOnly(viewStore() / "system.sqlite", statement).output;
    };
    EXPECT_TRUE(within(60s, [&] {
        return viewSql("SELECT (SELECT count(*) FROM deletions) + (SELECT count(*) FROM nodes WHERE id != 1 AND "
                       "(pending != 0 OR identifier IS NULL))") == "0";
    })) << viewSql("SELECT identifier FROM deletions") << "\n" << hostLog();
    EXPECT_EQ(sql("SELECT count(*) FROM items WHERE kind = 1"), std::to_string(files));
    EXPECT_EQ(sql("SELECT name FROM items WHERE name LIKE 'brief%' OR name = 'inner'"), "");
    EXPECT_EQ(viewSql("SELECT name FROM nodes WHERE name LIKE 'brief%' OR name = 'inner'"), "");

    // Given back: the copy, and nothing of what came and went.
    endHost(host, SIGTERM);
    const auto back = giveBack();
    ASSERT_FALSE(back.empty());
    std::set<std::string> given;
    for (const auto& entry : fs::recursive_directory_iterator(back))
        given.insert(fs::relative(entry.path(), back).string());
    std::set<std::string> copied;
    for (const auto& entry : fs::recursive_directory_iterator(source))
        copied.insert("copy/" + fs::relative(entry.path(), source).string());
    copied.insert("copy");
    EXPECT_EQ(given, copied);
}

TEST_F(ProgramTest, AWrongUseSaysSo) {
    EXPECT_EQ(program("--nonsense").exitCode, 64);
}

} // namespace
} // namespace vornhale

// folder rm of File Provider folders, run as the built program with the application closed:
// folders kept through domains served by the built vornhale-fileprovider (real FUSE views in
// the test's home) over a local-folder storage, their files uploaded and freed by the real
// commands. Every host started is ended by its pid when the test ends.
#include "CommandLineProcess.hpp"
#include "KeptFolderSupport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>
#include <thread>

#include "Vornhale/Model/FileProviderDomains.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/RoomLayout.hpp"
#include "fp/DomainRegistry.hpp"
#include "fp/HostControl.hpp"
#include "fp/System.hpp"
#include "platform/MountInfo.hpp"
#include "platform/Sha256.hpp"
#include "platform/Text.hpp"
#include "support/DomainHosts.hpp"
#include "support/FaultyFileSystem.hpp"
#include "support/ManualClock.hpp"
#include "support/TmpfsMount.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

std::string digestOf(const fs::path& file) {
    const auto digest = Sha256::digestFile(file);
    return text::hex(digest.data(), digest.size());
}

std::string hashOf(const std::string& bytes) {
    const auto digest = Sha256::digest(bytes.data(), bytes.size());
    return text::hex(digest.data(), digest.size());
}

bool isDataless(const fs::path& file) {
    char value[8];
    return ::lgetxattr(file.c_str(), FileProviderDomains::datalessAttribute, value, sizeof value) >= 0;
}

// A file as it should come back: its content, mode and modification time.
struct Expected {
    std::string digest;
    mode_t mode = 0;
    std::int64_t mtime = 0; // ns
    bool operator==(const Expected&) const = default;
};

std::optional<Expected> found(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Expected{digestOf(file), static_cast<mode_t>(st.st_mode & 07777),
                    st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// The application played by the model runner, serving File Provider folders with the built
// host; its JSON lines go to a file.
class Application {
public:
    Application(const fs::path& container, const fs::path& home, const fs::path& output) : output_(output) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
            // The hosts it starts find the same container and home.
            ::setenv("VORNHALE_LOG_STDERR", "1", 1);
            ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
            ::setenv("HOME", home.c_str(), 1);
            ::execl(VORNHALE_MODEL_RUNNER, VORNHALE_MODEL_RUNNER, "--container", container.c_str(), "--fp-program",
                    VORNHALE_FP_PROGRAM, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Application() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Ended as a crash ends it: SIGKILL, by its pid.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string log() const { return fs::exists(output_) ? readText(output_) : std::string(); }
    std::vector<nlohmann::json> lines(const std::string& key) const {
        std::vector<nlohmann::json> found;
        std::istringstream text(log());
        for (std::string line; std::getline(text, line);) {
            const auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.contains(key)) found.push_back(parsed);
        }
        return found;
    }

private:
    fs::path output_;
    pid_t pid_ = -1;
};

class FileProviderRemoval : public CommandLineProcess {
protected:
    fs::path storage = dir / "storage";
    fs::path place = home / "Docs";
    std::string id;
    mode_t oldMask = 0;
    // The files written before keeping, by path: content, mode, whether it stays downloaded.
    struct Sample {
        std::string content;
        mode_t mode;
        bool downloaded;
    };
    std::map<std::string, Sample> samples = {
        {"big.bin", {randomBytes(1'500'000, 1), 0640, false}},
        {"tool.sh", {"#!/bin/sh\necho hi\n", 0750, false}},
        {"sub/secret.txt", {randomBytes(4000, 2), 0400, false}},
        {"sub/deep/notes.txt", {"notes\n", 0600, true}},
        {"kept.dat", {randomBytes(300'000, 3), 0644, true}},
    };
    std::map<std::string, std::int64_t> times;
    std::map<std::string, Expected> expected;
    // The files left only at the storage once kept (a small one may come down in the pack of
    // one that was read).
    std::vector<std::string> cloudOnly;

    void SetUp() override {
        CommandLineProcess::SetUp();
        oldMask = ::umask(022);
        fp::System::setRoots(container / "FileProvider", home / "CloudStorage");
        AppConfig config;
        config.providers.push_back(folderStorage("disk-1", "Disk", storage));
        writeConfig(config);
    }
    void TearDown() override {
        endDomainHosts(container, dir.path());
        ::umask(oldMask);
    }

    RoomLayout layout() const { return RoomLayout(container / "Rooms" / id); }
    std::string retiringText() const {
        return fs::exists(layout().retiring()) ? readText(layout().retiring()) : std::string();
    }
    // The pid of the host that serves the folder's domain, asked of the host itself.
    std::optional<pid_t> hostPid() const {
        try {
            if (const auto answer = fp::HostControl::tryCall(id, {{"call", "present"}}))
                return (*answer)["pid"].get<pid_t>();
        } catch (const std::exception&) {
            // No host answers.
        }
        return std::nullopt;
    }
    // The names in the rescue work folder: fetched content, and ".part" while it comes.
    std::vector<std::string> rescued() const {
        std::vector<std::string> names;
        std::error_code none;
        for (const auto& entry : fs::directory_iterator(layout().rescue(), none))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::vector<std::string> storedObjects() const {
        std::vector<std::string> keys;
        for (const auto& entry : fs::recursive_directory_iterator(storage))
            if (entry.is_regular_file() && entry.path().filename() != "README.md")
                keys.push_back(fs::relative(entry.path(), storage).string());
        return keys;
    }

    bool upToDate() {
        run({"upload", "Docs"});
        return run({"status"}).out.find("Up to date") != std::string::npos;
    }

    // Kept through a domain with its files, every file uploaded and freed, the downloaded
    // ones read back through the view; the hosts ended, as with the application closed.
    void keepUploadedAndFreed() {
        std::int64_t n = 0;
        for (const auto& [path, sample] : samples) {
            const auto file = place / path;
            fs::create_directories(file.parent_path());
            writeText(file, sample.content);
            ::chmod(file.c_str(), sample.mode);
            const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count() -
                                         7200 - 60 * n++;
            const timespec at[2] = {{.tv_sec = seconds, .tv_nsec = 0}, {.tv_sec = seconds, .tv_nsec = 250'000'000}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), at, 0), 0);
            times[path] = seconds * 1'000'000'000LL + 250'000'000;
        }
        const Ran added = run({"folder", "add", "Docs", place.string(), "--file-provider", "--adopt"});
        ASSERT_EQ(added.code, 0) << added.err;
        id = readConfig().rooms.at(0).id;
        ASSERT_TRUE(eventually([&] { return !fs::exists(layout().importing()); }, 60s));
        ASSERT_TRUE(eventually([&] { return upToDate(); }, 240s)) << run({"status"}).out;
        const Ran freed = run({"free-all", "Docs"});
        ASSERT_EQ(freed.code, 0) << freed.err;
        for (const auto& [path, sample] : samples)
            ASSERT_TRUE(eventually([&] { return isDataless(place / path); }, 60s)) << path << " is not freed";
        for (const auto& [path, sample] : samples) {
            // Read through the view, which brings the content down.
            if (sample.downloaded) {
                ASSERT_EQ(readText(place / path), sample.content) << path;
            }
        }
        int stillFreed = 0;
        for (const auto& [path, sample] : samples) {
            // Freed and read back, every file shows the mode it was kept with, and comes back
            // with it, whether through the view or rebuilt from the storage.
            const bool freedNow = isDataless(place / path);
            if (sample.downloaded) {
                ASSERT_FALSE(freedNow) << path;
            }
            stillFreed += freedNow ? 1 : 0;
            if (freedNow) cloudOnly.push_back(path);
            struct stat st {};
            ASSERT_EQ(::stat((place / path).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, sample.mode) << std::oct << st.st_mode << " " << path;
            expected[path] = Expected{hashOf(sample.content), sample.mode, times[path]};
        }
        ASSERT_GT(stillFreed, 0);
        endDomainHosts(container, dir.path());
        ASSERT_TRUE(eventually([&] { return !fp::HostControl::isRunning(id); }, 60s));
    }

    void expectAt(const fs::path& root) {
        for (const auto& [path, want] : expected) {
            const auto now = found(root / path);
            ASSERT_TRUE(now) << path << " is missing at " << root;
            EXPECT_EQ(now->digest, want.digest) << path;
            EXPECT_EQ(now->mode, want.mode) << std::oct << now->mode << " " << path;
            // Keeping records a file's time to the microsecond.
            EXPECT_LE(std::abs(now->mtime - want.mtime), 1000) << now->mtime << " " << path;
            EXPECT_FALSE(isDataless(root / path)) << path;
        }
    }

    // The link's place holds a folder of the user's, and every numbered name is taken: the
    // files have no place in the home to go back to.
    void takeEveryPlaceInTheHome() {
        fs::remove(place);
        fs::create_directories(place);
        writeText(place / "mine.txt", "mine\n");
        for (int n = 2; n <= 999; ++n) fs::create_directories(home / ("Docs " + std::to_string(n)));
    }

    // The folder is gone from Vornhale: no domain, no view, nothing in the container or at
    // the storage, nothing in config.json.
    void expectForgotten() {
        EXPECT_TRUE(readConfig().rooms.empty());
        EXPECT_FALSE(fs::exists(layout().root));
        EXPECT_TRUE(fp::DomainRegistry::list().empty());
        EXPECT_FALSE(fs::exists(home / "CloudStorage" / "Vornhale-Docs"));
        for (const auto& mount : parseMountInfo(readText("/proc/self/mountinfo")))
            EXPECT_EQ(mount.mountPoint.find(dir.path().string()), std::string::npos) << mount.mountPoint;
        EXPECT_TRUE(storedObjects().empty()) << storedObjects().front();
    }
    // The application gave the folder back: its notice, every file at its place with its
    // content and time, and nothing of the folder left.
    void expectGivenBackBy(const Application& application, std::chrono::seconds limit) {
        ASSERT_TRUE(eventually([&] { return !application.lines("notice").empty(); }, limit)) << application.log();
        const auto notice = application.lines("notice").front();
        EXPECT_EQ(notice["notice"], "\u201cDocs\u201d is an ordinary folder again.");
        EXPECT_EQ(notice["path"], place.string());
        for (const auto& [path, want] : expected) {
            const auto now = found(place / path);
            ASSERT_TRUE(now) << path;
            EXPECT_EQ(now->digest, want.digest) << path;
            EXPECT_LE(std::abs(now->mtime - want.mtime), 1000) << now->mtime << " " << path;
        }
        expectForgotten();
    }
};

TEST_F(FileProviderRemoval, ASwitchedOffFolderIsRebuiltFromItsStorageAndItsDownloadedFiles) {
    keepUploadedAndFreed();
    ASSERT_FALSE(HasFatalFailure());
    const std::string host = "HOME=" + shellQuote(home.string()) + " VORNHALE_CONTAINER=" + shellQuote(container.string()) +
                             " " + shellQuote(VORNHALE_FP_PROGRAM) + " --disable " + id;
    ASSERT_EQ(vornhale::testing::run(host).exitCode, 0);

    const Ran removed = run({"folder", "rm", "Docs"});
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(lastLine(removed.out), "Docs is an ordinary folder again.\n") << removed.out;
    struct stat st {};
    ASSERT_EQ(::lstat(place.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    expectAt(place);
    expectForgotten();
}

TEST_F(FileProviderRemoval, AFolderWhoseHomeHasNoFreeNameStaysInTheContainerUntilItIsGivenAPlace) {
    samples = {{"a.txt", {"alpha\n", 0644, false}}, {"b/c.bin", {randomBytes(200'000, 4), 0600, false}}};
    keepUploadedAndFreed();
    ASSERT_FALSE(HasFatalFailure());
    const auto stored = storedObjects();
    ASSERT_FALSE(stored.empty());
    takeEveryPlaceInTheHome();

    const Ran refused = run({"folder", "rm", "Docs"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "vornhale: The folder's files could not be put back at " + place.string() +
                               ". Choose where they should go; until then they are safe in Vornhale's own storage. "
                               "Give another folder for them with --to <path>.\n");
    EXPECT_EQ(storedObjects(), stored);
    EXPECT_TRUE(fs::exists(layout().database()));
    ASSERT_EQ(readConfig().rooms.size(), 1u);
    EXPECT_EQ(readText(place / "mine.txt"), "mine\n");

    const auto elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    const Ran moved = run({"folder", "rm", "Docs", "--to", elsewhere.string()});
    ASSERT_EQ(moved.code, 0) << moved.err;
    EXPECT_EQ(lastLine(moved.out), "The folder's files are now in " + (elsewhere / "Docs").string() + ".\n")
        << moved.out;
    expectAt(elsewhere / "Docs");
    expectForgotten();
}

TEST_F(FileProviderRemoval, ADestinationThatDoesNotExistYetIsMadeForTheFiles) {
    samples = {{"a.txt", {"alpha\n", 0644, false}}, {"b/c.bin", {randomBytes(200'000, 6), 0600, false}}};
    keepUploadedAndFreed();
    ASSERT_FALSE(HasFatalFailure());
    // With no place in the home either, nothing but the destination can take them.
    takeEveryPlaceInTheHome();
    const Ran moved = run({"folder", "rm", "Docs", "--to", "New/Deeper"}, {.cwd = home});
    ASSERT_EQ(moved.code, 0) << moved.err;
    const fs::path made = home / "New" / "Deeper" / "Docs";
    EXPECT_EQ(lastLine(moved.out), "The folder's files are now in " + made.string() + ".\n") << moved.out;
    expectAt(made);
    EXPECT_EQ(readText(place / "mine.txt"), "mine\n");
    expectForgotten();
}

TEST_F(FileProviderRemoval, AGiveBackKilledAfterAnyRecordedStepIsCompletedByTheNextCall) {
    samples.erase("big.bin");
    keepUploadedAndFreed();
    ASSERT_FALSE(HasFatalFailure());
    // Killed by its pid as soon as retiring.json shows the step reached; the next call goes on.
    const std::vector<std::string> marks = {"{}", "\"preserved\""};
    for (const auto& mark : marks) {
        // The extension lets the folder's database go once it sees the retirement begun.
        ASSERT_TRUE(eventually([&] { return !FileLock::isHeld(layout().root / "fs.lock"); }, 60s));
        Started giving;
        start(giving, {"folder", "rm", "Docs"});
        const bool reached = eventually(
            [&] {
                const auto text = fs::exists(layout().retiring()) ? readText(layout().retiring()) : std::string();
                return mark == "{}" ? text == "{}" : text.find(mark) != std::string::npos;
            },
            120s);
        ASSERT_TRUE(reached) << mark;
        ::kill(giving.pid, SIGKILL);
        finish(giving);
        ASSERT_EQ(readConfig().rooms.size(), 1u) << mark;
    }
    Ran removed;
    // A call that finds the extension's engine still letting go is told to try again.
    ASSERT_TRUE(eventually(
        [&] {
            removed = run({"folder", "rm", "Docs"});
            return removed.code == 0 || removed.err.find("in the middle of an upload") == std::string::npos;
        },
        120s));
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(lastLine(removed.out), "Docs is an ordinary folder again.\n") << removed.out;
    expectAt(place);
    expectForgotten();
}

TEST_F(FileProviderRemoval, WithTheApplicationRunningItReadsTheFilesBackAndPutsTheFolderHome) {
    keepUploadedAndFreed();
    ASSERT_FALSE(HasFatalFailure());
    Application application(container, home, dir / "application.log");
    ASSERT_TRUE(eventually([&] { return FileLock::isHeld(container / "app.lock"); }, 60s)) << application.log();

    const Ran removed = run({"folder", "rm", "Docs"});
    ASSERT_EQ(removed.code, 0) << removed.err << application.log();
    EXPECT_EQ(lastLine(removed.out), "Docs is no longer kept. Its files are in " + place.string() + ".\n")
        << removed.out;
    // Read back through the view, then retired: every file downloaded by the extension.
    const auto log = application.log();
    EXPECT_NE(log.find("bringing back Docs"), std::string::npos) << log;
    EXPECT_NE(log.find("Docs: 0 files only in the cloud"), std::string::npos) << log;
    expectGivenBackBy(application, 30s);
    EXPECT_TRUE(application.lines("leavingTrouble").empty()) << application.log();
}

// The storage on a disk of the test's that fails reads or holds a folder's removal on cue. It
// is mounted outside the test's folder, whose leftover views the clean-up unmounts.
class FileProviderRemovalOnAFaultyDisk : public FileProviderRemoval {
protected:
    TempDir diskDir{"vornhale-cli-disk"};
    std::unique_ptr<FaultyFileSystem> disk;

    void SetUp() override {
        if (!FaultyFileSystem::possible()) GTEST_SKIP() << "the failing disk needs root and /dev/fuse";
        fs::create_directories(diskDir / "backing");
        fs::create_directories(diskDir / "mount");
        disk = std::make_unique<FaultyFileSystem>(diskDir / "backing", diskDir / "mount");
        storage = diskDir / "mount";
        FileProviderRemoval::SetUp();
    }
    void TearDown() override {
        if (!disk) return; // skipped before anything was set up
        FileProviderRemoval::TearDown();
        disk.reset();
    }

    // The one folder at the storage that holds every object of the folder.
    std::string storedRoot() const {
        const auto objects = storedObjects();
        EXPECT_FALSE(objects.empty());
        if (objects.empty()) return {};
        const auto root = fs::path(objects.front()).begin()->string();
        for (const auto& key : objects) EXPECT_EQ(fs::path(key).begin()->string(), root) << key;
        return root;
    }
};

TEST_F(FileProviderRemovalOnAFaultyDisk, AGiveBackKilledOnceItFetchedWhatTheViewLeftInTheCloudIsCompletedByTheNextCall) {
    // Large enough that fetching it from the storage lasts while the test stops the host.
    samples["large.bin"] = {randomBytes(32 << 20, 5), 0644, false};
    keepUploadedAndFreed();
    ASSERT_FALSE(HasFatalFailure());
    const auto root = storedRoot();
    ASSERT_FALSE(root.empty());
    // The view cannot bring anything down: what the system leaves in the cloud is fetched by
    // the giving-back process itself once the extension let go.
    disk->failBelow(root, EIO);
    Started giving;
    start(giving, {"folder", "rm", "Docs"});
    ASSERT_TRUE(eventually([&] { return retiringText() == "{}"; }, 120s)) << retiringText();
    disk->failBelow(root, 0);
    // What is still cloud-only now is what the fetch ahead of the removal takes (a small file
    // may have come down in the pack of one that was read).
    std::size_t leftInTheCloud = 0;
    for (const auto& [path, sample] : samples) leftInTheCloud += isDataless(place / path) ? 1 : 0;
    ASSERT_GT(leftInTheCloud, 0u);
    ASSERT_TRUE(isDataless(place / "large.bin"));
    const auto host = hostPid();
    ASSERT_TRUE(host);
    // A host the test stopped goes on every way out of the test, as with the computer
    // switched off.
    struct Ended {
        pid_t pid;
        bool end() {
            if (pid <= 0) return true;
            ::kill(pid, SIGKILL);
            const bool gone = eventually([&] { return ::kill(pid, 0) != 0; }, 60s);
            pid = -1;
            return gone;
        }
        ~Ended() { end(); }
    } hostEnds{*host};
    // Stopped while the fetching goes on, the host cannot remove the domain: the kill comes
    // after the last fetch and before the removal.
    ASSERT_TRUE(eventually(
        [&] {
            const auto names = rescued();
            return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".part"); });
        },
        120s));
    ASSERT_EQ(::kill(*host, SIGSTOP), 0);
    ASSERT_TRUE(eventually(
        [&] {
            const auto names = rescued();
            return names.size() == leftInTheCloud &&
                   std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".part"); });
        },
        120s))
        << rescued().size() << " of " << leftInTheCloud;
    ::kill(giving.pid, SIGKILL);
    finish(giving);
    EXPECT_EQ(retiringText(), "{}");
    ASSERT_TRUE(hostEnds.end());
    ASSERT_EQ(readConfig().rooms.size(), 1u);

    const Ran removed = run({"folder", "rm", "Docs"});
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(lastLine(removed.out), "Docs is an ordinary folder again.\n") << removed.out;
    expectAt(place);
    expectForgotten();
}

TEST_F(FileProviderRemovalOnAFaultyDisk, AGiveBackKilledWhileItChecksOrWhileTheStoredCopiesGoIsCompletedByTheNextCall) {
    samples.erase("big.bin");
    keepUploadedAndFreed();
    ASSERT_FALSE(HasFatalFailure());
    // A folder of objects at the storage whose removal waits until the test lets it go.
    const auto objects = storedObjects();
    ASSERT_FALSE(objects.empty());
    const auto held = fs::path(objects.front()).parent_path().string();
    ASSERT_FALSE(held.empty()) << objects.front();
    disk->holdRemovalOf(held);
    {
        // Killed once the files are being checked against their stored copies.
        Started giving;
        start(giving, {"folder", "rm", "Docs"}, RunOptions{.terminal = true});
        ASSERT_TRUE(giving.awaitOutput("Checking that every file is there", 120s)) << giving.seen;
        ::kill(giving.pid, SIGKILL);
        finish(giving);
        ASSERT_EQ(readConfig().rooms.size(), 1u);
    }
    {
        // Killed with the files in place and the stored copies half gone.
        Started giving;
        start(giving, {"folder", "rm", "Docs"});
        const bool heldThere = disk->awaitHeldRemoval(120s);
        ::kill(giving.pid, SIGKILL);
        // The removal it waits in must end before it can: the kill then takes it.
        disk->releaseRemoval();
        finish(giving);
        ASSERT_TRUE(heldThere) << giving.seen;
        ASSERT_EQ(readConfig().rooms.size(), 1u);
        EXPECT_LT(storedObjects().size(), objects.size());
    }

    const Ran removed = run({"folder", "rm", "Docs"});
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(lastLine(removed.out), "Docs is an ordinary folder again.\n") << removed.out;
    expectAt(place);
    expectForgotten();
    EXPECT_FALSE(fs::exists(home / "Docs 2"));
}

TEST_F(FileProviderRemovalOnAFaultyDisk, WithTheApplicationRunningFilesThatDoNotComeBackAreTriedAgainInAMinute) {
    keepUploadedAndFreed();
    ASSERT_FALSE(HasFatalFailure());
    const auto root = storedRoot();
    ASSERT_FALSE(root.empty());
    disk->failBelow(root, EIO);
    Application application(container, home, dir / "application.log");
    ASSERT_TRUE(eventually([&] { return FileLock::isHeld(container / "app.lock"); }, 60s)) << application.log();

    const auto asked = std::chrono::system_clock::now();
    // It follows the application through the trouble and its retry a minute later.
    Started following;
    start(following, {"folder", "rm", "Docs"}, RunOptions{.limit = std::chrono::seconds(600)});
    // Two passes that bring nothing back: a trouble, tried again in a minute.
    ASSERT_TRUE(eventually([&] { return !application.lines("leavingTrouble").empty(); }, 180s)) << application.log();
    const auto trouble = application.lines("leavingTrouble").front()["leavingTrouble"];
    EXPECT_EQ(trouble["id"], id);
    EXPECT_EQ(trouble["message"],
              "Some files could not be brought back. Check that their storage is reachable. Trying again in a minute.");
    EXPECT_EQ(trouble["needsDestination"], false);
    const auto seconds = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    ASSERT_TRUE(trouble["retryAt"].is_number()) << trouble;
    EXPECT_GE(trouble["retryAt"].get<std::int64_t>(), seconds(asked) + 60 - 1);
    EXPECT_LE(trouble["retryAt"].get<std::int64_t>(), seconds(std::chrono::system_clock::now()) + 60);
    EXPECT_EQ(application.log().find("Docs: 0 files only in the cloud"), std::string::npos);
    ASSERT_EQ(readConfig().rooms.size(), 1u);

    // The storage back, the retry brings everything home.
    disk->failBelow(root, 0);
    expectGivenBackBy(application, 240s);
    const Ran followed = finish(following);
    EXPECT_EQ(followed.code, 0) << followed.err;
}

// The container, and with it the domains' stores, on a small disk of its own, with the home
// (a folder is kept through a domain only on its store's disk).
class FileProviderRemovalInASmallContainer : public FileProviderRemoval {
protected:
    TempDir smallDir{"vornhale-cli-small"};
    std::unique_ptr<TmpfsMount> small;

    void SetUp() override {
        if (!TmpfsMount::possible()) GTEST_SKIP() << "tmpfs needs root";
        small = std::make_unique<TmpfsMount>(smallDir / "disk", "size=256m");
        container = small->path() / "container";
        home = small->path() / "home";
        place = home / "Docs";
        FileProviderRemoval::SetUp();
    }
    void TearDown() override {
        if (!small) return; // skipped before anything was set up
        endDomainHosts(container, smallDir.path());
        FileProviderRemoval::TearDown();
        small.reset();
    }
};

TEST_F(FileProviderRemovalInASmallContainer, WithTheApplicationRunningAFolderWithoutRoomToComeBackIsTriedAgainInAMinute) {
    keepUploadedAndFreed();
    ASSERT_FALSE(HasFatalFailure());
    Application application(container, home, dir / "application.log");
    ASSERT_TRUE(eventually([&] { return FileLock::isHeld(container / "app.lock"); }, 60s)) << application.log();

    Started following;
    start(following, {"folder", "rm", "Docs"});
    ASSERT_TRUE(eventually([&] { return !application.lines("leavingTrouble").empty(); }, 120s)) << application.log();
    const auto first = application.lines("leavingTrouble").front()["leavingTrouble"];
    const std::string message = first["message"];
    EXPECT_TRUE(
        message.starts_with("There is not enough room on this computer to bring the folder's files back: they take "))
        << message;
    EXPECT_TRUE(message.ends_with(" is free.")) << message;
    EXPECT_EQ(first["needsDestination"], false);
    ASSERT_TRUE(first["retryAt"].is_number()) << first;
    // Tried again once the minute is over, and refused again: nothing was brought down.
    ASSERT_TRUE(eventually([&] { return application.lines("leavingTrouble").size() >= 2; }, 150s))
        << application.log();
    const auto second = application.lines("leavingTrouble")[1]["leavingTrouble"];
    // Refused for the same room needed; what is free may have moved meanwhile (a database's
    // log cut back in the small disk), so only the need is compared.
    const auto need = [](const std::string& text) { return text.substr(0, text.find(", and ")); };
    const std::string again = second["message"];
    EXPECT_EQ(need(again), need(message)) << again;
    EXPECT_TRUE(again.ends_with(" is free.")) << again;
    EXPECT_GE(second["retryAt"].get<std::int64_t>(), first["retryAt"].get<std::int64_t>() + 60);
    ASSERT_EQ(readConfig().rooms.size(), 1u);
    EXPECT_TRUE(readConfig().rooms.front().leaving);
    ASSERT_FALSE(cloudOnly.empty());
    for (const auto& path : cloudOnly) EXPECT_TRUE(isDataless(place / path)) << path;
}

// Killed while it reads the cloud-only files through the view: the host it leaves serving the
// domain answers the next application, whose removal of the domain then waits for it.
TEST_F(FileProviderRemoval, AnApplicationKilledWhileItBringsFilesBackFinishesOnceItRunsAgain) {
    for (int i = 0; i < 24; ++i)
        samples["many/f" + std::to_string(i) + ".bin"] = {randomBytes(1 << 20, 100 + i), 0644, false};
    keepUploadedAndFreed();
    ASSERT_FALSE(HasFatalFailure());
    {
        Application application(container, home, dir / "application-1.log");
        ASSERT_TRUE(eventually([&] { return FileLock::isHeld(container / "app.lock"); }, 60s)) << application.log();
        Started following;
        start(following, {"folder", "rm", "Docs"});
        // Killed as the first pass reads the cloud-only files through the view.
        ASSERT_TRUE(eventually(
            [&] {
                std::istringstream log(application.log());
                for (std::string line; std::getline(log, line);)
                    if (line.find("Docs: ") != std::string::npos && line.ends_with(" files only in the cloud") &&
                        line.find("Docs: 0 ") == std::string::npos && line.find("Docs: -1 ") == std::string::npos)
                        return true;
                return false;
            },
            240s))
            << application.log();
        application.kill();
        const Ran followed = finish(following);
        EXPECT_EQ(followed.code, 1);
        EXPECT_EQ(followed.err, "vornhale: Vornhale was closed before it was done. It goes on when you open it, or "
                                "with the same command.\n");
    }
    ASSERT_EQ(readConfig().rooms.size(), 1u);
    ASSERT_TRUE(readConfig().rooms.front().leaving);

    Application again(container, home, dir / "application-2.log");
    expectGivenBackBy(again, 240s);
    EXPECT_TRUE(again.lines("leavingTrouble").empty()) << again.log();
}

} // namespace
} // namespace vornhale::testing

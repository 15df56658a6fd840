// upload, free, free-all and fetch, run as the built program over a folder kept on a real
// vornhale-fs mount with a local-folder storage.
#include "CommandLineProcess.hpp"
#include "KeptFolderSupport.hpp"

#include <csignal>
#include <random>
#include <thread>

#include "core/config/FileLock.hpp"
#include "core/config/RoomLayout.hpp"
#include "platform/MountInfo.hpp"
#include "support/ManualClock.hpp"

namespace vornhale::testing {
namespace {

// Runs the built program against one kept folder, Photos, and judges it by exit code, exact output
// and the bytes left on disk. SetUp configures the storage, writes four files into the folder,
// adopts it and remembers its id, which locates the folder's inbox, tree and lock file under
// container. Tests that free or fetch call uploadAll first, because a file is freed here only once
// it has a copy at the storage. The written map is the reference that later byte comparisons use,
// so a test must not change the files without changing it too.
class TransferCommand : public CommandLineProcess {
protected:
    fs::path storage = dir / "storage";
    fs::path place = home / "Photos";
    std::map<std::string, std::string> written; // relative path -> bytes
    std::string id;

    void SetUp() override {
        CommandLineProcess::SetUp();
        AppConfig config;
        config.providers.push_back(folderStorage("disk-1", "Disk", storage));
        // The storage has to be in the configuration before the folder is added below, so that the
        // folder has somewhere to upload to.
        writeConfig(config);
        // Both sides of 512 KiB, and written long ago, so that every upload is due at once.
        written = {{"big.bin", randomBytes(2 * 1024 * 1024 + 5, 1)},
                   {"raw/large.bin", randomBytes(600 * 1024, 2)},
                   {"raw/small.txt", randomBytes(3000, 3)},
                   {"notes.txt", "notes\n"}};
        // The parent directories are created first because raw does not exist yet. The path goes
        // through a shell for touch and is therefore quoted.
        for (const auto& [path, bytes] : written) {
            fs::create_directories((place / path).parent_path());
            writeText(place / path, bytes);
            ASSERT_EQ(std::system(("touch -d '2 hours ago' " + shellQuote((place / path).string())).c_str()), 0);
        }
        // The folder already holds the four files, so it is added with --adopt.
        const Ran added = run({"folder", "add", "Photos", place.string(), "--adopt"});
        ASSERT_EQ(added.code, 0) << added.err;
        // The configuration written above had no folders, so the one just added is at index 0.
        // Later tests that add a second folder look it up by name instead.
        id = readConfig().rooms.at(0).id;
    }

    void TearDown() override {
        // Unmounts while the directories still exist, since TearDown runs before the fixture's
        // members are destroyed.
        unmountServedBy(container);
    }

    // Compares inside EXPECT_TRUE so that a mismatch prints only the path, where EXPECT_EQ would
    // print megabytes of random bytes.
    void expectEveryFileIntact(const fs::path& root) {
        for (const auto& [path, bytes] : written) EXPECT_TRUE(fileBytes(root / path) == bytes) << path;
    }

    std::string listing() { return run({"ls", "Photos"}).out; }
    // True when no command is left for the folder. On a missing directory is_empty reports an
    // error and returns false, so the second test is what counts a missing inbox as empty.
    bool inboxEmpty() const {
        std::error_code none;
        return fs::is_empty(RoomLayout(container / "Rooms" / id).inbox(), none) ||
               !fs::exists(RoomLayout(container / "Rooms" / id).inbox());
    }

    // Brings the folder to the state the free tests start from: the command succeeds, then the
    // listing no longer shows a file as local only.
    void uploadAll() {
        const Ran up = run({"upload", "Photos"});
        ASSERT_EQ(up.code, 0) << up.err;
        // The engine may have taken everything by itself before the command asked.
        ASSERT_TRUE(lastLine(up.out) == "Uploaded everything that was waiting.\n" ||
                    up.out == "Nothing in Photos is waiting to upload.\n")
            << up.out;
        // Polls the listing because the files' shown state may follow the end of the command with
        // a delay.
        ASSERT_TRUE(eventually([&] { return listing().find("local only") == std::string::npos; })) << listing();
    }

    // The pid of the vornhale-fs process that serves the folder, found by its lock file.
    std::optional<pid_t> serverOf() const {
        // Links under /proc/<pid>/fd show resolved paths, so the lock path is made canonical
        // before it is compared. canonical throws if the lock file does not exist.
        const auto lock = fs::canonical(container / "Rooms" / id / "fs.lock");
        for (const auto& process : fs::directory_iterator("/proc")) {
            const std::string name = process.path().filename();
            // Only entries made of digits are processes; /proc also holds names such as meminfo.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code none;
            // The error code turns a process that has ended, or whose descriptors may not be read,
            // into an empty loop instead of an exception. A link that cannot be read gives an
            // empty path, which never equals the lock.
            for (const auto& fd : fs::directory_iterator(process.path() / "fd", none)) {
                std::error_code unread;
                if (fs::read_symlink(fd.path(), unread) == lock) return static_cast<pid_t>(std::stol(name));
            }
        }
        return std::nullopt;
    }
};

TEST_F(TransferCommand, UploadFreeAllAndFetchBringEveryByteBack) {
    uploadAll();
    const Ran freed = run({"free-all", "Photos"});
    ASSERT_EQ(freed.code, 0) << freed.err;
    // The four files add up to 2,097,157 + 614,400 + 3,000 + 6 = 2,714,563 bytes, shown as 2.7 MB
    // in decimal units.
    EXPECT_EQ(lastLine(freed.out), "Freed 2.7 MB on this computer.\n") << freed.out;
    std::istringstream lines(listing());
    int cloud = 0;
    for (std::string line; std::getline(lines, line);) {
        // Picks the file rows by their extension, which passes over other rows such as the one for
        // raw. The state must stand at the start of the row, so "local + cloud" does not pass as
        // "cloud".
        if (line.find(".bin") != std::string::npos || line.find(".txt") != std::string::npos) {
            EXPECT_EQ(line.rfind("cloud", 0), 0u) << line;
            ++cloud;
        }
    }
    // Without this count a listing with no file rows would pass the loop above.
    EXPECT_EQ(cloud, 4);

    const Ran fetched = run({"fetch", "Photos"});
    ASSERT_EQ(fetched.code, 0) << fetched.err;
    EXPECT_EQ(lastLine(fetched.out), "Brought 2.7 MB back to this computer.\n") << fetched.out;
    expectEveryFileIntact(place);
    // The kept tree is compared as well, so the bytes must be in it and not merely readable
    // through the folder.
    expectEveryFileIntact(container / "Rooms" / id / "tree");

    // A repeated fetch finds nothing to do, which is a success with its own message and not an
    // error.
    const Ran again = run({"fetch", "Photos"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "Everything in Photos is on this computer already.\n");
}

// Naming a path frees a file that a plain free of the whole folder leaves alone for its size. The
// 3,000 bytes show as 3 KB.
TEST_F(TransferCommand, FreeingOneSmallFileFreesItAndSaysNothingStays) {
    uploadAll();
    const Ran freed = run({"free", "Photos", "raw/small.txt"});
    ASSERT_EQ(freed.code, 0) << freed.err;
    EXPECT_EQ(lastLine(freed.out), "Freed 3 KB on this computer.\n") << freed.out;
    EXPECT_EQ(freed.out.find("stays"), std::string::npos);
    const Ran one = run({"ls", "Photos", "raw"});
    EXPECT_NE(one.out.find("small.txt"), std::string::npos) << one.out;
    std::istringstream lines(one.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("small.txt") != std::string::npos) {
            EXPECT_EQ(line.rfind("cloud", 0), 0u) << line;
        }
        // The neighbour in the same directory must keep its local copy, which shows that the path
        // limits what is freed.
        if (line.find("large.bin") != std::string::npos) {
            EXPECT_EQ(line.rfind("local + cloud", 0), 0u) << line;
        }
    }
    // One file brought back ends as soon as the file is on this computer again.
    const Ran fetched = run({"fetch", "Photos", "raw/small.txt"});
    ASSERT_EQ(fetched.code, 0) << fetched.err;
    EXPECT_EQ(lastLine(fetched.out), "Brought 3 KB back to this computer.\n") << fetched.out;
    expectEveryFileIntact(place);
}

TEST_F(TransferCommand, AFreeWithOnlySmallFilesLeftAsksNothing) {
    uploadAll();
    // This frees big.bin and raw/large.bin, both above 512 KiB, and leaves raw/small.txt and
    // notes.txt.
    ASSERT_EQ(run({"free", "Photos"}).code, 0);
    // The large files are freed now; what is left is small.
    const Ran freed = run({"free", "Photos"});
    ASSERT_EQ(freed.code, 0) << freed.err;
    EXPECT_EQ(freed.out, "Only small files, and what its rules keep on this computer, are left to free in Photos. "
                         "vornhale free-all frees the small ones too.\n");
    // The message alone does not prove that no command was sent; the empty inbox does.
    EXPECT_TRUE(inboxEmpty());
}

// Checks only the reply and the exit code, since how far the folder has got by then depends on
// timing.
TEST_F(TransferCommand, NoWaitAsksAndLeavesTheWorkToTheFolder) {
    uploadAll();
    const Ran asked = run({"free-all", "Photos", "--no-wait"});
    ASSERT_EQ(asked.code, 0) << asked.err;
    EXPECT_EQ(asked.out, "Asked. Photos does it in the background.\n");
}

TEST_F(TransferCommand, RefusalsComeBeforeAnythingIsSent) {
    struct Case {
        std::vector<std::string> words;
        int code;
        std::string err;
    };
    // Wrong usage exits with 64, while a well-formed command that names something that cannot be
    // used exits with 1. An empty err accepts any message that is not empty.
    const std::vector<Case> cases = {
        {{"upload", "Photos", "extra"}, 64, "vornhale: Usage: vornhale upload <folder> [--no-wait]\n"},
        {{"fetch", "Photos", "a", "b"}, 64, "vornhale: Usage: vornhale fetch <folder> [path] [--no-wait]\n"},
        {{"free-all", "Photos", "a", "b"}, 64, "vornhale: Usage: vornhale free-all <folder> [path] [--no-wait]\n"},
        {{"free", "Photos", "raw/none.txt"}, 1, "vornhale: There is nothing at raw/none.txt in Photos.\n"},
        {{"fetch", "Photos", "../outside"}, 1, ""},
        {{"upload", "Nobody"}, 1, "vornhale: There is no folder named Nobody.\n"},
    };
    for (const auto& c : cases) {
        const Ran ran = run(c.words);
        EXPECT_EQ(ran.code, c.code) << c.words[0] << " " << ran.err;
        if (!c.err.empty()) {
            EXPECT_EQ(ran.err, c.err);
        } else {
            EXPECT_NE(ran.err, "");
        }
        EXPECT_EQ(ran.out, "");
        // Checked after each case, so a command that was refused but still left a request is
        // caught at once.
        EXPECT_TRUE(inboxEmpty()) << c.words[0];
    }
    // Uploading comes before the pause, so there are files to free and the refusals below come
    // from the pause.
    uploadAll();
    ASSERT_EQ(run({"pause"}).code, 0);
    for (const std::string command : {"free", "free-all"}) {
        const Ran paused = run({command, "Photos"});
        EXPECT_EQ(paused.code, 1) << command;
        EXPECT_NE(paused.err.find("paused"), std::string::npos) << command << paused.err;
        EXPECT_EQ(paused.out, "") << command;
    }
    EXPECT_TRUE(inboxEmpty());
}

// The same name, .Trashes, is used at the top of the folder and below sub, so the two answers can
// differ only by where it lies.
TEST_F(TransferCommand, TheSystemsFoldersAreNowhereAtTheTopButFoundBelowIt) {
    const fs::path other = home / "Other";
    for (const char* path : {".Trashes/501/trashed.txt", "sub/.Trashes/kept.txt", "sub/notes.txt"}) {
        fs::create_directories((other / path).parent_path());
        writeText(other / path, "content of " + std::string(path) + "\n");
    }
    const Ran added = run({"folder", "add", "Other", other.string(), "--adopt"});
    ASSERT_EQ(added.code, 0) << added.err;
    std::string otherID;
    // Photos is in the configuration too, so the new folder's id is found by name.
    for (const auto& kept : readConfig().rooms)
        if (kept.name == "Other") otherID = kept.id;
    ASSERT_FALSE(otherID.empty());
    // The index does hold both: only the listing at the top leaves the system's name out.
    const fs::path database = container / "Rooms" / otherID / "state.sqlite";
    // Waits until both paths are indexed; otherwise "nothing at .Trashes" could just mean that the
    // folder had not been read yet.
    ASSERT_TRUE(eventually([&] {
        return sqliteReadOnly(database, "SELECT count(*) FROM files WHERE path IN ('.Trashes/501/trashed.txt', "
                                        "'sub/.Trashes/kept.txt')")
                   .output == "2";
    }));
    const Ran top = run({"free", "Other", ".Trashes", "--no-wait"});
    EXPECT_EQ(top.code, 1);
    EXPECT_EQ(top.err, "vornhale: There is nothing at .Trashes in Other.\n");
    EXPECT_EQ(top.out, "");
    const Ran below = run({"free", "Other", "sub/.Trashes", "--no-wait"});
    EXPECT_EQ(below.err.find("There is nothing at"), std::string::npos) << below.err;
    EXPECT_EQ(below.code, 0) << below.err;
}

TEST_F(TransferCommand, OnATerminalTheProgressLineIsErasedBeforeTheResult) {
    uploadAll();
    // Everything is freed first, so that the fetch has 2.7 MB to bring back and time to show
    // progress.
    ASSERT_EQ(run({"free-all", "Photos"}).code, 0);
    const Ran fetched = run({"fetch", "Photos"}, {.terminal = true});
    ASSERT_EQ(fetched.code, 0) << fetched.err;
    // Which of the three texts appears depends on how fast the fetch runs, so one of them is
    // enough.
    const bool progress = fetched.out.find("Waiting for Photos\u2026") != std::string::npos ||
                          fetched.out.find("Working\u2026") != std::string::npos ||
                          fetched.out.find("\u2193 ") != std::string::npos;
    EXPECT_TRUE(progress) << fetched.out;
    // The carriage return goes back to the first column and the escape sequence erases the line,
    // so no rest of a longer progress text stays behind the result.
    EXPECT_NE(fetched.out.find("\r\x1b[2KBrought 2.7 MB back to this computer."), std::string::npos) << fetched.out;
}

TEST_F(TransferCommand, AFileSystemThatDiesWhileAFetchWaitsEndsTheCommandAndLosesNothing) {
    uploadAll();
    ASSERT_EQ(run({"free-all", "Photos"}).code, 0);
    const auto server = serverOf();
    ASSERT_TRUE(server);
    // Stopped, the engine takes no command; killed once the fetch waits, it never answers.
    ASSERT_EQ(::kill(*server, SIGSTOP), 0);
    // Kills from a second thread because run returns only when the command has ended. SIGKILL also
    // ends a stopped process.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ::kill(*server, SIGKILL);
    });
    const Ran fetched = run({"fetch", "Photos"});
    killer.join();
    EXPECT_EQ(fetched.code, 1) << fetched.out;
    EXPECT_NE(fetched.err.find("Photos"), std::string::npos) << fetched.err << "|" << fetched.out;
    // A killed FUSE process leaves its dead mount in place, which has to be detached before
    // mounting again. The result is not checked, as the mount may be gone already.
    std::system(("fusermount3 -u " + shellQuote(place.string()) + " 2>/dev/null").c_str());
    // Every file's content is still at the storage: mounted again, the folder serves it whole.
    const Ran mounted = run({"mount", "Photos"});
    ASSERT_EQ(mounted.code, 0) << mounted.err;
    expectEveryFileIntact(place);
}

} // namespace
} // namespace vornhale::testing

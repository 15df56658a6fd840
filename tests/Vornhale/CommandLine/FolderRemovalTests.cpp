// folder rm, run as the built program over folders kept on real vornhale-fs mounts with a
// local-folder storage: given back in its own process, or followed while another process
// plays the running application (flock(1) on app.lock, or the model runner).
#include "CommandLineProcess.hpp"
#include "KeptFolderSupport.hpp"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "Vornhale/Model/FolderPlaces.hpp"
#include "core/record/RoomStore.hpp"
#include "support/FlockHolder.hpp"
#include "support/TmpfsMount.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

// Keeps a folder with the built program, ends that with `folder rm`, and checks the files by their
// hashes along with mounts, configuration and stored objects. Who does the work depends on
// app.lock: while it is free the command does everything itself, and while it is held the command
// marks the room as leaving in config.json and follows that entry until it changes. FollowedStop
// plays the application by editing the configuration, while ModelRunner starts a process that does
// the work. Tests set `id` after adding the folder and `original` from its files, and the later
// checks rest on both.
const std::string paused = "vornhale: Vornhale\u2019s network operations are paused. Resume them in Vornhale and try again.\n";

// sha256sum of every file below `root`, by its path relative to it.
std::map<std::string, std::string> digests(const fs::path& root) {
    // Changing into `root` makes find print paths starting with "./". The null separators keep
    // names with spaces whole, and -r keeps sha256sum from running on an empty tree, where it
    // would hash its standard input instead.
    const auto listed = vornhale::testing::run("cd " + shellQuote(root.string()) +
                                               " && find . -type f -print0 | xargs -0 -r sha256sum");
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    std::map<std::string, std::string> found;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        // The path starts at 68: 64 hash digits, two separators and "./". A line ending in
        // "./raw/small.txt" is thus stored under "raw/small.txt"; lines too short to hold a name
        // are passed over.
        if (line.size() > 68) found[line.substr(68)] = line.substr(0, 64); // "<hash>  ./<path>"
    }
    return found;
}

// The application played by the model runner, its JSON lines written to a file.
class ModelRunner {
public:
    ModelRunner(const fs::path& container, const fs::path& output) : output_(output) {
        // Built before the fork, so the child has only system calls left to make before it becomes
        // the runner.
        const std::string fileSystem = (fs::path(VORNHALE_PROGRAM).parent_path() / "vornhale-fs").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Standard output and error share this file, so log() shows both. The descriptor
            // itself closes at exec; the copies made by dup2 stay open.
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
            ::execl(VORNHALE_MODEL_RUNNER, VORNHALE_MODEL_RUNNER, "--container", container.c_str(), "--fs-program",
                    fileSystem.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Waiting after the signal means the runner has ended before the fixture's TearDown starts
    // unmounting. The check matters when fork failed: pid_ is then -1, and kill(-1) would signal
    // every process it may reach.
    ~ModelRunner() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and wait for the same process a second time.
    ModelRunner(const ModelRunner&) = delete;
    ModelRunner& operator=(const ModelRunner&) = delete;

    // Returns the first JSON object that has `key`, not the latest. The file is read anew on each
    // call, so it can be polled; plain text and a last line still being written parse as discarded
    // values and are skipped.
    std::optional<nlohmann::json> line(const std::string& key) const {
        std::istringstream text(fs::exists(output_) ? readText(output_) : std::string());
        for (std::string line; std::getline(text, line);) {
            const auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.contains(key)) return parsed;
        }
        return std::nullopt;
    }
    std::string log() const { return fs::exists(output_) ? readText(output_) : std::string(); }

private:
    fs::path output_;
    pid_t pid_ = -1;
};

class FolderRemoval : public CommandLineProcess {
protected:
    fs::path storage = dir / "storage";
    fs::path place = home / "Photos";
    std::map<std::string, std::string> original; // relative path -> sha256, before keeping
    // Names the room in the configuration and its directory under Rooms. Empty until a test has
    // added the folder and read it back.
    std::string id;
    // Set only by the test that needs a second file system.
    std::optional<TmpfsMount> otherDisk;

    void SetUp() override {
        CommandLineProcess::SetUp();
        writeDiskStorage(storage);
    }

    // The folder's mount can lie inside the other disk and would keep it busy, so it is taken off
    // before the tmpfs.
    void TearDown() override {
        unmountServedBy(container);
        otherDisk.reset();
    }

    // Files on both sides of 512 KiB, written long ago so that their uploads are due at once.
    static std::map<std::string, std::string> sampleFiles() {
        // Against 512 KiB, or 524288 bytes, the first two files have 2097157 and 614400 bytes and
        // the last two 3000 and 6. The names bring in a subdirectory and a space as well.
        return {{"big.bin", randomBytes(2 * 1024 * 1024 + 5, 1)},
                {"raw/large.bin", randomBytes(600 * 1024, 2)},
                {"raw/small.txt", randomBytes(3000, 3)},
                {"with space/notes.txt", "notes\n"}};
    }
    static void writeOld(const fs::path& root, const std::map<std::string, std::string>& files) {
        for (const auto& [path, bytes] : files) {
            writeText(root / path, bytes);
            // Has to follow the write, which sets the modification time to now.
            ASSERT_EQ(std::system(("touch -d '2 hours ago' " + shellQuote((root / path).string())).c_str()), 0);
        }
    }

    // Matches the exact path and returns the first entry found there, or nothing when the place is
    // not a mount point.
    std::optional<MountEntry> mountAt(const fs::path& at) const {
        for (const auto& entry : mountTable())
            if (entry.mountPoint == at.string()) return entry;
        return std::nullopt;
    }

    std::string listing() { return run({"ls", "Photos"}).out; }

    // The folder kept over its files, every file uploaded and the large ones freed.
    void keepUploadedAndHalfFreed() {
        writeOld(place, sampleFiles());
        // Taken from the plain files before the program touches them, so it is the measure for
        // what must come back.
        original = digests(place);
        ASSERT_EQ(original.size(), 4u);
        const Ran added = run({"folder", "add", "Photos", place.string(), "--adopt"});
        ASSERT_EQ(added.code, 0) << added.err;
        // The tests keep one folder at a time, so it is the first room; at() throws if the add
        // left none.
        id = readConfig().rooms.at(0).id;
        const Ran up = run({"upload", "Photos"});
        ASSERT_EQ(up.code, 0) << up.err;
        // Polls for up to 60 seconds: the state of the files is what counts, not just that
        // `upload` returned.
        ASSERT_TRUE(eventually([&] { return listing().find("local only") == std::string::npos; }, 60s)) << listing();
        const Ran freed = run({"free", "Photos"});
        ASSERT_EQ(freed.code, 0) << freed.err;
        // Half freed: the large files are only at the storage, the small ones on both sides.
        std::istringstream lines(listing());
        std::map<std::string, std::string> where;
        for (std::string line; std::getline(lines, line);) {
            // A line belongs to the file whose path it ends with, and its state is the text before
            // the first double space. "local + cloud" has only single spaces and so stays whole.
            for (const auto& [path, digest] : original)
                if (line.ends_with(path)) where[path] = line.substr(0, line.find("  "));
        }
        const std::string freedOnly = "cloud", both = "local + cloud";
        // The state must begin with "cloud", so "local + cloud" fails here. A file missing from
        // the listing fails too, as its entry is an empty string.
        ASSERT_EQ(where["big.bin"].rfind(freedOnly, 0), 0u) << where["big.bin"];
        ASSERT_EQ(where["raw/large.bin"].rfind(freedOnly, 0), 0u) << where["raw/large.bin"];
        ASSERT_EQ(where["raw/small.txt"].rfind(both, 0), 0u) << where["raw/small.txt"];
    }

    // The storage files of the folder's objects, read from its database; some, all present.
    std::vector<fs::path> storedFiles() {
        // Has to be called before the removal, since the database lies in the room's directory and
        // goes with it.
        RoomStore store(container / "Rooms" / id / "state.sqlite", true);
        std::vector<fs::path> files;
        for (const auto& object : store.storedObjects()) files.push_back(storage / object.key);
        // With an empty list, the later check that the stored files are gone would pass without
        // looking at anything.
        EXPECT_FALSE(files.empty());
        for (const auto& file : files) EXPECT_TRUE(fs::exists(file)) << file;
        return files;
    }

    // Nothing of the folder is left: no mount, no directory in the container, no stored
    // object and no configuration entry.
    void expectGone(const std::vector<fs::path>& stored) {
        EXPECT_FALSE(mountAt(place));
        EXPECT_FALSE(fs::exists(container / "Rooms" / id));
        for (const auto& file : stored) EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_FALSE(readConfig().room(id));
    }

    // False for a room without the mark and also for a room that is no longer configured.
    bool leaving() const {
        const auto room = readConfig().room(id);
        return room && room->leaving;
    }
};

TEST_F(FolderRemoval, WithoutTheApplicationEveryFileComesBackAndNothingOfTheFolderStays) {
    keepUploadedAndHalfFreed();
    const auto stored = storedFiles();
    const Ran removed = run({"folder", "rm", "Photos"});
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(removed.err, "");
    EXPECT_NE(removed.out.find("Unmounting the folder\u2026\nBringing files back from the cloud\u2026\n"),
              std::string::npos)
        << removed.out;
    EXPECT_EQ(lastLine(removed.out), "Photos is an ordinary folder again.\n") << removed.out;
    // Comparing whole maps finds missing and changed files and also extra ones, so nothing may be
    // left behind among the user's files.
    EXPECT_EQ(digests(place), original);
    expectGone(stored);
}

TEST_F(FolderRemoval, WithToTheFilesGoToThatFolderAndTheTerminalLineIsErasedFirst) {
    keepUploadedAndHalfFreed();
    const auto stored = storedFiles();
    fs::create_directories(home / "Elsewhere");
    // Named by its path and taken relative to the working directory.
    const Ran removed = run({"folder", "remove", place.string(), "--to", "./Elsewhere"}, {.terminal = true, .cwd = home});
    ASSERT_EQ(removed.code, 0) << removed.err << removed.out;
    // "\r" goes to the start of the line and "\x1b[2K" erases it, so the result replaces the
    // progress text instead of being appended to it.
    EXPECT_NE(removed.out.find("\r\x1b[2KPhotos is an ordinary folder again.\r\n"), std::string::npos) << removed.out;
    EXPECT_EQ(digests(home / "Elsewhere"), original);
    // The place the volume left holds none of the files: at most the note on where they are.
    ASSERT_TRUE(fs::is_directory(place));
    // An empty directory passes as well; only a file with another name fails.
    for (const auto& entry : fs::directory_iterator(place)) EXPECT_EQ(entry.path().filename(), placeholderName);
    expectGone(stored);
}

TEST_F(FolderRemoval, FilesThatCannotGoBackAskForAnotherFolderAndStayServed) {
    // Kept empty on another file system and filled through the mount: the tree, on the
    // container's disk, cannot be renamed there.
    otherDisk.emplace(dir / "other");
    // On a tmpfs of its own. A rename cannot cross file systems, which is what makes the return to
    // this place fail.
    const fs::path away = otherDisk->path() / "Photos";
    const Ran added = run({"folder", "add", "Photos", away.string()});
    ASSERT_EQ(added.code, 0) << added.err;
    id = readConfig().rooms.at(0).id;
    // Written after the add, through the mount, so the bytes end up in the tree inside the
    // container.
    writeOld(away, sampleFiles());
    original = digests(away);
    ASSERT_EQ(original.size(), 4u);
    const std::string configured = fileBytes(container / "config.json");

    const Ran refused = run({"folder", "rm", "Photos"});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_EQ(refused.err, "vornhale: The folder's files could not be put back at " + away.string() +
                               ". Choose where they should go; until then they are safe in Vornhale's own storage."
                               " Give another folder for them with --to <path>.\n");
    EXPECT_EQ(refused.out.find("ordinary folder"), std::string::npos) << refused.out;
    // Read directly in the container, beside the mount, to show that the files themselves are
    // still there and not only their view.
    EXPECT_EQ(digests(container / "Rooms" / id / "tree"), original);
    const auto mount = mountAt(away);
    ASSERT_TRUE(mount) << "mounted again";
    EXPECT_EQ(mount->type, "fuse.vornhale");
    EXPECT_EQ(digests(away), original);
    EXPECT_TRUE(readConfig().room(id));
    // Identical bytes also mean that the refused attempt left no mark of a stop behind.
    EXPECT_EQ(fileBytes(container / "config.json"), configured);

    const fs::path back = home / "Back";
    fs::create_directories(back);
    // The same folder and files, now with a destination in the home directory: the refusal above
    // did not use up the folder.
    const Ran moved = run({"folder", "rm", "Photos", "--to", back.string()});
    ASSERT_EQ(moved.code, 0) << moved.err;
    EXPECT_EQ(lastLine(moved.out), "Photos is an ordinary folder again.\n");
    EXPECT_EQ(digests(back), original);
    EXPECT_FALSE(mountAt(away));
    EXPECT_FALSE(fs::exists(container / "Rooms" / id));
    EXPECT_FALSE(readConfig().room(id));
}

TEST_F(FolderRemoval, ADestinationInsideTheContainerIsRefusedBeforeAnythingChanges) {
    writeOld(place, {{"a.txt", "a"}, {"b/c.txt", "c"}});
    original = digests(place);
    ASSERT_EQ(run({"folder", "add", "Photos", place.string(), "--adopt"}).code, 0);
    id = readConfig().rooms.at(0).id;
    const fs::path room = container / "Rooms" / id;
    // Belongs to no room, so the refusal has to cover the whole container and not just this
    // folder's directory.
    fs::create_directories(container / "Other");
    // The folder's own directory is removed once its files are out: files put there would go with it.
    for (const fs::path& inside : {room / "tree", room, container / "Other"}) {
        SCOPED_TRACE(inside.string());
        const Ran refused = run({"folder", "rm", "Photos", "--to", inside.string()});
        EXPECT_EQ(refused.code, 1) << refused.out;
        EXPECT_EQ(refused.err, "vornhale: " + inside.string() +
                                   " is inside Vornhale's own storage. Give another folder for them with --to <path>.\n");
        EXPECT_EQ(refused.out, "");
        // Must hold before the hashes are taken: without the mount they would describe whatever
        // lies beneath it.
        ASSERT_TRUE(mountAt(place));
        EXPECT_EQ(digests(place), original);
        EXPECT_FALSE(leaving());
    }
    // With the lock held the command would take the other road, marking the stop for the
    // application. The destination has to be checked before that too.
    FlockHolder app(container / "app.lock");
    const Ran followed = run({"folder", "rm", "Photos", "--to", room.string()});
    EXPECT_EQ(followed.code, 1);
    EXPECT_FALSE(leaving()) << "refused before the stop is marked";
}

TEST_F(FolderRemoval, AStorageOutOfReachFailsWithItsTextAndLosesNothing) {
    keepUploadedAndHalfFreed();
    const fs::path away = dir / "storage-away";
    // Renaming makes the storage unreachable without deleting any object, so it can be put back as
    // it was.
    fs::rename(storage, away);
    const Ran failed = run({"folder", "rm", "Photos"});
    EXPECT_EQ(failed.code, 1) << failed.out;
    EXPECT_EQ(failed.err, "vornhale: Some files could not be brought back from the cloud. Check that their storage is "
                          "reachable, then try again.\n");
    EXPECT_EQ(failed.out.find("ordinary folder"), std::string::npos) << failed.out;
    EXPECT_TRUE(mountAt(place)) << "mounted again";
    EXPECT_TRUE(readConfig().room(id));

    fs::rename(away, storage);
    // With the storage in its old place the same command succeeds, which shows that the failed
    // attempt removed nothing that was needed.
    const Ran removed = run({"folder", "rm", "Photos"});
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(digests(place), original);
}

TEST_F(FolderRemoval, ADestinationThatDoesNotExistYetIsMadeForTheFiles) {
    writeOld(place, {{"a.txt", "a"}, {"b/c.txt", "c"}});
    original = digests(place);
    ASSERT_EQ(run({"folder", "add", "Photos", place.string(), "--adopt"}).code, 0);
    id = readConfig().rooms.at(0).id;
    // Taken relative to the working directory, with both levels missing, so the parent has to be
    // made as well.
    const Ran removed = run({"folder", "rm", "Photos", "--to", "New/Deeper"}, {.cwd = home});
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(lastLine(removed.out), "Photos is an ordinary folder again.\n");
    EXPECT_EQ(digests(home / "New" / "Deeper"), original);
    EXPECT_FALSE(readConfig().room(id));
}

TEST_F(FolderRemoval, WrongUseAndUnknownFoldersChangeNothing) {
    writeOld(place, {{"a.txt", "a"}});
    ASSERT_EQ(run({"folder", "add", "Photos", place.string(), "--adopt"}).code, 0);
    id = readConfig().rooms.at(0).id;
    const std::string configured = fileBytes(container / "config.json");
    struct Case {
        std::vector<std::string> words;
        // 64 is for words that do not form a command, 1 for a proper command that cannot be
        // carried out.
        int code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"folder", "rm", "Photos", "extra"}, 64, "vornhale: Usage: vornhale folder rm <folder> [--to <path>]\n"},
        {{"folder", "rm"}, 64, "vornhale: Name a folder.\n"},
        {{"folder", "rm", "Nobody"}, 1, "vornhale: There is no folder named Nobody.\n"},
    };
    for (const auto& c : cases) {
        const Ran ran = run(c.words);
        EXPECT_EQ(ran.code, c.code) << c.words.back();
        EXPECT_EQ(ran.err, c.err);
        EXPECT_EQ(ran.out, "");
    }
    EXPECT_EQ(fileBytes(container / "config.json"), configured);
    EXPECT_TRUE(mountAt(place));
    EXPECT_EQ(fileBytes(place / "a.txt"), "a");
}

TEST_F(FolderRemoval, WhilePausedBothRoadsRefuseBeforeAnythingChanges) {
    writeOld(place, {{"a.txt", "a"}});
    ASSERT_EQ(run({"folder", "add", "Photos", place.string(), "--adopt"}).code, 0);
    id = readConfig().rooms.at(0).id;
    ASSERT_EQ(run({"pause"}).code, 0);
    // Read after `pause`, so that only what `folder rm` does can make a difference.
    const std::string configured = fileBytes(container / "config.json");
    const Ran alone = run({"folder", "rm", "Photos"});
    EXPECT_EQ(alone.code, 1);
    EXPECT_EQ(alone.err, paused);
    {
        // Held only within this block: first the road where the command works alone was tried, now
        // the one where it follows the application.
        FlockHolder app(container / "app.lock");
        const Ran followed = run({"folder", "rm", "Photos"});
        EXPECT_EQ(followed.code, 1);
        EXPECT_EQ(followed.err, paused);
    }
    EXPECT_EQ(fileBytes(container / "config.json"), configured);
    EXPECT_FALSE(leaving());
    EXPECT_TRUE(mountAt(place));
    // The file is still in the container's tree, so nothing had started to move back.
    EXPECT_EQ(fileBytes(container / "Rooms" / id / "tree" / "a.txt"), "a");
}

// ---- With the application running, played by flock(1) and the test's own edits.

class FollowedStop : public FolderRemoval {
protected:
    void SetUp() override {
        FolderRemoval::SetUp();
        writeOld(place, {{"a.txt", "a"}});
        ASSERT_EQ(run({"folder", "add", "Photos", place.string(), "--adopt"}).code, 0);
        id = readConfig().rooms.at(0).id;
    }

    // Starts `folder rm` and returns once it marked the folder as stopping.
    void startStop(Started& started, const std::vector<std::string>& more = {}) {
        // The caller must hold app.lock, or the command would do the removal itself instead of
        // leaving a mark to follow. On a folder already marked, the wait ends at once and says
        // nothing about the new command.
        std::vector<std::string> words = {"folder", "rm", "Photos"};
        words.insert(words.end(), more.begin(), more.end());
        start(started, words, {.limit = 60s});
        ASSERT_TRUE(eventually([&] { return leaving(); }, 30s));
    }

    // Plays an action in the application: the configuration is read, changed and written back
    // whole, and the running command sees the result.
    void changeFolder(const std::function<void(AppConfig&)>& change) {
        AppConfig config = readConfig();
        change(config);
        writeConfig(config);
    }
};

TEST_F(FollowedStop, TheEndOfTheStopInTheAppEndsTheCommand) {
    const fs::path elsewhere = home / "Elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        std::vector<std::string> more;
        std::string out;
    };
    // A destination not made yet is made, so that the stop's mark can hold it.
    const fs::path fresh = home / "Fresh" / "Deeper";
    for (const Case& c : {Case{{}, "Photos is no longer kept. Its files are in " + place.string() + ".\n"},
                          Case{{"--to", elsewhere.string()},
                               "Photos is no longer kept. Its files are in " + elsewhere.string() + ".\n"},
                          Case{{"--to", fresh.string()},
                               "Photos is no longer kept. Its files are in " + fresh.string() + ".\n"}}) {
        FlockHolder app(container / "app.lock");
        // Saved before the stop begins, so it holds the room without the mark; writing it back at
        // the end gives the next case a kept folder again.
        const AppConfig kept = readConfig();
        Started started;
        // Present exactly when --to was given: the first case expects none, the other two expect
        // one.
        startStop(started, c.more);
        // The destination goes into the stop's mark as a bookmark.
        EXPECT_EQ(readConfig().room(id)->leaving->destination.has_value(), !c.more.empty());
        if (!c.more.empty()) {
            EXPECT_TRUE(fs::is_directory(c.more.back()));
        }
        // A room that disappears from the configuration tells the command that the stop is
        // complete. No files are moved here; only the command's answer is tested.
        changeFolder([&](AppConfig& config) { std::erase_if(config.rooms, [&](const RoomConfig& r) { return r.id == id; }); });
        const Ran ended = finish(started);
        EXPECT_EQ(ended.code, 0) << ended.err;
        EXPECT_EQ(ended.err, "");
        EXPECT_EQ(lastLine(ended.out), c.out) << ended.out;
        writeConfig(kept); // kept again for the next case
    }
}

TEST_F(FollowedStop, ACancelledStopAndAClosedAppEndTheCommandWithTheirFailures) {
    {
        FlockHolder app(container / "app.lock");
        Started started;
        startStop(started);
        changeFolder([&](AppConfig& config) {
            // The room stays and only its mark goes, which the command must tell apart from a room
            // that is gone.
            for (auto& room : config.rooms)
                if (room.id == id) room.leaving.reset();
        });
        const Ran cancelled = finish(started);
        EXPECT_EQ(cancelled.code, 1);
        EXPECT_EQ(cancelled.err, "vornhale: Photos is still kept: stopping was cancelled in the app.\n");
        EXPECT_FALSE(leaving());
    }
    FlockHolder app(container / "app.lock");
    Started started;
    startStop(started);
    // The lock is let go while the mark is still there, so the command can tell that the
    // application ended before the work did.
    app.release();
    const Ran closed = finish(started);
    EXPECT_EQ(closed.code, 1);
    EXPECT_EQ(closed.err,
              "vornhale: Vornhale was closed before it was done. It goes on when you open it, or with the same command.\n");
    EXPECT_TRUE(leaving()) << "left stopping";
    EXPECT_TRUE(mountAt(place));
}

TEST_F(FollowedStop, AFolderAlreadyStoppingIsFollowedRefusedWithToAndFinishedHereOnceTheAppIsClosed) {
    {
        // Leaves a stop half done: the command marks it, then the application closes and the
        // command fails.
        FlockHolder app(container / "app.lock");
        Started started;
        startStop(started);
        app.release();
        ASSERT_EQ(finish(started).code, 1);
    }
    ASSERT_TRUE(leaving());
    fs::create_directories(home / "Elsewhere");
    FlockHolder app(container / "app.lock");
    const std::string configured = fileBytes(container / "config.json");
    // A stop under way cannot be given a new destination, so the command refuses and leaves the
    // mark as it is.
    const Ran refused = run({"folder", "rm", "Photos", "--to", (home / "Elsewhere").string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err,
              "vornhale: Vornhale is already stopping keeping Photos. Choose another place for its files in the app.\n");
    EXPECT_EQ(fileBytes(container / "config.json"), configured);

    Started followed;
    // Not startStop(), which would return at once because the mark is already there. The terminal
    // output is what shows that this command is following.
    start(followed, {"folder", "rm", "Photos"}, {.terminal = true, .limit = 60s});
    ASSERT_TRUE(followed.awaitOutput("Putting the folder back\u2026", 30s)) << followed.seen;
    // Following changes nothing of the mark: the stop keeps the time it began.
    const auto since = readConfig().room(id)->leaving->since;
    EXPECT_EQ(fileBytes(container / "config.json"), configured);
    app.release();
    const Ran closed = finish(followed);
    EXPECT_EQ(closed.code, 1) << closed.out;
    EXPECT_EQ(readConfig().room(id)->leaving->since, since);

    // The application closed, the same command finishes the stop itself.
    const Ran here = run({"folder", "rm", "Photos"});
    ASSERT_EQ(here.code, 0) << here.err;
    // This wording is the command's own ending; when the application finishes the stop, it says
    // "is no longer kept" instead. So it also shows which of the two did the work.
    EXPECT_EQ(lastLine(here.out), "Photos is an ordinary folder again.\n");
    EXPECT_EQ(fileBytes(place / "a.txt"), "a");
    EXPECT_FALSE(mountAt(place));
    EXPECT_FALSE(readConfig().room(id));
}

TEST_F(FolderRemoval, AStopThatDoesNotMoveWarnsOnceAndGoesOn) {
    // The freed large files give the stop something to bring back, so it stays at that step while
    // nobody works on it.
    keepUploadedAndHalfFreed();
    // The "application" holds the lock and does nothing: what is freed stays freed.
    FlockHolder app(container / "app.lock");
    Started started;
    // The limit has to outlast the waits below, which may take 30, 60 and 10 seconds, 100 in all.
    start(started, {"folder", "rm", "Photos"}, {.terminal = true, .limit = 120s});
    ASSERT_TRUE(started.awaitOutput("Bringing files back: ", 30s)) << started.seen;
    const std::string warning =
        "Nothing has moved for a while. If something is in the way, the folder's page in Vornhale says what.";
    ASSERT_TRUE(started.awaitOutput(warning, 60s)) << started.seen;
    // The status line goes on below the warning, which comes once while nothing moves.
    ASSERT_TRUE(started.awaitOutput(warning + "\r\n\r\x1b[2KBringing files back: ", 10s)) << started.seen;
    // Ends the stop as the application would, by dropping the room, so that the command can finish
    // after its warning.
    AppConfig config = readConfig();
    std::erase_if(config.rooms, [&](const RoomConfig& r) { return r.id == id; });
    writeConfig(config);
    const Ran ended = finish(started);
    EXPECT_EQ(ended.code, 0) << ended.err;
    const auto first = ended.out.find(warning);
    // Searches again from just past the first match, so a second warning anywhere in the output
    // would be found.
    EXPECT_EQ(ended.out.find(warning, first + 1), std::string::npos) << ended.out;
    EXPECT_NE(ended.out.find("Photos is no longer kept."), std::string::npos) << ended.out;
}

// ---- With the application played by the model runner, which does the work itself.

TEST_F(FolderRemoval, WithTheApplicationRunningTheCommandFollowsItsWorkToTheEnd) {
    ModelRunner app(container, dir / "app.log");
    ASSERT_TRUE(eventually([&] { return app.line("started").has_value(); }, 30s)) << app.log();
    // If the runner did not hold the lock, the command would do the work itself and the test would
    // no longer show it following.
    ASSERT_EQ((*app.line("started"))["appLock"], true) << app.log();
    const fs::path elsewhere = home / "Elsewhere";
    fs::create_directories(elsewhere);
    // Two rounds with one runner: the first puts the files back in place, the second sends them to
    // another folder. Each keeps the folder anew, so `id`, `original` and `stored` are taken
    // again.
    for (const std::optional<fs::path>& to : {std::optional<fs::path>(), std::optional(elsewhere)}) {
        SCOPED_TRACE(to ? to->string() : "its own place");
        keepUploadedAndHalfFreed();
        const auto stored = storedFiles();
        std::vector<std::string> words = {"folder", "rm", "Photos"};
        if (to) words.insert(words.end(), {"--to", to->string()});
        const Ran followed = run(words, {.limit = 180s});
        ASSERT_EQ(followed.code, 0) << followed.err << "\n" << app.log();
        EXPECT_EQ(lastLine(followed.out), "Photos is no longer kept. Its files are in " + (to ? *to : place).string() + ".\n")
            << followed.out;
        EXPECT_EQ(digests(to ? *to : place), original);
        expectGone(stored);
        // The files arriving is not enough: the runner must also have reported no trouble on the
        // way.
        EXPECT_FALSE(app.line("leavingTrouble")) << app.log();
    }
}

} // namespace
} // namespace vornhale::testing

// Keeping a folder on a volume: its place checked, its files handed over into the container,
// its volume mounted and unmounted by real vornhale-fs processes, the extension check and the
// login item.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "ModelFolders.hpp"
#include "Vornhale/Model/FSKitApprovalError.hpp"
#include "Vornhale/Model/FolderUsage.hpp"
#include "core/engine/BuildStamp.hpp"
#include "Vornhale/Model/FolderPlaces.hpp"
#include "Vornhale/Model/LoginItem.hpp"
#include "Vornhale/Model/MountedVolume.hpp"
#include "Vornhale/Model/RoomError.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "platform/Bookmark.hpp"
#include "platform/Uuid.hpp"
#include "support/FlockHolder.hpp"
#include "support/TmpfsMount.hpp"

namespace vornhale::testing {
namespace {

// Polls every 20 ms until the condition holds. The condition is tried before the clock is read, so
// it runs at least once and a condition that already holds costs no sleep. The bound is checked
// between tries and cannot interrupt a condition that itself blocks.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// HOME, VORNHALE_CONTAINER and FileSystemSetup::current() belong to the whole process, and the
// server processes inherit the environment. SetUp therefore points them at the test's own folders
// before anything is kept, and TearDown resets them after the volumes are gone.
class Keeping : public ModelFolders {
protected:
    fs::path home = dir / "home";
    std::optional<std::string> oldHome;
    std::vector<std::string> keptIDs;

    void SetUp() override {
        ModelFolders::SetUp();
        if (const char* value = std::getenv("HOME")) oldHome = value;
        fs::create_directories(home / "Documents");
        ::setenv("HOME", home.c_str(), 1);
        // vornhale-fs finds the same container.
        ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
        // The short wait between mount attempts keeps the retried cases quick: five attempts cost
        // some tenths of a second at most in waiting.
        FileSystemSetup::current() = FileSystemSetup{.program = fs::path(VORNHALE_FS_PROGRAM),
                                                     .attemptWait = std::chrono::milliseconds(20)};
        // Starts with no folder kept, which the tests that expect an empty rooms list after a
        // failure rely on.
        keep({});
    }
    void TearDown() override {
        // Every volume the test mounted goes, whatever the test left.
        for (const auto& room : model->config().rooms)
            if (auto at = mountedVolume(room)) run("fusermount3 -u " + shellQuote(at->string()));
        // An unmounted volume does not mean that its server has ended. The server holds fs.lock
        // while it runs, so waiting for the lock keeps it from working in folders that are about
        // to be cleaned up. Each folder is waited for at most 60 seconds.
        for (const auto& room : model->config().rooms)
            eventually([&] { return !FileLock::isHeld(layout(room.id).root / "fs.lock"); });
        FileSystemSetup::current() = FileSystemSetup{};
        ::unsetenv("VORNHALE_CONTAINER");
        if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
        ModelFolders::TearDown();
    }

    // Keeps a folder through the model as an fskit volume and returns its id, the key into
    // layout(), mounts() and config(). Errors pass through to the caller. The progress texts are
    // collected in the order they arrive when steps is given.
    std::string keepAt(const fs::path& place, bool handOver, std::vector<std::string>* steps = nullptr) {
        return model->keepFolder("Work", MountKind::fskit, place.string(), {"disk"}, handOver, std::nullopt,
                                 [&](const ProgressStep& step) {
                                     if (steps) steps->push_back(step.text);
                                 });
    }
    // The directory order is unspecified, so the result suits a comparison with the empty list but
    // not with a list of several names.
    std::vector<std::string> roomDirectories() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(container / "Rooms")) names.push_back(entry.path().filename());
        return names;
    }
    // The raw text and not the parsed configuration, so that a comparison also notices a file that
    // was rewritten with the same meaning.
    std::string keptJson() const { return readText(container / "config.json"); }
};

// Covers content longer than 65536 bytes, which needs several reads through a small buffer, and a
// file in a subfolder, which is handed over as part of the directory "sub".
std::map<std::string, std::string> someFiles() {
    return {{"a.txt", "first file"}, {"b.bin", std::string(70000, '\x7f')}, {"c", "third"}, {"sub/d.txt", "deep"}};
}

// Creating the parent of each file also creates the folder itself, so callers need not make it
// first. An empty map creates nothing.
void writeFiles(const fs::path& at, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
        fs::create_directories((at / name).parent_path());
        writeText(at / name, content);
    }
}

// Compares the named files only; an extra file at the place goes unnoticed, which is why tests
// look for the placeholder separately.
void expectFiles(const fs::path& at, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) EXPECT_EQ(readText(at / name), content) << (at / name);
}

TEST_F(Keeping, HandsAFolderOverAndMountsItShowingItsFiles) {
    const auto place = home / "Work";
    writeFiles(place, someFiles());
    std::vector<std::string> steps;
    const auto id = keepAt(place, true, &steps);
    // The order matters as much as the texts: the extension is checked before any file moves, and
    // the files are in the tree before the volume that shows them is mounted.
    EXPECT_EQ(steps, (std::vector<std::string>{"Checking the file system extension\u2026",
                                               "Moving the folder\u2019s files in\u2026", "Mounting the folder\u2026"}));
    // The real files lie in the tree, byte for byte; the volume shows them at the place.
    expectFiles(layout(id).tree(), someFiles());
    // The placeholder lies at the place, underneath the volume, and shows when the volume is gone.
    // In the tree it would appear among the user's files.
    EXPECT_FALSE(fs::exists(layout(id).tree() / placeholderName));
    ASSERT_EQ(model->mounts().at(id), MountState::mounted());
    EXPECT_EQ(model->locations().at(id), place);
    EXPECT_EQ(mountedVolume(*model->config().room(id)), place);
    // The same files once more, now read through the mounted volume and not from the tree.
    expectFiles(place, someFiles());
    // Recorded in config.json with its bookmark.
    const auto saved = ConfigStore::load(container / "config.json").room(id);
    // Loaded afresh from disk, so this proves what was written and not what the model holds in
    // memory.
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->path, place.string());
    ASSERT_TRUE(saved->bookmark);
    const auto bookmark = Bookmark::decode(*saved->bookmark);
    ASSERT_TRUE(bookmark);
    EXPECT_EQ(bookmark->path, place.string());
}

// With the home folder as current directory, "Projects/./Lab/" has to become home/Projects/Lab:
// made absolute, without the dot and without the trailing slash. Lab does not exist beforehand;
// keeping it creates it.
TEST_F(Keeping, ARelativePathIsRecordedAbsolute) {
    fs::create_directories(home / "Projects");
    const auto here = fs::current_path();
    fs::current_path(home);
    std::string id;
    try {
        id = keepAt("Projects/./Lab/", false);
    } catch (...) {
        // The current directory is shared by the whole process, so it goes back on failure too, or
        // later tests would resolve relative paths from this test's home.
        fs::current_path(here);
        throw;
    }
    fs::current_path(here);
    EXPECT_EQ(model->config().room(id)->path, (home / "Projects/Lab").string());
    EXPECT_EQ(model->mounts().at(id), MountState::mounted());
}

TEST_F(Keeping, RefusedPlacesMoveAndRecordNothing) {
    const auto work = home / "Work";
    writeFiles(work, {{"kept.txt", "mine"}});
    writeText(home / "note.txt", "a file");
    // Links are judged by where they lead. Those to the root, the home folder and the container
    // get the text of their target; those to a file or an ordinary folder are refused for being
    // links.
    fs::create_symlink("/", home / "to-root");
    fs::create_symlink(home, home / "to-home");
    fs::create_symlink(container, home / "to-container");
    fs::create_symlink(home / "note.txt", home / "to-file");
    fs::create_symlink(work, home / "to-work");
    // A file system of its own inside the home folder: its path is acceptable, but files cannot be
    // renamed from it into a container on another file system.
    TmpfsMount other(home / "Elsewhere");
    writeText(other.path() / "on-tmpfs", "x");
    const std::string homeText = "Choose a folder inside your home folder, not the home folder itself.";
    const std::string containerText = "Folders inside Vornhale's own folder cannot be kept.";
    struct Case {
        fs::path place;
        bool handOver;
        std::string text;
    };
    // Only the first case declines the handover, which makes the files in Work the reason for
    // refusal. The others offer it, so each is refused for its place and not for being full.
    const std::vector<Case> cases = {
        {work, false, RoomError::notEmpty(work.string()).message()},
        {home, true, homeText},
        {fs::path("/"), true, homeText},
        {container.parent_path(), true, homeText},
        {container, true, containerText},
        {container / "Rooms", true, containerText},
        {home / "note.txt", true, "That is a file, not a folder."},
        {home / "to-root", true, homeText},
        {home / "to-home", true, homeText},
        {home / "to-container", true, containerText},
        {home / "to-file", true, (home / "to-file").string() + " is a link. Choose the folder it leads to."},
        {home / "to-work", true, (home / "to-work").string() + " is a link. Choose the folder it leads to."},
        {other.path(), true, RoomError::differentDisk().message()},
    };
    // Taken before the loop and compared after it, so one refusal that writes the configuration is
    // enough to fail the test.
    const auto before = keptJson();
    for (const auto& c : cases) {
        try {
            keepAt(c.place, c.handOver);
            ADD_FAILURE() << c.place << " was kept";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.text) << c.place;
        }
        // Checked after each case: a room directory made before the refusal would be left behind
        // without an entry in config.json.
        EXPECT_EQ(roomDirectories(), std::vector<std::string>{}) << c.place;
    }
    EXPECT_EQ(keptJson(), before);
    EXPECT_TRUE(model->config().rooms.empty());
    expectFiles(work, {{"kept.txt", "mine"}});
    EXPECT_EQ(readText(other.path() / "on-tmpfs"), "x");
    EXPECT_TRUE(fs::exists(home / "Documents"));
}

// Entries are handed over one rename at a time. With the third of four failing, two already lie in
// the tree and have to return, and the new room directory has to go.
TEST_F(Keeping, AFailingRenameMovesTheEarlierEntriesBack) {
    const auto place = home / "Work";
    writeFiles(place, {{"one", "1"}, {"two", "2"}, {"three", "3"}, {"four", "4"}});
    // The third entry in listing order cannot be renamed while it is immutable.
    std::vector<std::string> order;
    // The listing order is not alphabetical or otherwise promised, so it is read from the folder
    // itself. The handover lists the same unchanged folder and meets the same entry third.
    for (const auto& entry : fs::directory_iterator(place)) order.push_back(entry.path().filename());
    const auto third = place / order.at(2);
    // The immutable flag stops a rename even for root, which plain permissions would not. Setting
    // it needs privileges and a file system that supports it, hence the assertion.
    ASSERT_EQ(run("chattr +i " + shellQuote(third.string())).exitCode, 0);
    try {
        keepAt(place, true);
        ADD_FAILURE() << "kept with an entry that cannot move";
    } catch (const RoomError& e) {
        EXPECT_EQ(e.kind(), RoomError::Kind::unsuitable);
        // Only the beginning is compared, because the rest of the message gives the reason for the
        // failed rename.
        EXPECT_EQ(e.message().rfind(order.at(2) + " could not be moved: ", 0), 0u) << e.message();
    }
    // Cleared as soon as the attempt is over, since an immutable file could not be deleted with
    // the test's folder.
    run("chattr -i " + shellQuote(third.string()));
    expectFiles(place, {{"one", "1"}, {"two", "2"}, {"three", "3"}, {"four", "4"}});
    EXPECT_EQ(roomDirectories(), std::vector<std::string>{});
    EXPECT_TRUE(model->config().rooms.empty());
}

// The save is a late step: by then files can already lie in the tree and a placeholder at the
// place. The failure has to undo both, drop the room from the model and leave no mount state.
TEST_F(Keeping, AFailingSaveLeavesTheFolderAsItWas) {
    const auto place = home / "Work";
    writeFiles(place, someFiles());
    const auto before = keptJson();
    // No new config.json can be written into an immutable container (its Rooms stays writable).
    ASSERT_EQ(run("chattr +i " + shellQuote(container.string())).exitCode, 0);
    EXPECT_THROW(keepAt(place, true), std::exception);
    run("chattr -i " + shellQuote(container.string()));
    expectFiles(place, someFiles());
    EXPECT_FALSE(fs::exists(place / placeholderName));
    EXPECT_EQ(roomDirectories(), std::vector<std::string>{});
    EXPECT_TRUE(model->config().rooms.empty());
    EXPECT_EQ(keptJson(), before);
    EXPECT_TRUE(model->mounts().empty());
}

// The state after a handover is built by hand: files in the tree and, at the place, a newer file
// with the name of one of them. The undo then has to choose between overwriting and leaving a file
// behind.
TEST_F(Keeping, AnUndoThatCannotMoveEverythingBackKeepsTheTree) {
    const auto place = home / "Work";
    RoomConfig room("R1", "Work", MountKind::fskit, place.string(), {"disk"});
    fs::create_directories(layout("R1").tree());
    fs::create_directories(place);
    writeText(layout("R1").tree() / "same", "handed over");
    writeText(layout("R1").tree() / "other", "also");
    writeText(place / "same", "made meanwhile");
    try {
        undoHandOver(room);
        ADD_FAILURE() << "the undo said everything went back";
    } catch (const RoomError& e) {
        // The message names the tree, as that is where the user finds the files that did not go
        // back.
        EXPECT_NE(e.message().find(layout("R1").tree().string()), std::string::npos) << e.message();
    }
    // Nothing was replaced and nothing deleted.
    EXPECT_EQ(readText(place / "same"), "made meanwhile");
    EXPECT_EQ(readText(layout("R1").tree() / "same"), "handed over");
    // One clash does not stop the rest: "other" goes back whether it is listed before or after
    // "same".
    EXPECT_EQ(readText(place / "other"), "also");
}

TEST_F(Keeping, UnmountsAndMountsAgain) {
    const auto place = home / "Work";
    writeFiles(place, someFiles());
    const auto id = keepAt(place, true);
    ASSERT_EQ(model->mounts().at(id), MountState::mounted());
    const auto lock = layout(id).root / "fs.lock";
    EXPECT_TRUE(FileLock::isHeld(lock));

    // A file held open keeps the volume.
    {
        // This process itself is the one keeping the volume busy. The descriptor is closed on exec
        // so that programs started for the unmount do not hold the file open as well.
        const int fd = ::open((place / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        model->unmountFolder(id);
        ::close(fd);
    }
    // unmountFolder reports the failure through lastError and does not throw. The folder stays
    // mounted in the model as well as in the mount table.
    EXPECT_EQ(model->lastError(), RoomError::busy().message());
    EXPECT_EQ(model->mounts().at(id), MountState::mounted());
    EXPECT_TRUE(mountedVolume(*model->config().room(id)));

    model->unmountFolder(id);
    EXPECT_EQ(model->mounts().at(id), MountState::unmounted());
    EXPECT_FALSE(mountedVolume(*model->config().room(id)));
    // Checked without waiting: when unmountFolder returns, the server must already have let go of
    // the lock, or a mount that follows at once could find the folder still served.
    EXPECT_FALSE(FileLock::isHeld(lock));
    EXPECT_EQ(readText(place / placeholderName), placeholderText());
    EXPECT_EQ(placeholderText(),
              "This folder is kept by Vornhale, and Vornhale is not showing it right now.\n\nOpen the Vornhale app "
              "and the folder's files appear here again. Nothing is lost: while the folder is not mounted its files "
              "are simply not visible at this place.\n");

    // Mounting over the placeholder shows the files again.
    model->mountFolder(id);
    // Does not fail as "not empty": the placeholder alone does not count as content of the place.
    EXPECT_EQ(model->mounts().at(id), MountState::mounted());
    expectFiles(place, someFiles());
}

TEST_F(Keeping, AMountedFolderIsNotServedTwiceAndARemountStartsANewServer) {
    const auto place = home / "Work";
    const auto id = keepAt(place, false);
    ASSERT_EQ(model->mounts().at(id), MountState::mounted());
    // The pids of the processes that have fs.lock open, as fuser prints them. Equal output means
    // the same server, different output a new one.
    const auto serverOf = [&] {
        // Grouped, so that fuser's complaints about processes it may not look at (the run adds
        // 2>&1 after the command) stay out of the pids it prints.
        const auto out = run("{ fuser " + shellQuote((layout(id).root / "fs.lock").string()) + " 2>/dev/null; }");
        return out.output;
    };
    // Other tests of the machine mount and unmount meanwhile: only the place's own mounts count.
    const auto mountsAtPlace = [&] {
        const auto table = currentMounts();
        return std::count_if(table.begin(), table.end(),
                             [&](const MountEntry& entry) { return entry.mountPoint == place.string(); });
    };
    const auto firstServer = serverOf();
    // Mounting what is already mounted changes nothing: no second volume on top of the first, and
    // the same process goes on serving.
    model->mountFolder(id);
    EXPECT_EQ(model->mounts().at(id), MountState::mounted());
    EXPECT_EQ(mountsAtPlace(), 1);
    EXPECT_EQ(serverOf(), firstServer);

    model->remount(id);
    EXPECT_EQ(model->mounts().at(id), MountState::mounted());
    EXPECT_EQ(mountsAtPlace(), 1);
    EXPECT_TRUE(FileLock::isHeld(layout(id).root / "fs.lock"));
    // A single mount at the place would also be there if the remount had done nothing; the changed
    // pid shows that the old server was replaced.
    EXPECT_NE(serverOf(), firstServer);
}

TEST_F(Keeping, ARemountedFolderIsNotThePreviousBuildUntilANewEngineWritesItsStatus) {
    const auto id = keepAt(home / "Work", false);
    ASSERT_EQ(model->mounts().at(id), MountState::mounted());
    const auto room = *model->config().room(id);
    // The pid from the last status read, or 0 while there is none, so that "no status yet" can be
    // told from a running engine.
    const auto engine = [&] {
        const auto statuses = model->statuses();
        const auto status = statuses.find(id);
        return status == statuses.end() ? 0 : status->second.pid;
    };
    // The server writes its status in its own time after the mount, so the model is refreshed
    // until it has read one.
    ASSERT_TRUE(eventually([&] {
        model->refresh();
        return engine() != 0 && model->isRunning(id);
    }));
    const auto first = engine();
    // The engine runs the stamp of the build's vornhale-fs; another one installed since
    // (a copy stamped later) makes it the previous build.
    EXPECT_EQ(model->statuses().at(id).build, BuildStamp::of(VORNHALE_FS_PROGRAM));
    // This file is compared and not started: FileSystemSetup still names the real program, so the
    // remount below gets a working server and not these five bytes of text.
    const auto installed = dir / "installed" / "vornhale-fs";
    fs::create_directories(installed.parent_path());
    writeText(installed, "newer");
    ASSERT_EQ(run("touch -d @1700000300 " + shellQuote(installed.string())).exitCode, 0);
    setInstalledFileSystemSource(installed, nullptr);
    EXPECT_TRUE(runsPreviousBuild(*model, room));

    model->remount(id);
    ASSERT_EQ(model->mounts().at(id), MountState::mounted());
    // The pid of the engine being replaced is remembered, which lets its leftover status be told
    // apart from one written by its successor.
    EXPECT_EQ(model->replacedModules().at(id), first);
    // Until a status of the new engine is read the folder counts as asked to remount.
    EXPECT_FALSE(runsPreviousBuild(*model, room));
    ASSERT_TRUE(eventually([&] {
        model->refresh();
        return engine() != first && model->isRunning(id);
    }));
    // The new engine is again this build's, not the one installed.
    EXPECT_TRUE(runsPreviousBuild(*model, room));
    // Put back here because TearDown does not do it, and later tests would otherwise compare
    // against this installed file.
    setInstalledFileSystemSource(std::nullopt, nullptr);
}

// Giving a folder back is stood for by a lock on its room directory, a different lock from the
// server's fs.lock. While it is held, mounting fails with a text of its own and starts no volume.
TEST_F(Keeping, AFolderBeingGivenBackIsNotMounted) {
    const auto id = keepAt(home / "Work", false);
    model->unmountFolder(id);
    ASSERT_EQ(model->mounts().at(id), MountState::unmounted());
    FlockHolder holder(layout(id).root);
    model->mountFolder(id);
    EXPECT_EQ(model->mounts().at(id), MountState::failed(RoomError::beingRemoved().message()));
    EXPECT_FALSE(mountedVolume(*model->config().room(id)));
}

TEST_F(Keeping, TheMountDecidesByTheProgramsExitStatus) {
    const auto script = dir / "fake-fs";
    const auto count = dir / "runs";
    struct Case {
        int status;
        std::string output;
        int runs;
        MountState state;
    };
    // Status 69 means the extension is unusable and is not retried. Status 75 is tried five times
    // before it counts as failed. Any other failure here ends after one run with the program's
    // output as its reason; without output the reason comes from looking at the place, and Work
    // does not exist here.
    const std::vector<Case> cases = {
        {69, "fuse unusable", 1, MountState::extensionDisabled()},
        {75, "still served", 5, MountState::failed("The folder could not be mounted: still served")},
        // A place whose name holds "disabled" is not a switched-off extension.
        {1, "/home/disabled/Work is not an empty folder", 1,
         MountState::failed("The folder could not be mounted: /home/disabled/Work is not an empty folder")},
        {1, "", 1, MountState::failed("The folder could not be mounted: " + (home / "Work").string() + " is not a folder.")},
    };
    // An id of its own: the mount table is the machine's, and other volumes may name "R1".
    const auto id = Uuid::random().upperText();
    RoomConfig room(id, "Work", MountKind::fskit, (home / "Work").string(), {"disk"});
    keep({room});
    for (const auto& c : cases) {
        // Each run appends "x" and a newline, two bytes, so five runs leave a file of ten. The
        // output goes to standard error through '%s', which keeps a percent sign in it from being
        // read as a format.
        writeText(script, "#!/bin/sh\necho x >> " + shellQuote(count.string()) + "\nprintf '%s' " +
                              shellQuote(c.output) + " >&2\nexit " + std::to_string(c.status) + "\n");
        fs::permissions(script, fs::perms::owner_all);
        // Starts the count of each case at zero; on the first pass there is no file yet, and
        // removing nothing is no error.
        fs::remove(count);
        FileSystemSetup::current().program = script;
        model->mountFolder(id);
        EXPECT_EQ(model->mounts().at(id), c.state) << c.status;
        EXPECT_EQ(readText(count).size(), 2u * static_cast<std::size_t>(c.runs)) << c.status;
    }
}

TEST_F(Keeping, RunGivesStatusAndWholeOutputAndEndsWithTheProgram) {
    // A child left behind holding the pipe does not keep run waiting.
    const auto result = vornhale::run("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' y; (sleep 30 &) ; echo ' done'; exit 3"});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.output.size(), 300005u);
    EXPECT_EQ(result.output.substr(result.output.size() - 4), "done");
    const auto missing = vornhale::run(dir / "no-such-program", {});
    // A program that cannot be started is reported in the result, as status -1 with a text, and
    // not by an exception.
    EXPECT_EQ(missing.status, -1);
    EXPECT_FALSE(missing.output.empty());
}

TEST_F(Keeping, TheExtensionCheckGivesItsThreeTexts) {
    // With the real program and device the check passes, which shows that the failures below come
    // from what each step changes.
    EXPECT_NO_THROW(model->checkFileSystemExtension());
    const auto expectText = [&](const std::string& text) {
        try {
            model->checkFileSystemExtension();
            ADD_FAILURE() << "the check passed";
        } catch (const FSKitApprovalError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    };
    FileSystemSetup::current().program = dir / "absent/vornhale-fs";
    expectText(
        "Vornhale\u2019s file system program, vornhale-fs, is missing beside it. Reinstall Vornhale and check again.");
    // A link to itself: looking it up fails with an error other than "not found", so whether the
    // program exists stays unknown and the general text is given.
    fs::create_symlink("loop", dir / "loop");
    FileSystemSetup::current().program = dir / "loop";
    expectText("Vornhale couldn\u2019t check the file system extension. Try again.");
    // The real program comes back first, so the device is the one thing wrong. The text names
    // /dev/fuse whatever path is set.
    FileSystemSetup::current().program = fs::path(VORNHALE_FS_PROGRAM);
    FileSystemSetup::current().device = dir / "no-fuse-device";
    expectText("FUSE is not available: /dev/fuse cannot be opened. Install fuse3, or ask your administrator.");
    // Keeping stops at the check, before anything moves.
    writeFiles(home / "Work", {{"x", "y"}});
    EXPECT_THROW(keepAt(home / "Work", true), FSKitApprovalError);
    expectFiles(home / "Work", {{"x", "y"}});
    EXPECT_EQ(roomDirectories(), std::vector<std::string>{});
}

TEST_F(Keeping, FileProviderFoldersAreCheckedBeforeAnythingIsRecorded) {
    writeFiles(home / "Full", {{"x", "y"}});
    fs::create_directories(home / "Empty");
    fs::create_directories(dir / "elsewhere");
    struct Case {
        fs::path place;
        bool handOver;
        std::optional<fs::path> access;
        std::string message;
    };
    // The access must be to the folder that holds the place, because the link is put there. None
    // at all, an unrelated folder and the place itself are refused alike; for home/Empty it would
    // have to be home.
    const std::vector<Case> cases = {
        // Files that are not handed over are refused before any access is looked at.
        {home / "Full", false, std::nullopt,
         (home / "Full").string() + " is not empty. Choose an empty folder, or hand the existing folder over to Vornhale."},
        {home / "Empty", false, std::nullopt,
         "Vornhale needs access to the folder that holds Empty to put a link to the folder there."},
        {home / "Empty", false, dir / "elsewhere",
         "Vornhale needs access to the folder that holds Empty to put a link to the folder there."},
        {home / "Empty", false, home / "Empty",
         "Vornhale needs access to the folder that holds Empty to put a link to the folder there."},
    };
    for (const auto& c : cases) {
        try {
            model->keepFolder("Work", MountKind::fileProvider, c.place.string(), {"disk"}, c.handOver, c.access, {});
            ADD_FAILURE() << "kept " << c.place;
        } catch (const RoomError& e) {
            EXPECT_EQ(e.message(), c.message) << c.place;
        }
        EXPECT_TRUE(model->config().rooms.empty());
        EXPECT_EQ(roomDirectories(), std::vector<std::string>{});
    }
    expectFiles(home / "Full", {{"x", "y"}});
}

TEST_F(Keeping, TheLoginItemIsAValidDesktopEntryThatCannotBeInjected) {
    const auto config = dir / "xdg";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const auto entry = config / "autostart/app.kelvo.vornhale.desktop";
    EXPECT_EQ(LoginItem::entryPath(), entry);
    model->setOpensAtLogin(true);
    ASSERT_TRUE(fs::exists(entry));
    const auto text = readText(entry);
    // readlink does not end its result with a zero byte. The zeroed buffer, with one byte held
    // back from the call, does.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_NE(text.find("Exec=" + std::string(self) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
    const auto validate = run("desktop-file-validate " + shellQuote(entry.string()));
    EXPECT_EQ(validate.exitCode, 0) << validate.output;

    // Awkward paths are quoted so that the program is one argument and nothing else.
    writeText(entry, LoginItem::entry("/opt/My Apps/$vorn\"hale\\bin`x`/100%/vornhale"));
    EXPECT_NE(readText(entry).find("Exec=\"/opt/My Apps/\\\\$vorn\\\\\"hale\\\\\\\\bin\\\\`x\\\\`/100%%/vornhale\"\n"),
              std::string::npos)
        << readText(entry);
    const auto quoted = run("desktop-file-validate " + shellQuote(entry.string()));
    EXPECT_EQ(quoted.exitCode, 0) << quoted.output;
    // A line break is refused and not escaped, since the rest of the path would otherwise become a
    // second Exec line.
    EXPECT_THROW(LoginItem::entry("/opt/x\nExec=/bin/evil"), Error);

    model->setOpensAtLogin(false);
    EXPECT_FALSE(fs::exists(entry));
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Keeping, TheApplicationMountsEveryFolderAtStart) {
    const auto first = keepAt(home / "One", false);
    const auto second = keepAt(home / "Two", false);
    // Both folders stay recorded in config.json but are unmounted, so a volume seen later can only
    // come from the runner.
    for (const auto& id : {first, second}) model->unmountFolder(id);
    ASSERT_FALSE(mountedVolume(*model->config().room(first)));
    // The application's process finds vornhale-fs beside itself; the runner is told where it is.
    const pid_t runner = ::fork();
    // The child becomes the runner. If exec fails it leaves through _exit, so it does not go on as
    // a second copy of the test program and run the fixture's clean-up.
    if (runner == 0) {
        const int out = ::open((dir / "runner.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // The duplicates do not inherit close-on-exec, so the runner keeps both streams while the
        // original descriptor closes. Its log explains a failure at the end.
        if (out >= 0) ::dup2(out, 1), ::dup2(out, 2);
        ::execl(VORNHALE_MODEL_RUNNER, VORNHALE_MODEL_RUNNER, "--container", container.c_str(), "--fs-program",
                VORNHALE_FS_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(runner, 0);
    // The mount table is the machine's, so this process sees volumes that the runner mounted. Both
    // have to be there at the same time.
    EXPECT_TRUE(eventually([&] {
        return mountedVolume(*model->config().room(first)) && mountedVolume(*model->config().room(second));
    }, std::chrono::seconds(30)));
    ::kill(runner, SIGTERM);
    int status = 0;
    ::waitpid(runner, &status, 0);
    // SIGTERM has to lead to an orderly exit with status 0; a runner killed by the signal would
    // not count as exited. TearDown unmounts volumes that are still there.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(dir / "runner.log");
}

} // namespace
} // namespace vornhale::testing

// The rescue of a retired File Provider folder, in this process: a folder's real state
// database whose items a replica made and whose files a real engine uploaded to a local-folder
// storage (wrapped for faults by the test's registry), then the working set, the rebuild, the
// check and the retirement's failures over it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <random>

#include "ModelFolders.hpp"
#include "TestStorages.hpp"
#include "Vornhale/Model/FileProviderDomains.hpp"
#include "Vornhale/Model/FileProviderRecord.hpp"
#include "Vornhale/Model/RoomError.hpp"
#include "fileprovider/Replica.hpp"
#include "fp/System.hpp"
#include "platform/Files.hpp"
#include "storage/Hashing.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/FlockHolder.hpp"
#include "support/RoomRunnerProcess.hpp"
#include "support/ManualClock.hpp"
#include "fileprovider/Item.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;
using Domains = FileProviderDomains;

// The generator is seeded by the caller, so one size and seed give the same bytes on every run and
// a test can build its expected content twice.
std::string bytesOf(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

// Reads the entry itself and not what a link points to. The mask keeps the set-id bits beside the
// permission bits, which the package test needs. If lstat fails the test is already marked failed
// and the zeroed struct gives mode 0.
mode_t modeAt(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Gives the time in nanoseconds since the epoch, the unit of an item's modified field, so the two
// compare exactly: 1'600'000'000 s and 123'456'789 ns become 1'600'000'000'123'456'789.
std::int64_t mtimeAt(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

void setMtime(const fs::path& path, std::int64_t ns) {
    // UTIME_OMIT leaves the access time alone. The quotient and remainder split suits times from
    // the epoch on, because utimensat takes no negative nanoseconds.
    const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                               {.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// lgetxattr answers the value's length, so an attribute with an empty value still counts as there.
// The value must fit in the 256 bytes, since a longer one makes the call fail.
bool hasAttribute(const fs::path& path, const std::string& name) {
    char value[256];
    return ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value) >= 0;
}

struct ReplicaItem {
    static ItemRecord file(const std::string& name, std::int64_t size) {
        // The id is given as 0 because the replica's create answers a record with the real one,
        // which the tests then keep in ids.
        ItemRecord r(0, ItemRecord::root, name, ItemRecord::Kind::file, "public.data", 6);
        r.size = size;
        return r;
    }
};

TEST(RescuedModes, GroupAndOthersReadOnlyWhatTheOwnerMayReadLessTheUmask) {
    struct Case {
        std::int64_t flags;
        unsigned umask;
        unsigned mode;
    };
    // In the flags 1 is execute, 2 is read and 4 is write. Flags 6 give the owner 0600, and since
    // the owner may read, the others may too: 0644. Flags 5 lack read, so nobody but the owner
    // gets anything: 0300. Flags 7 under umask 002 give 0755 and not 0775, because group and
    // others never gain write. In 15 the extra bit changes nothing.
    const std::vector<Case> cases = {
        {7, 022, 0755}, {6, 022, 0644}, {2, 022, 0444}, {0, 022, 0000}, {4, 022, 0200}, {5, 022, 0300},
        {3, 022, 0555}, {7, 077, 0700}, {6, 077, 0600}, {2, 077, 0400}, {7, 002, 0755}, {15, 022, 0755},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Domains::modeOf(c.flags, c.umask), c.mode) << "flags " << c.flags << " umask " << std::oct << c.umask;
    // The umask belongs to the whole process and umask() answers the previous one, which is put
    // back before the last check so that later tests see the mask they started with.
    const mode_t old = ::umask(027);
    EXPECT_EQ(Domains::currentUmask(), 027u);
    ::umask(old);
    EXPECT_EQ(Domains::currentUmask(), old);
}

// A folder's directory in a container of its own whose items a replica made and whose files
// a real engine uploaded; the engine stopped and the database closed, as the extension
// leaves them once the folder retires.
class RescueFolder : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so dir comes before the paths built
    // from it and container before layout. It is also destroyed after them.
    TempDir dir{"vornhale-rescue"};
    fs::path container = dir / "container";
    fs::path home = dir / "home";
    fs::path storage = dir / "storage";
    std::string id = "R1";
    RoomLayout layout{container / "Rooms" / "R1"};
    // The path is where the folder stands for the user, and where a completed retirement puts the
    // files. The storage name "disk" must match the provider added in SetUp and the name used for
    // cues and call counts.
    RoomConfig room{"R1", "Docs", MountKind::fileProvider, (dir / "home" / "Docs").string(), {"disk"}};
    AppConfig config;
    TestStorages storages;
    // HOME as it was before the test, for TearDown. It stays empty when the variable was not set.
    std::optional<std::string> oldHome;
    // Item ids by path, and what each file held when it was uploaded.
    std::map<std::string, std::int64_t> ids;
    // Keyed by the path given to make, like ids. Neither map follows a later rename through
    // editItem.
    std::map<std::string, std::string> contents;
    // The digits below the second are not zero, so a time cut to seconds, milliseconds or
    // microseconds on its way to disk fails the comparisons.
    const std::int64_t modified = 1'600'000'000'123'456'789LL;

    // HOME, XDG_DATA_HOME and the container override hold for the whole process, so they are set
    // before anything resolves a path and undone in TearDown.
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(storage);
        files::makeDirectories(layout.root, 0700);
        if (const char* value = std::getenv("HOME")) oldHome = value;
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        VornhalePaths::setContainerOverride(container);
        config.providers.push_back(diskEntry("disk", storage));
        config.rooms.push_back(room);
    }
    void TearDown() override {
        VornhalePaths::setContainerOverride(std::nullopt);
        ::unsetenv("XDG_DATA_HOME");
        if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
    }

    struct Made {
        // The default flags are read and write for the owner. A mode left out stands for an item
        // that has no kept mode, whose permissions then come from the flags.
        Made(std::string path, ItemRecord::Kind kind, std::string content, std::int64_t flags = 6,
             std::string target = {}, std::optional<std::int64_t> mode = std::nullopt)
            : path(std::move(path)), kind(kind), content(std::move(content)), flags(flags), target(std::move(target)),
              mode(mode) {}
        std::string path;
        ItemRecord::Kind kind;
        std::string content;
        std::int64_t flags;
        std::string target;
        std::optional<std::int64_t> mode;
    };

    // The items made through the replica, every file uploaded by an engine over it.
    void make(const std::vector<Made>& made) {
        // Replica and engine are given the same store, so the upload states the engine writes are
        // the ones the wait below reads.
        auto store = std::make_shared<RoomStore>(layout.database(), false);
        auto replica = std::make_shared<Replica>(layout, store);
        auto clock = std::make_shared<ManualClock>(1000.0, RoomEngine::Options::systemClock() + 3600 - 1000);
        RoomEngine::Options options;
        options.clock = clock->wallClock();
        options.waitClock = clock;
        RoomConfig serving = room;
        auto engine = RoomEngine::create(layout, serving, config.providers, false, replica,
                                         std::make_shared<MemorySecretStore>(), options, store);
        // The engine is created with the replica and the replica is told of the engine afterwards,
        // since each needs the other. Both links are in place before the first item is created.
        replica->setEngine(engine);
        replica->evict = [](std::int64_t) {};
        // The engine keeps this callback, so it holds the replica weakly: a strong pointer would
        // let the engine keep the replica alive through its own callback.
        engine->setUploadDidSettle([weak = std::weak_ptr<Replica>(replica)](std::uint64_t file) {
            if (auto r = weak.lock()) r->uploadSettled(static_cast<std::int64_t>(file));
        });
        std::vector<std::int64_t> files;
        int n = 0;
        // Parents must be listed before their children. For "sub/b.txt" the parent id is looked up
        // under "sub" and the name is "b.txt". An unknown parent makes ids.at throw.
        for (const auto& m : made) {
            const auto slash = m.path.rfind('/');
            const std::int64_t parent = slash == std::string::npos ? ItemRecord::root : ids.at(m.path.substr(0, slash));
            const std::string name = slash == std::string::npos ? m.path : m.path.substr(slash + 1);
            ItemRecord t(0, parent, name, m.kind, m.kind == ItemRecord::Kind::folder ? "public.folder" : "public.data",
                         m.flags);
            std::optional<fs::path> content;
            if (m.kind == ItemRecord::Kind::file) {
                t.size = static_cast<std::int64_t>(m.content.size());
                // Each file is dated one nanosecond after the one before: the first at modified,
                // the second at modified + 1. Tests therefore take the expected time from the item
                // and not from the constant.
                t.modified = modified + n;
                // Numbered names keep two files of the same name in different folders from
                // overwriting each other here.
                content = dir / "handed" / std::to_string(++n);
                writeText(*content, m.content);
                contents[m.path] = m.content;
            }
            if (m.kind == ItemRecord::Kind::symlink) t.target = m.target;
            t.mode = m.mode;
            const auto record = replica->create(t, content, false);
            ids[m.path] = record.id;
            if (m.kind == ItemRecord::Kind::file) files.push_back(record.id);
        }
        engine->start();
        // Moves the manual clock on instead of sleeping, then nudges the engine so that it looks
        // again at what has become due.
        clock->advance(61);
        engine->nudge();
        // A file counts as uploaded when its row is synced and the replica has dropped its stash
        // copy. Waiting for the row alone could end before uploadSettled has run, and a later
        // fetch might then find the bytes without the storage. Folders and links are not waited
        // for.
        const bool uploaded = eventually(
            [&] {
                for (const auto file : files) {
                    const auto row = store->file(static_cast<std::uint64_t>(file));
                    if (!row || row->state != FileState::synced || replica->hasStash(file)) return false;
                }
                return true;
            },
            60s);
        // The engine is stopped before the assertion, which would otherwise return from here on a
        // timeout with the engine still running.
        engine->stop();
        // A fatal assertion only leaves this helper, so callers ask HasFatalFailure right after
        // it.
        ASSERT_TRUE(uploaded);
    }

    // Changes an item's row behind the replica's back, as a damaged or older record has it.
    void editItem(const std::string& path, const std::function<void(ItemRecord&)>& change) {
        // Opens the database for this one change and closes it on return. The path is the one the
        // item was made under, even after a rename, and the item must exist because the row is
        // dereferenced unchecked.
        auto store = std::make_shared<RoomStore>(layout.database(), false);
        Replica replica(layout, store);
        auto row = *replica.items().item(ids.at(path));
        change(row);
        replica.items().update(row);
    }
    // Building the working set takes the folder's serving lock, so an earlier one must be stopped
    // or destroyed before the next is built.
    std::unique_ptr<Domains::Record> record() { return std::make_unique<Domains::Record>(layout, room, config); }
    std::optional<ItemRecord> item(Domains::Record& r, const std::string& path) {
        return r.replica().items().item(ids.at(path));
    }
    // The count runs from the start of the test. Tests compare two readings, or ask for at least
    // one, because a single file may take more than one call.
    int downloads() const { return storages.calls("disk", FaultyStorage::Operation::download); }
    void failDownloads() {
        storages.cue("disk", FaultyStorage::Operation::download,
                     FaultyStorage::Fail{std::make_exception_ptr(ProviderError::unavailable("the disk is away"))});
    }
    std::vector<std::string> rescueEntries() const {
        std::vector<std::string> names;
        // With the error code a missing rescue directory gives an empty list instead of an
        // exception. The names are sorted as text, since a directory is read in no fixed order.
        std::error_code none;
        for (const auto& e : fs::directory_iterator(layout.rescue(), none)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<ProgressStep> steps;
    std::mutex stepLock;
    // The callback captures the fixture and must not outlive it. Steps pile up over several calls,
    // so a test that asserts a text was not reported clears them first if an earlier call could
    // have added it.
    Domains::Progress recorder() {
        return [this](const ProgressStep& step) {
            std::lock_guard guard(stepLock);
            steps.push_back(step);
        };
    }
    // Compares the whole text, so "0 of 4" and "4 of 4" are told apart as separate steps.
    bool reported(const std::string& text) {
        std::lock_guard guard(stepLock);
        return std::any_of(steps.begin(), steps.end(), [&](const ProgressStep& s) { return s.text == text; });
    }
};

TEST_F(RescueFolder, TheWorkingSetTakesTheServingLockAndIsRefusedWhileAnotherHoldsIt) {
    make({{"a.txt", ItemRecord::Kind::file, "alpha"}});
    ASSERT_FALSE(HasFatalFailure());
    {
        // Holds the lock only for this block. The record built after it succeeds because the
        // holder is gone by then.
        FlockHolder held(layout.root / "fs.lock");
        try {
            record();
            FAIL() << "built while the folder is served";
        } catch (const RoomError& e) {
            EXPECT_EQ(e.message(), "The folder is in the middle of an upload. Try again in a moment.");
        }
    }
    auto r = record();
    EXPECT_TRUE(FileLock::isHeld(layout.root / "fs.lock"));
    // Its engine is quiet: nothing uploads or frees through it.
    r->stop();
    EXPECT_FALSE(FileLock::isHeld(layout.root / "fs.lock"));
    // Stopping twice is allowed: the lock is already free and the second call must not throw.
    r->stop();
}

TEST_F(RescueFolder, FetchingTakesEachItemFromItsStorageOnceAndPrefetchSkipsWhatIsNotAFileBelow) {
    make({{"a.bin", ItemRecord::Kind::file, bytesOf(700'000, 1)},
          {"sub", ItemRecord::Kind::folder, ""},
          {"sub/b.txt", ItemRecord::Kind::file, "bee"}});
    ASSERT_FALSE(HasFatalFailure());
    // c.txt never reached the storage and its stash copy is gone: nothing can give it.
    {
        // No engine is attached, so the new file is never uploaded. The block closes the database
        // before the working set opens it.
        auto store = std::make_shared<RoomStore>(layout.database(), false);
        Replica replica(layout, store);
        writeText(dir / "handed" / "c", "sea");
        const auto c = replica.create(ReplicaItem::file("c.txt", 3), dir / "handed" / "c", false);
        ids["c.txt"] = c.id;
        fs::remove(replica.stashURL(c.id));
    }
    auto r = record();
    const auto a = *item(*r, "a.bin");
    const auto first = r->fetch(a);
    // Fetched content lies in the rescue directory under the item's id, so items with the same
    // name in different folders cannot collide.
    EXPECT_EQ(first, layout.rescue() / std::to_string(a.id));
    EXPECT_EQ(readText(first), contents["a.bin"]);
    const int once = downloads();
    EXPECT_GE(once, 1);
    // The second fetch finds the file from the first and answers the same path, which the
    // unchanged download count shows.
    EXPECT_EQ(r->fetch(a), first);
    EXPECT_EQ(downloads(), once);

    // The fifth entry fails, after the two files before it.
    fs::remove(first);
    const fs::path root = dir / "view";
    // The first entry lies outside root and the second is a folder, so both are passed over. The
    // next two are fetched and the last one throws.
    const std::vector<Domains::Dataless> list = {{dir / "elsewhere" / "a.bin", 10},
                                                 {root / "sub", 0},
                                                 {root / "a.bin", 700'000},
                                                 {root / "sub" / "b.txt", 3},
                                                 {root / "c.txt", 3}};
    EXPECT_ANY_THROW(r->prefetch(list, root, recorder()));
    // The failure does not take back what was fetched before it, so a repeat can use these files.
    EXPECT_EQ(rescueEntries(), (std::vector<std::string>{std::to_string(a.id), std::to_string(ids["sub/b.txt"])}));
    // The total is the length of the list, so the two entries that are passed over are part of the
    // count.
    EXPECT_TRUE(reported("Bringing files back from the cloud: 3 of 5"));
}

TEST_F(RescueFolder, TheRebuildCompletesWhatIsMissingAndLeavesWhatIsThere) {
    make({{"whole.txt", ItemRecord::Kind::file, "whole from the storage"},
          {"kept.txt", ItemRecord::Kind::file, "stored"},
          {"dataless.bin", ItemRecord::Kind::file, bytesOf(300'000, 2), 7},
          {"sub", ItemRecord::Kind::folder, ""},
          {"sub/secret", ItemRecord::Kind::file, "owner reads", 2},
          {"sub/none", ItemRecord::Kind::file, "nobody", 0},
          {"link", ItemRecord::Kind::symlink, "", 6, "sub/secret"},
          {"broken", ItemRecord::Kind::symlink, "", 6, "nowhere"}});
    ASSERT_FALSE(HasFatalFailure());
    // The expected modes below follow from this mask, whatever the one of the shell that runs the
    // tests.
    const mode_t old = ::umask(022);
    const auto folder = dir / "preserved";
    fs::create_directories(folder);
    // The text differs from the stored one, so a rebuild that replaced the existing file would
    // show.
    writeText(folder / "kept.txt", "the user's own");
    // An empty file with the dataless mark is a placeholder. It must be filled although a file of
    // that name exists, while kept.txt without the mark is left alone.
    writeText(folder / "dataless.bin", "");
    ASSERT_EQ(::lsetxattr((folder / "dataless.bin").c_str(), Domains::datalessAttribute, "1", 1, 0), 0);
    // The link points nowhere and differs from the recorded target "nowhere". A check that
    // followed links would take it for missing and replace it.
    fs::create_symlink("elsewhere", folder / "broken");
    auto r = record();
    EXPECT_EQ(r->bringBackRest(folder, recorder()), 0);
    ::umask(old);
    EXPECT_EQ(readText(folder / "whole.txt"), contents["whole.txt"]);
    EXPECT_EQ(readText(folder / "kept.txt"), "the user's own");
    EXPECT_EQ(readText(folder / "dataless.bin"), contents["dataless.bin"]);
    EXPECT_FALSE(hasAttribute(folder / "dataless.bin", Domains::datalessAttribute));
    EXPECT_EQ(modeAt(folder / "dataless.bin"), 0755u);
    EXPECT_EQ(modeAt(folder / "whole.txt"), 0644u);
    EXPECT_EQ(modeAt(folder / "sub" / "secret"), 0444u);
    // Nobody may read what its owner may not.
    EXPECT_EQ(modeAt(folder / "sub" / "none"), 0000u);
    EXPECT_EQ(mtimeAt(folder / "whole.txt"), item(*r, "whole.txt")->modified);
    EXPECT_EQ(fs::read_symlink(folder / "link"), "sub/secret");
    EXPECT_EQ(fs::read_symlink(folder / "broken"), "elsewhere");
    // Only files whose content has to come from the storage are counted: whole.txt, dataless.bin,
    // sub/secret and sub/none. The folder, the links and kept.txt are not.
    EXPECT_TRUE(reported("Bringing the rest back from the cloud: 0 of 4"));
    EXPECT_TRUE(reported("Bringing the rest back from the cloud: 4 of 4"));
    // The rescue directory goes only when everything was placed. The list of what was fetched
    // stays with the working set.
    EXPECT_FALSE(fs::exists(layout.rescue()));
    EXPECT_EQ(r->fetched().size(), 4u);

    // Nothing left to bring back: no count, and the same answer.
    steps.clear();
    EXPECT_EQ(r->bringBackRest(folder, recorder()), 0);
    EXPECT_TRUE(reported("Checking that every file is there\u2026"));
    EXPECT_FALSE(reported("Bringing the rest back from the cloud: 0 of 0"));
}

TEST_F(RescueFolder, TheRebuildGivesFilesTheModesKeptForThemAndTheFlagsModeOnlyWhereNoneWasKept) {
    const std::vector<std::int64_t> kept = {0600, 0640, 0700, 0755, 0644, 0200};
    std::vector<Made> made;
    // The flags are worked out from the mode as a file's owner bits would give them. For 0640 they
    // are 6, which alone would give 0644, so finding 0640 on disk shows that the kept mode won.
    // The names carry the mode in decimal: 0600 is "m384".
    for (const auto mode : kept)
        made.emplace_back("m" + std::to_string(mode), ItemRecord::Kind::file, "mode " + std::to_string(mode),
                          (mode & 0100 ? 1 : 0) | (mode & 0400 ? 2 : 0) | (mode & 0200 ? 4 : 0), "", mode);
    made.emplace_back("older", ItemRecord::Kind::file, "recorded before modes were kept", 6);
    make(made);
    ASSERT_FALSE(HasFatalFailure());
    const auto folder = dir / "rebuilt";
    const mode_t old = ::umask(022);
    EXPECT_EQ(record()->bringBackRest(folder, recorder()), 0);
    ::umask(old);
    for (const auto mode : kept) {
        const auto name = "m" + std::to_string(mode);
        EXPECT_EQ(readText(folder / name), contents[name]);
        EXPECT_EQ(modeAt(folder / name), static_cast<mode_t>(mode)) << std::oct << mode;
    }
    // With no kept mode, flags 6 and umask 022 give 0644.
    EXPECT_EQ(modeAt(folder / "older"), 0644u);
}

TEST_F(RescueFolder, AFileThatCannotBePlacedIsCountedAndTheOthersGoOn) {
    make({{"a.txt", ItemRecord::Kind::file, "alpha"}, {"b.txt", ItemRecord::Kind::file, "beta"}});
    ASSERT_FALSE(HasFatalFailure());
    failDownloads();
    const auto folder = dir / "files";
    auto r = record();
    // The answer is the number of files not brought back. Failed downloads do not throw here, and
    // the second file is tried although the first failed.
    EXPECT_EQ(r->bringBackRest(folder, recorder()), 2);
    EXPECT_FALSE(fs::exists(folder / "a.txt"));
    // The work folder stays for the next attempt.
    EXPECT_TRUE(fs::exists(layout.rescue()));
}

TEST_F(RescueFolder, ADamagedRecordNeverWritesOutsideTheFolder) {
    make({{"sub", ItemRecord::Kind::folder, ""},
          {"sub/inside.txt", ItemRecord::Kind::file, "inside"},
          {"linked", ItemRecord::Kind::folder, ""},
          {"linked/through.txt", ItemRecord::Kind::file, "through"},
          {"fine.txt", ItemRecord::Kind::file, "fine"}});
    ASSERT_FALSE(HasFatalFailure());
    // Names the item store should never hold: a climbing one and one with a slash.
    editItem("sub/inside.txt", [](ItemRecord& r) { r.name = "../../outside.txt"; });
    editItem("sub", [](ItemRecord& r) { r.name = ".."; });
    const auto folder = dir / "deep" / "preserved";
    fs::create_directories(folder);
    const auto target = dir / "target";
    fs::create_directories(target);
    // A link where a folder belongs leads out of the folder: nothing goes through it.
    fs::create_directory_symlink(target, folder / "linked");
    auto r = record();
    std::int64_t skipped = 0;
    const auto entries = r->entries(&skipped);
    // Listing the entries already drops one item for its recorded names. The link in place of a
    // folder cannot show here, since entries is not told the destination, and is met only when the
    // files are placed.
    EXPECT_EQ(skipped, 1);
    // Of three files only fine.txt is placed. The other two are the one with the climbing name and
    // the one whose folder is a link.
    EXPECT_EQ(r->bringBackRest(folder, recorder()), 2);
    EXPECT_EQ(readText(folder / "fine.txt"), "fine");
    // Taken from the folder itself, "../../outside.txt" would land in dir. Taken from inside sub
    // it would land in dir/deep.
    EXPECT_FALSE(fs::exists(dir / "outside.txt"));
    EXPECT_FALSE(fs::exists(dir / "deep" / "outside.txt"));
    EXPECT_FALSE(fs::exists(target / "through.txt"));
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(RescueFolder, APackageIsUnpackedWithoutItsMarkOrSetIDBits) {
    // The archive as the replica keeps a package: a folder with a set-id program inside.
    const auto source = dir / "source";
    fs::create_directories(source / "App.app" / "Contents");
    writeText(source / "App.app" / "Contents" / "run", "#!/bin/sh\n");
    // Sets both the set-user-id and the set-group-id bit, so the archive carries them and the
    // unpacking has something to drop.
    ASSERT_EQ(::chmod((source / "App.app" / "Contents" / "run").c_str(), 06755), 0);
    const auto archive = dir / "App.tar";
    // The archive names an owner and group unlike those of the test's user, so the owner check
    // below can tell whether they were carried over. With -C the paths inside begin at App.app.
    ASSERT_EQ(run("tar --owner=4321 --group=4321 -cf " + shellQuote(archive.string()) + " -C " + shellQuote(source.string()) + " App.app").exitCode,
              0);
    // The replica receives the archive as an ordinary file, so the storage holds its bytes as they
    // are. The package flag is set in the row afterwards, which makes the rebuild unpack it.
    make({{"App.app", ItemRecord::Kind::file, readText(archive)}});
    ASSERT_FALSE(HasFatalFailure());
    editItem("App.app", [](ItemRecord& r) { r.isPackage = true; });
    const auto folder = dir / "files";
    auto r = record();
    EXPECT_EQ(r->bringBackRest(folder, recorder()), 0);
    const auto program = folder / "App.app" / "Contents" / "run";
    ASSERT_TRUE(fs::is_directory(folder / "App.app"));
    EXPECT_EQ(readText(program), "#!/bin/sh\n");
    EXPECT_EQ(modeAt(program) & 06000, 0u) << std::oct << modeAt(program);
    EXPECT_FALSE(hasAttribute(folder / "App.app", "user.com.apple.fileprovider.fpfs#P"));
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_FALSE(fs::exists(layout.rescue()));
}

TEST_F(RescueFolder, AnArchiveTarCannotReadIsAnErrorAndItsContentStays) {
    make({{"Broken.app", ItemRecord::Kind::file, "not an archive at all"}});
    ASSERT_FALSE(HasFatalFailure());
    editItem("Broken.app", [](ItemRecord& r) { r.isPackage = true; });
    auto r = record();
    // The download succeeds and the unpacking fails. The content stays under its id, so a repeat
    // can fetch it without the storage.
    EXPECT_EQ(r->bringBackRest(dir / "files", recorder()), 1);
    EXPECT_EQ(rescueEntries(), std::vector<std::string>{std::to_string(ids["Broken.app"])});
}

TEST_F(RescueFolder, TheCheckFetchesAgainWhatChangedUnlessItChangedHere) {
    make({{"same.txt", ItemRecord::Kind::file, "0123456789"},
          {"edited-there.txt", ItemRecord::Kind::file, "abcdefghij"},
          {"edited-here.txt", ItemRecord::Kind::file, "klmnopqrst"},
          {"longer.txt", ItemRecord::Kind::file, "short"},
          {"missing.txt", ItemRecord::Kind::file, "gone"}});
    ASSERT_FALSE(HasFatalFailure());
    const auto folder = dir / "preserved";
    fs::create_directories(folder);
    auto r = record();
    // The time is set after the bytes, because writing would date the file now and the check
    // weighs the file's time against the item's.
    const auto put = [&](const std::string& path, const std::string& bytes, std::int64_t mtime) {
        writeText(folder / path, bytes);
        setMtime(folder / path, mtime);
    };
    put("same.txt", "0123456789", *item(*r, "same.txt")->modified);
    // Changed bytes of the same size, dated as the item: the stored copy is the file.
    put("edited-there.txt", "ABCDEFGHIJ", *item(*r, "edited-there.txt")->modified);
    // Changed on this computer after the engine last heard of it: the newer content stays.
    put("edited-here.txt", "KLMNOPQRST", *item(*r, "edited-here.txt")->modified + 5'000'000'000LL);
    // Another size under the item's own time: the check leaves the file as it is and does not
    // report it.
    put("longer.txt", "not short any more", *item(*r, "longer.txt")->modified);
    const auto before = downloads();
    EXPECT_TRUE(Domains::checkFiles(folder, *r, recorder()).empty());
    EXPECT_EQ(readText(folder / "same.txt"), "0123456789");
    EXPECT_EQ(readText(folder / "edited-there.txt"), "abcdefghij");
    EXPECT_EQ(mtimeAt(folder / "edited-there.txt"), item(*r, "edited-there.txt")->modified);
    EXPECT_EQ(readText(folder / "edited-here.txt"), "KLMNOPQRST");
    EXPECT_EQ(readText(folder / "longer.txt"), "not short any more");
    // The check looks only at files that are there. Completing missing ones is the work of
    // bringBackRest.
    EXPECT_FALSE(fs::exists(folder / "missing.txt"));
    EXPECT_GE(downloads() - before, 1);
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](const ProgressStep& step) {
        return step.text.starts_with("Checking the files on this computer: ") && step.fraction == 1.0;
    }));

    // What could not be fetched again stays as it was and is answered.
    r->stop();
    failDownloads();
    auto again = record();
    put("edited-there.txt", "ABCDEFGHIJ", *item(*again, "edited-there.txt")->modified);
    // The answer lists the files that still differ, by their path within the folder.
    EXPECT_EQ(Domains::checkFiles(folder, *again, recorder()), std::vector<std::string>{"edited-there.txt"});
    EXPECT_EQ(readText(folder / "edited-there.txt"), "ABCDEFGHIJ");
    // The new copy is written beside under a .part name, so a failed download leaves neither a
    // changed file nor a leftover.
    EXPECT_FALSE(fs::exists(layout.rescue() / ("check-" + std::to_string(ids["edited-there.txt"]) + ".part")));
}

TEST_F(RescueFolder, AttributesTagsTimeAndModeGoOnTheFileNotThroughALink) {
    // Built by hand with no database behind it, because applyAttributes needs only the item and a
    // path.
    ItemRecord item(5, ItemRecord::root, "a.txt", ItemRecord::Kind::file, "public.data", 6);
    item.modified = modified;
    // The replica's property list of attributes, as the extension stores it.
    item.attributes = Item::propertyListOf({{"com.example.note", Bytes{'h', 'i'}}});
    item.tags = Bytes{'t', 'a', 'g'};
    const auto file = dir / "a.txt";
    writeText(file, "a");
    const mode_t old = ::umask(022);
    Domains::applyAttributes(item, file);
    ::umask(old);
    char value[16];
    // Linux lets ordinary programs set attributes only under "user.", so the recorded name gains
    // that prefix on disk. The call answers the value's length, here 2.
    ASSERT_EQ(::lgetxattr(file.c_str(), "user.com.example.note", value, sizeof value), 2);
    EXPECT_EQ(std::string(value, 2), "hi");
    ASSERT_EQ(::lgetxattr(file.c_str(), "user.com.apple.metadata:_kMDItemUserTags", value, sizeof value), 3);
    EXPECT_EQ(mtimeAt(file), modified);
    EXPECT_EQ(modeAt(file), 0644u);

    const auto link = dir / "link";
    fs::create_symlink(file, link);
    // Flags 0 would give mode 0000 and the time is now a second later. Had the link been followed,
    // the file would show both.
    item.flags = 0;
    item.modified = modified + 1'000'000'000;
    Domains::applyAttributes(item, link);
    EXPECT_EQ(modeAt(file), 0644u);
    EXPECT_EQ(mtimeAt(file), modified);
}

// The retirement over a folder whose domain is not registered: nothing of the system's to
// bring down or remove, everything rebuilt from the storage into Rooms/<id>/files.
class Retiring : public RescueFolder {
protected:
    // Each call starts from what is on disk, the retirement record and the database, so calling it
    // again is how a test resumes an attempt.
    std::optional<fs::path> retire() { return Domains::retire(room, config, recorder()); }
    std::optional<Domains::Retirement> recorded() const { return Domains::Retirement::read(layout); }
};

TEST_F(Retiring, AFolderWithoutADomainOrADatabaseRecordsNothingPreservedAndGivesNothing) {
    EXPECT_EQ(retire(), std::nullopt);
    ASSERT_TRUE(recorded());
    // The field is set once the domain has been dealt with, even though no files were kept. After
    // a refusal by the serving lock it is still unset.
    EXPECT_EQ(recorded()->preserved, std::optional<std::string>(""));
    EXPECT_FALSE(recorded()->preservedBookmark);
}

TEST_F(Retiring, AnEngineThatKeepsWritingItsStatusEndsTheAttemptAndItsRecord) {
    // The runner is another process and knows the folder only from this file, so it must be saved
    // first.
    ConfigStore::save(config, container / "config.json");
    fs::create_directories(layout.tree());
    RoomRunnerProcess runner({.container = container, .room = id, .log = dir / "runner.log"});
    // Waits for the first status, so that the retirement meets an engine that is already running.
    ASSERT_TRUE(eventually([&] { return RoomStatus::load(layout.status()).has_value(); }, 60s)) << runner.output();
    const auto started = std::chrono::steady_clock::now();
    try {
        retire();
        FAIL() << "retired while its engine runs";
    } catch (const RoomError& e) {
        EXPECT_EQ(e.message(), "The folder is in the middle of an upload. Try again in a moment.");
    }
    // The retirement gives the engine at least 30 seconds to fall silent before it gives up, which
    // makes this test slow.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
    // Here the attempt takes its record back, so the folder is not left half retired. A refusal by
    // the lock in the next test keeps it.
    EXPECT_FALSE(fs::exists(layout.retiring()));
    // The runner still ends normally on SIGTERM, so the failed attempt did not bring it down.
    EXPECT_EQ(runner.stop(SIGTERM), 0);
}

TEST_F(Retiring, AFolderServedElsewhereIsInTheMiddleOfAnUploadAndKeepsItsRecord) {
    make({{"a.txt", ItemRecord::Kind::file, "alpha"}});
    ASSERT_FALSE(HasFatalFailure());
    FlockHolder held(layout.root / "fs.lock");
    try {
        retire();
        FAIL() << "retired while served";
    } catch (const RoomError& e) {
        EXPECT_EQ(e.message(), "The folder is in the middle of an upload. Try again in a moment.");
    }
    // The record stays for the next attempt, with the preserved folder not yet settled.
    ASSERT_TRUE(recorded());
    EXPECT_FALSE(recorded()->preserved);
}

TEST_F(Retiring, FilesThatCannotBeBroughtBackAreCountedAndARepeatResumes) {
    make({{"a.txt", ItemRecord::Kind::file, "alpha"}, {"sub", ItemRecord::Kind::folder, ""},
          {"sub/b.txt", ItemRecord::Kind::file, "beta"}});
    ASSERT_FALSE(HasFatalFailure());
    {
        // Its faults last only for this block, so the second retirement reaches the storage again.
        TestStorages failing;
        failing.cue("disk", FaultyStorage::Operation::download,
                    FaultyStorage::Fail{std::make_exception_ptr(ProviderError::unavailable("the disk is away"))});
        try {
            retire();
            FAIL() << "retired without its files";
        } catch (const RoomError& e) {
            // The folder sub is not part of the count, only the two files.
            EXPECT_EQ(e.message(), "2 files could not be brought back from the cloud. Check that their storage is "
                                   "reachable, then try again. The other files are in " +
                                       (layout.root / "files").string() + ".");
        }
    }
    ASSERT_TRUE(recorded());
    EXPECT_EQ(recorded()->preserved, std::optional<std::string>(""));
    // The repeat goes on from the files, and the folder goes home under its name.
    steps.clear();
    const auto placed = retire();
    ASSERT_TRUE(placed);
    EXPECT_EQ(*placed, home / "Docs");
    EXPECT_EQ(readText(home / "Docs" / "a.txt"), "alpha");
    EXPECT_EQ(readText(home / "Docs" / "sub" / "b.txt"), "beta");
    // The record already tells that the domain is done with, so the repeat skips that step and
    // goes on to the check.
    EXPECT_FALSE(reported("Bringing files back from the cloud\u2026"));
    EXPECT_TRUE(reported("Checking the files on this computer\u2026"));
}

TEST_F(Retiring, FourMismatchesNameTheFirstThreeAndNothingIsDeleted) {
    // Made out of order on purpose: the message names a, b and c, so the names are sorted before
    // the first three are taken.
    make({{"d.txt", ItemRecord::Kind::file, "dddd"},
          {"b.txt", ItemRecord::Kind::file, "bbbb"},
          {"a.txt", ItemRecord::Kind::file, "aaaa"},
          {"c.txt", ItemRecord::Kind::file, "cccc"}});
    ASSERT_FALSE(HasFatalFailure());
    // The domain was removed and the system kept the files, each changed to the same size.
    const auto preserved = dir / "kept" / "Docs";
    fs::create_directories(preserved);
    for (const std::string name : {"a", "b", "c", "d"}) {
        // Four bytes like each original, so the size agrees, and the time is a second before the
        // items' own, so the files do not pass for newer edits. The check must then fetch them
        // again, which fails.
        writeText(preserved / (name + ".txt"), "XXXX");
        setMtime(preserved / (name + ".txt"), modified - 1'000'000'000LL);
    }
    Domains::Retirement removed;
    removed.preserved = preserved.string();
    // Written by hand to stand for an earlier attempt that got as far as removing the domain, so
    // retire takes up at the check.
    removed.write(layout);
    failDownloads();
    try {
        retire();
        FAIL() << "retired with files that do not match";
    } catch (const RoomError& e) {
        EXPECT_EQ(e.message(), "4 files don\u2019t match their copies in the cloud and could not be fetched again "
                               "(\u201ca.txt\u201d, \u201cb.txt\u201d, \u201cc.txt\u201d). Nothing was deleted. Check "
                               "that the storage is reachable, then try again. The files are in " +
                                   preserved.string() + ".");
    }
    EXPECT_EQ(readText(preserved / "a.txt"), "XXXX");
    // A failed check leaves the record as it was, so the next attempt finds the same preserved
    // folder.
    EXPECT_EQ(recorded(), removed);
    EXPECT_FALSE(reported("Bringing files back from the cloud\u2026"));
}

// A stopping File Provider folder in the model, its domain never registered.
class FileProviderLeaving : public ModelFolders {
protected:
    fs::path home = dir / "home";
    std::optional<std::string> oldHome;
    RoomConfig docs = folder("F1", "Docs", MountKind::fileProvider);
    fs::path previousHost;

    void SetUp() override {
        // The base comes first, since the model used at the end of this method is made ready
        // there.
        ModelFolders::SetUp();
        fs::create_directories(home);
        if (const char* value = std::getenv("HOME")) oldHome = value;
        ::setenv("HOME", home.c_str(), 1);
        Domains::useContainerRoots();
        previousHost = fp::System::hostProgram();
        // No program exists at this path, so the host cannot be started and the domain cannot be
        // reached. The setting is process-wide, which is why the previous one is kept for
        // TearDown.
        fp::System::setHostProgram(dir / "no-host-here");
        keep({docs});
        // The folder must be kept before it can be stopped. From here on it is leaving, the state
        // each test starts from.
        model->stopKeeping(docs.id);
    }
    void TearDown() override {
        // The model is taken down while HOME and the host program are still the test's own, so
        // nothing it does on the way out sees the real ones.
        ModelFolders::TearDown();
        fp::System::setHostProgram(previousHost);
        if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
    }
};

TEST_F(FileProviderLeaving, AFolderThatCannotBeReachedIsTriedAgainInAMinute) {
    // Read before the call so that the retry time can be bounded from both sides: not before this
    // plus a minute, not after the later reading plus a minute.
    const auto before = model->now();
    model->bringBack(*model->config().room(docs.id));
    const auto troubles = model->leavingTrouble();
    ASSERT_EQ(troubles.count(docs.id), 1u);
    const auto& trouble = troubles.at(docs.id);
    EXPECT_EQ(trouble.message, "The folder cannot be reached right now. Trying again in a minute.");
    EXPECT_FALSE(trouble.needsDestination);
    ASSERT_TRUE(trouble.retryAt);
    EXPECT_GE(*trouble.retryAt, before + 60s);
    EXPECT_LE(*trouble.retryAt, model->now() + 60s);
    EXPECT_TRUE(model->finishing().empty());
}

TEST_F(FileProviderLeaving, NothingMovesWhilePausedOrOnceTheStopIsCancelled) {
    EXPECT_TRUE(model->isStillLeaving(docs.id));
    model->setPaused(true);
    EXPECT_FALSE(model->isStillLeaving(docs.id));
    model->advanceLeaving();
    EXPECT_FALSE(model->bringingBack(docs.id));
    // Calling the step directly while paused must do nothing either. Without the pause the same
    // call records a trouble, as the test before shows.
    model->bringBack(*model->config().room(docs.id));
    EXPECT_TRUE(model->leavingTrouble().empty());
    // The pause is lifted before the cancel, so the answer below comes from the cancel and not
    // from the pause.
    model->setPaused(false);
    model->cancelStopKeeping(docs.id);
    EXPECT_FALSE(model->isStillLeaving(docs.id));
    EXPECT_FALSE(model->isStillLeaving("no-such-folder"));
}

TEST_F(FileProviderLeaving, ARetirementBegunGoesStraightToFinishingAndIsCompleted) {
    // The link to the domain's folder, which went with the domain.
    fs::create_symlink(home / "CloudStorage" / "Vornhale-Docs", docs.path);
    // A record on disk, even one with nothing filled in, is what marks the retirement as begun.
    // The model then goes to finishing without bringing the files back first.
    Domains::Retirement{}.write(layout(docs.id));
    model->advanceLeaving();
    EXPECT_EQ(model->finishing(), std::set<std::string>{docs.id});
    EXPECT_FALSE(model->bringingBack(docs.id));
    // Finishing goes on apart from advanceLeaving, so the test waits for it before it looks at the
    // config and the disk.
    model->awaitFinishing();
    EXPECT_FALSE(model->config().room(docs.id));
    EXPECT_FALSE(fs::exists(layout(docs.id).root));
    // Nothing was left to put back: an empty folder stands in place of the link.
    struct stat st {};
    // Looks at the entry itself, so a link left in place would fail the directory check even if it
    // led to a folder.
    ASSERT_EQ(::lstat(docs.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(fs::is_empty(docs.path));
    EXPECT_TRUE(model->leavingTrouble().empty());
}

} // namespace
} // namespace vornhale::testing

/*
 * Runs the engine's content check on a real folder, with a second temporary folder as the storage.
 * The fixture's synced() makes the file on disk, the stored object, the blob record and the file
 * row agree; a test then spoils one of them, runs check() and looks at the result, the files, the
 * notices and any temporary copies. A file whose size and time still match its row but whose hash
 * doesn't is damaged and gets fetched again, as does a missing one, while a file with another size
 * or time counts as the user's edit and is left as it is.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "TreeRoom.hpp"
#include "storage/Hashing.hpp"
#include "storage/LocalFolderProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "storage/ProviderRegistry.hpp"
#include "support/FaultyStorage.hpp"
#include "support/MemoryHost.hpp"

using namespace vornhale;
using vornhale::testing::readText;
using vornhale::testing::TempDir;
using vornhale::testing::TreeRoom;
using vornhale::testing::writeText;

namespace {

constexpr const char* notice = "The file on this computer did not match its stored copy, and was fetched again.";

// Content that differs from byte to byte, of `size` bytes.
std::string patterned(std::size_t size, std::uint32_t seed) {
    std::string text(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : text) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after a few steps.
        // The unsigned arithmetic wraps by definition, so a seed gives the same bytes on every
        // run.
        c = static_cast<char>(x >> 24);
    }
    return text;
}

std::int64_t mtimeOf(const fs::path& path) {
    struct stat st {};
    // lstat looks at the entry itself and not at a link's target; -1 stands for a file that can't
    // be read and matches no time set here.
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

void setMtime(const fs::path& path, std::int64_t ns) {
    // The first entry is the access time, which UTIME_OMIT leaves as it is.
    const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                               {.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class ContentCheckTest : public ::testing::Test {
protected:
    TreeRoom room;
    TempDir storageDir;

    struct Stored {
        std::uint64_t id = 0;
        std::string content;
        std::int64_t mtime = 0;
    };
    std::map<std::string, Stored> stored;

    void SetUp() override {
        room.room.providerIDs = {"disk"};
        ProviderConfig config;
        config.id = "disk";
        config.kind = ProviderKind::localFolder;
        config.name = "Disk";
        config.settings = {{"path", storageDir.path().string()}};
        room.providers = {ProviderEntry(config, ProviderBilling::included, std::nullopt)};
        // The provider has to be in place before the engine is made from these settings.
        room.make();
    }

    // A synced file of the tree whose content lies at the storage as an object of its own.
    Stored& synced(const std::string& path, const std::string& content, const std::string& key = "") {
        const std::uint64_t id = room.write(path, content);
        // The odd nanoseconds show whether a repair restores the full time and not just whole
        // seconds, and the added count tells the files of one test apart.
        const std::int64_t mtime = 1'600'000'000'123'456'789LL + static_cast<std::int64_t>(stored.size());
        setMtime(room.tree() / path, mtime);
        const std::string hash = hashing::sha256(content);
        const std::string objectKey = key.empty() ? "R1/" + path : key;
        fs::create_directories((storageDir.path() / objectKey).parent_path());
        writeText(storageDir.path() / objectKey, content);
        room.store().save(BlobRecord{hash, static_cast<std::int64_t>(content.size()), "disk", objectKey, std::nullopt,
                                     0, std::nullopt},
                          room.now->load());
        FileRecord r;
        r.id = id;
        r.path = path;
        r.size = static_cast<std::int64_t>(content.size());
        // This must equal the time set on disk, or the check would take the file for an edited one
        // and never compare its hash.
        r.mtime = mtime;
        r.state = FileState::synced;
        r.blob = hash;
        r.used = r.changed = room.now->load();
        r.uploaded = r.used;
        room.store().save(r);
        // References into a std::map survive later insertions, so a test may keep one while it
        // adds more files. Storing the same path again overwrites the entry it refers to.
        return stored[path] = Stored{id, content, mtime};
    }

    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    // Guards calls, so that progress may be reported from whichever thread the check uses. The
    // list is not cleared between checks of one test.
    std::mutex callLock;
    ContentCheck check() {
        auto result = room.engine->checkContent([&](std::int64_t done, std::int64_t total) {
            std::lock_guard guard(callLock);
            calls.emplace_back(done, total);
        });
        // Sorted so that the tests don't depend on the order in which files are finished.
        std::sort(result.repaired.begin(), result.repaired.end());
        std::sort(result.failed.begin(), result.failed.end());
        return result;
    }
    std::vector<RoomEvent> notices() {
        std::vector<RoomEvent> found;
        for (const auto& e : room.store().events(1000))
            if (e.kind == RoomEvent::Kind::notice) found.push_back(e);
        return found;
    }
    // Temporary copies of the check left in the folder's directory.
    int leftovers() const {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(room.layout.root))
            if (entry.path().filename().string().starts_with("check-")) ++count;
        return count;
    }
};

TEST_F(ContentCheckTest, RepairsDeletedAndAlteredFilesAndLeavesEditedOnesAlone) {
    synced("keep.txt", "all is well");
    synced("lost/gone.bin", patterned(5'000'000, 1)); // more than one 4 MiB piece
    const auto& flipped = synced("docs/deep/flipped.bin", patterned(9'000'000, 2));
    synced("edited.txt", "the first words");

    fs::remove(room.tree() / "lost" / "gone.bin");
    // The folder goes as well, so the repair has to create it again before it can put the file
    // back.
    fs::remove(room.tree() / "lost");
    {
        // One bit changes on disk while size and time stay: only the hash can tell.
        std::string bytes = readText(room.tree() / "docs/deep/flipped.bin");
        // Byte 6,000,000 lies beyond the first 4,194,304, so the damage is found only if hashing
        // goes on past the first piece.
        bytes[6'000'000] = static_cast<char>(bytes[6'000'000] ^ 0x10);
        writeText(room.tree() / "docs/deep/flipped.bin", bytes);
        // Writing moved the time; without setting it back this would pass for an edit.
        setMtime(room.tree() / "docs/deep/flipped.bin", flipped.mtime);
    }
    writeText(room.tree() / "edited.txt", "other words since the upload");

    const ContentCheck result = check();

    // All four files count as checked; the edited one appears in neither list.
    EXPECT_EQ(result, (ContentCheck{4, {"docs/deep/flipped.bin", "lost/gone.bin"}, {}}));
    for (const auto& path : {"lost/gone.bin", "docs/deep/flipped.bin", "keep.txt"}) {
        EXPECT_EQ(readText(room.tree() / path), stored[path].content) << path;
        EXPECT_EQ(mtimeOf(room.tree() / path), stored[path].mtime) << path;
    }
    EXPECT_EQ(readText(room.tree() / "edited.txt"), "other words since the upload");
    EXPECT_EQ(room.ino("docs/deep/flipped.bin"), flipped.id) << "rewritten in place";
    EXPECT_EQ(room.store().file(std::string_view("lost/gone.bin")).value().id, room.ino("lost/gone.bin"))
        << "the record follows the file back under its new number";
    EXPECT_EQ(leftovers(), 0);

    // Progress counts recorded sizes: the edited file adds the 15 bytes of its uploaded version,
    // not the length of its new text.
    const std::int64_t total = 11 + 5'000'000 + 9'000'000 + 15;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), std::make_pair(std::int64_t{0}, total));
    EXPECT_EQ(calls.back(), std::make_pair(total, total));
    // One call at 0 and one for each of the four files; the pieces of the large files add none.
    EXPECT_EQ(calls.size(), 5u);

    auto events = notices();
    ASSERT_EQ(events.size(), 2u);
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    EXPECT_EQ(events[0].path, "docs/deep/flipped.bin");
    EXPECT_EQ(events[0].detail, notice);
    EXPECT_EQ(events[0].bytes, 9'000'000);
    EXPECT_EQ(events[1].path, "lost/gone.bin");

    // Once repaired, a second check finds nothing to do.
    const ContentCheck again = check();
    EXPECT_EQ(again.checked, 4);
    EXPECT_TRUE(again.repaired.empty());
    EXPECT_TRUE(again.failed.empty());
}

// The repair fetches the stored version long after the file was judged; the user may have
// written to it meanwhile, and what they wrote is theirs.
TEST_F(ContentCheckTest, AFileChangedWhileItsRepairWasFetchedIsLeftAlone) {
    using vornhale::testing::FaultyStorage;
    // The repair's download waits at the hold, whether the storage exists yet or not.
    static std::shared_ptr<FaultyStorage> made;
    // Static, like the storage above, so that the factory's lambda can use both without a capture
    // and they still exist if the shared registry calls it after this test.
    static std::shared_ptr<FaultyStorage::Hold> pending;
    ProviderRegistry::shared().registerFactory(
        ProviderKind::localFolder, [](const ProviderConfig& config, std::shared_ptr<SecretStore>) {
            made = std::make_shared<FaultyStorage>(std::make_shared<LocalFolderProvider>(config));
            if (pending) made->cue(FaultyStorage::Operation::download, FaultyStorage::Pause{pending});
            return std::shared_ptr<StorageProvider>(made);
        });
    // Made a second time so that the engine gets its storage from the factory just registered.
    room.make();
    const struct {
        const char* name;
        bool grows; // the change gives the file another size, or keeps it and moves its time
    } cases[] = {{"grown.bin", true}, {"same-size.bin", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& file = synced(c.name, patterned(300'000, 7));
        std::string damaged = file.content;
        damaged[1000] = static_cast<char>(damaged[1000] ^ 0x01);
        writeText(room.tree() / c.name, damaged);
        // Same size and same time as recorded, so the file is judged damaged and the repair
        // begins.
        setMtime(room.tree() / c.name, file.mtime);

        auto hold = pending = std::make_shared<FaultyStorage::Hold>();
        // A storage that already exists is told to pause here; one made only during the check gets
        // its pause from the factory through pending.
        if (made) made->cue(FaultyStorage::Operation::download, FaultyStorage::Pause{hold});
        std::optional<ContentCheck> result;
        std::jthread checking([&] { result = check(); });
        // Once the download has arrived at the hold, the file has been judged. Writing earlier
        // would make it an ordinary edit and nothing would be fetched.
        ASSERT_TRUE(hold->awaitArrival());
        // The second text is again 300,000 bytes long, so only the file's time shows that it was
        // written to.
        const std::string mine = c.grows ? "the user's own words, written while the check fetched" : std::string(300'000, 'u');
        writeText(room.tree() / c.name, mine);
        hold->release();
        checking.join();

        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->repaired.empty());
        EXPECT_TRUE(result->failed.empty());
        EXPECT_EQ(readText(room.tree() / c.name), mine);
        EXPECT_TRUE(notices().empty());
        EXPECT_EQ(leftovers(), 0);
        // Row and file both go, so that the next case's check meets its own file alone.
        room.store().removeFile(file.id, room.now->load());
        fs::remove(room.tree() / c.name);
        made->clearCues();
    }
    // With no hold pending, a storage the factory makes later downloads without a pause.
    pending.reset();
}

TEST_F(ContentCheckTest, AFailedRepairIsListedAndTheOthersStillHappen) {
    synced("a.txt", "first");
    synced("b.txt", "second");
    fs::remove(room.tree() / "a.txt");
    fs::remove(room.tree() / "b.txt");
    fs::remove(storageDir.path() / "R1" / "a.txt"); // the storage lost it

    const ContentCheck result = check();

    // The file that failed still counts as checked, and its failure doesn't end the run.
    EXPECT_EQ(result, (ContentCheck{2, {"b.txt"}, {"a.txt"}}));
    EXPECT_EQ(readText(room.tree() / "b.txt"), "second");
    EXPECT_FALSE(fs::exists(room.tree() / "a.txt"));
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(ContentCheckTest, StoredContentThatDoesNotMatchItsHashIsNotWrittenBack) {
    const auto& file = synced("a.txt", "the stored words");
    writeText(storageDir.path() / "R1" / "a.txt", "the stored wordz");
    // As long as the stored text, 16 bytes, and given the recorded time below, so it counts as
    // damaged and is fetched. The fetched bytes then fail the hash, and the local file must stay
    // as it was.
    writeText(room.tree() / "a.txt", "local altered!!!");
    setMtime(room.tree() / "a.txt", file.mtime);

    const ContentCheck result = check();

    EXPECT_EQ(result, (ContentCheck{1, {}, {"a.txt"}}));
    EXPECT_EQ(readText(room.tree() / "a.txt"), "local altered!!!");
    EXPECT_EQ(leftovers(), 0);
}

// A recorded path is checked before it names a place in the tree.
TEST_F(ContentCheckTest, RecordedPathsThatLeaveTheTreeAreRefused) {
    // Two climb out of the tree, one of them after first going down, and one is absolute. The
    // other two would stay inside but are not in plain form, and they are refused as well.
    for (const std::string bad : {"../escaped.txt", "a/../../escaped.txt", "./x.txt", "a//x.txt", "/tmp/x.txt"}) {
        SCOPED_TRACE(bad);
        const auto& file = synced("victim.txt", "content", "R1/victim-" + std::to_string(stored.size()));
        FileRecord row = *room.store().file(file.id);
        row.path = bad;
        // Saved under the same id, so the row now names the bad path while its blob can still be
        // fetched.
        room.store().save(row);
        fs::remove(room.tree() / "victim.txt");

        const ContentCheck result = check();

        EXPECT_EQ(result.failed, std::vector<std::string>{bad});
        EXPECT_FALSE(fs::exists(room.layout.root / "escaped.txt"));
        EXPECT_FALSE(fs::exists(room.tree() / "x.txt"));
        EXPECT_EQ(leftovers(), 0);
        room.store().removeFile(file.id, room.now->load());
    }
}

TEST_F(ContentCheckTest, AFolderLinkOnTheWayIsNotFollowed) {
    TempDir outside;
    synced("link/x.txt", "inside");
    fs::remove_all(room.tree() / "link");
    // Through the link x.txt looks merely missing. A repair that followed it would create the file
    // outside the room.
    fs::create_directory_symlink(outside.path(), room.tree() / "link");

    const ContentCheck result = check();

    EXPECT_EQ(result.failed, std::vector<std::string>{"link/x.txt"});
    EXPECT_FALSE(fs::exists(outside.path() / "x.txt"));
}

TEST_F(ContentCheckTest, AFolderWithoutSyncedFilesReportsOnceAndChecksNothing) {
    room.write("local.txt", "never uploaded");
    EXPECT_EQ(check(), ContentCheck{});
    // Even with nothing to check, progress is reported once, as 0 of 0.
    EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));
}

TEST_F(ContentCheckTest, StoredVersionOnlyOfSyncedFiles) {
    const auto& file = synced("a.txt", "words");
    EXPECT_EQ(room.engine->storedVersion(file.id),
              (RoomEngine::StoredVersion{hashing::sha256(std::string("words")), 5, file.mtime}));
    FileRecord row = *room.store().file(file.id);
    row.state = FileState::evicted;
    room.store().save(row);
    // The row still has its hash, size and time; the state alone decides that there is no stored
    // version to give.
    EXPECT_EQ(room.engine->storedVersion(file.id), std::nullopt);
    row.state = FileState::local;
    room.store().save(row);
    EXPECT_EQ(room.engine->storedVersion(file.id), std::nullopt);
    // An id without a row gives an empty result too.
    EXPECT_EQ(room.engine->storedVersion(424242), std::nullopt);
}

TEST(ContentCheckHost, AnotherHostIsNotChecked) {
    TempDir dir;
    RoomLayout layout(dir / "Rooms" / "R1");
    auto host = std::make_shared<vornhale::testing::MemoryHost>();
    auto engine = RoomEngine::create(layout, RoomConfig{"R1", "Docs", MountKind::fileProvider, "/home/u/Docs", {}}, {},
                                     false, host, std::make_shared<MemorySecretStore>());
    const std::uint64_t id = host->add("a.txt", "words", 1);
    FileRecord r;
    r.id = id;
    r.path = "a.txt";
    r.size = 5;
    r.mtime = 1;
    r.state = FileState::synced;
    // The hash belongs to other content of the same length, and size and time match the host's
    // file, so a check that did run would have damage to report.
    r.blob = hashing::sha256(std::string("other"));
    engine->store().save(r);

    bool called = false;
    EXPECT_EQ(engine->checkContent([&](std::int64_t, std::int64_t) { called = true; }), ContentCheck{});
    // Not even the 0 of 0 that a checked room without synced files reports.
    EXPECT_FALSE(called);
}

} // namespace

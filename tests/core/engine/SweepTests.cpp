/*
 * Checks the engine's housekeeping: deleting stored objects that the record lists as garbage,
 * clearing abandoned uploads and trimming old events. The factory registered in SetUp() wraps a
 * real local folder in a FaultyStorage and notes it in a map, so a test can cue faults, count
 * requests and see whether a storage was made at all. make() has to run before the helpers that
 * use the store or the engine. Grace times and back-offs follow the manual clock, while events and
 * file times follow the system's.
 */
#include "core/engine/RoomEngine.hpp"

#include <chrono>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "core/engine/EngineError.hpp"
#include "storage/LocalFolderProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "storage/ProviderRegistry.hpp"
#include "support/FaultyFileSystem.hpp"
#include "support/FaultyStorage.hpp"
#include "support/ManualClock.hpp"
#include "support/MemoryHost.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::FaultyStorage;
using vornhale::testing::ManualClock;
using vornhale::testing::MemoryHost;
using vornhale::testing::TempDir;
using Operation = FaultyStorage::Operation;

namespace {

constexpr std::int64_t day = 86400;

// The storages the engine makes in this process, by id, so that tests can cue their faults.
std::mutex madeLock;
// Holds the latest instance for each id: when the engine makes a storage anew, the entry is
// replaced, and requests counted by the earlier instance are no longer seen through it.
std::map<std::string, std::shared_ptr<FaultyStorage>> made;
// The folder keys under which abandoned uploads were to be cleared, by storage id.
std::map<std::string, std::vector<std::string>> clearedUnder;

// A local storage that notes where it was asked to clear abandoned uploads, and passes the
// request on unchanged.
class LocalStorage : public LocalFolderProvider {
public:
    LocalStorage(const ProviderConfig& config) : LocalFolderProvider(config), id_(config.id) {}
    void removeAbandonedUploads(const std::string& folder, std::stop_token stop) override {
        {
            // The lock covers the note only and is released before the real clearing, which may
            // take long and needs none of the shared maps.
            std::lock_guard guard(madeLock);
            clearedUnder[id_].push_back(folder);
        }
        LocalFolderProvider::removeAbandonedUploads(folder, stop);
    }

private:
    std::string id_;
};

// Throws when the engine has not made the storage yet, since storages are made on first use. Tests
// therefore run one sweep before they cue a fault. It takes madeLock itself, so it must not be
// called with the lock held.
std::shared_ptr<FaultyStorage> storage(const std::string& id) {
    std::lock_guard guard(madeLock);
    return made.at(id);
}

// Seconds on the system's clock, for event times; the engine's manual clock starts at 1000 and is
// no use for those.
std::int64_t systemNow() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

class SweepTest : public ::testing::Test {
protected:
    TempDir dir;
    RoomLayout layout{dir / "Rooms" / "R1"};
    RoomConfig room{"R1", "Docs", MountKind::fskit, "/home/u/Docs", {"disk", "other"}};
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<RoomStore> store;
    std::shared_ptr<RoomEngine> engine;
    std::vector<ProviderEntry> entries;

    void SetUp() override {
        room.storageRoot = "Docs";
        // The registry is shared by the whole process and may keep the factory after this test, so
        // the factory captures nothing of the fixture and reaches only the globals.
        ProviderRegistry::shared().registerFactory(
            ProviderKind::localFolder, [](const ProviderConfig& config, std::shared_ptr<SecretStore>) {
                auto faulty = std::make_shared<FaultyStorage>(std::make_shared<LocalStorage>(config));
                std::lock_guard guard(madeLock);
                made[config.id] = faulty;
                return std::shared_ptr<StorageProvider>(faulty);
            });
        for (const std::string id : {"disk", "other"}) {
            ProviderConfig config;
            config.id = id;
            config.kind = ProviderKind::localFolder;
            config.name = id;
            config.settings = {{"path", (dir / id).string()}};
            fs::create_directories(dir / id);
            entries.emplace_back(config, ProviderBilling::included);
        }
    }

    void TearDown() override {
        // The engine goes before the lock is taken: the factory and the clearing of uploads both
        // take madeLock, so engine work still under way could not finish while it is held here.
        engine.reset();
        store.reset();
        std::lock_guard guard(madeLock);
        made.clear();
        clearedUnder.clear();
    }

    std::int64_t now() const { return clock->wallNow(); }

    // Can be called again to start a new engine on the same database, as after a restart. A test
    // may pass its own store instead, for one that lies on a failing disk.
    void make(std::shared_ptr<RoomStore> given = nullptr) {
        RoomEngine::Options o;
        o.clock = clock->wallClock();
        o.waitClock = clock;
        store = given ? given : std::make_shared<RoomStore>(layout.database(), false);
        engine =
            RoomEngine::create(layout, room, entries, false, host, std::make_shared<MemorySecretStore>(), o, store);
    }

    fs::path at(const std::string& provider, const std::string& key) { return dir / provider / key; }
    // An object at the storage that the record lists as garbage.
    void garbage(const std::string& provider, const std::string& key) {
        // The object's content is its own key, so a test can later tell that the file is still the
        // one written here.
        vornhale::testing::writeText(at(provider, key), key);
        store->addGarbage(provider, key, std::nullopt);
    }
    // Reads at most 1000 rows, so the count is exact only up to there; the largest test adds 100.
    std::size_t garbageLeft() { return store->garbage(1000).size(); }
    void sweep() { engine->sweepGarbage({}); }
};

TEST_F(SweepTest, UnusedContentBecomesGarbageAfterTheGraceTimeAndIsDeleted) {
    make();
    vornhale::testing::writeText(at("disk", "Docs/a/b/c.txt"), "content");
    store->save(BlobRecord{std::string(64, 'a'), 7, "disk", "Docs/a/b/c.txt", std::nullopt, 0, std::nullopt}, now());
    vornhale::testing::writeText(at("disk", "Docs/a/d.txt"), "more");
    store->save(BlobRecord{std::string(64, 'b'), 4, "disk", "Docs/a/d.txt", std::nullopt, 0, std::nullopt}, now());

    // Both blobs were saved at 1000 and no file uses them. After 86399 seconds they are still
    // kept; one second later the grace time is over, and the same pass turns them into garbage and
    // deletes them.
    clock->advance(day - 1);
    sweep();
    EXPECT_TRUE(store->blob(std::string(64, 'a')));
    EXPECT_TRUE(fs::exists(at("disk", "Docs/a/b/c.txt")));

    clock->advance(1);
    sweep();
    EXPECT_FALSE(store->blob(std::string(64, 'a')));
    EXPECT_FALSE(store->blob(std::string(64, 'b')));
    EXPECT_EQ(garbageLeft(), 0u);
    // Folders emptied by the deletions go too, from the innermost outwards: Docs/a/b, then Docs/a.
    EXPECT_FALSE(fs::exists(at("disk", "Docs/a")));
    EXPECT_TRUE(fs::is_directory(at("disk", "Docs"))); // the folder's root stays
}

TEST_F(SweepTest, AFolderThatIsNotEmptyKeepsTheFoldersAroundIt) {
    make();
    garbage("disk", "Docs/a/b/c.txt");
    garbage("disk", "Docs/a/d.txt");
    vornhale::testing::writeText(at("disk", "Docs/a/b/kept.txt"), "kept");
    sweep();
    EXPECT_FALSE(fs::exists(at("disk", "Docs/a/b/c.txt")));
    EXPECT_FALSE(fs::exists(at("disk", "Docs/a/d.txt")));
    EXPECT_TRUE(fs::exists(at("disk", "Docs/a/b/kept.txt")));
    // Docs/a/b still holds kept.txt, so the one attempt to remove it fails and the folder above it
    // is not tried: it cannot be empty either.
    EXPECT_EQ(storage("disk")->calls(Operation::removeFolderIfEmpty), 1); // Docs/a/b only
}

TEST_F(SweepTest, OnePassDeletesAtMost64Objects) {
    make();
    // With 100 rows the first pass deletes 64 and leaves 36, which the second pass clears along
    // with the folder.
    for (int i = 0; i < 100; ++i) garbage("disk", fmt::format("Docs/g/{:03}.bin", i));
    sweep();
    EXPECT_EQ(storage("disk")->calls(Operation::deleteObject), 64);
    EXPECT_EQ(garbageLeft(), 36u);
    sweep();
    EXPECT_EQ(garbageLeft(), 0u);
    EXPECT_FALSE(fs::exists(at("disk", "Docs/g")));
}

TEST_F(SweepTest, RowsOfStoragesTheFolderLeftOrOutsideItsRootAreForgottenWithoutDeleting) {
    make();
    // This storage is not among the folder's own, so there is nothing to ask; the row is dropped
    // and the file stays.
    garbage("gone", "Docs/x.bin");
    garbage("disk", "Elsewhere/y.bin");
    // This key starts with the root's name but leaves it through "..", so comparing the start of
    // the text is not enough to tell what lies inside.
    garbage("disk", "Docs/../Elsewhere/z.bin");
    // The root itself and a key with an empty part are no valid objects below the root either, and
    // their rows are dropped in the same way.
    store->addGarbage("disk", "Docs", std::nullopt);
    store->addGarbage("disk", "Docs//v.bin", std::nullopt);
    garbage("other", "Docs/w.bin");
    sweep();
    EXPECT_EQ(garbageLeft(), 0u);
    EXPECT_TRUE(fs::exists(at("gone", "Docs/x.bin")));
    EXPECT_TRUE(fs::exists(at("disk", "Elsewhere/y.bin")));
    EXPECT_TRUE(fs::exists(at("disk", "Elsewhere/z.bin")));
    EXPECT_FALSE(fs::exists(at("other", "Docs/w.bin")));
    EXPECT_EQ(storage("other")->calls(Operation::deleteObject), 1);
    // Taken only after the last call of storage(), which locks the same mutex; a second lock by
    // this thread would hang.
    std::lock_guard guard(madeLock);
    EXPECT_FALSE(made.contains("disk")); // never asked for anything
}

TEST_F(SweepTest, AnEmptyStorageRootStandsForTheFoldersId) {
    room.storageRoot = "";
    make();
    // With no root set, the id "R1" is the root, so this object is deleted, while the one under
    // Docs counts as outside and is merely forgotten.
    garbage("disk", "R1/a.bin");
    garbage("disk", "Docs/b.bin");
    sweep();
    EXPECT_FALSE(fs::exists(at("disk", "R1/a.bin")));
    EXPECT_TRUE(fs::exists(at("disk", "Docs/b.bin")));
    EXPECT_TRUE(fs::is_directory(at("disk", "R1")));
}

TEST_F(SweepTest, AStorageThatNeedsAttentionKeepsItsRowsWhileOthersAreSwept) {
    make();
    garbage("disk", "Docs/1.bin");
    garbage("disk", "Docs/2.bin");
    garbage("other", "Docs/3.bin");
    engine->sweepGarbage({}); // makes both storages
    ASSERT_EQ(garbageLeft(), 0u);

    garbage("disk", "Docs/4.bin");
    garbage("disk", "Docs/5.bin");
    garbage("other", "Docs/6.bin");
    // The failure comes at the first of the two deletions, and the second is not tried: a storage
    // that refuses the sign-in would refuse each row in turn. Both rows stay for a time when it
    // works again, and the other storage's row is swept as usual.
    storage("disk")->fail(Operation::deleteObject, ProviderError::unauthorized("signed out"));
    sweep();
    EXPECT_EQ(storage("disk")->calls(Operation::deleteObject), 3); // two earlier, one failed now
    EXPECT_TRUE(fs::exists(at("disk", "Docs/4.bin")));
    EXPECT_TRUE(fs::exists(at("disk", "Docs/5.bin")));
    EXPECT_FALSE(fs::exists(at("other", "Docs/6.bin")));
    EXPECT_EQ(garbageLeft(), 2u);
    EXPECT_TRUE(engine->runtimeState().providers.at("disk").needsAttention);

    // Still needing attention at the next pass: left alone again.
    sweep();
    // No request at all this time, so the count stays at three.
    EXPECT_EQ(storage("disk")->calls(Operation::deleteObject), 3);
}

TEST_F(SweepTest, AStorageBlockedByItsBackOffIsLeftUntilTheBackOffEnds) {
    make();
    garbage("disk", "Docs/1.bin");
    garbage("disk", "Docs/2.bin");
    sweep(); // makes the storage
    garbage("disk", "Docs/3.bin");
    garbage("disk", "Docs/4.bin");
    // Unlike a refused sign-in, this failure sets a time until which the storage is left alone.
    // The two rows stay in the record meanwhile.
    storage("disk")->fail(Operation::deleteObject, ProviderError::unavailable("down"));
    sweep();
    EXPECT_EQ(garbageLeft(), 2u);
    const auto blockedUntil = engine->runtimeState().providers.at("disk").blockedUntil;
    ASSERT_GT(blockedUntil, now());

    const int calls = storage("disk")->calls(Operation::deleteObject);
    sweep();
    EXPECT_EQ(storage("disk")->calls(Operation::deleteObject), calls);
    // Advances exactly to the end of the back-off, which must already count as over.
    clock->advance(static_cast<double>(blockedUntil - now()));
    // A failure drops the connection: the next use makes a new instance.
    sweep();
    EXPECT_EQ(garbageLeft(), 0u);
}

TEST_F(SweepTest, AKeyInUseByOtherWorkIsLeftForALaterPass) {
    make();
    garbage("disk", "Docs/first.bin");
    sweep(); // makes the storage
    garbage("disk", "Docs/Busy.bin");
    // A first sweep holds the key while its deletion hangs; a second one meanwhile leaves it.
    storage("disk")->cue(Operation::deleteObject, FaultyStorage::Delay{std::chrono::minutes(10)});
    std::jthread first([&](std::stop_token stop) { engine->sweepGarbage(stop); });
    // One deletion was made for first.bin, so a count of two means the first sweep has reached
    // Busy.bin and holds its key.
    ASSERT_TRUE(vornhale::testing::eventually([&] { return storage("disk")->calls(Operation::deleteObject) == 2; }));
    sweep();
    EXPECT_EQ(storage("disk")->calls(Operation::deleteObject), 2);
    first.request_stop();
    first.join();
    // A cancelled deletion keeps its row. Were the row dropped although the object is still there,
    // nothing would remember to delete it.
    EXPECT_EQ(garbageLeft(), 1u);
    EXPECT_TRUE(fs::exists(at("disk", "Docs/Busy.bin")));
    // The cancelled deletion let its reservation go.
    sweep();
    EXPECT_EQ(garbageLeft(), 0u);
    EXPECT_FALSE(fs::exists(at("disk", "Docs/Busy.bin")));
}

TEST_F(SweepTest, ARowTakenBackIntoUseWhileTheSweepRunsKeepsItsObject) {
    make();
    garbage("disk", "Docs/first.bin");
    sweep(); // makes the storage
    garbage("disk", "Docs/a.bin");
    garbage("disk", "Docs/b.bin");
    // The sweep read both rows; while it deletes the first, the second's key is stored
    // again (an upload of the same content under it), which takes the row back.
    auto hold = std::make_shared<FaultyStorage::Hold>();
    // Stops the sweep inside the deletion of a.bin, after it has read the rows and before it comes
    // to b.bin.
    storage("disk")->cue(Operation::deleteObject, FaultyStorage::Pause{hold}, 1, "Docs/a.bin");
    std::jthread sweeping([&](std::stop_token stop) { engine->sweepGarbage(stop); });
    ASSERT_TRUE(hold->awaitArrival());
    const std::string hash(64, 'c');
    // Saving a blob under this key takes its garbage row back. The sweep must look at the row
    // again just before deleting, or it would remove content that the record now counts on.
    store->save(BlobRecord{hash, 10, "disk", "Docs/b.bin", std::nullopt, 0, std::nullopt}, now());
    hold->release();
    sweeping.join();

    EXPECT_FALSE(fs::exists(at("disk", "Docs/a.bin")));
    EXPECT_TRUE(fs::exists(at("disk", "Docs/b.bin")));
    EXPECT_EQ(vornhale::testing::readText(at("disk", "Docs/b.bin")), "Docs/b.bin");
    EXPECT_TRUE(store->blob(hash));
    EXPECT_EQ(garbageLeft(), 0u);
    EXPECT_EQ(storage("disk")->calls(Operation::deleteObject), 2); // first.bin and a.bin only
}

TEST_F(SweepTest, NothingIsSweptWhileTheNetworkIsPaused) {
    make();
    // The last argument pauses the network. Both kinds of sweep must then do nothing, not even
    // make a storage.
    engine->apply(room, entries, true);
    garbage("disk", "Docs/a.bin");
    sweep();
    engine->sweepAbandonedUploads({});
    EXPECT_EQ(garbageLeft(), 1u);
    std::lock_guard guard(madeLock);
    EXPECT_TRUE(made.empty()); // no storage was even made
}

TEST_F(SweepTest, NothingIsDeletedWhenTheRecordCannotBeMadeDurable) {
    // A disk that fails its syncs needs rights that not every machine grants, hence the
    // requirement.
    VORNHALE_REQUIRE_PEER(vornhale::testing::FaultyFileSystem::possible(), "root and /dev/fuse, for a failing disk");
    vornhale::testing::FaultyFileSystem volume(dir / "backing", dir / "volume");
    make(std::make_shared<RoomStore>(volume.path() / "state.sqlite", false));
    garbage("disk", "Docs/a.bin");
    // From here on syncs fail with EIO. An object may go only once the record is safely on disk:
    // after a power cut, an older state of the record could otherwise still point to content that
    // has been deleted.
    volume.failFileSyncs(EIO);
    sweep();
    EXPECT_TRUE(fs::exists(at("disk", "Docs/a.bin")));
    EXPECT_EQ(garbageLeft(), 1u);
    volume.failFileSyncs(0);
    sweep();
    EXPECT_FALSE(fs::exists(at("disk", "Docs/a.bin")));
    // The database lies on the volume, which is a local of this test and goes before TearDown()
    // runs. The engine and the store must be closed first.
    engine.reset();
    store.reset();
}

TEST_F(SweepTest, OldEventsAreTrimmedAtMostOnceAnHour) {
    make();
    auto event = [&](std::int64_t age, const std::string& path) {
        RoomEvent e;
        e.time = Date(std::chrono::seconds(systemNow() - age));
        e.kind = RoomEvent::Kind::notice;
        e.path = path;
        store->log(e);
    };
    auto paths = [&] {
        std::set<std::string> found;
        for (const auto& e : store->events(100)) found.insert(e.path);
        return found;
    };
    // The two ages lie ten minutes either side of seven days, so the limit is held to within that
    // margin.
    event(7 * day + 600, "old");
    event(7 * day - 600, "recent");
    engine->trimEvents();
    EXPECT_EQ(paths(), std::set<std::string>{"recent"});

    // Within the hour a second trim deletes nothing.
    event(8 * day, "older");
    // At eight days old the event is past the limit, yet it stays: the trim just before it was
    // less than an hour ago.
    engine->trimEvents();
    EXPECT_EQ(paths(), (std::set<std::string>{"older", "recent"}));
}

// A temporary upload file of the local storage, left from an upload cut short two hours ago.
fs::path abandonedUpload(const fs::path& folder) {
    const fs::path file = folder / ".0C5B3F6A-1E2D-4C3B-9A8F-7E6D5C4B3A21.part";
    vornhale::testing::writeText(file, "partial");
    // Two hours back on the system's clock, because file times come from there. A file written
    // just now could belong to an upload still running.
    const std::time_t then = std::time(nullptr) - 7200;
    const struct utimbuf times { then, then };
    ::utime(file.c_str(), &times);
    return file;
}

TEST_F(SweepTest, AbandonedUploadsAreClearedUnderTheFoldersRootOnceADay) {
    make();
    const auto mine = abandonedUpload(at("disk", "Docs/sub"));
    const auto theirs = abandonedUpload(at("disk", "Music"));
    engine->sweepAbandonedUploads({});
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(theirs));
    // The time of the sweep is stored for each storage, on the engine's clock, also where there
    // was nothing to clear.
    EXPECT_EQ(store->meta("swept.disk"), std::to_string(now()));
    EXPECT_EQ(store->meta("swept.other"), std::to_string(now()));
    {
        std::lock_guard guard(madeLock);
        // The folder is passed with a closing slash, so that it cannot also match a neighbour
        // whose name merely starts with "Docs".
        EXPECT_EQ(clearedUnder["disk"], std::vector<std::string>{"Docs/"});
        // Emptied so that the check below sees only storages made from now on. The block releases
        // the lock before the next sweep, whose factory would need it.
        made.clear();
    }

    // Not again within the day, even after a new engine starts on the same record.
    clock->advance(day - 1);
    make();
    engine->sweepAbandonedUploads({});
    std::lock_guard guard(madeLock);
    // The time kept in the record is what holds the new engine back: 86399 seconds have passed,
    // one short of a day, so no storage is made.
    EXPECT_TRUE(made.empty());
}

TEST_F(SweepTest, TheLocalStorageTakesTheFolderAsAKeyPrefixAndRefusesUnsafeOnes) {
    LocalFolderProvider local(dir / "disk");
    struct Case {
        std::string prefix;
        bool cleared;
    };
    // The prefix works with or without its closing slash. A bare slash, an empty part and ".." are
    // refused, since they could reach beyond one folder.
    const Case cases[] = {{"Docs/", true},   {"Docs", true},           {"Docs/sub/", true}, {"/", false},
                          {"Docs//", false}, {"../disk/Docs/", false}, {"Docs/../", false}};
    for (const auto& c : cases) {
        // Both files are written anew for each case, since an accepted prefix removes the first
        // one.
        const auto mine = abandonedUpload(at("disk", "Docs/sub"));
        const auto theirs = abandonedUpload(at("disk", "Music"));
        if (c.cleared) {
            EXPECT_NO_THROW(local.removeAbandonedUploads(c.prefix)) << c.prefix;
        } else {
            EXPECT_THROW(local.removeAbandonedUploads(c.prefix), ProviderError) << c.prefix;
        }
        // A refused prefix must leave everything in place: the error comes before any file is
        // touched.
        EXPECT_EQ(fs::exists(mine), !c.cleared) << c.prefix;
        EXPECT_TRUE(fs::exists(theirs)) << c.prefix;
    }
}

TEST_F(SweepTest, AnEmptyStorageRootNeverClearsTheWholeStorage) {
    room.storageRoot = "";
    make();
    const auto mine = abandonedUpload(at("disk", "R1"));
    const auto theirs = abandonedUpload(at("disk", "Music"));
    engine->sweepAbandonedUploads({});
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(theirs));
    std::lock_guard guard(madeLock);
    // An empty root must not become an empty prefix, which would take in the uploads of every
    // other folder at the storage. The id "R1" stands in for it.
    EXPECT_EQ(clearedUnder["disk"], std::vector<std::string>{"R1/"});
}

TEST_F(SweepTest, AStorageIsDueForItsAbandonedUploadsOnceADayHasPassed) {
    struct Case {
        std::optional<std::string> stored;
        bool due;
    };
    make();
    // The clock reads 1000, so the first two values are -85399 and -85400, and the sign has to be
    // read as well. A missing or unreadable value counts as due, and a time ahead of the clock
    // does not.
    const std::vector<Case> cases = {{std::to_string(now() - 86399), false},
                                     {std::to_string(now() - 86400), true},
                                     {std::nullopt, true},
                                     {"yesterday", true},
                                     {std::to_string(now() + 5), false}};
    for (const auto& c : cases) {
        store->setMeta("swept.disk", c.stored);
        // Marked as swept just now, so that "disk" alone decides whether a storage is made.
        store->setMeta("swept.other", std::to_string(now()));
        {
            std::lock_guard guard(madeLock);
            made.clear();
        }
        engine = nullptr;
        make();
        engine->sweepAbandonedUploads({});
        // Locked only after the sweep has run, and released at the end of each round, before the
        // next one clears the map.
        std::lock_guard guard(madeLock);
        EXPECT_EQ(made.contains("disk"), c.due) << c.stored.value_or("(none)");
        EXPECT_FALSE(made.contains("other"));
    }
}

TEST_F(SweepTest, OnlyUsableStoragesOfTheFolderAreSwept) {
    // The second entry is "other": it belongs to the folder but is switched off, while "spare" is
    // usable but not on the folder's list. A storage has to meet both conditions.
    entries[1].enabled = false;
    ProviderConfig outside;
    outside.id = "spare";
    outside.kind = ProviderKind::localFolder;
    outside.name = "spare";
    outside.settings = {{"path", (dir / "spare").string()}};
    fs::create_directories(dir / "spare");
    entries.emplace_back(outside, ProviderBilling::included);
    make();
    engine->sweepAbandonedUploads({});
    EXPECT_TRUE(store->meta("swept.disk"));
    EXPECT_FALSE(store->meta("swept.other")); // disabled
    EXPECT_FALSE(store->meta("swept.spare")); // not one of the folder's storages
}

TEST_F(SweepTest, AFailedClearingCountsAsTheDaysSweepAndAPauseEndsTheSweep) {
    make();
    garbage("disk", "Docs/a.bin");
    garbage("other", "Docs/b.bin");
    sweep(); // makes both storages
    storage("disk")->fail(Operation::removeAbandonedUploads, ProviderError::unavailable("down"));
    engine->sweepAbandonedUploads({});
    // The time is stored although the clearing failed, so a broken storage is tried once a day and
    // not at every pass.
    EXPECT_EQ(store->meta("swept.disk"), std::to_string(now()));
    EXPECT_EQ(store->meta("swept.other"), std::to_string(now()));

    // A pause met on the way stores nothing for the storages not reached.
    clock->advance(day);
    // A pause is no fault of the storage but ends the whole sweep. The clock now reads 87400 and
    // both markers still say 1000, so both storages stay due and are tried again once the network
    // is back.
    storage("disk")->cue(Operation::removeAbandonedUploads,
                         FaultyStorage::Fail{std::make_exception_ptr(EngineError::networkPaused())});
    engine->sweepAbandonedUploads({});
    EXPECT_EQ(store->meta("swept.disk"), std::to_string(now() - day));
    EXPECT_EQ(store->meta("swept.other"), std::to_string(now() - day));
    // The one request is from the first sweep; the second ended at "disk" before it got here.
    EXPECT_EQ(storage("other")->calls(Operation::removeAbandonedUploads), 1);
}

} // namespace

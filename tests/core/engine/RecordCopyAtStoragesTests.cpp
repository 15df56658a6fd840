#include "core/engine/RoomEngine.hpp"

#include <gtest/gtest.h>

#include "core/engine/EngineError.hpp"
#include "storage/Hashing.hpp"
#include "storage/LocalFolderProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "storage/ProviderRegistry.hpp"
#include "support/FaultyStorage.hpp"
#include "support/ManualClock.hpp"
#include "support/MemoryHost.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::FaultyStorage;
using vornhale::testing::ManualClock;
using vornhale::testing::MemoryHost;
using vornhale::testing::TempDir;
using Op = FaultyStorage::Operation;

namespace {

constexpr const char* copyName = ".vornhale-state.sqlite";

// A real local-folder storage behind a fault wrapper, with a hook run before each upload.
class HookedStorage : public FaultyStorage {
public:
    using FaultyStorage::FaultyStorage;
    std::function<void()> beforeUpload;
    std::optional<std::string> upload(const std::string& key, const fs::path& file, std::int64_t size,
                                      const UploadProgress& progress, std::stop_token stop = {}) override {
        if (beforeUpload) beforeUpload();
        return FaultyStorage::upload(key, file, size, progress, stop);
    }
};

// The storages this test binary's registry hands out: one per id, kept so cues can be set.
std::map<std::string, std::shared_ptr<HookedStorage>>& storages() {
    static std::map<std::string, std::shared_ptr<HookedStorage>> made;
    return made;
}
std::mutex storagesLock;

void useHookedStorages() {
    {
        std::lock_guard guard(storagesLock);
        storages().clear();
    }
    ProviderRegistry::shared().registerFactory(
        ProviderKind::localFolder, [](const ProviderConfig& config, std::shared_ptr<SecretStore>) {
            std::lock_guard guard(storagesLock);
            auto& storage = storages()[config.id];
            if (!storage) storage = std::make_shared<HookedStorage>(std::make_shared<LocalFolderProvider>(config));
            return std::static_pointer_cast<StorageProvider>(storage);
        });
}

std::shared_ptr<HookedStorage> storageOf(const ProviderEntry& e) {
    std::lock_guard guard(storagesLock);
    auto& storage = storages()[e.config.id];
    if (!storage) storage = std::make_shared<HookedStorage>(std::make_shared<LocalFolderProvider>(e.config));
    return storage;
}

std::string sqlite(const fs::path& database, const std::string& sql) {
    const auto result = vornhale::testing::run("sqlite3 -batch " + vornhale::testing::shellQuote(database.string()) +
                                               " " + vornhale::testing::shellQuote(sql));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

class RecordCopyAtStoragesTest : public ::testing::Test {
protected:
    TempDir dir;
    RoomLayout layout{dir / "Rooms" / "R1"};
    RoomConfig room{"R1", "Docs", MountKind::fskit, "/home/u/Docs", {"a", "b"}};
    std::vector<ProviderEntry> providers{entry("a"), entry("b")};
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<RoomEngine> engine;

    void SetUp() override {
        ASSERT_EQ(vornhale::testing::run("command -v sqlite3").exitCode, 0) << "sqlite3 is needed";
        useHookedStorages();
        makeEngine();
    }

    ProviderEntry entry(const std::string& id) {
        fs::create_directories(dir / ("storage-" + id));
        ProviderConfig config;
        config.id = id;
        config.kind = ProviderKind::localFolder;
        config.name = "Storage " + id;
        config.settings = {{"path", (dir / ("storage-" + id)).string()}};
        return ProviderEntry(config, ProviderBilling::included);
    }

    void makeEngine() {
        RoomEngine::Options o;
        o.clock = clock->wallClock();
        o.waitClock = clock;
        engine = RoomEngine::create(layout, room, providers, false, host, std::make_shared<MemorySecretStore>(), o);
    }

    // Content recorded at a storage, with a file pointing at it.
    void storeContent(const std::string& provider, const std::string& path) {
        const std::string hash = hashing::sha256(provider + "/" + path);
        engine->store().save(
            BlobRecord{hash, 10, provider, room.storageRootName() + "/" + path, std::nullopt, 0, std::nullopt},
            clock->wallNow());
        FileRecord r;
        r.id = ++lastID;
        r.path = path;
        r.size = 10;
        r.mtime = 1;
        r.state = FileState::synced;
        r.blob = hash;
        r.used = 1;
        r.changed = 1;
        engine->store().save(r);
    }

    fs::path copyAt(const std::string& provider) {
        return dir / ("storage-" + provider) / room.storageRootName() / copyName;
    }
    std::optional<RoomStore::RecordCopy> row(const std::string& provider) {
        for (const auto& c : engine->store().recordCopies())
            if (c.provider == provider) return c;
        return std::nullopt;
    }
    int uploads(const std::string& provider) { return storageOf(entry(provider))->calls(Op::upload); }
    ProviderRuntime runtimeOf(const std::string& id) { return engine->runtimeState().providers.at(id); }

    std::uint64_t lastID = 0;
};

} // namespace

TEST_F(RecordCopyAtStoragesTest, AFolderWithNothingStoredGetsNoCopy) {
    FileRecord r;
    r.id = 1;
    r.path = "waiting.txt";
    engine->store().save(r);
    engine->copyRecord();
    EXPECT_FALSE(fs::exists(copyAt("a")));
    EXPECT_FALSE(fs::exists(copyAt("b")));
    EXPECT_TRUE(engine->store().recordCopies().empty());
    EXPECT_TRUE(fs::is_empty(layout.staging()));
    EXPECT_EQ(uploads("a"), 0);
}

TEST_F(RecordCopyAtStoragesTest, EveryStorageThatTakesContentGetsASoundCopyWithExactlyItsTables) {
    storeContent("a", "docs/report.pdf");
    engine->copyRecord();

    for (const std::string id : {"a", "b"}) {
        const fs::path copy = copyAt(id);
        ASSERT_TRUE(fs::exists(copy)) << id;
        EXPECT_EQ(sqlite(copy, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
                  "blobs\nfiles\nlinks\nmeta\nproviders\n");
        EXPECT_EQ(sqlite(copy, "PRAGMA integrity_check"), "ok\n");
        EXPECT_EQ(sqlite(copy, "PRAGMA journal_mode"), "delete\n");
        EXPECT_EQ(sqlite(copy, "SELECT path, blob FROM files"),
                  "docs/report.pdf|" + hashing::sha256(std::string("a/docs/report.pdf")) + "\n");
        EXPECT_EQ(sqlite(copy, "SELECT value FROM meta WHERE key = 'folder.name'"), "Docs\n");
        EXPECT_EQ(sqlite(copy, "SELECT value FROM meta WHERE key = 'folder.storageRoot'"),
                  room.storageRootName() + "\n");
        EXPECT_EQ(sqlite(copy, "SELECT id, kind, name FROM providers ORDER BY id"),
                  "a|localFolder|Storage a\nb|localFolder|Storage b\n");
        EXPECT_FALSE(fs::exists(copy.string() + "-wal"));

        const auto r = row(id);
        ASSERT_TRUE(r) << id;
        EXPECT_EQ(r->key, room.storageRootName() + "/" + copyName);
        EXPECT_EQ(r->hash, hashing::digestFile(copy)); // exactly what the storage holds
        EXPECT_EQ(r->stored, clock->wallNow());
        EXPECT_EQ(runtimeOf(id).uploadedSinceQuota, static_cast<std::int64_t>(fs::file_size(copy)));
    }
    EXPECT_TRUE(fs::is_empty(layout.staging()));
    EXPECT_TRUE(engine->reservedKeys().empty());
}

TEST_F(RecordCopyAtStoragesTest, AFolderWithoutStorageRootNamesItselfByItsId) {
    room.storageRoot.reset();
    makeEngine();
    storeContent("a", "x.txt");
    engine->copyRecord();
    const fs::path copy = dir / "storage-a" / "R1" / copyName;
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(sqlite(copy, "SELECT value FROM meta WHERE key = 'folder.storageRoot'"), "R1\n");
}

TEST_F(RecordCopyAtStoragesTest, AnUnchangedRecordIsNotSentAgainEvenAfterTheInterval) {
    storeContent("a", "x.txt");
    engine->copyRecord();
    ASSERT_EQ(uploads("a"), 1);
    const auto first = row("a");

    engine->copyRecord(); // within the interval: not due
    clock->advance(3600);
    engine->copyRecord(); // due, but nothing changed since the complete run
    EXPECT_EQ(uploads("a"), 1);
    EXPECT_EQ(uploads("b"), 1);
    EXPECT_EQ(row("a"), first);
}

TEST_F(RecordCopyAtStoragesTest, AChangedRecordReplacesTheCopyUnderTheSameKeyOnceDue) {
    storeContent("a", "x.txt");
    engine->copyRecord();
    const auto first = row("a").value();
    const std::string before = hashing::digestFile(copyAt("a"));

    storeContent("a", "y.txt");
    clock->advance(1800);
    engine->copyRecord(); // changed, but the copy is fresh enough
    EXPECT_EQ(uploads("a"), 1);

    clock->advance(1800);
    engine->copyRecord();
    EXPECT_EQ(uploads("a"), 2);
    const auto second = row("a").value();
    EXPECT_EQ(second.key, first.key);
    EXPECT_NE(second.hash, first.hash);
    EXPECT_EQ(second.hash, hashing::digestFile(copyAt("a")));
    EXPECT_NE(second.hash, before);
    EXPECT_EQ(second.stored, clock->wallNow());
    EXPECT_EQ(sqlite(copyAt("a"), "SELECT path FROM files ORDER BY path"), "x.txt\ny.txt\n");
    // Overwritten in place: nothing else lies beside it, and nothing went to garbage.
    EXPECT_EQ(std::distance(fs::directory_iterator(copyAt("a").parent_path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(engine->store().garbage(10).empty());
}

TEST_F(RecordCopyAtStoragesTest, ACopyOfTheSameBytesOnlyRefreshesItsTime) {
    storeContent("a", "x.txt");
    engine->copyRecord();
    const auto first = row("a").value();
    // An activity event changes the record but not what its copy holds.
    engine->store().log(
        RoomEvent{0, Date(std::chrono::seconds(clock->wallNow())), RoomEvent::Kind::notice, "x.txt", "something", 0});
    clock->advance(3600);
    engine->copyRecord();
    EXPECT_EQ(uploads("a"), 1);
    const auto refreshed = row("a").value();
    EXPECT_EQ(refreshed.hash, first.hash);
    EXPECT_EQ(refreshed.stored, clock->wallNow());
}

TEST_F(RecordCopyAtStoragesTest, AStorageThatLeftButHoldsContentKeepsGettingCopiesUntilItHoldsNone) {
    storeContent("b", "old.txt");
    room.providerIDs = {"a"}; // b left the folder, but content of it lies there still
    makeEngine();
    engine->copyRecord();
    ASSERT_TRUE(row("b"));
    ASSERT_TRUE(fs::exists(copyAt("b")));
    const auto copyOfB = row("b").value();

    // Once b holds no content any more, its copy goes to the garbage for the sweep.
    engine->store().db()->run("DELETE FROM files", SQLArguments{});
    engine->store().db()->run("UPDATE blobs SET provider = 'a'", SQLArguments{});
    engine->copyRecord();
    EXPECT_FALSE(row("b"));
    const auto garbage = engine->store().garbage(10);
    ASSERT_EQ(garbage.size(), 1u);
    EXPECT_EQ(garbage[0].provider, "b");
    EXPECT_EQ(garbage[0].key, copyOfB.key);
    EXPECT_EQ(garbage[0].ref, copyOfB.ref);
}

TEST_F(RecordCopyAtStoragesTest, AStorageOutsideTheFolderWithoutContentGetsNoCopy) {
    providers.push_back(entry("c"));
    makeEngine();
    storeContent("a", "x.txt");
    engine->copyRecord();
    EXPECT_TRUE(row("a"));
    EXPECT_FALSE(row("c"));
    EXPECT_EQ(uploads("c"), 0);
    EXPECT_EQ(sqlite(copyAt("a"), "SELECT id FROM providers ORDER BY id"), "a\nb\n");
}

TEST_F(RecordCopyAtStoragesTest, ADisabledStorageIsNotServedAndKeepsTheStampUnset) {
    providers[1].enabled = false;
    makeEngine();
    storeContent("a", "x.txt");
    engine->copyRecord();
    EXPECT_TRUE(row("a"));
    EXPECT_FALSE(row("b"));
    EXPECT_EQ(uploads("b"), 0);
    // b had no say: the run was complete for the ready storages.
    EXPECT_TRUE(engine->runtimeState().copiedStamp.has_value());
}

TEST_F(RecordCopyAtStoragesTest, AFailingStorageIsNotedAndDoesNotStopTheOthers) {
    storeContent("a", "x.txt");
    storageOf(entry("a"))->fail(Op::upload, ProviderError::unavailable("the share is gone"));
    engine->copyRecord();

    EXPECT_FALSE(row("a"));
    EXPECT_TRUE(row("b"));
    const auto a = runtimeOf("a");
    EXPECT_EQ(a.failures, 1);
    EXPECT_GT(a.blockedUntil, clock->wallNow());
    EXPECT_FALSE(engine->runtimeState().copiedStamp);
    EXPECT_TRUE(engine->reservedKeys().empty()); // the failed upload's key is given up
    EXPECT_TRUE(fs::is_empty(layout.staging()));

    // Blocked for its back-off, it is not served; once that is over it gets its copy.
    engine->copyRecord();
    EXPECT_EQ(uploads("a"), 1);
    clock->advance(3600);
    engine->copyRecord();
    EXPECT_TRUE(row("a"));
    EXPECT_EQ(uploads("a"), 2);
}

TEST_F(RecordCopyAtStoragesTest, PausingDuringARunStopsItBeforeTheNextStorageAndNotesNothing) {
    storeContent("a", "x.txt");
    storageOf(entry("a"))->beforeUpload = [this] { engine->apply(room, providers, true); };
    engine->copyRecord();
    EXPECT_FALSE(row("b"));
    EXPECT_EQ(uploads("b"), 0);
    EXPECT_EQ(runtimeOf("b").failures, 0);
    EXPECT_FALSE(engine->runtimeState().copiedStamp);
    EXPECT_TRUE(fs::is_empty(layout.staging()));
}

TEST_F(RecordCopyAtStoragesTest, ACancelledRunNotesNoFailure) {
    storeContent("a", "x.txt");
    storageOf(entry("a"))->cue(Op::upload, FaultyStorage::Delay{std::chrono::milliseconds(60000)});
    std::stop_source stop;
    storageOf(entry("a"))->beforeUpload = [&] { stop.request_stop(); };
    engine->copyRecord(stop.get_token());
    EXPECT_FALSE(row("a"));
    EXPECT_EQ(runtimeOf("a").failures, 0);
    EXPECT_FALSE(runtimeOf("a").lastError);
    EXPECT_EQ(uploads("b"), 0);
    EXPECT_TRUE(engine->reservedKeys().empty());
    EXPECT_TRUE(fs::is_empty(layout.staging()));
}

TEST_F(RecordCopyAtStoragesTest, NothingIsCopiedWhileUploadsAreOffOrTheNetworkIsPaused) {
    storeContent("a", "x.txt");
    room.policy.uploads = false;
    engine->apply(room, providers, false);
    engine->copyRecord();
    room.policy.uploads = true;
    engine->apply(room, providers, true);
    engine->copyRecord();
    EXPECT_EQ(uploads("a") + uploads("b"), 0);
    EXPECT_TRUE(engine->store().recordCopies().empty());
}

TEST_F(RecordCopyAtStoragesTest, FilesTheFolderNeverUploadsStayOutOfTheCopy) {
    room.policy.rules = {FolderRule{"private/**", false, false}};
    makeEngine();
    storeContent("a", "x.txt");
    FileRecord hidden;
    hidden.id = 99;
    hidden.path = "private/diary.txt";
    hidden.due = neverDue;
    engine->store().save(hidden);
    engine->store().setLinks(99, {"private/diary.txt", "elsewhere/diary.txt"});

    engine->copyRecord();
    EXPECT_EQ(sqlite(copyAt("a"), "SELECT path FROM files ORDER BY path"), "x.txt\n");
    EXPECT_EQ(sqlite(copyAt("a"), "SELECT COUNT(*) FROM links"), "0\n");
    EXPECT_EQ(engine->store().file(99)->path, "private/diary.txt"); // the folder's own record keeps it
}

TEST_F(RecordCopyAtStoragesTest, NoSecretTravelsWithTheCopy) {
    providers[0].config.settings["password"] = "hunter2-password";
    providers[0].config.settings["secretAccessKey"] = "AKIA-secret-key";
    providers[0].config.settings["token"] = "bearer-token-value";
    providers[1].config.settings["url"] =
        "https://alice:s3cr3t-pw@dav.example.com/remote.php/dav?access_token=query-token#fragment-token";
    providers[1].config.settings["privateKey"] = "-----BEGIN OPENSSH PRIVATE KEY-----";
    makeEngine();
    storeContent("a", "x.txt");
    engine->copyRecord();

    const fs::path copy = copyAt("b");
    ASSERT_TRUE(fs::exists(copy));
    const std::string bytes = vornhale::testing::readText(copy);
    for (const std::string secret : {"hunter2-password", "AKIA-secret-key", "bearer-token-value", "s3cr3t-pw",
                                     "alice:", "PRIVATE KEY", "query-token", "fragment-token"})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    EXPECT_NE(sqlite(copy, "SELECT detail FROM providers WHERE id = 'b'").find("dav.example.com"), std::string::npos);
}

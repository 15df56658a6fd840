// The content lifecycle over a real tree, a real state database and a local-folder storage:
// fetches that meet a truncation, an engine stopping under them, restores checked in bounded
// reads, and stored content that comes back damaged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "FetchFolder.hpp"
#include "TreeRoom.hpp"
#include "support/Ext4Mount.hpp"

namespace vornhale::testing {
namespace {

constexpr std::int64_t chunk = 65536;

// Whether the tree file holds no data at all, only holes.
bool holeOnly(const fs::path& path) {
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    errno = 0;
    return ::lseek(fd.get(), 0, SEEK_DATA) < 0 && errno == ENXIO;
}

// A tree host that refuses to hand a file's content out whole, and counts the reads of a
// file back in blocks.
class BlockReadsOnly : public TreeHost {
public:
    using TreeHost::TreeHost;
    std::pair<Bytes, HostFile> read(std::uint64_t id) override {
        wholeReads.fetch_add(1);
        return TreeHost::read(id);
    }
    HostFile readBlocks(std::uint64_t id, std::size_t block, const BlockSink& sink) override {
        blockReads.fetch_add(1);
        return TreeHost::readBlocks(id, block, sink);
    }
    std::atomic<int> wholeReads{0};
    std::atomic<int> blockReads{0};
};

class ContentLifecycle : public ::testing::Test {
protected:
    TreeRoom room;
    fs::path storageRoot = room.dir / "storage";
    std::shared_ptr<RecordingStorage> storage;
    std::shared_ptr<BlockReadsOnly> host;
    std::shared_ptr<RoomEngine> engine;
    std::optional<Ext4Mount> ownTree;

    // Small chunks make several runs of a small file; 0 keeps the engine's own.
    virtual std::int64_t chunkSize() const { return chunk; }

    void SetUp() override {
        fs::create_directories(storageRoot);
        storage = std::make_shared<RecordingStorage>(std::make_shared<LocalFolderProvider>(storageRoot));
        makeLocalFolderStorages([s = storage](const ProviderConfig&) -> std::shared_ptr<StorageProvider> { return s; });
        room.room.providerIDs = {"disk"};
        room.providers = {localFolderEntry("disk", storageRoot, "Disk")};
        host = std::make_shared<BlockReadsOnly>(room.layout.tree());
        makeEngine();
    }
    void makeEngine() {
        if (engine) engine->stop();
        engine.reset(); // one connection to the database at a time
        RoomEngine::Options options = room.options();
        if (chunkSize() > 0) {
            options.chunkSize = chunkSize();
            options.fetchRunSize = chunkSize();
        }
        engine = RoomEngine::create(room.layout, room.room, room.providers, false, host,
                                    std::make_shared<MemorySecretStore>(), options);
    }
    void TearDown() override {
        storage->release();
        engine->stop();
        makePlainLocalFolderStorages();
        if (!ownTree) return;
        // Nothing may hold the tree open as it is unmounted.
        engine.reset();
        host.reset();
        room.host.reset();
        ownTree.reset();
    }

    // Puts the tree on a small ext4 of the test's own, with the tree hosts and the engine made
    // anew over it: a test that needs a removed file's number given to a new file cannot have
    // that on the shared temporary file system, where other processes take freed numbers too.
    // Why it could not be made, or nothing.
    std::optional<std::string> treeOfItsOwn() {
        if (!Ext4Mount::possible()) return "ext4 on a loop device, as root";
        engine->stop();
        engine.reset();
        host.reset();
        room.host.reset();
        std::optional<std::string> refused;
        try {
            ownTree.emplace(room.dir / "tree.ext4", room.layout.tree());
        } catch (const std::exception& e) {
            refused = e.what();
        }
        room.host = std::make_shared<TreeHost>(room.layout.tree());
        host = std::make_shared<BlockReadsOnly>(room.layout.tree());
        makeEngine();
        return refused;
    }

    fs::path tree(const std::string& path) const { return room.tree() / path; }
    std::string key(const std::string& path) const { return "R1/" + path; }

    // A file of the tree whose content is stored at the storage: synced, unused for long.
    std::uint64_t storedFile(const std::string& path, const std::string& content) {
        const std::uint64_t id = room.write(path, content);
        const std::string hash = hashing::sha256(content);
        fs::create_directories((storageRoot / key(path)).parent_path());
        writeText(storageRoot / key(path), content);
        RoomStore& store = engine->store();
        const std::int64_t now = room.now->load();
        store.save(BlobRecord{hash, static_cast<std::int64_t>(content.size()), "disk", key(path), std::nullopt, 0,
                              std::nullopt},
                   now);
        const HostFile facts = room.facts(id);
        FileRecord row;
        row.id = id;
        row.path = path;
        row.size = facts.size;
        row.mtime = facts.mtime;
        row.state = FileState::synced;
        row.blob = hash;
        row.used = row.changed = now - 40 * 86400;
        row.uploaded = row.used;
        row.fileClass = FileClass::document;
        store.save(row);
        return id;
    }
    // The same, and then freed for real.
    std::uint64_t freedFile(const std::string& path, const std::string& content) {
        const std::uint64_t id = storedFile(path, content);
        EXPECT_EQ(engine->free({*engine->store().file(id)}), static_cast<std::int64_t>(content.size()));
        EXPECT_TRUE(holeOnly(tree(path)));
        return id;
    }
    FileState state(std::uint64_t id) { return engine->store().file(id).value().state; }
    bool anyFetchedEvent() {
        const auto events = engine->store().events(1000);
        return std::any_of(events.begin(), events.end(),
                           [](const RoomEvent& e) { return e.kind == RoomEvent::Kind::fetched; });
    }
    // A read of the file's start (chunk 0, and chunk 1 as read-ahead) begun and left waiting
    // at the held storage; what it brought, if anything, the test sees in the file.
    std::future<void> heldRead(std::uint64_t id) {
        storage->hold();
        auto reader = std::async(std::launch::async, [this, id] {
            try {
                engine->beginRead(id, 0, 100);
            } catch (const std::exception&) {
                return;
            }
            engine->endAccess(id, false);
        });
        if (!storage->awaitWaiting(2)) {
            ADD_FAILURE() << "the read's downloads never reached the storage";
            storage->release(); // the read must end before the test does
        }
        return reader;
    }
    void awaitNoFetches() {
        ASSERT_TRUE(eventually([&] {
            const auto hot = engine->hotState();
            return hot.fetches.empty() && hot.packFetches.empty();
        }));
    }
};

// A read-ahead and a read begun before a truncation to nothing (as an O_TRUNC open does)
// and a new write must leave the new content alone: neither old bytes nor a longer file.
TEST_F(ContentLifecycle, FetchBegunBeforeATruncationWritesNothingIntoTheNewContent) {
    const std::string old = patterned(4 * chunk, 3);
    const auto id = freedFile("doc.bin", old);
    auto reader = heldRead(id);
    ASSERT_FALSE(HasFailure());

    engine->beginWrite(id, false);
    engine->discardContent(id);
    {
        files::Fd fd(::open(tree("doc.bin").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), "new content", 11), 11);
    }
    engine->noteChange(id);
    engine->endAccess(id, true);

    storage->release();
    reader.get();
    awaitNoFetches();
    EXPECT_EQ(fs::file_size(tree("doc.bin")), 11u);
    EXPECT_TRUE(readText(tree("doc.bin")) == "new content");
    EXPECT_FALSE(engine->isFreed(id));
    EXPECT_FALSE(room.mark("doc.bin"));
}

// A freed file removed and its number given to a new file before the removal is recorded, as
// the volume reports them: a fetch of the old content under way writes nothing into the new
// file, which shows, is served and is recorded as itself alone.
TEST_F(ContentLifecycle, ANumberGivenToANewFileBeforeTheRemovalIsRecordedKeepsNothingOfTheOldFile) {
    const auto refused = treeOfItsOwn();
    VORNHALE_REQUIRE_PEER(!refused, "a file system of the test's own: " + refused.value_or(""));
    const std::string old = patterned(4 * chunk, 11);
    const auto id = freedFile("old.bin", old);
    const std::int64_t freedAt = engine->store().file(id).value().ctime.value();
    auto reader = heldRead(id);
    ASSERT_FALSE(HasFailure());

    fs::remove(tree("old.bin"));
    engine->noteDeleted(id);
    EXPECT_FALSE(engine->isFreed(id));
    EXPECT_EQ(engine->attributeOverrides(id), RoomEngine::AttributeOverrides{});
    const auto reused = room.reuseNumber(id, freedAt, "fresh content");
    storage->release();
    reader.get();
    awaitNoFetches();
    VORNHALE_REQUIRE_PEER(reused, "a file system that hands deleted inode numbers out again");
    EXPECT_TRUE(readText(tree(*reused)) == "fresh content");

    engine->noteCreated(id);
    EXPECT_FALSE(engine->isFreed(id));
    EXPECT_EQ(engine->attributeOverrides(id), RoomEngine::AttributeOverrides{});
    // A writer that needs the whole content gets the new file's own.
    engine->beginWrite(id, true);
    engine->endAccess(id, true);
    EXPECT_TRUE(readText(tree(*reused)) == "fresh content");
    EXPECT_FALSE(room.mark(*reused));
    EXPECT_FALSE(anyFetchedEvent());

    engine->recordChanges();
    const auto r = engine->store().file(id).value();
    EXPECT_EQ(r.state, FileState::local);
    EXPECT_EQ(r.path, *reused);
    EXPECT_EQ(r.size, 13);
    EXPECT_FALSE(r.blob);
    EXPECT_FALSE(engine->isFreed(id));
}

// A synced file removed, and a new file of the same size and time given its number before the
// removal is recorded: no free claims the new file for the old row.
TEST_F(ContentLifecycle, NoFreeClaimsANumberWhoseRemovalWaitsToBeRecorded) {
    const auto refused = treeOfItsOwn();
    VORNHALE_REQUIRE_PEER(!refused, "a file system of the test's own: " + refused.value_or(""));
    const auto id = storedFile("kept.bin", patterned(2 * chunk, 12));
    const HostFile before = room.facts(id);
    fs::remove(tree("kept.bin"));
    engine->noteDeleted(id);
    const std::string fresh = patterned(2 * chunk, 13);
    const auto reused = room.reuseNumber(id, before.ctime, fresh);
    VORNHALE_REQUIRE_PEER(reused, "a file system that hands deleted inode numbers out again");
    const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                               {.tv_sec = static_cast<time_t>(before.mtime / 1'000'000'000),
                                .tv_nsec = static_cast<long>(before.mtime % 1'000'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tree(*reused).c_str(), times, 0), 0);
    ASSERT_TRUE(room.facts(id).sameContent(before));
    // The volume tells of the new file as it answers its creation.
    engine->noteCreated(id);

    EXPECT_EQ(engine->free({engine->store().file(id).value()}), 0);
    EXPECT_FALSE(engine->isFreed(id));
    EXPECT_TRUE(readText(tree(*reused)) == fresh);
    EXPECT_FALSE(room.mark(*reused));

    engine->recordChanges();
    const auto r = engine->store().file(id).value();
    EXPECT_EQ(r.state, FileState::local);
    EXPECT_EQ(r.path, *reused);
    EXPECT_FALSE(r.blob);
    // Recorded: the number is the new file's, which may be freed in its turn.
    EXPECT_FALSE(engine->hotState().gone.contains(id));
}

// stop() ends the fetches under way before it returns; nothing reaches the tree or the
// record afterwards, and the record is called clean over an untouched stub.
TEST_F(ContentLifecycle, StopEndsFetchesInFlightAndNothingIsWrittenAfterwards) {
    const std::string content = patterned(4 * chunk, 5);
    const auto id = freedFile("big.bin", content);
    engine->start();
    storage->hold();
    auto reader = std::async(std::launch::async, [&] {
        try {
            engine->beginRead(id, 0, 100);
            engine->endAccess(id, false);
            return false;
        } catch (const std::exception&) {
            return true;
        }
    });
    ASSERT_TRUE(storage->awaitWaiting(2));

    engine->stop();
    EXPECT_TRUE(reader.get()); // the read learns that it was cut short
    const auto hot = engine->hotState();
    EXPECT_TRUE(hot.fetches.empty());
    EXPECT_EQ(engine->store().meta("clean"), "1");

    // Downloads let go now find no run waiting for them.
    storage->release();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(holeOnly(tree("big.bin")));
    EXPECT_EQ(room.mark("big.bin"), hashing::sha256(content));
    EXPECT_EQ(state(id), FileState::evicted);
    EXPECT_EQ(engine->store().file(id)->present, std::nullopt);
}

// Chunks that came back out of order are checked by reading the file back in blocks, never
// by holding its whole content in memory.
TEST_F(ContentLifecycle, OutOfOrderRestoreIsCheckedInBlocks) {
    const std::string content = patterned(5 * chunk + 17, 7);
    const auto id = freedFile("tail.bin", content);
    engine->beginRead(id, 5 * chunk, 10); // the tail first
    engine->endAccess(id, false);
    awaitNoFetches();
    // A chunk back from before this engine's time cannot be hashed in order.
    makeEngine();
    ASSERT_EQ(engine->hotState().freed.at(id).chunks.presentCount(), 1);
    engine->materialize(id);
    EXPECT_EQ(state(id), FileState::synced);
    EXPECT_TRUE(readText(tree("tail.bin")) == content);
    EXPECT_EQ(host->wholeReads.load(), 0);
}

// Tail reads over several freed files keep none of their chunks waiting in memory once
// each read is answered.
TEST_F(ContentLifecycle, AnsweredTailReadsHoldNoChunksAhead) {
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(freedFile("t" + std::to_string(i) + ".bin", patterned(3 * chunk, 10 + i)));
    for (auto id : ids) {
        engine->beginRead(id, 2 * chunk + 5, 10);
        engine->endAccess(id, false);
    }
    awaitNoFetches();
    std::int64_t ahead = 0;
    for (const auto& [id, digest] : engine->hotState().digests) ahead += digest->aheadBytes();
    EXPECT_EQ(ahead, 0);
    // They still come back whole and checked.
    for (auto id : ids) {
        engine->materialize(id);
        EXPECT_EQ(state(id), FileState::synced);
    }
}

struct LateRunCase {
    const char* name;
    std::optional<std::int64_t> lateRun; // the run that comes back after the three behind it
    std::optional<std::int64_t> damagedAt;
};

// A whole fetch over many runs, one of them coming back after the runs behind it: the runs
// are asked for a few at a time, so what comes in ahead stays within what the running hash
// holds, and the file is checked as it is written, never read back. Damaged content is taken
// back out whichever run carries the damage.
class LateRun : public ContentLifecycle, public ::testing::WithParamInterface<LateRunCase> {};

TEST_P(LateRun, AWholeFetchIsCheckedAsItIsWritten) {
    const std::string content = patterned(12 * chunk + 333, 21);
    const auto id = freedFile("movie.mov", content);
    if (GetParam().damagedAt) {
        std::string stored = content;
        stored[static_cast<std::size_t>(*GetParam().damagedAt)] ^= 0x5A;
        writeText(storageRoot / key("movie.mov"), stored);
    }
    // Late behind the three runs after it, and every run before it.
    if (GetParam().lateRun) storage->holdBack(*GetParam().lateRun * chunk, static_cast<int>(*GetParam().lateRun) + 3);

    if (GetParam().damagedAt) {
        EXPECT_EQ(errorKind([&] { engine->materialize(id); }), EngineError::Kind::contentDamaged);
        awaitNoFetches();
        EXPECT_TRUE(holeOnly(tree("movie.mov")));
        EXPECT_EQ(room.mark("movie.mov"), hashing::sha256(content));
        EXPECT_EQ(state(id), FileState::evicted);
        EXPECT_EQ(engine->store().file(id)->present, std::nullopt);
        EXPECT_EQ(engine->hotState().freed.at(id).chunks.presentCount(), 0);
    } else {
        engine->materialize(id);
        EXPECT_EQ(state(id), FileState::synced);
        EXPECT_TRUE(readText(tree("movie.mov")) == content);
        EXPECT_FALSE(room.mark("movie.mov"));
    }
    EXPECT_EQ(host->blockReads.load(), 0);
    EXPECT_EQ(host->wholeReads.load(), 0);
    EXPECT_EQ(engine->hotState().digests.count(id), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Fetches, LateRun,
    ::testing::Values(LateRunCase{"inOrder", std::nullopt, std::nullopt},
                      LateRunCase{"firstRunLast", 0, std::nullopt},
                      LateRunCase{"middleRunLate", 6, std::nullopt},
                      LateRunCase{"damagedInTheLateRun", 0, 100},
                      LateRunCase{"damagedAfterTheLateRun", 0, 9 * chunk + 7},
                      LateRunCase{"damagedInTheLastBytes", 6, 12 * chunk + 332}),
    [](const auto& info) { return std::string(info.param.name); });

// A run that comes back short ends the whole fetch: the file stays freed with its mark, its
// chunks are not all counted present, and the next fetch brings it back whole and checked.
TEST_F(ContentLifecycle, AShortRunEndsAWholeFetchAndTheNextOneCompletesIt) {
    const std::string content = patterned(12 * chunk + 333, 23);
    const auto id = freedFile("movie.mov", content);
    storage->shorten(1);
    try {
        engine->materialize(id);
        FAIL() << "a short answer was taken";
    } catch (const ProviderError& e) {
        EXPECT_EQ(std::string(e.what()), "The storage returned the wrong amount of data.");
    }
    awaitNoFetches();
    EXPECT_EQ(state(id), FileState::evicted);
    EXPECT_EQ(room.mark("movie.mov"), hashing::sha256(content));
    EXPECT_LT(engine->hotState().freed.at(id).chunks.presentCount(), 13);

    engine->materialize(id);
    EXPECT_EQ(state(id), FileState::synced);
    EXPECT_TRUE(readText(tree("movie.mov")) == content);
    EXPECT_FALSE(room.mark("movie.mov"));
    EXPECT_EQ(host->wholeReads.load(), 0);
}

struct DamagedCase {
    const char* name;
    std::function<void(RoomEngine&, std::uint64_t)> fetch;
};

// One chunk holds the whole file, so its check runs before the read is answered.
class DamagedContent : public ContentLifecycle, public ::testing::WithParamInterface<DamagedCase> {
protected:
    std::int64_t chunkSize() const override { return 0; }
};

// Stored content overwritten with other bytes of the same length: the refused fetch leaves
// exactly the stub it found, and a fetch once the object is repaired brings the right bytes.
TEST_P(DamagedContent, RefusedFetchLeavesTheStubItFound) {
    const std::string content = patterned(600000, 11);
    const auto id = freedFile("photo.raw", content);
    writeText(storageRoot / key("photo.raw"), std::string(content.size(), '\xAA'));

    GetParam().fetch(*engine, id);
    awaitNoFetches();
    EXPECT_TRUE(holeOnly(tree("photo.raw")));
    EXPECT_EQ(room.mark("photo.raw"), hashing::sha256(content));
    EXPECT_EQ(room.facts(id).size, 600000);
    EXPECT_EQ(state(id), FileState::evicted);
    EXPECT_TRUE(engine->isFreed(id));

    writeText(storageRoot / key("photo.raw"), content);
    engine->beginRead(id, 0, 4096);
    engine->endAccess(id, false);
    EXPECT_EQ(state(id), FileState::synced);
    EXPECT_TRUE(readText(tree("photo.raw")) == content);
    EXPECT_FALSE(room.mark("photo.raw"));
}

INSTANTIATE_TEST_SUITE_P(
    Fetches, DamagedContent,
    ::testing::Values(DamagedCase{"read",
                                  [](RoomEngine& engine, std::uint64_t id) {
                                      EXPECT_EQ(errorKind([&] { engine.beginRead(id, 0, 4096); }),
                                                EngineError::Kind::contentDamaged);
                                  }},
                      DamagedCase{"write",
                                  [](RoomEngine& engine, std::uint64_t id) {
                                      EXPECT_EQ(errorKind([&] { engine.beginWrite(id, true); }),
                                                EngineError::Kind::contentDamaged);
                                  }},
                      // What the inbox's fetch command runs.
                      DamagedCase{"fetchCommand", [](RoomEngine& engine, std::uint64_t) { engine.fetchNow("", false); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole fetch to a place of the caller's shows nothing there when the content is damaged.
TEST_F(ContentLifecycle, DamagedWholeFetchLeavesNothingAtTheDestination) {
    const std::string content = patterned(600000, 13);
    const auto id = freedFile("copy.raw", content);
    writeText(storageRoot / key("copy.raw"), std::string(content.size(), '\xAA'));
    const fs::path destination = room.dir / "out" / "copy.raw";
    fs::create_directories(destination.parent_path());
    EXPECT_EQ(errorKind([&] { engine->fetchContent(id, destination); }), EngineError::Kind::contentDamaged);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(fs::is_empty(destination.parent_path()));

    writeText(storageRoot / key("copy.raw"), content);
    engine->fetchContent(id, destination);
    EXPECT_TRUE(readText(destination) == content);
}

} // namespace
} // namespace vornhale::testing

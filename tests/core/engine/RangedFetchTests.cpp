/*
 * Sets up freed files whose content lies in a fake storage, fetches them through a RoomEngine, and
 * checks which byte ranges were asked for and what state the files end in. Rows, objects and
 * options are put in place first. The engine is then created from them, and ensurePresent (a
 * range) or materialize (a whole file) brings content back. Results are read from the engine's hot
 * state, the store's rows, the host's content and the recorded events. Read-ahead can outlive the
 * call that started it, so tests wait with awaitIdle before they count ranges or look at chunks it
 * may touch. Where an interleaving matters, the storage or a special host holds a step until the
 * test has seen the other thread arrive.
 */
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "FetchFolder.hpp"
#include "core/engine/EngineError.hpp"
#include "core/tree/TreeHost.hpp"

using namespace vornhale;
using vornhale::testing::errorKind;
using vornhale::testing::FetchFolder;
using vornhale::testing::HeldFreeHost;
using vornhale::testing::patterned;
using Op = vornhale::testing::FaultyStorage::Operation;

namespace {

constexpr std::int64_t chunk = 4096;

// Chunks of 4 KiB, runs of up to 8 of them.
class RangedFetchTest : public ::testing::Test {
protected:
    FetchFolder folder;

    void SetUp() override {
        // Options have to be set before a test creates its engine. Small sizes keep the ranges
        // easy to work out: a run ends after 8 * 4096 = 32768 bytes at the latest.
        folder.options.chunkSize = chunk;
        folder.options.fetchRunSize = 8 * chunk;
    }

    std::vector<ByteRange> ranges() { return folder.storage->ranges(); }
    // Returns a copy, so call it again after each fetch to see new chunks. It works only while the
    // file is still freed, because its entry leaves the map once the file is synced.
    RoomEngine::Freed freed(std::uint64_t id) { return folder.engine->hotState().freed.at(id); }
    // Builds bits in the form the store keeps in a row's present field, so the result serves both
    // as a starting state and as an expected value. The count is the file's number of chunks, with
    // a short last chunk counted: presentBits({2}, 3) means that only the third of three is there.
    Bytes presentBits(std::initializer_list<int> chunks, std::int64_t count) {
        ChunkMap map(count);
        for (int c : chunks) map.insert(c);
        return map.bits();
    }
};

TEST_F(RangedFetchTest, RequestsThatNeedNothingAskNoStorage) {
    const auto big = folder.storedFile("big.bin", patterned(3 * chunk));
    const auto empty = folder.storedFile("empty.bin", "");
    const auto synced = folder.storedFile("synced.bin", patterned(chunk), true);
    folder.make();

    // The big file has 12288 bytes. These three requests are a length of zero, a start exactly at
    // the end and a start beyond it, so none of them covers a byte.
    folder.engine->ensurePresent(big, 0, 0);
    folder.engine->ensurePresent(big, 3 * chunk, 10);
    folder.engine->ensurePresent(big, 5 * chunk, 10);
    folder.engine->ensurePresent(empty, 0, 10);
    folder.engine->ensurePresent(synced, 0, 10);
    // An id that no stored file has must be passed over quietly: a throw here would fail the test.
    folder.engine->ensurePresent(4242, 0, 10);
    EXPECT_TRUE(folder.storage->requests().empty());
    EXPECT_EQ(folder.state(big), FileState::evicted);
}

TEST_F(RangedFetchTest, ARequestPastTheEndIsCutAtTheSize) {
    const std::string text = patterned(2 * chunk + 100);
    const auto id = folder.storedFile("a.bin", text);
    folder.make();
    // The file has 8292 bytes and the request runs from 8242 to 49202, so it is cut at 8292. The
    // fetch still starts at the chunk's own start, 8192, since only whole chunks can be marked as
    // present. The last chunk is just 100 bytes long and yet counts as the third chunk in the map.
    folder.engine->ensurePresent(id, 2 * chunk + 50, 10 * chunk);
    folder.awaitIdle();
    EXPECT_EQ(ranges(), (std::vector<ByteRange>{{2 * chunk, 2 * chunk + 100}}));
    EXPECT_TRUE(freed(id).chunks.contains(2));
    EXPECT_FALSE(freed(id).chunks.contains(0));
    EXPECT_EQ(folder.store->file(id)->present, presentBits({2}, 3));
}

TEST_F(RangedFetchTest, MissingChunksAreFetchedInRunsOfAtMostEight) {
    struct Case {
        std::int64_t chunks;
        std::vector<int> present;
        std::vector<ByteRange> runs;
    };
    // In the first case the present chunk 1 splits the work into two runs, which shows that a run
    // does not bridge a chunk already there. In the second, 10 chunks exceed the limit of 8 and
    // leave a run of 2. In the third nothing is missing, so no range is asked for, but the file
    // must still end as synced.
    const std::vector<Case> cases = {
        {4, {1}, {{0, chunk}, {2 * chunk, 4 * chunk}}},
        {10, {}, {{0, 8 * chunk}, {8 * chunk, 10 * chunk}}},
        {3, {0, 1, 2}, {}},
    };
    for (const auto& c : cases) {
        // Each case gets a folder of its own, so that its list of ranges starts empty. Only the
        // options come from the fixture.
        FetchFolder f;
        f.options = folder.options;
        const std::string text = patterned(c.chunks * chunk, static_cast<std::uint32_t>(c.chunks));
        ChunkMap map(c.chunks);
        for (int p : c.present) map.insert(p);
        const auto id = f.storedFile("a.bin", text, false, map.bits());
        f.make();
        f.engine->materialize(id);
        SCOPED_TRACE(c.chunks);
        EXPECT_EQ(f.storage->ranges(), c.runs);
        EXPECT_TRUE(f.host->content(id) == text);
        EXPECT_EQ(f.state(id), FileState::synced);
    }
}

TEST_F(RangedFetchTest, ReadersOfOneChunkWaitForItsOneDownload) {
    const std::string text = patterned(8 * chunk);
    const auto id = folder.storedFile("a.bin", text);
    folder.make();
    // Requests now wait at the storage. Without this the first reader could finish early, and the
    // second would find the chunks present instead of joining their downloads.
    folder.storage->hold();
    // The first reads chunk 0 and reads chunk 1 ahead.
    auto first = std::async(std::launch::async, [&] { folder.engine->ensurePresent(id, 0, 10); });
    ASSERT_TRUE(folder.storage->awaitWaiting(2));
    // The second needs chunks 0 to 2; it starts chunk 2 (and reads chunk 3 ahead) only after
    // it joined the runs of chunks 0 and 1.
    auto second = std::async(std::launch::async, [&] { folder.engine->ensurePresent(id, 0, 3 * chunk); });
    // The count goes from 2 to 4, for chunks 2 and 3. The final list of ranges then proves that
    // chunks 0 and 1 were asked for once, although both readers needed chunk 0 and the second also
    // needed chunk 1.
    ASSERT_TRUE(folder.storage->awaitWaiting(4));
    folder.storage->release();
    first.get();
    second.get();
    folder.awaitIdle();

    EXPECT_EQ(ranges(),
              (std::vector<ByteRange>{{0, chunk}, {chunk, 2 * chunk}, {2 * chunk, 3 * chunk}, {3 * chunk, 4 * chunk}}));
}

TEST_F(RangedFetchTest, ReadingOnFromWhereTheLastReadEndedDoublesTheReadAhead) {
    const auto id = folder.storedFile("movie.bin", patterned(64 * chunk));
    folder.make();
    // Read i starts at i * 4096, just where the one before it ended. The value doubles from 1 to 8
    // and then stays there, as the fifth read shows. The file has 64 chunks so that it stays
    // incomplete throughout, which freed() relies on.
    const std::vector<int> expected = {1, 2, 4, 8, 8};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        folder.engine->ensurePresent(id, static_cast<std::int64_t>(i) * chunk, chunk);
        EXPECT_EQ(freed(id).readahead, expected[i]) << i;
        folder.awaitIdle();
    }
    // Chunks read ahead of the fifth read: 5 ... 12.
    EXPECT_TRUE(freed(id).chunks.contains(12));
    EXPECT_FALSE(freed(id).chunks.contains(13));
    // The last read ended at chunk 5, so a read at chunk 40 is a jump: read-ahead drops to 0 and
    // chunk 41 must stay missing.
    folder.engine->ensurePresent(id, 40 * chunk, chunk);
    EXPECT_EQ(freed(id).readahead, 0);
    folder.awaitIdle();
    EXPECT_FALSE(freed(id).chunks.contains(41));
    // A read from the very start counts as reading on, even though the last read ended at chunk
    // 41. Chunk 0 is already present, so the read-ahead is worked out even when the request itself
    // needs no download.
    folder.engine->ensurePresent(id, 0, chunk);
    EXPECT_EQ(freed(id).readahead, 1);
}

TEST_F(RangedFetchTest, WhilePausedOnlyWhatIsPresentIsServed) {
    const std::string text = patterned(4 * chunk);
    const auto own = folder.storedFile("own.bin", text, false, presentBits({0, 1}, 4));
    const auto whole = folder.storedFile("whole.bin", text, false, presentBits({0, 1, 2, 3}, 4));
    const auto pack = folder.packedFiles({{"p/a.txt", "alpha"}});
    folder.make(true);

    folder.engine->ensurePresent(own, 0, 2 * chunk);
    // This range covers chunks 1 and 2, of which only chunk 1 is present. One missing chunk is
    // enough to refuse the whole request, and the refusal comes before the storage is asked, as
    // the empty request list at the end shows.
    EXPECT_EQ(errorKind([&] { folder.engine->ensurePresent(own, chunk, 2 * chunk); }),
              EngineError::Kind::networkPaused);
    EXPECT_EQ(errorKind([&] { folder.engine->ensurePresent(pack.files[0], 0, 1); }), EngineError::Kind::networkPaused);
    EXPECT_EQ(errorKind([&] { folder.engine->materialize(own); }), EngineError::Kind::networkPaused);
    folder.engine->materialize(whole); // every chunk is there: it is checked and finished
    EXPECT_EQ(folder.state(whole), FileState::synced);
    EXPECT_TRUE(folder.host->content(whole) == text);
    EXPECT_TRUE(folder.storage->requests().empty());
}

TEST_F(RangedFetchTest, AnEmptyFreedFileComesBackWithoutTheStorage) {
    const auto id = folder.storedFile("empty.bin", "");
    folder.make();
    // A file of size 0 has no chunks, so there is nothing to ask for, but its state must still
    // move from evicted to synced.
    folder.engine->materialize(id);
    EXPECT_EQ(folder.state(id), FileState::synced);
    EXPECT_EQ(folder.host->content(id), "");
    EXPECT_TRUE(folder.storage->requests().empty());
}

TEST_F(RangedFetchTest, TheRunThatCompletesTheMapMakesTheFileSyncedAgain) {
    const std::string text = patterned(3 * chunk + 7);
    const auto id = folder.storedFile("docs/report.pdf", text);
    // This copy is kept to compare with the row after the fetch: its ctime and mtime have to
    // survive the restore.
    FileRecord before = *folder.store->file(id);
    before.used = folder.now() + 500; // a use noted later than the clock must stay
    folder.store->save(before);
    std::vector<std::uint64_t> moved;
    folder.make();
    folder.engine->setContentDidMove([&](std::uint64_t m, RoomEngine::ContentMove) { moved.push_back(m); });

    folder.engine->ensurePresent(id, 0, 2 * chunk); // chunks 0 and 1, chunk 2 read ahead
    folder.awaitIdle();
    // The file has 12295 bytes, so its fourth chunk holds just 7. It is the only one still
    // missing, which makes this small read the one that completes the map and triggers the check
    // and the change of state.
    folder.engine->ensurePresent(id, 3 * chunk, 7);
    folder.awaitIdle();

    const auto row = *folder.store->file(id);
    EXPECT_EQ(row.state, FileState::synced);
    // A synced row carries no chunk bits: they have meaning only while the content is partly
    // there.
    EXPECT_FALSE(row.present);
    EXPECT_EQ(row.used, folder.now() + 500);
    EXPECT_EQ(row.ctime, before.ctime);
    EXPECT_TRUE(folder.host->content(id) == text);
    EXPECT_EQ(folder.host->stat(id)->mtime, before.mtime);
    const auto hot = folder.engine->hotState();
    // The file moves from one map of the hot state to the other: its freed entry goes, and a
    // frozen entry with the ctime from the row takes its place.
    EXPECT_FALSE(hot.freed.contains(id));
    EXPECT_EQ(hot.frozen.at(id), *before.ctime);
    const auto fetched = folder.events(RoomEvent::Kind::fetched);
    // The content came in several runs, but the file is reported once, with its full size of 12295
    // bytes, and the callback for moved content also runs once.
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].path, "docs/report.pdf");
    EXPECT_EQ(fetched[0].bytes, 3 * chunk + 7);
    EXPECT_EQ(moved, std::vector<std::uint64_t>{id});
}

TEST_F(RangedFetchTest, ADamagedObjectNeverMakesTheFileSynced) {
    const std::string text = patterned(3 * chunk);
    const auto id = folder.storedFile("a.bin", text);
    // Byte 4101 lies in chunk 1. The hash covers the whole content and cannot tell which chunk is
    // wrong, so all three are dropped below, including the two that arrived intact.
    folder.damage("R1/a.bin", chunk + 5);
    folder.make();

    std::optional<std::string> name;
    EXPECT_EQ(errorKind([&] { folder.engine->materialize(id); }, &name), EngineError::Kind::contentDamaged);
    EXPECT_EQ(name, "a.bin");
    EXPECT_EQ(folder.state(id), FileState::evicted);
    EXPECT_FALSE(folder.host->content(id)); // still a freed placeholder
    // The host must not be told to finish before the hash has matched, or the damaged bytes would
    // stand as the file's real content.
    EXPECT_EQ(folder.host->calls("finishRestoring"), 0);
    EXPECT_EQ(freed(id).chunks.presentCount(), 0); // everything is fetched again next time
    EXPECT_FALSE(folder.store->file(id)->present);
    const auto failed = folder.events(RoomEvent::Kind::failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].detail, "The stored content came back damaged.");
    EXPECT_EQ(failed[0].path, "a.bin");
    EXPECT_EQ(failed[0].bytes, 3 * chunk);
    EXPECT_TRUE(folder.events(RoomEvent::Kind::fetched).empty());

    folder.putObject("R1/a.bin", text); // the storage has it right again
    // The number of ranges is taken before the next read, and the test only asks that it grows,
    // since read-ahead may add further ranges.
    const auto asked = ranges().size();
    folder.engine->ensurePresent(id, 0, 10); // fetched again from the storage
    EXPECT_GT(ranges().size(), asked);
    folder.awaitIdle();
    folder.engine->materialize(id);
    EXPECT_EQ(folder.state(id), FileState::synced);
    EXPECT_TRUE(folder.host->content(id) == text);
}

TEST_F(RangedFetchTest, ChunksBackFromAnEarlierRunAreCheckedByReadingTheFile) {
    const std::string text = patterned(6 * chunk);
    const auto good = folder.storedFile("good.bin", text, false, presentBits({0, 1}, 6));
    // Chunk 0 is on disk from the start and the damage sits in chunk 5, which is downloaded. Bytes
    // that did not pass through this engine's downloads have to be read back from the file, so
    // that the hash covers both parts.
    const auto bad = folder.storedFile("bad.bin", patterned(6 * chunk, 9), false, presentBits({0}, 6));
    folder.damage("R1/bad.bin", 5 * chunk);
    folder.make();

    folder.engine->materialize(good);
    EXPECT_EQ(folder.state(good), FileState::synced);
    EXPECT_TRUE(folder.host->content(good) == text);
    EXPECT_EQ(errorKind([&] { folder.engine->materialize(bad); }), EngineError::Kind::contentDamaged);
    EXPECT_EQ(folder.state(bad), FileState::evicted);
}

TEST_F(RangedFetchTest, ARunThatArrivesShortLeavesItsChunksMissing) {
    const auto id = folder.storedFile("a.bin", patterned(2 * chunk));
    folder.make();
    // Only the first fetch is affected: the same request succeeds further down. The error that
    // reaches the reader is a ProviderError, so it is caught by type here instead of going through
    // errorKind.
    folder.storage->shorten(1);
    try {
        folder.engine->ensurePresent(id, chunk, 10);
        FAIL() << "a short answer was taken";
    } catch (const ProviderError& e) {
        EXPECT_EQ(std::string(e.what()), "The storage returned the wrong amount of data.");
    }
    // If the chunk were marked despite the short answer, the second request would ask for nothing
    // and a reader would get bytes that had not arrived.
    EXPECT_FALSE(freed(id).chunks.contains(1));
    folder.engine->ensurePresent(id, chunk, 10);
    EXPECT_EQ(folder.state(id), FileState::evicted); // chunk 0 is still missing
    EXPECT_TRUE(freed(id).chunks.contains(1));
}

TEST_F(RangedFetchTest, APackRestoresEveryFreedMemberFromOneDownload) {
    const auto pack = folder.packedFiles(
        {{"n/a.txt", "alpha"}, {"n/b.txt", "bravo"}, {"n/c.txt", "charlie", FileState::synced}, {"n/d.txt", "delta"}});
    folder.make();
    // Three bytes of one member are enough to restore the pack's freed members a, b and d. The
    // member c is synced already and is left out, hence three events and a batch of three.
    folder.engine->ensurePresent(pack.files[1], 0, 3);
    EXPECT_EQ(folder.storage->requests().size(), 1u);
    for (const auto i : {0, 1, 3}) EXPECT_EQ(folder.state(pack.files[i]), FileState::synced) << i;
    EXPECT_EQ(folder.host->content(pack.files[3]), "delta");
    EXPECT_EQ(folder.events(RoomEvent::Kind::fetched).size(), 3u);
    // The three members end together, after one wait for the disk.
    EXPECT_EQ(folder.host->batches(), std::vector<std::size_t>{3});
    // This member came back with the first download, so the number of requests stays at 1.
    folder.engine->materialize(pack.files[0]);
    EXPECT_EQ(folder.storage->requests().size(), 1u);
}

TEST_F(RangedFetchTest, ADamagedMemberStaysFreedAndItsReaderIsTold) {
    const auto pack = folder.packedFiles({{"n/a.txt", "alpha"}, {"n/b.txt", "bravo"}});
    // The second member's stored bytes: damage them at the storage.
    folder.damage(pack.key, pack.offsets.at(hashing::sha256("bravo")));
    folder.make();

    std::optional<std::string> name;
    EXPECT_EQ(errorKind([&] { folder.engine->ensurePresent(pack.files[1], 0, 3); }, &name),
              EngineError::Kind::contentDamaged);
    EXPECT_EQ(name, "n/b.txt");
    // Each member is checked by itself: one that fails does not hold back the others of the same
    // download.
    EXPECT_EQ(folder.state(pack.files[0]), FileState::synced);
    EXPECT_EQ(folder.state(pack.files[1]), FileState::evicted);
    const auto failed = folder.events(RoomEvent::Kind::failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].detail, "The stored content came back damaged.");
    EXPECT_EQ(failed[0].path, "n/b.txt");
    EXPECT_EQ(failed[0].bytes, 5);
}

// A host whose restores of one file fail.
class RefusingHost : public vornhale::testing::StubHost {
public:
    std::uint64_t refused = 0;
    void restore(std::uint64_t id, const Bytes& data, std::int64_t offset) override {
        // Throws before the base class is called, so nothing of the refused file is written.
        if (id == refused) throw PosixError("restore", EIO);
        StubHost::restore(id, data, offset);
    }
};

TEST(RangedPackFetchTest, AMemberThatCouldNotBeRestoredIsMissing) {
    auto host = std::make_shared<RefusingHost>();
    FetchFolder folder(host);
    const auto pack = folder.packedFiles({{"n/a.txt", "alpha"}, {"n/b.txt", "bravo"}});
    // The id is known only after packedFiles has handed it out, so it is set here and not when the
    // host is made.
    host->refused = pack.files[0];
    folder.make();
    std::optional<std::string> name;
    // The host's PosixError does not reach the reader. The engine reports the content as missing,
    // which tells this case from a damaged member, and the rest of the pack is still restored.
    EXPECT_EQ(errorKind([&] { folder.engine->materialize(pack.files[0]); }, &name), EngineError::Kind::contentMissing);
    EXPECT_EQ(name, "n/a.txt");
    EXPECT_EQ(folder.state(pack.files[1]), FileState::synced);
    EXPECT_EQ(folder.state(pack.files[0]), FileState::evicted);
}

TEST(RangedPackFetchTest, AMemberBeingFreedIsLeftToItsFree) {
    auto host = std::make_shared<HeldFreeHost>();
    FetchFolder folder(host);
    const auto pack = folder.packedFiles({{"n/a.txt", "alpha"}, {"n/b.txt", "bravo", FileState::synced}});
    folder.make();
    const auto b = *folder.store->file(pack.files[1]);
    // The free runs on its own thread because the host holds it midway until letGo. awaitFree
    // returns once it has got that far, so the fetch below surely meets a free under way.
    auto freeing = std::async(std::launch::async, [&] { return folder.engine->free({b}); });
    host->awaitFree();
    ASSERT_TRUE(folder.engine->isBeingFreed(b.id));

    folder.engine->materialize(pack.files[0]); // restores the pack's freed files
    EXPECT_EQ(folder.state(pack.files[0]), FileState::synced);
    // One restore, for the first file alone. A second one would put content back into a file whose
    // free is still running, and the free would then end on a file that is no longer as it left
    // it.
    EXPECT_EQ(host->calls("restore"), 1);
    host->letGo();
    // The free ends as if no fetch had taken place and reports the 5 bytes of "bravo".
    EXPECT_EQ(freeing.get(), 5);

    EXPECT_EQ(folder.state(b.id), FileState::evicted);
    EXPECT_TRUE(host->isFreed(b.id));
    EXPECT_TRUE(folder.engine->isFreed(b.id));
}

// A host whose restores wait, once held, until the test lets them go. It tells which files a
// fetch asked it to bring back itself: the step right before a fetch takes up a pack's restore.
class HeldRestoreHost : public vornhale::testing::StubHost {
public:
    // No notification is needed here: raising the flag cannot make a waiting thread's condition
    // true.
    void holdRestores() {
        std::lock_guard guard(lock_);
        held_ = true;
    }
    void letGo() {
        std::lock_guard guard(lock_);
        held_ = false;
        changed_.notify_all();
    }
    // Both waits look at facts that are not taken back: restoring_ stays true after the first
    // restore, and recalled_ only grows. A test may therefore begin waiting after the event has
    // happened.
    bool awaitRestore() { return awaitThat([&] { return restoring_; }); }
    bool awaitRecall(std::uint64_t id) { return awaitThat([&] { return recalled_.contains(id); }); }

    void restore(std::uint64_t id, const Bytes& data, std::int64_t offset) override {
        {
            // The wait gives up the lock, so letGo and the await methods can take it meanwhile.
            // The inner block ends before the base class is called, so the restore itself runs
            // without the lock.
            std::unique_lock guard(lock_);
            restoring_ = true;
            changed_.notify_all();
            changed_.wait(guard, [&] { return !held_; });
        }
        StubHost::restore(id, data, offset);
    }
    bool recall(std::uint64_t id, std::stop_token stop) override {
        {
            // The id is noted before the base class does its part, so awaitRecall can return while
            // the recall is still going on.
            std::lock_guard guard(lock_);
            recalled_.insert(id);
            changed_.notify_all();
        }
        return StubHost::recall(id, stop);
    }

private:
    // Returns false after 60 seconds, so that a step that does not come fails the test's assertion
    // instead of leaving this wait hanging.
    bool awaitThat(const std::function<bool()>& condition) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(60), condition);
    }

    // Guards the three fields below it, which the test's thread and the engine's threads share.
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    bool restoring_ = false;
    std::set<std::uint64_t> recalled_;
};

// A pack's restore under way has read which of its files are freed: a member freed after
// that is not among them. A writer of that member that takes up the restore still gets the
// member's content, from a restore of its own.
TEST(RangedPackFetchTest, AMemberFreedBehindARestoreUnderWayComesBackForItsWriter) {
    auto host = std::make_shared<HeldRestoreHost>();
    FetchFolder folder(host);
    const auto pack = folder.packedFiles({{"n/a.txt", "alpha"}, {"n/b.txt", "bravo", FileState::synced}});
    const auto a = pack.files[0];
    const auto b = pack.files[1];
    folder.make();
    host->holdRestores();
    auto first = std::async(std::launch::async, [&] { folder.engine->materialize(a); });
    // Once a restore is waiting, the list of freed members has been read. Freeing b before this
    // point would put it on that list, and the case under test would not arise.
    ASSERT_TRUE(host->awaitRestore());
    EXPECT_EQ(folder.engine->free({*folder.store->file(b)}), 5);

    auto writer = std::async(std::launch::async, [&] { folder.engine->beginWrite(b, true); });
    ASSERT_TRUE(host->awaitRecall(b));
    // Time for the writer to take up the restore under way: it does so at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Only now may the first restore go on. It brings back a and knows nothing of b, so the writer
    // has to find its file still freed and start again.
    host->letGo();
    first.get();
    EXPECT_NO_THROW(writer.get());
    EXPECT_EQ(folder.host->content(b), "bravo");
    EXPECT_EQ(folder.state(b), FileState::synced);
    EXPECT_FALSE(folder.engine->isFreed(b));
    // One download for the restore of a and another for the writer of b.
    EXPECT_EQ(folder.storage->requests().size(), 2u);
    // Ends the access that beginWrite opened, with the same arguments.
    folder.engine->endAccess(b, true);
}

// On a real tree: the file is freed by punching its content out, brought back range by
// range, out of order, and checked by its hash before it counts as synced.
TEST(RangedTreeFetchTest, AFreedFileOfARealTreeComesBackWholeAndChecked) {
    FetchFolder folder;
    folder.options.chunkSize = 65536;
    folder.options.fetchRunSize = 2 * 65536;
    auto tree = std::make_shared<TreeHost>(folder.layout.tree());
    const std::string good = patterned(5 * 65536 + 321, 5);
    const std::string bad = patterned(3 * 65536, 6);
    std::map<std::string, std::uint64_t> ids;
    // Each file is written to the tree first, because its id, size and mtime come from there. Then
    // the object, the blob record and the row are stored, all tied together by the same hash.
    for (const auto& [name, text] : {std::pair{"good.bin", good}, std::pair{"bad.bin", bad}}) {
        vornhale::testing::writeText(tree->tree() / name, text);
        const auto id = *tree->fileAtPath(name);
        const auto facts = *tree->stat(id);
        const std::string hash = hashing::sha256(text);
        folder.putObject("R1/" + std::string(name), text);
        folder.store->save(
            BlobRecord{hash, facts.size, "disk", "R1/" + std::string(name), std::nullopt, 0, std::nullopt},
            folder.now());
        FileRecord row = folder.row(id, name, facts.size, FileState::synced, hash);
        row.mtime = facts.mtime;
        row.ctime.reset();
        folder.store->save(row);
        ids[name] = id;
    }
    // Byte 131081 lies in the last of the three chunks of bad.bin.
    folder.damage("R1/bad.bin", 2 * 65536 + 9);
    // The engine is created by hand so that it works on the real tree as its host. It is put into
    // the folder because state and awaitIdle are asked there.
    folder.engine = RoomEngine::create(folder.layout, folder.room, {folder.entry()}, false, tree,
                                       std::make_shared<MemorySecretStore>(), folder.options, folder.store);
    auto& engine = *folder.engine;
    // Both files are freed in one call, and the result is the sum of their sizes: 328001 + 196608
    // = 524609 bytes.
    EXPECT_EQ(engine.free({*folder.store->file(ids["good.bin"]), *folder.store->file(ids["bad.bin"])}),
              static_cast<std::int64_t>(good.size() + bad.size()));
    ASSERT_TRUE(tree->stubMark(ids["good.bin"]));
    // While the content is out, the file's full size is still given through the overrides.
    ASSERT_EQ(engine.attributeOverrides(ids["good.bin"]).size, static_cast<std::int64_t>(good.size()));

    engine.ensurePresent(ids["good.bin"], 4 * 65536, 10); // the end first
    folder.awaitIdle();
    engine.ensurePresent(ids["good.bin"], 65536, 10);
    folder.awaitIdle();
    // Chunks 4 and 1 were asked for, but chunk 0 is still missing, so the file must not count as
    // synced yet. materialize then fetches what is left and checks the whole.
    EXPECT_EQ(folder.state(ids["good.bin"]), FileState::evicted);
    engine.materialize(ids["good.bin"]);
    EXPECT_EQ(folder.state(ids["good.bin"]), FileState::synced);
    EXPECT_FALSE(tree->stubMark(ids["good.bin"]));
    EXPECT_TRUE(vornhale::testing::readText(tree->tree() / "good.bin") == good);

    EXPECT_EQ(errorKind([&] { engine.materialize(ids["bad.bin"]); }), EngineError::Kind::contentDamaged);
    EXPECT_EQ(folder.state(ids["bad.bin"]), FileState::evicted);
    // The mark on a stub is the hash of the content it stands for. It must outlast the failed
    // fetch, so that the file is still known as freed.
    EXPECT_EQ(tree->stubMark(ids["bad.bin"]), hashing::sha256(bad)); // still a stub
}

} // namespace

/*
 * Exercises the table of freed files, the per-file restore lock and the running hash that checks
 * restored content. Entries are changed through callbacks given to `with`, and the generation that
 * `enter` returns tells later callers whether the entry they saw is still the current one. A
 * digest takes pieces in whatever order they arrive, hashes those that join on to the start and
 * keeps the rest waiting against a budget shared between files. Going over a limit, or feeding a
 * range twice, costs the digest its result, so callers must expect an empty one.
 */
#include "core/engine/FreedFiles.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "storage/Hashing.hpp"

namespace vornhale {
namespace {

Bytes bytes(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

TEST(FreedFiles, EveryEntryGetsAGenerationOfItsOwn) {
    FreedFiles freed(10, 100, 100);
    const auto first = freed.with([](FreedFiles::Tables& t) { return t.enter(1, FreedFiles::Freed{}).generation; });
    EXPECT_TRUE(freed.holds(1, first));
    // Entering the same id again replaces the entry, so work begun under the first generation can
    // tell that its entry is gone even though the id is still present.
    const auto second = freed.with([](FreedFiles::Tables& t) { return t.enter(1, FreedFiles::Freed{}).generation; });
    EXPECT_NE(first, second);
    EXPECT_FALSE(freed.holds(1, first));
    EXPECT_TRUE(freed.holds(1, second));
    freed.with([](FreedFiles::Tables& t) { return t.forget(1); });
    EXPECT_FALSE(freed.holds(1, second));
    // With chunks of 10 bytes, 25 bytes need three: 10, 10 and a last one of 5.
    EXPECT_EQ(freed.fresh(25, 1, 2, "h").chunks.count(), 3);
}

TEST(FreedFiles, ARestoreLockKeepsADiscardWaiting) {
    FreedFiles freed(10, 100, 100);
    std::promise<void> entered;
    std::atomic<bool> discarded{false};
    std::thread discard;
    {
        FreedFiles::RestoreLock held(freed, 7);
        discard = std::thread([&] {
            entered.set_value();
            FreedFiles::RestoreLock other(freed, 7);
            discarded = true;
        });
        // The promise is kept just before the thread asks for the lock, so the short sleep gives
        // it time to get there. A slow thread cannot make the check below fail, because the lock
        // is still held.
        entered.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(discarded.load());
        // Another file's lock is free meanwhile.
        FreedFiles::RestoreLock another(freed, 8);
    }
    // The join must come after the block that owns the lock; joining inside it would wait for a
    // thread that waits for this one.
    discard.join();
    EXPECT_TRUE(discarded.load());
}

TEST(RestoreDigest, HashesChunksFedOutOfOrder) {
    auto budget = std::make_shared<RestoreDigest::Budget>(100);
    RestoreDigest digest("h", 1, 100, budget, true);
    // Bytes 10 to 20 come before 0 to 10, so they wait and count against the budget. The next
    // piece closes the gap, both are hashed and the count returns to 0.
    digest.feed(10, bytes(10, 2));
    EXPECT_EQ(budget->used(), 10);
    digest.feed(0, bytes(10, 1));
    EXPECT_EQ(budget->used(), 0);
    Bytes all = bytes(10, 1);
    all.insert(all.end(), 10, 2);
    EXPECT_EQ(digest.result(20), hashing::sha256(all));
}

// One budget bounds what every file's hash holds ahead; a hash over it gives up and lets go
// of what it held.
TEST(RestoreDigest, OneBudgetAcrossFiles) {
    auto budget = std::make_shared<RestoreDigest::Budget>(30);
    RestoreDigest a("a", 1, 100, budget, true);
    RestoreDigest b("b", 2, 100, budget, true);
    a.feed(10, bytes(20, 1));
    EXPECT_EQ(budget->used(), 20);
    // 20 bytes already wait for the first file, and 20 more would make 40 against a budget of 30.
    b.feed(10, bytes(20, 1)); // over the shared budget
    EXPECT_EQ(b.aheadBytes(), 0);
    EXPECT_EQ(b.result(30), std::nullopt);
    EXPECT_EQ(budget->used(), 20);
    // Dropping what waits also ends the hash: bytes 10 to 30 are gone and would not be fed again,
    // so no result can follow.
    a.dropAhead();
    EXPECT_EQ(budget->used(), 0);
    EXPECT_EQ(a.result(30), std::nullopt);
}

TEST(RestoreDigest, AFileLimitAndARangeTwiceGiveUp) {
    auto budget = std::make_shared<RestoreDigest::Budget>(1000);
    // The file's own limit is 15, so 20 waiting bytes are too many although the shared budget of
    // 1000 has room.
    RestoreDigest over("h", 1, 15, budget, true);
    over.feed(10, bytes(20, 1));
    EXPECT_EQ(over.result(30), std::nullopt);
    RestoreDigest twice("h", 1, 100, budget, true);
    twice.feed(0, bytes(10, 1));
    twice.feed(0, bytes(10, 1));
    EXPECT_EQ(twice.result(10), std::nullopt);
    EXPECT_EQ(budget->used(), 0);
}

// Bytes only taken in are hashed by whoever comes next: a drain, or the result itself.
TEST(RestoreDigest, BytesTakenInAreHashedByTheResult) {
    auto budget = std::make_shared<RestoreDigest::Budget>(100);
    RestoreDigest digest("h", 1, 100, budget, true);
    digest.add(0, bytes(10, 1));
    digest.add(20, bytes(5, 3));
    // Only the piece at 20 lies beyond a gap; the one at 0 joins on to the start and does not
    // count as ahead, hashed or not.
    EXPECT_EQ(digest.aheadBytes(), 5);
    digest.add(10, bytes(10, 2));
    EXPECT_EQ(digest.aheadBytes(), 0);
    EXPECT_EQ(budget->used(), 0);
    Bytes all = bytes(10, 1);
    all.insert(all.end(), 10, 2);
    all.insert(all.end(), 5, 3);
    EXPECT_EQ(digest.result(25), hashing::sha256(all));
    // Finished: nothing more goes in.
    digest.feed(25, bytes(1, 4));
    EXPECT_EQ(digest.result(26), std::nullopt);
}

// Several threads feed pieces in orders of their own, as the runs of one fetch do: the hash
// is that of the bytes in file order, however the pieces came in and whoever hashed them.
TEST(RestoreDigest, PiecesFedFromSeveralThreadsHashInFileOrder) {
    constexpr int pieces = 64;
    constexpr std::size_t piece = 4096;
    Bytes all;
    // Multiplying by 7 gives each of the 64 pieces a byte value of its own even after wrapping at
    // 256 (piece 63 gives 442, stored as 186), so two swapped pieces change the hash.
    for (int i = 0; i < pieces; ++i) all.insert(all.end(), piece, static_cast<std::uint8_t>(i * 7 + 1));
    const std::string expected = hashing::sha256(all);
    struct Case {
        const char* name;
        int threads;
        bool reversed; // each thread feeds its pieces from the last
    };
    for (const Case& c : {Case{"one thread", 1, false}, Case{"four in turn", 4, false}, Case{"four backwards", 4, true},
                          Case{"eight backwards", 8, true}}) {
        SCOPED_TRACE(c.name);
        // Budget and file limit both equal the whole content, so no order of arrival can make the
        // digest give up.
        auto budget = std::make_shared<RestoreDigest::Budget>(pieces * piece);
        RestoreDigest digest("h", 1, pieces * piece, budget, true);
        {
            // The vector's destructor joins the threads at the end of this block, so the result is
            // asked for after the last feed.
            std::vector<std::jthread> feeders;
            for (int t = 0; t < c.threads; ++t) {
                feeders.emplace_back([&, t] {
                    std::vector<int> mine;
                    // Pieces are dealt out in turn: of four threads, thread 1 gets 1, 5, 9 and so
                    // on up to 61. Backwards, piece 0 is the last that thread 0 feeds, so much of
                    // the content has to wait.
                    for (int i = t; i < pieces; i += c.threads) mine.push_back(i);
                    if (c.reversed) std::reverse(mine.begin(), mine.end());
                    for (const int i : mine) {
                        const auto at = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i) * piece);
                        digest.feed(at, Bytes(all.begin() + at, all.begin() + at + static_cast<std::ptrdiff_t>(piece)));
                    }
                });
            }
        }
        EXPECT_EQ(digest.result(static_cast<std::int64_t>(all.size())), expected);
        EXPECT_EQ(budget->used(), 0);
    }
}

TEST(FreedFiles, AnAnsweredReadDropsWhatWaitsAheadUnlessARunIsUnderWay) {
    FreedFiles freed(10, 1000, 1000);
    freed.with([&](FreedFiles::Tables& t) { t.enter(1, freed.fresh(30, 0, 0, "h")); });
    auto digest = freed.digest(1);
    digest->feed(20, bytes(10, 1));
    // An empty future is enough here, because the key's presence alone marks a run as under way;
    // there is nothing behind it to wait for.
    freed.with([](FreedFiles::Tables& t) { t.fetches[FreedFiles::FetchKey{1, 0}] = std::shared_future<void>(); });
    freed.answered(1);
    EXPECT_EQ(digest->aheadBytes(), 10);
    freed.with([](FreedFiles::Tables& t) { t.fetches.clear(); });
    // With the run gone nobody is left to fill the gap before byte 20, so the 10 waiting bytes are
    // let go and the total over all digests falls to 0.
    freed.answered(1);
    EXPECT_EQ(digest->aheadBytes(), 0);
    EXPECT_EQ(freed.digestBytes(), 0);
}

} // namespace
} // namespace vornhale

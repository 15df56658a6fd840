#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "FetchFolder.hpp"
#include "core/engine/EngineError.hpp"

using namespace vornhale;
using vornhale::testing::errorKind;
using vornhale::testing::FetchFolder;
using vornhale::testing::patterned;
using Op = vornhale::testing::FaultyStorage::Operation;

namespace {

// Small enough that a few hundred kilobytes already split into several runs, so expected ranges
// can be written as multiples of it.
constexpr std::int64_t run = 65536;

class WholeFetchTest : public ::testing::Test {
protected:
    FetchFolder folder;
    fs::path destination = folder.dir / "out" / "copy.bin";

    // The run size is set before make() builds the engine. Just the parent folder is created, so a
    // test can tell from the destination's existence whether a fetch put anything there.
    void SetUp() override {
        folder.options.fetchRunSize = run;
        fs::create_directories(destination.parent_path());
    }
    std::string fetched() { return vornhale::testing::readText(destination); }
};

// A row without stored content is reported by its path. An identifier with no row has no path to
// give, so the error carries the number itself as text.
TEST_F(WholeFetchTest, ContentThatIsNotStoredIsMissing) {
    const auto local = folder.host->add("new.txt", "fresh", folder.mtime());
    FileRecord row = folder.row(local, "new.txt", 5, FileState::local, hashing::sha256("fresh"));
    folder.store->save(row);
    folder.make();

    std::optional<std::string> name;
    EXPECT_EQ(errorKind([&] { folder.engine->fetchContent(local, destination); }, &name),
              EngineError::Kind::contentMissing);
    EXPECT_EQ(name, "new.txt");
    EXPECT_EQ(errorKind([&] { folder.engine->fetchContent(987654, destination); }, &name),
              EngineError::Kind::contentMissing);
    EXPECT_EQ(name, "987654");
    EXPECT_FALSE(fs::exists(destination));
}

// Ranges are half-open: 65537 bytes give 0 to 65536 and then 65536 to 65537, a last run of one
// byte. Empty content asks the storage for nothing, yet still yields an empty file and a final
// progress report of 0.
TEST_F(WholeFetchTest, RunsCoverTheContentExactly) {
    struct Case {
        std::int64_t size;
        std::vector<ByteRange> runs;
    };
    for (const Case& c : std::vector<Case>{{0, {}}, {run, {{0, run}}}, {run + 1, {{0, run}, {run, run + 1}}}}) {
        SCOPED_TRACE(c.size);
        // A new folder for each case, so that ranges() holds the requests of this case alone. The
        // options are copied over because SetUp changed just the fixture's own folder.
        FetchFolder f;
        f.options = folder.options;
        const std::string text = patterned(c.size, static_cast<std::uint32_t>(c.size));
        const auto id = f.storedFile("a.bin", text);
        f.make();
        std::vector<std::int64_t> reports;
        // Runs download side by side, so progress may be reported from more than one thread.
        std::mutex lock;
        f.engine->fetchContent(id, destination, [&](std::int64_t n) {
            std::lock_guard guard(lock);
            reports.push_back(n);
        });
        EXPECT_EQ(f.storage->ranges(), c.runs);
        EXPECT_TRUE(fetched() == text);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), c.size);
        EXPECT_EQ(f.state(id), FileState::evicted); // the record is the caller's business
        EXPECT_TRUE(f.engine->isFreed(id));
    }
}

// The content is 589814 bytes: eight full runs and a ninth of 65526 bytes, from 524288 to the end.
TEST_F(WholeFetchTest, AtMostFourRunsAreUnderWayAndTheyStartInOrder) {
    const std::string text = patterned(9 * run - 10);
    const auto id = folder.storedFile("big.bin", text);
    folder.make();
    // The delay makes downloads overlap. Without it each might finish before the next began, and
    // the limit of four would hold without being put to the test.
    folder.storage->cue(Op::download, vornhale::testing::FaultyStorage::Delay{std::chrono::milliseconds(20)},
                        vornhale::testing::FaultyStorage::always);
    folder.engine->fetchContent(id, destination);
    EXPECT_TRUE(fetched() == text);
    EXPECT_LE(folder.storage->mostAtOnce(), 4);
    const auto ranges = folder.storage->ranges();
    ASSERT_EQ(ranges.size(), 9u);
    for (std::size_t i = 0; i < ranges.size(); ++i)
        EXPECT_EQ(ranges[i], (ByteRange{static_cast<std::int64_t>(i) * run,
                                        std::min<std::int64_t>(9 * run - 10, static_cast<std::int64_t>(i + 1) * run)}));
    // A finished fetch must leave no entry behind in the transfers the engine shows.
    const auto transfers = folder.engine->runtimeState().transfers;
    EXPECT_TRUE(transfers.empty());
}

// The first fetch creates the copy, readable and writable by its owner alone. The second meets
// 5000 bytes where 1000 belong; if the old tail stayed, the comparison would fail.
TEST_F(WholeFetchTest, ALongerDestinationEndsAsLongAsTheContentAndSyncedFilesComeBackToo) {
    const std::string text = patterned(1000);
    const auto id = folder.storedFile("synced.bin", text, true);
    folder.make();
    folder.engine->fetchContent(id, destination);
    EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    vornhale::testing::writeText(destination, std::string(5000, 'q'));
    folder.engine->fetchContent(id, destination);
    EXPECT_TRUE(fetched() == text);
}

TEST_F(WholeFetchTest, ContentDamagedAtTheStorageIsReportedAndNeverPassesAsGood) {
    const std::string text = patterned(3 * run);
    const auto id = folder.storedFile("docs/a.bin", text);
    // Byte 65553 lies in the second of three runs, so the damage is neither at the start nor at
    // the end of the content.
    folder.damage("R1/docs/a.bin", run + 17);
    folder.make();

    std::optional<std::string> name;
    EXPECT_EQ(errorKind([&] { folder.engine->fetchContent(id, destination); }, &name),
              EngineError::Kind::contentDamaged);
    EXPECT_EQ(name, "docs/a.bin");
    // The failure is also logged once, with the path and the full size of 196608 bytes, while the
    // record stays evicted and the host gets no content.
    const auto failed = folder.events(RoomEvent::Kind::failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].detail, "The stored content came back damaged.");
    EXPECT_EQ(failed[0].path, "docs/a.bin");
    EXPECT_EQ(failed[0].bytes, 3 * run);
    EXPECT_EQ(folder.state(id), FileState::evicted);
    EXPECT_FALSE(folder.host->content(id));
}

// The first run is held until every other run has been asked for, so that the rest come in
// ahead of the hashed part: within the bound they wait for it, past it the file is read back.
// Either way the check holds, for good content and for a run damaged at the storage.
TEST_F(WholeFetchTest, RunsThatComeInAheadAreCheckedAsWellAsRunsInOrder) {
    struct Case {
        std::int64_t runs;
        std::optional<std::int64_t> damagedAt;
    };
    // Three runs stay within the bound and nine go past it. The damaged bytes fall in the third
    // and the eighth run, so damage is always in a run that came in ahead of the held first one.
    for (const Case& c : std::vector<Case>{{3, std::nullopt}, {3, 2 * run + 5}, {9, std::nullopt}, {9, 7 * run + 1}}) {
        SCOPED_TRACE(c.runs);
        SCOPED_TRACE(c.damagedAt.value_or(-1));
        FetchFolder f;
        f.options = folder.options;
        const std::string text = patterned(c.runs * run, static_cast<std::uint32_t>(c.runs));
        const auto id = f.storedFile("docs/a.bin", text);
        if (c.damagedAt) f.damage("R1/docs/a.bin", *c.damagedAt);
        f.make();
        const auto hold = std::make_shared<vornhale::testing::FaultyStorage::Hold>();
        // Just the first download pauses; later ones pass.
        f.storage->cue(Op::download, vornhale::testing::FaultyStorage::Pause{hold}, 1);
        std::jthread releaser([&] {
            ASSERT_TRUE(hold->awaitArrival());
            // Waits up to about three seconds for the remaining runs to be asked for. The limit
            // matters: if they never were, the first run would still be released and the test
            // would end instead of hanging.
            for (int i = 0; i < 3000 && f.storage->calls(Op::download) < c.runs; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The last run has been asked for but may not have arrived yet, so it gets a moment to
            // come in.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            hold->release();
        });
        if (c.damagedAt) {
            EXPECT_EQ(errorKind([&] { f.engine->fetchContent(id, destination); }), EngineError::Kind::contentDamaged);
            EXPECT_FALSE(fs::exists(destination));
        } else {
            f.engine->fetchContent(id, destination);
            EXPECT_TRUE(fetched() == text);
        }
        releaser.join();
        // The next case may expect no destination at all, and a good copy left from this one would
        // spoil that check.
        fs::remove(destination);
    }
}

TEST_F(WholeFetchTest, AFailedRunEndsTheFetchAndFreesItsSlots) {
    const auto id = folder.storedFile("a.bin", patterned(6 * run));
    folder.make();
    // Failing before every run started: no further run starts.
    folder.storage->hold();
    auto first = std::async(std::launch::async, [&] { folder.engine->fetchContent(id, destination); });
    // Six runs are needed and four are held, so two haven't started. The failures are set while
    // the four wait, and the request count staying at 4 shows that the other two were given up.
    ASSERT_TRUE(folder.storage->awaitWaiting(4));
    folder.storage->fail(Op::download, ProviderError::notFound(), 4);
    folder.storage->release();
    EXPECT_THROW(first.get(), ProviderError);
    EXPECT_EQ(folder.storage->requests().size(), 4u);

    // Failing once every run started: the others still run to their end.
    const auto two = folder.storedFile("b.bin", patterned(2 * run, 2));
    folder.storage->hold();
    auto second = std::async(std::launch::async, [&] { folder.engine->fetchContent(two, destination); });
    // Both runs have started here and just one fails. The count rises from 4 to 6, and the error
    // still reaches the caller.
    ASSERT_TRUE(folder.storage->awaitWaiting(2));
    folder.storage->fail(Op::download, ProviderError::notFound(), 1);
    folder.storage->release();
    EXPECT_THROW(second.get(), ProviderError);
    EXPECT_EQ(folder.storage->requests().size(), 6u);
    EXPECT_EQ(folder.storage->calls(Op::download), 6);

    // Every slot of the content gate came back: more fetches than it has slots run.
    for (int i = 0; i < 5; ++i) folder.engine->fetchContent(id, destination);
}

// The first member brings in the whole pack with one request; the second is then read from the
// cache. Progress counts the member's 5 bytes, not the size of the pack.
TEST_F(WholeFetchTest, APackMemberComesFromTheCachedPack) {
    const auto pack = folder.packedFiles({{"n/a.txt", "alpha"}, {"n/b.txt", "bravo"}});
    folder.make();
    std::vector<std::int64_t> reports;
    folder.engine->fetchContent(pack.files[0], destination, [&](std::int64_t n) { reports.push_back(n); });
    EXPECT_EQ(fetched(), "alpha");
    EXPECT_EQ(reports, std::vector<std::int64_t>{5});

    folder.setPaused(true); // a fresh cached pack needs no storage
    folder.engine->fetchContent(pack.files[1], destination);
    EXPECT_EQ(fetched(), "bravo");
    EXPECT_EQ(folder.storage->requests().size(), 1u);

    // Content outside the pack does need the storage, which proves that the pause was in force
    // while the second member was fetched.
    const auto own = folder.storedFile("own.bin", "own content");
    EXPECT_EQ(errorKind([&] { folder.engine->fetchContent(own, destination); }), EngineError::Kind::networkPaused);
}

TEST_F(WholeFetchTest, ADamagedPackMemberDropsTheCachedPack) {
    const auto pack = folder.packedFiles({{"n/a.txt", "alpha"}, {"n/b.txt", "bravo"}});
    // The damage is placed at the offset of "alpha" inside the pack, so "bravo" stays intact.
    folder.damage(pack.key, pack.offsets.at(hashing::sha256("alpha")));
    folder.make();
    std::optional<std::string> name;
    EXPECT_EQ(errorKind([&] { folder.engine->fetchContent(pack.files[0], destination); }, &name),
              EngineError::Kind::contentDamaged);
    EXPECT_EQ(name, "n/a.txt");
    EXPECT_TRUE(folder.events(RoomEvent::Kind::failed).empty());
    EXPECT_FALSE(fs::exists(folder.layout.packCache() / ("pack-" + pack.id)));
    EXPECT_FALSE(fs::exists(destination)); // nothing shows there until it is whole and checked

    // The check is made per member: the second download carries the same damage in "alpha", yet
    // "bravo" still comes out right. Two requests in all show that the dropped pack was not
    // reused.
    folder.engine->fetchContent(pack.files[1], destination); // the pack is downloaded again
    EXPECT_EQ(fetched(), "bravo");
    EXPECT_EQ(folder.storage->requests().size(), 2u);
}

} // namespace

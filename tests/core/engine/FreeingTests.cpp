/*
 * Checks how the engine frees the local content of uploaded files, first over a memory host and
 * then over a real directory tree. A scan picks aged files from the store, and each is claimed,
 * which records it as evicted, before the host gives up its content; settling then keeps or undoes
 * the claim. The tests therefore compare three views that must agree: the store's row, the
 * engine's hot state and the host. Rows and host files have to carry the same modification time,
 * or a claim is refused. A manual clock drives the keep window, the scan interval and the hold
 * after a refusal.
 */
#include "core/engine/RoomEngine.hpp"

#include <cerrno>
#include <condition_variable>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "core/tree/TreeHost.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/FaultyFileSystem.hpp"
#include "support/ManualClock.hpp"
#include "support/MemoryHost.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::ManualClock;
using vornhale::testing::MemoryHost;
using vornhale::testing::TempDir;

namespace {

constexpr std::int64_t day = 86400;
constexpr std::int64_t second = 1'000'000'000; // ns

// A memory host whose frees can be watched, held up or refused, and whose files may have
// further names.
class WatchedHost : public MemoryHost {
public:
    // At 1 the engine frees on the calling thread, which also makes the recorded order
    // predictable.
    int concurrency = 1;
    // Runs inside free() before the content goes; may throw as a host would.
    std::function<void(std::uint64_t)> onFree;
    std::map<std::string, std::uint64_t> otherNames;

    int freeConcurrency() const override { return concurrency; }

    // The id is noted before the hook runs, so an attempt that throws is recorded too. The lock is
    // released first because a hook may block until other frees arrive, and they need the same
    // lock. A throwing hook leaves the content alone, since the base class is then not reached.
    bool free(std::uint64_t id, const HostFile& expecting, const std::string& mark) override {
        {
            std::lock_guard guard(lock);
            threads.insert(std::this_thread::get_id());
            order.push_back(id);
        }
        if (onFree) onFree(id);
        return MemoryHost::free(id, expecting, mark);
    }

    // Names added by a test win over the base host's own paths, which lets one file be found under
    // several paths.
    std::optional<std::uint64_t> fileAtPath(const std::string& path) override {
        if (auto it = otherNames.find(path); it != otherNames.end()) return it->second;
        return MemoryHost::fileAtPath(path);
    }

    std::set<std::thread::id> freeingThreads() {
        std::lock_guard guard(lock);
        return threads;
    }
    std::vector<std::uint64_t> freeOrder() {
        std::lock_guard guard(lock);
        return order;
    }

private:
    // Guards the two records below, which several freeing threads may write at once.
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::vector<std::uint64_t> order;
};

// Tests change `room` before `make()` when the engine should start with the change. `synced()`
// writes through `store`, so it needs `make()` first or a store that the test has set itself.
class FreeingTest : public ::testing::Test {
protected:
    TempDir dir;
    RoomLayout layout{dir / "Rooms" / "R1"};
    RoomConfig room{"R1", "Docs", MountKind::fskit, "/home/u/Docs", {"disk"}};
    std::shared_ptr<WatchedHost> host = std::make_shared<WatchedHost>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<RoomStore> store;
    std::shared_ptr<RoomEngine> engine;

    std::int64_t now() const { return clock->wallNow(); }

    // The engine shares its store and clock with the test, so rows saved by a test are seen by the
    // engine and time moves only when the test advances it. A given store may already hold rows
    // from before the engine existed.
    std::shared_ptr<RoomEngine> make(std::shared_ptr<RoomStore> given = nullptr) {
        RoomEngine::Options o;
        o.clock = clock->wallClock();
        o.waitClock = clock;
        store = given ? given : std::make_shared<RoomStore>(layout.database(), false);
        ProviderConfig config;
        config.id = "disk";
        config.kind = ProviderKind::localFolder;
        config.name = "Disk";
        config.settings = {{"path", (dir / "storage").string()}};
        engine = RoomEngine::create(layout, room, {ProviderEntry(config, ProviderBilling::included, std::nullopt)},
                                    false, host, std::make_shared<MemorySecretStore>(), o, store);
        return engine;
    }

    // A file uploaded earlier and last used at `used`.
    std::uint64_t synced(const std::string& path, std::int64_t size, std::int64_t used,
                         FileClass kind = FileClass::document) {
        // The odd 123 ns make a comparison that drops fractions of a second visible. The same
        // value goes to the host and the row, because a difference would read as a change not yet
        // uploaded.
        const std::int64_t mtime = (now() - 30 * day) * second + 123;
        const std::uint64_t id = host->add(path, std::string(static_cast<std::size_t>(size), 'x'), mtime);
        // The id written as 64 hex digits serves as the hash: unique per file and of the right
        // length, but not computed from the content. Id 10 ends in "0a" after 62 zeros.
        const std::string hash = fmt::format("{:064x}", id);
        store->save(BlobRecord{hash, size, "disk", "R1/" + path, std::nullopt, 0, std::nullopt}, now());
        FileRecord row;
        row.id = id;
        row.path = path;
        row.size = size;
        row.mtime = mtime;
        row.state = FileState::synced;
        row.blob = hash;
        row.used = used;
        row.changed = used;
        row.fileClass = kind;
        row.uploaded = used;
        store->save(row);
        return id;
    }

    // Throws when the row is missing, so a lost record fails the test instead of passing for some
    // state.
    FileState state(std::uint64_t id) { return store->file(id).value().state; }
    std::vector<RoomEvent> freedEvents() {
        std::vector<RoomEvent> found;
        // The limit of 1000 leaves room for the 300 events that the largest test here expects.
        for (const auto& e : store->events(1000))
            if (e.kind == RoomEvent::Kind::freed) found.push_back(e);
        return found;
    }
};

TEST_F(FreeingTest, AnAgedFileIsFreedWithItsEventAndFreedEntry) {
    make();
    const std::int64_t size = 5 * 1024 * 1024;
    const auto id = synced("video/a.mov", size, now() - 20 * day);
    const auto recent = synced("video/b.mov", size, now() - 2 * day);
    // An empty stop token can never be stopped, so this scan runs to its end.
    engine->freeAged({});

    EXPECT_EQ(state(id), FileState::evicted);
    EXPECT_TRUE(host->isFreed(id));
    EXPECT_EQ(host->stat(id)->size, size); // the placeholder keeps its size
    EXPECT_EQ(state(recent), FileState::synced);
    EXPECT_FALSE(host->isFreed(recent));

    const auto hot = engine->hotState();
    ASSERT_TRUE(hot.freed.contains(id));
    const auto& freed = hot.freed.at(id);
    EXPECT_EQ(freed.size, size);
    EXPECT_EQ(freed.blob, store->file(id)->blob);
    EXPECT_EQ(freed.chunks.count(), 2); // 5 MiB in 4 MiB chunks
    // A freshly freed file starts with none of its chunks present; restoring would fill them in.
    EXPECT_EQ(freed.chunks.presentCount(), 0);
    EXPECT_TRUE(hot.freeing.empty());

    const auto events = freedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].path, "video/a.mov");
    EXPECT_EQ(events[0].bytes, size);
    EXPECT_EQ(events[0].detail, "");
}

TEST_F(FreeingTest, SmallFilesStayUnlessTheyAreBuildProducts) {
    make();
    const std::int64_t old = now() - 20 * day;
    const auto document = synced("notes/a.txt", 100 * 1024, old, FileClass::document);
    // Same size and age as the document above, so the file class alone decides that this one goes.
    const auto build = synced("out/a.o", 100 * 1024, old, FileClass::build);
    // An empty file has no content to give up, so even a build product stays as it is.
    const auto empty = synced("out/empty.o", 0, old, FileClass::build);
    const auto big = synced("notes/big.pdf", 512 * 1024, old, FileClass::document);
    const auto database = synced("data/app.db", 2 * 1024 * 1024, old, FileClass::database);
    engine->freeAged({});
    EXPECT_EQ(state(document), FileState::synced);
    EXPECT_EQ(state(build), FileState::evicted);
    EXPECT_EQ(state(empty), FileState::synced);
    EXPECT_EQ(state(big), FileState::evicted);     // 512 KiB is not small
    EXPECT_EQ(state(database), FileState::synced); // its kind is never freed
}

TEST_F(FreeingTest, TheKeepWindowEndsExactlyAtTheCutoff) {
    // Half a day is 43200 seconds. The end of the window belongs to the files that go: last use
    // exactly at the cutoff is old enough, one second later is not.
    room.policy.keepRecentDays = 0.5;
    make();
    const std::int64_t cutoff = now() - 43200;
    const auto atCutoff = synced("a.bin", 1 << 20, cutoff);
    const auto justAfter = synced("b.bin", 1 << 20, cutoff + 1);
    engine->freeAged({});
    EXPECT_EQ(state(atCutoff), FileState::evicted);
    EXPECT_EQ(state(justAfter), FileState::synced);
}

TEST_F(FreeingTest, PagingTakesTiesInIdOrderAcrossPageBoundaries) {
    make();
    // 300 small build products, most of them last used at the same second: the page of
    // 256 ends in the middle of a tie.
    std::vector<std::uint64_t> ids;
    // The last ten files are the oldest, so the first page holds them and 246 of the 290 that
    // share a second. Going on by time alone would then skip or repeat the other 44; the id has to
    // break the tie.
    for (int i = 0; i < 300; ++i)
        ids.push_back(synced(fmt::format("out/{:03}.o", i), 10, now() - (i >= 290 ? 40 : 30) * day, FileClass::build));
    engine->freeAged({});
    for (auto id : ids) EXPECT_EQ(state(id), FileState::evicted) << id;
    // Longest unused first, then by id.
    std::vector<std::uint64_t> expected(ids.begin() + 290, ids.end());
    // Expected are ids 290 to 299, then 0 to 289. The order can be compared exactly because the
    // host allows one free at a time.
    expected.insert(expected.end(), ids.begin(), ids.begin() + 290);
    EXPECT_EQ(host->freeOrder(), expected);
    EXPECT_EQ(freedEvents().size(), 300u);
}

TEST_F(FreeingTest, ASecondScanWithinTheIntervalWaitsUnlessThePolicyChanged) {
    make();
    const auto first = synced("a.bin", 1 << 20, now() - 20 * day);
    engine->freeAged({});
    ASSERT_EQ(state(first), FileState::evicted);

    const auto second = synced("b.bin", 1 << 20, now() - 20 * day);
    // One second short of the 3600 that must lie between two scans, so this call does nothing.
    clock->advance(3599);
    engine->freeAged({});
    EXPECT_EQ(state(second), FileState::synced);

    // The second file, unused for 20 days, was due under the old window as well; what lets it go
    // now is that a changed policy makes the scan run without waiting.
    room.policy.keepRecentDays = 10;
    engine->apply(room, {}, false);
    engine->freeAged({});
    EXPECT_EQ(state(second), FileState::evicted);

    const auto third = synced("c.bin", 1 << 20, now() - 20 * day);
    // The interval counts from the scan that the policy change brought about, so a full 3600
    // seconds are needed again.
    clock->advance(3600);
    engine->freeAged({});
    EXPECT_EQ(state(third), FileState::evicted);
}

TEST_F(FreeingTest, NothingIsFreedWhileTheNetworkIsPausedOrTheFolderKeepsItsFiles) {
    make();
    const auto id = synced("a.bin", 1 << 20, now() - 20 * day);
    // The last argument pauses the network. The later call lifts the pause and turns freeing off
    // instead, so each reason is tested by itself.
    engine->apply(room, {}, true);
    engine->freeAged({});
    EXPECT_EQ(state(id), FileState::synced);

    room.policy.frees = false;
    engine->apply(room, {}, false);
    engine->freeAged({});
    EXPECT_EQ(state(id), FileState::synced);
    // The count shows that the host was not even asked, which unchanged states alone would not
    // prove.
    EXPECT_EQ(host->calls("free"), 0);
}

TEST_F(FreeingTest, ClaimsAreRefusedForFilesInUseChangedOrWithUnknownNames) {
    make();
    const std::int64_t old = now() - 20 * day;
    const auto open = synced("open.bin", 1 << 20, old);
    const auto linked = synced("linked.bin", 1 << 20, old);
    const auto moved = synced("moved.bin", 1 << 20, old);
    const auto gone = synced("gone.bin", 1 << 20, old);
    // The host now reports two names while the store knows one, so some name is unaccounted for
    // and the file has to stay.
    host->setLinks(linked, 2);
    host->write(moved, std::string(1 << 20, 'y'), store->file(moved)->mtime + second);
    host->remove(gone);
    // A use noted in the engine refuses the claim even though the stored row still says the file
    // was last used 20 days ago.
    engine->noteUse(open);

    for (auto id : {open, linked, moved, gone}) EXPECT_FALSE(engine->claimFree(*store->file(id))) << id;
    for (auto id : {open, linked, moved, gone}) EXPECT_EQ(state(id), FileState::synced) << id;
    const auto hot = engine->hotState();
    EXPECT_TRUE(hot.freeing.empty());
    EXPECT_TRUE(hot.freed.empty());
    // Stat data that moved by a second tell of a change not yet recorded.
    EXPECT_TRUE(hot.changed.contains(moved));
    // An extra name says nothing about the content, so it refuses the claim without marking the
    // file as changed.
    EXPECT_FALSE(hot.changed.contains(linked));
}

TEST_F(FreeingTest, AFileWithSeveralKnownNamesIsFreedWhenAllOfThemLive) {
    const std::int64_t old = now() - 20 * day;
    // The store is created ahead of the engine so that both names are already recorded when it
    // starts; `synced()` needs it too.
    store = std::make_shared<RoomStore>(layout.database(), false);
    const auto id = synced("a/one.bin", 1 << 20, old);
    store->setLinks(id, {"a/one.bin", "b/two.bin"});
    host->otherNames["b/two.bin"] = id;
    host->setLinks(id, 2);
    make(store);
    auto claim = engine->claimFree(*store->file(id));
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->hash, *store->file(id)->blob);
    EXPECT_EQ(claim->version.links, 2);
    // Undoing the claim makes the file claimable again. Otherwise the refusal below could come
    // from its evicted state rather than from the third name.
    engine->settleFree(*claim, false);

    // A third name the engine does not know keeps the file.
    host->setLinks(id, 3);
    EXPECT_FALSE(engine->claimFree(*store->file(id)));
}

TEST_F(FreeingTest, AnUndoneClaimPutsTheFileBackAsItWas) {
    make();
    const auto id = synced("a.bin", 1 << 20, now() - 20 * day);
    FileRecord row = *store->file(id);
    // 777 is an easily recognised value that has to survive the round trip: from the row into the
    // freed entry, then back into the row and the frozen table.
    row.ctime = 777;
    store->save(row);
    auto claim = engine->claimFree(row);
    ASSERT_TRUE(claim);
    EXPECT_EQ(state(id), FileState::evicted);
    EXPECT_TRUE(engine->isBeingFreed(id));
    EXPECT_EQ(engine->hotState().freed.at(id).ctime, 777);

    // A reader waiting for the free goes on once it settled.
    std::atomic<bool> waited{false};
    std::jthread reader([&] {
        engine->waitForFreeing(id);
        waited = true;
    });
    // Waits until the reader is registered as the one waiter. Settling earlier could let it find
    // nothing to wait for, and the test would pass without showing that it was held up.
    ASSERT_TRUE(vornhale::testing::eventually([&] { return engine->hotState().freeing.at(id).size() == 1; }));
    EXPECT_FALSE(waited);
    engine->settleFree(*claim, false);
    reader.join();
    EXPECT_TRUE(waited);

    EXPECT_EQ(state(id), FileState::synced);
    EXPECT_EQ(store->file(id)->ctime, 777);
    const auto hot = engine->hotState();
    EXPECT_FALSE(hot.freed.contains(id));
    // Undoing moves the recorded change time out of the freed entry, so both the row and the
    // engine's memory know it again.
    EXPECT_EQ(hot.frozen.at(id), 777);
    EXPECT_FALSE(engine->isBeingFreed(id));
}

TEST_F(FreeingTest, AHostThatFindsTheFileChangedFreesNothingAndReportsIt) {
    make();
    const auto id = synced("a.bin", 1 << 20, now() - 20 * day);
    // The file changes between the claim and the host's free.
    host->onFree = [&](std::uint64_t freeing) {
        host->write(freeing, std::string(1 << 20, 'z'), (now() + 5) * second);
    };
    // The result counts the bytes really freed. The claim succeeded, but the host found a
    // modification time other than the expected one, so nothing was freed and the claim is undone.
    EXPECT_EQ(engine->free({*store->file(id)}), 0);
    EXPECT_EQ(store->file(id)->state, FileState::synced);
    EXPECT_FALSE(host->isFreed(id));
    const auto hot = engine->hotState();
    EXPECT_TRUE(hot.changed.contains(id));
    EXPECT_FALSE(hot.freed.contains(id));
    EXPECT_TRUE(freedEvents().empty());
}

TEST_F(FreeingTest, ARefusalKeepsTheFileOutOfScansForADayUnlessItsMtimeChanges) {
    make();
    const auto refused = synced("locked.bin", 1 << 20, now() - 20 * day);
    const auto failing = synced("failing.bin", 1 << 20, now() - 20 * day);
    host->onFree = [&](std::uint64_t id) {
        // Both errors leave the file synced, but only this one counts as a refusal that later
        // scans remember; an I/O error may pass and is worth another try.
        if (id == refused) throw PosixError("free", EACCES);
        if (id == failing) throw PosixError("free", EIO);
    };
    engine->freeAged({});
    EXPECT_EQ(state(refused), FileState::synced);
    EXPECT_EQ(state(failing), FileState::synced);
    const auto refusals = engine->runtimeState().freeRefused;
    ASSERT_EQ(refusals.size(), 1u);
    // The hold lasts 86400 seconds from the refusal and is tied to the modification time seen
    // then, so that a changed file is not bound by it.
    EXPECT_EQ(refusals.at(refused).until, now() + day);
    EXPECT_EQ(refusals.at(refused).mtime, store->file(refused)->mtime);

    // The next scan tries only the file whose error was no refusal.
    host->onFree = nullptr;
    clock->advance(3600);
    engine->freeAged({});
    EXPECT_EQ(state(refused), FileState::synced);
    EXPECT_EQ(state(failing), FileState::evicted);

    // A day after the refusal it is tried again.
    clock->advance(day - 3600);
    engine->freeAged({});
    EXPECT_EQ(state(refused), FileState::evicted);
    EXPECT_TRUE(engine->runtimeState().freeRefused.empty());
}

TEST_F(FreeingTest, ARefusedFileWhoseMtimeChangedIsTriedAtTheNextScan) {
    make();
    const auto id = synced("locked.bin", 1 << 20, now() - 20 * day);
    host->onFree = [](std::uint64_t) { throw PosixError("free", EPERM); };
    engine->freeAged({});
    ASSERT_TRUE(engine->runtimeState().freeRefused.contains(id));

    // Written and uploaded again since: a new mtime on the row and the host.
    const std::int64_t mtime = store->file(id)->mtime + second;
    host->write(id, std::string(1 << 20, 'n'), mtime);
    // Only the modification time changes on the row; its last use stays 20 days back, so the file
    // is still due. Row and host must move together, or the claim would be refused.
    FileRecord row = *store->file(id);
    row.mtime = mtime;
    store->save(row);
    host->onFree = nullptr;
    // Enough for the next scan to run but far less than the day of the hold, so the file can go
    // only because its modification time differs.
    clock->advance(3600);
    engine->freeAged({});
    EXPECT_EQ(state(id), FileState::evicted);
}

TEST_F(FreeingTest, RefusalsAreTheSystemsPermissionAndSupportErrorsOnly) {
    struct Case {
        int code;
        bool refusal;
    };
    for (const auto& c : std::vector<Case>{
             {EPERM, true}, {EACCES, true}, {ENOTSUP, true}, {EIO, false}, {ENOENT, false}, {EBUSY, false}})
        EXPECT_EQ(RoomEngine::isFreeRefusal(PosixError("free", c.code)), c.refusal) << c.code;
    // A plain system error counts like the project's own type, since the code decides. The two
    // cases below carry the right words but no code and are not refusals.
    EXPECT_TRUE(RoomEngine::isFreeRefusal(std::system_error(EACCES, std::generic_category())));
    EXPECT_FALSE(RoomEngine::isFreeRefusal(Error("Permission denied")));
    EXPECT_FALSE(RoomEngine::isFreeRefusal(std::runtime_error("EPERM")));
}

TEST_F(FreeingTest, ABatchFreesOnAsManyThreadsAsTheHostAllows) {
    make();
    auto batch = [&](const std::string& prefix) {
        std::vector<FileRecord> rows;
        for (int i = 0; i < 3; ++i)
            rows.push_back(*store->file(synced(fmt::format("{}/{}.bin", prefix, i), 1 << 20, 0)));
        return rows;
    };

    // One at a time on the calling thread.
    const auto serial = batch("serial");
    // Three files of 1 MiB each give 3 << 20 bytes.
    EXPECT_EQ(engine->free(serial), 3 << 20);
    EXPECT_EQ(host->freeingThreads(), std::set<std::thread::id>{std::this_thread::get_id()});

    // Each free waits until all three are under way: only three threads of their own get there.
    host->concurrency = 64;
    auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto arrived = std::make_shared<int>(0);
    std::set<std::thread::id> workers;
    host->onFree = [gate, arrived, &workers](std::uint64_t) {
        // This mutex guards both the counter and the set of workers, which the three threads
        // change side by side.
        std::unique_lock lock(gate->first);
        ++*arrived;
        workers.insert(std::this_thread::get_id());
        gate->second.notify_all();
        // Were the frees run one after another, the first would wait for arrivals that cannot
        // come; the timeout turns that into a failure instead of a hang.
        EXPECT_TRUE(gate->second.wait_for(lock, std::chrono::seconds(30), [&] { return *arrived >= 3; }));
    };
    const auto parallel = batch("parallel");
    EXPECT_EQ(engine->free(parallel), 3 << 20);
    EXPECT_EQ(workers.size(), 3u);
    EXPECT_FALSE(workers.contains(std::this_thread::get_id()));
    for (const auto& row : serial) EXPECT_EQ(state(row.id), FileState::evicted);
    for (const auto& row : parallel) EXPECT_EQ(state(row.id), FileState::evicted);
}

TEST_F(FreeingTest, PausingBetweenSlicesLeavesTheLaterSlicesForALaterScan) {
    make();
    std::vector<std::uint64_t> ids;
    // Last uses rise by a second from file to file, so the scan takes them in index order and file
    // 0 goes first.
    for (int i = 0; i < 300; ++i)
        ids.push_back(synced(fmt::format("out/{:03}.o", i), 10, now() - 20 * day - 300 + i, FileClass::build));
    // The last file of the first batch pauses the network.
    host->onFree = [&](std::uint64_t id) {
        // Index 63 is the 64th file, the last of a slice. Its own free still completes; the pause
        // is noticed before the next slice, so indexes 64 to 299 stay although they were due as
        // well.
        if (id == ids[63]) engine->apply(room, {}, true);
    };
    engine->freeAged({});
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(state(ids[i]), i < 64 ? FileState::evicted : FileState::synced) << i;
}

TEST_F(FreeingTest, ACancelledScanFreesNothing) {
    make();
    const auto id = synced("a.bin", 1 << 20, now() - 20 * day);
    std::stop_source stop;
    // Stopped before the scan begins, so not even the first file may be claimed.
    stop.request_stop();
    engine->freeAged(stop.get_token());
    EXPECT_EQ(state(id), FileState::synced);
}

TEST_F(FreeingTest, ContentReportedBackWhileTheHostFreesItLeavesTheFileFreed) {
    make();
    const auto id = synced("a.bin", 1 << 20, now() - 20 * day);
    // The presenting layer reports the file fetched while the host is giving its content up.
    host->onFree = [&](std::uint64_t freeing) {
        // The hook calls back into the engine from within the host's free, so the engine must not
        // hold a lock that these calls need while the host is working.
        EXPECT_TRUE(engine->isBeingFreed(freeing));
        engine->noteFetched(freeing);
    };
    EXPECT_EQ(engine->free({*store->file(id)}), 1 << 20);
    ASSERT_TRUE(host->isFreed(id));
    // The record must not show content present over the empty placeholder.
    EXPECT_EQ(state(id), FileState::evicted);
    const auto hot = engine->hotState();
    ASSERT_TRUE(hot.freed.contains(id));
    // The early report must not count chunks as present: a reader trusting it would get the empty
    // placeholder instead of fetching the content.
    EXPECT_EQ(hot.freed.at(id).chunks.presentCount(), 0);
    EXPECT_EQ(hot.freed.at(id).size, 1 << 20);
    EXPECT_FALSE(engine->isBeingFreed(id));
}

TEST_F(FreeingTest, ARecordThatCannotBeMadeDurableFreesNothing) {
    VORNHALE_REQUIRE_PEER(vornhale::testing::FaultyFileSystem::possible(), "root and /dev/fuse, for a failing disk");
    vornhale::testing::FaultyFileSystem volume(dir / "backing", dir / "volume");
    // Only the database lies on the failing volume; the files themselves live in the memory host,
    // so the errors hit the record and not the content.
    make(std::make_shared<RoomStore>(volume.path() / "state.sqlite", false));
    const auto a = synced("a.bin", 1 << 20, now() - 20 * day);
    const auto b = synced("b.bin", 1 << 20, now() - 20 * day);

    volume.failFileSyncs(EIO);
    engine->freeAged({});
    // The evicted state has to reach the disk before any content goes. After a crash in the other
    // order the store could still call a file synced whose content is gone.
    EXPECT_EQ(host->calls("free"), 0);
    for (auto id : {a, b}) {
        EXPECT_EQ(state(id), FileState::synced);
        EXPECT_FALSE(host->isFreed(id));
    }
    auto hot = engine->hotState();
    EXPECT_TRUE(hot.freed.empty());
    EXPECT_TRUE(hot.freeing.empty());

    // Once the disk syncs again the same files are freed.
    volume.failFileSyncs(0);
    // Freeing the rows directly does not depend on the interval between scans, so the clock can
    // stay where it is.
    EXPECT_EQ(engine->free({*store->file(a), *store->file(b)}), 2 << 20);
    EXPECT_EQ(state(a), FileState::evicted);
    EXPECT_EQ(state(b), FileState::evicted);
    // The local volume is destroyed before the fixture's members, so engine and store must let go
    // of the database on it first.
    engine.reset();
    store.reset();
}

// Freeing on a real tree: the folder's files in Rooms/<id>/tree, freed in place by the tree host.
class TreeFreeingTest : public ::testing::Test {
protected:
    TempDir dir;
    RoomLayout layout{dir / "Rooms" / "R1"};
    RoomConfig room{"R1", "Docs", MountKind::fskit, "/home/u/Docs", {"disk"}};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<TreeHost> host;
    std::shared_ptr<RoomStore> store;
    std::shared_ptr<RoomEngine> engine;
    std::vector<fs::path> immutable;

    // Runs while the fixture's members still exist, so the flags are cleared before the temporary
    // folder is removed.
    void TearDown() override {
        // Undo what the test made immutable, or nothing here could be removed.
        for (const auto& path : immutable) vornhale::testing::run("chattr -i " + vornhale::testing::shellQuote(path));
        engine.reset();
    }

    std::int64_t now() const { return clock->wallNow(); }

    // Writes a file into the tree with times in the past; the host and engine come after.
    struct Written {
        fs::path path;
        std::string relative;
        std::int64_t size;
        std::int64_t used;
        FileClass kind;
    };
    // Kept in the order of the calls, so tests reach the first file as `written[0]`.
    std::vector<Written> written;
    void write(const std::string& relative, std::int64_t size, std::int64_t used,
               FileClass kind = FileClass::document) {
        const fs::path path = layout.tree() / relative;
        vornhale::testing::writeText(path, std::string(static_cast<std::size_t>(size), 'v'));
        // The first entry is the access time, the second the modification time. Both have
        // nanoseconds, so times put back only to the second would be noticed.
        const timespec times[2] = {{.tv_sec = now() - 40 * day, .tv_nsec = 111},
                                   {.tv_sec = now() - 30 * day, .tv_nsec = 222}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        written.push_back({path, relative, size, used, kind});
    }

    // Builds the host over the tree and records every written file as uploaded.
    void make() {
        // Has to follow the last `write()`, because a file written later would have no row in the
        // store.
        host = std::make_shared<TreeHost>(layout.tree());
        store = std::make_shared<RoomStore>(layout.database(), false);
        for (const auto& w : written) {
            struct stat st {};
            ASSERT_EQ(::stat(w.path.c_str(), &st), 0);
            const std::string hash = fmt::format("{:064x}", st.st_ino);
            store->save(BlobRecord{hash, w.size, "disk", "R1/" + w.relative, std::nullopt, 0, std::nullopt}, now());
            FileRecord row;
            // The tree host's file ids are inode numbers, so rows are keyed by what stat reports.
            row.id = st.st_ino;
            row.path = w.relative;
            row.size = w.size;
            // Seconds and nanoseconds are joined into one count; losing the fraction here would
            // make every file look changed to the engine.
            row.mtime = st.st_mtim.tv_sec * second + st.st_mtim.tv_nsec;
            row.state = FileState::synced;
            row.blob = hash;
            row.used = row.changed = w.used;
            row.fileClass = w.kind;
            row.uploaded = w.used;
            store->save(row);
        }
        RoomEngine::Options o;
        o.clock = clock->wallClock();
        o.waitClock = clock;
        // No provider is configured: giving up content that is recorded as uploaded needs no
        // access to the storage.
        engine = RoomEngine::create(layout, room, {}, false, host, std::make_shared<MemorySecretStore>(), o, store);
    }

    static struct stat statOf(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st;
    }
    // Whether any data block is left: the stub mark itself may take an attribute block.
    static bool holdsData(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        // Looks for the first data at or after offset 0. A file that is one hole has none, and the
        // call fails with ENXIO although the file's size is not zero.
        const off_t data = ::lseek(fd, 0, SEEK_DATA);
        // Saved at once, since closing the descriptor may overwrite it.
        const int code = errno;
        ::close(fd);
        if (data < 0) {
            EXPECT_EQ(code, ENXIO);
        }
        return data >= 0;
    }
    static std::optional<std::string> mark(const fs::path& path) {
        char buffer[256];
        // The value comes back with its length and no terminating zero, hence the string built
        // from `n`. A missing attribute, like any other failure, gives an empty result; the
        // 64-digit hash fits the buffer easily.
        const ssize_t n = ::getxattr(path.c_str(), TreeHost::stubAttribute, buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }
    FileState state(const fs::path& path) { return store->file(statOf(path).st_ino).value().state; }
};

TEST_F(TreeFreeingTest, AnAgedFileGivesUpItsBlocksAndKeepsItsSizeAndTimes) {
    write("video/a.mov", 5 << 20, now() - 20 * day);
    write("notes/small.txt", 100 * 1024, now() - 20 * day);
    write("out/small.o", 100 * 1024, now() - 20 * day, FileClass::build);
    write("video/recent.mov", 5 << 20, now() - day);
    make();
    // Taken before the scan, because sizes, times and inode are compared with these values
    // afterwards.
    const auto before = statOf(written[0].path);
    ASSERT_GT(before.st_blocks, 0);

    engine->freeAged({});

    const auto after = statOf(written[0].path);
    // The same inode shows that the file was emptied in place; a replacement would have a new id
    // and lose its row.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, 5 << 20);
    EXPECT_FALSE(holdsData(written[0].path));
    // stat counts in units of 512 bytes, so 8 of them are 4096 bytes.
    EXPECT_LE(after.st_blocks, 8); // at most one block, for the mark
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    // The mark left on the file is the blob's hash, which ties the empty placeholder to the
    // content it stands for.
    EXPECT_EQ(mark(written[0].path), store->file(before.st_ino)->blob);
    EXPECT_EQ(state(written[0].path), FileState::evicted);
    const auto events = store->events(10);
    ASSERT_EQ(events.size(), 2u);

    // A small document keeps its content; a small build product and nothing recent does not.
    EXPECT_EQ(state(written[1].path), FileState::synced);
    EXPECT_TRUE(holdsData(written[1].path));
    EXPECT_FALSE(mark(written[1].path));
    EXPECT_EQ(state(written[2].path), FileState::evicted);
    EXPECT_FALSE(holdsData(written[2].path));
    EXPECT_EQ(state(written[3].path), FileState::synced);
    EXPECT_EQ(vornhale::testing::readText(written[3].path), std::string(5 << 20, 'v'));

    // A set, because the test cares which two files were freed and not in what order.
    std::set<std::string> freedPaths;
    for (const auto& e : events) {
        EXPECT_EQ(e.kind, RoomEvent::Kind::freed);
        freedPaths.insert(e.path);
    }
    EXPECT_EQ(freedPaths, (std::set<std::string>{"video/a.mov", "out/small.o"}));
}

TEST_F(TreeFreeingTest, AnImmutableFileIsRefusedRecordedAndTriedAgainADayLater) {
    write("locked.bin", 1 << 20, now() - 20 * day);
    make();
    const fs::path path = written[0].path;
    const auto chattr = [&](const std::string& flag) {
        return vornhale::testing::run("chattr " + flag + " " + vornhale::testing::shellQuote(path));
    };
    // An immutable file cannot be changed even by root, so the host meets a genuine permission
    // error here instead of a simulated one.
    const auto set = chattr("+i");
    VORNHALE_REQUIRE_PEER(set.exitCode == 0, "chattr +i on the test folder's file system: " + set.output);
    // Noted only once the flag is set; clearing it a second time in the teardown does no harm.
    immutable.push_back(path);

    engine->freeAged({});
    const std::uint64_t id = statOf(path).st_ino;
    EXPECT_EQ(state(path), FileState::synced);
    EXPECT_TRUE(holdsData(path));
    EXPECT_EQ(vornhale::testing::readText(path), std::string(1 << 20, 'v'));
    // A refused free must leave no mark behind, or a file with all its content would pass for a
    // placeholder.
    EXPECT_FALSE(mark(path));
    const auto refused = engine->runtimeState().freeRefused;
    ASSERT_TRUE(refused.contains(id));
    EXPECT_EQ(refused.at(id).until, now() + day);
    EXPECT_TRUE(engine->hotState().freed.empty());

    // Free to go again, but the refusal holds for the rest of the day.
    ASSERT_EQ(chattr("-i").exitCode, 0);
    // 82800 seconds are well past the interval between scans, so the scan does run and it is the
    // hold that keeps the file.
    clock->advance(day - 3600);
    engine->freeAged({});
    EXPECT_EQ(state(path), FileState::synced);

    // The last hour completes the 86400 seconds. The content was not touched in between, so time
    // alone makes the difference.
    clock->advance(3600);
    engine->freeAged({});
    EXPECT_EQ(state(path), FileState::evicted);
    EXPECT_FALSE(holdsData(path));
}

} // namespace

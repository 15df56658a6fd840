/*
 * Exercises the engine of one folder through its life: construction over a new, prepared or
 * damaged record, start, background passes, status reports and stop. Most tests use a fixture with
 * a memory host and a manual clock. They advance the clock and wait until a thread of the engine
 * is seen waiting for a certain deadline, which shows that the work before that wait is over.
 * Records are mostly prepared through a RoomStore that is closed before the engine is made.
 * Results are read from the database, the status file or snapshots of the engine. A started engine
 * has to be stopped, because its running loop keeps it alive.
 */
#include "core/engine/RoomEngine.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/engine/BuildStamp.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/DamagedDatabase.hpp"
#include "support/FaultyFileSystem.hpp"
#include "support/ManualClock.hpp"
#include "support/MemoryHost.hpp"
#include "support/TestSupport.hpp"
#include "TreeRoom.hpp"

using namespace vornhale;
using vornhale::testing::eventually;
using vornhale::testing::ManualClock;
using vornhale::testing::MemoryHost;
using vornhale::testing::TempDir;

namespace {

// The engine's log reaches stderr too, so the tests can read what it says.
const bool logsToStderr = ::setenv("VORNHALE_LOG_STDERR", "1", 1) == 0;

// Everything but the probe follows from the id: "disk" gives the name "Storage disk" and the path
// "/srv/disk". Two entries made for one id therefore describe the same storage, which the tests of
// `apply` build on.
ProviderEntry entry(const std::string& id, std::optional<ProviderProbe> probe = std::nullopt) {
    ProviderConfig config;
    config.id = id;
    config.kind = ProviderKind::localFolder;
    config.name = "Storage " + id;
    config.settings = {{"path", "/srv/" + id}};
    return ProviderEntry(config, ProviderBilling::included, probe);
}

// The first two quota values stay empty, so a test that passes `free` sets the free room and
// nothing else.
ProviderProbe probe(double up, double down, std::optional<std::int64_t> free = std::nullopt) {
    ProviderProbe p;
    p.uploadSpeed = up;
    p.downloadSpeed = down;
    p.quota = ProviderQuota(std::nullopt, std::nullopt, free);
    return p;
}

// `dir` comes first because `layout` is built from it. The other members are defaults that a test
// may replace before it calls `make`, which reads them at that moment; changing them later does
// not reach an engine already made.
class RoomEngineTest : public ::testing::Test {
protected:
    TempDir dir;
    RoomLayout layout{dir / "Rooms" / "R1"};
    RoomConfig room{"R1", "Docs", MountKind::fskit, "/home/u/Docs", {"disk"}};
    std::vector<ProviderEntry> providers{entry("disk")};
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);

    // Both clocks come from one ManualClock, so the times written to the record and the deadlines
    // of the waits move together. Starting at 1000, an idle wait of 15 s shows up as the deadline
    // 1015.
    RoomEngine::Options options() {
        RoomEngine::Options o;
        o.clock = clock->wallClock();
        o.waitClock = clock;
        return o;
    }

    // Without a store the engine opens the layout's database. Calling this twice in a test acts as
    // a restart: the record and the host carry over, while the secret store is new each time.
    std::shared_ptr<RoomEngine> make(std::shared_ptr<RoomStore> store = nullptr) {
        return RoomEngine::create(layout, room, providers, false, host, std::make_shared<MemorySecretStore>(),
                                  options(), std::move(store));
    }

    // Opens a connection of its own for each call, so it sees what has been committed to the
    // database and not what the engine holds in memory.
    std::optional<std::string> meta(const std::string& key) { return RoomStore(layout.database(), true).meta(key); }
};

} // namespace

TEST_F(RoomEngineTest, ConstructionEmptiesStagingAndMakesThePackCache) {
    vornhale::testing::writeText(layout.staging() / "leftover.part", "x");
    vornhale::testing::writeText(layout.staging() / "nested" / "deep" / "file", "y");
    // The link points to a directory above the layout itself: emptying staging by following it
    // would delete the record and everything else of the folder.
    fs::create_symlink(dir / "Rooms", layout.staging() / "link");
    auto engine = make();
    EXPECT_TRUE(fs::is_directory(layout.staging()));
    EXPECT_TRUE(fs::is_empty(layout.staging()));
    EXPECT_TRUE(fs::is_directory(layout.packCache()));
    EXPECT_TRUE(fs::exists(dir / "Rooms")); // a link in staging is removed, not followed
    EXPECT_TRUE(fs::exists(layout.database()));
    EXPECT_FALSE(engine->isRunning());
}

TEST_F(RoomEngineTest, AGivenStoreIsUsedInsteadOfOpeningTheLayoutsDatabase) {
    auto store = std::make_shared<RoomStore>(dir / "elsewhere.sqlite", false);
    auto engine = make(store);
    // Comparing addresses shows that the engine works on the very store it was given, not on
    // another one over the same file.
    EXPECT_EQ(&engine->store(), store.get());
    EXPECT_FALSE(fs::exists(layout.database()));
}

TEST_F(RoomEngineTest, ADamagedRecordFailsConstruction) {
    // The helper returns an empty text when it could make the damaged file, and otherwise what
    // kept it from doing so.
    const auto problem = vornhale::testing::writeDamagedDatabase(layout.database());
    VORNHALE_REQUIRE_PEER(problem.empty(), problem);
    try {
        make();
        FAIL() << "built over a damaged record";
    } catch (const RoomStore::RecordDamaged& e) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the detail after the parenthesis is left open.
        EXPECT_EQ(std::string(e.what()).rfind("The folder's record is damaged (", 0), 0u) << e.what();
    }
}

TEST_F(RoomEngineTest, FrozenCtimesAndContentBytesComeFromTheRecord) {
    {
        RoomStore store(layout.database(), false);
        auto& db = *store.db();
        const char* insert = "INSERT INTO files (id, path, size, mtime, state, used, changed, class, ctime) "
                             "VALUES (?, ?, ?, 0, ?, 0, 0, 0, ?)";
        // Of the three rows, only 7 has both state 1 and a ctime, so it alone is frozen: 8 lacks
        // both, and 9 has a ctime but state 2. The content bytes count all three, 100 + 20 + 3 =
        // 123.
        db.run(insert, 7, "a.txt", 100, 1, std::optional<std::int64_t>(555));
        db.run(insert, 8, "b.txt", 20, 0, std::optional<std::int64_t>());
        db.run(insert, 9, "c.txt", 3, 2, std::optional<std::int64_t>(777));
    }
    auto engine = make();
    auto hot = engine->hotState();
    EXPECT_EQ(hot.frozen, (std::unordered_map<std::uint64_t, std::int64_t>{{7, 555}}));
    EXPECT_EQ(engine->runtimeState().contentBytes, 123);
}

TEST_F(RoomEngineTest, SavedSpeedsSeedOnlyTheFoldersOwnStorages) {
    room.providerIDs = {"disk", "one", "three"};
    providers = {entry("disk"), entry("one"), entry("three"), entry("other")};
    {
        RoomStore store(layout.database(), false);
        // A saved speed is used when it is a pair of numbers for a storage of the folder. "one"
        // and "three" have the wrong number of values, and "other" is a proper pair but not among
        // the folder's storages, so all three keep the defaults of 2'000'000 up and 8'000'000
        // down.
        store.setMeta("speeds", R"({"disk":[100,200],"one":[5],"three":[1,2,3],"other":[7,8]})");
    }
    auto runtime = make()->runtimeState();
    EXPECT_EQ(runtime.providers.at("disk").uploadSpeed, 100);
    EXPECT_EQ(runtime.providers.at("disk").downloadSpeed, 200);
    EXPECT_EQ(runtime.providers.at("one").uploadSpeed, 2'000'000);
    EXPECT_EQ(runtime.providers.at("three").downloadSpeed, 8'000'000);
    EXPECT_EQ(runtime.providers.at("other").uploadSpeed, 2'000'000);
}

TEST_F(RoomEngineTest, UnreadableSavedSpeedsAreIgnored) {
    {
        RoomStore store(layout.database(), false);
        // Saved speeds are a hint: text that does not parse must neither fail construction nor
        // leave a storage without a speed.
        store.setMeta("speeds", "[not an object");
    }
    EXPECT_EQ(make()->runtimeState().providers.at("disk").uploadSpeed, 2'000'000);
}

TEST_F(RoomEngineTest, RuntimesFollowTheFoldersStoragesInOrder) {
    // The order is the position in this list, and an id without an entry still takes up its place:
    // b is 0, "missing" is 1, a is 2. An entry outside the list, like c, gets a runtime too, but
    // it sorts last and accepts nothing.
    room.providerIDs = {"b", "missing", "a"};
    providers = {entry("a"), entry("b"), entry("c")};
    auto runtime = make()->runtimeState();
    ASSERT_EQ(runtime.providers.size(), 3u);
    EXPECT_EQ(runtime.providers.at("b").order, 0);
    EXPECT_EQ(runtime.providers.at("a").order, 2);
    EXPECT_TRUE(runtime.providers.at("a").accepts);
    EXPECT_EQ(runtime.providers.at("c").order, std::numeric_limits<int>::max());
    EXPECT_FALSE(runtime.providers.at("c").accepts);
    EXPECT_FALSE(runtime.providers.contains("missing"));
}

TEST_F(RoomEngineTest, ApplyKeepsARuntimeUnlessItsStorageOrSecretsChanged) {
    // The upload speed tells whether a runtime was kept or rebuilt: it is taken from the probe
    // when the runtime is made, so an old value after `apply` means the old runtime is still
    // there.
    providers = {entry("disk", probe(100, 100))};
    auto engine = make();
    EXPECT_EQ(engine->runtimeState().providers.at("disk").uploadSpeed, 100);

    // Another probe alone keeps the runtime (with what it learnt) and takes the new entry.
    auto probed = entry("disk", probe(200, 200));
    engine->apply(room, {probed}, false);
    auto kept = engine->runtimeState().providers.at("disk");
    EXPECT_EQ(kept.uploadSpeed, 100);
    EXPECT_EQ(kept.entry.probe->uploadSpeed, 200);

    auto renamed = entry("disk", probe(300, 300));
    renamed.config.name = "Renamed";
    engine->apply(room, {renamed}, false);
    EXPECT_EQ(engine->runtimeState().providers.at("disk").uploadSpeed, 300);

    // The configuration is the same as before; only the time of the secrets' change differs. That
    // alone must rebuild the runtime, so that it does not go on with the earlier secrets.
    auto rekeyed = renamed;
    rekeyed.probe = probe(400, 400);
    rekeyed.secretsChangedAt = dateNow();
    engine->apply(room, {rekeyed}, false);
    EXPECT_EQ(engine->runtimeState().providers.at("disk").uploadSpeed, 400);

    // A storage that is no longer listed loses its runtime. The last argument is the network
    // pause, which is taken over in the same call.
    engine->apply(room, {}, true);
    auto runtime = engine->runtimeState();
    EXPECT_TRUE(runtime.providers.empty());
    EXPECT_TRUE(runtime.networkPaused);
    EXPECT_TRUE(runtime.wantsFullPass);
}

TEST_F(RoomEngineTest, ApplyWithAChangedPolicyMakesWaitingFilesDue) {
    {
        RoomStore store(layout.database(), false);
        const char* insert = "INSERT INTO files (id, path, size, mtime, state, used, changed, class, due) "
                             "VALUES (?, ?, 1, 0, ?, 0, 0, 0, 5000)";
        // Both rows are due at 5000, well after the clock's 1000. Row 1 has state 0 and is still
        // waiting; row 2 has state 1 and has nothing to wait for.
        store.db()->run(insert, 1, "waiting.txt", 0);
        store.db()->run(insert, 2, "synced.txt", 1);
    }
    auto engine = make();
    auto dues = [&] {
        std::map<std::int64_t, std::int64_t> out;
        for (const auto& row : engine->store().db()->query("SELECT id, due FROM files"))
            out[*row[0].integer()] = *row[1].integer();
        return out;
    };
    // Applying the same policy is the control case: it must leave the due times alone, or each
    // `apply` would cut short the waits of files.
    engine->apply(room, providers, false);
    EXPECT_EQ(dues(), (std::map<std::int64_t, std::int64_t>{{1, 5000}, {2, 5000}}));

    auto changed = room;
    // Another policy may give a waiting file another due time, so row 1 drops to 0 and is looked
    // at in the next pass. Row 2 keeps its 5000.
    changed.policy.keepRecentDays = 3;
    engine->apply(changed, providers, false);
    EXPECT_EQ(dues(), (std::map<std::int64_t, std::int64_t>{{1, 0}, {2, 5000}}));
    EXPECT_TRUE(engine->runtimeState().agedFreeWanted);
}

TEST_F(RoomEngineTest, StartMarksTheRecordInUseAndStopMarksItClean) {
    auto engine = make();
    engine->start();
    EXPECT_TRUE(engine->isRunning());
    // The mark is 0 from the start until a stop sets it to 1. A process that ends without a stop
    // thus leaves the 0 behind, and the next engine can tell.
    EXPECT_EQ(meta("clean"), "0");
    // A second start changes nothing: not even the mark.
    engine->store().setMeta("clean", "x");
    engine->start();
    EXPECT_EQ(meta("clean"), "x");
    engine->stop();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(meta("clean"), "1");
    EXPECT_FALSE(engine->runtimeState().working);

    // The report stays in place after the stop, so its fields can be checked without racing the
    // status writer.
    auto status = RoomStatus::load(layout.status());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->roomID, "R1");
    EXPECT_EQ(status->pid, ::getpid());
    EXPECT_EQ(status->downloaded, 0);
    EXPECT_EQ(status->lastError, std::nullopt);
    EXPECT_EQ(status->build, BuildStamp::running());
    EXPECT_EQ(status->diskTotal, host->diskSpace().total);
    EXPECT_TRUE(status->providers.contains("disk"));

    // It may be started again.
    engine->start();
    EXPECT_EQ(meta("clean"), "0");
    engine->stop();
    EXPECT_EQ(meta("clean"), "1");
}

// The volume stops its engine at the unmount and the file system again when it lets the
// folder go: the second stop rewrites nothing, unless something was noted after the first.
TEST_F(RoomEngineTest, ASecondStopDoesOnlyWhatWasNotedSinceTheFirst) {
    auto engine = make();
    engine->start();
    engine->stop();
    EXPECT_EQ(meta("clean"), "1");
    // The inode shows whether the report was replaced. A new report is written to a temporary file
    // beside the old one and renamed over it, so for a moment both exist and their inodes must
    // differ.
    struct stat first {};
    ASSERT_EQ(::stat(layout.status().c_str(), &first), 0);

    engine->stop();
    struct stat again {};
    ASSERT_EQ(::stat(layout.status().c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, first.st_ino); // the report was not replaced

    // The loop has ended by now, so nothing but the next stop can bring this change into the
    // record.
    const auto late = host->add("late.txt", "noted after the stop", 1'000'000'000);
    engine->noteChange(late);
    engine->stop();
    EXPECT_TRUE(engine->store().file(late));
    ASSERT_EQ(::stat(layout.status().c_str(), &again), 0);
    EXPECT_NE(again.st_ino, first.st_ino);
    EXPECT_EQ(meta("clean"), "1");
}

// The last report of a stop comes after the stop recorded what was noted, even when the
// sums of an earlier report are still fresh: it counts the file noted last.
TEST_F(RoomEngineTest, TheLastReportCountsWhatTheStopRecorded) {
    auto engine = make();
    engine->start();
    // This report stores sums of zero files. The clock does not move afterwards, so they would
    // still count as fresh at the stop; the 1 expected below shows that the stop reads them anew.
    engine->writeStatus();
    EXPECT_EQ(RoomStatus::load(layout.status())->totals.files, 0);

    const std::string text = "noted just before the stop";
    const auto late = host->add("late.txt", text, 1'000'000'000);
    engine->noteChange(late);
    engine->stop();
    ASSERT_TRUE(engine->store().file(late));
    const auto status = RoomStatus::load(layout.status());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->totals.files, 1);
    EXPECT_EQ(status->totals.localBytes, static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(meta("clean"), "1");
}

TEST_F(RoomEngineTest, StopWithoutStartLeavesAnUncleanMarkAlone) {
    {
        RoomStore store(layout.database(), false);
        store.setMeta("clean", "0");
    }
    auto engine = make();
    // An engine that never started has not brought the record in order, so it must not call it
    // clean: the 0 of an earlier run has to survive. The status report is written all the same.
    engine->stop();
    EXPECT_EQ(meta("clean"), "0");
    EXPECT_TRUE(RoomStatus::load(layout.status()).has_value());
}

TEST_F(RoomEngineTest, StatusIsRewrittenEverySecondOfTheClock) {
    auto engine = make();
    engine->start();
    ASSERT_TRUE(clock->awaitWaitUntil(1001.0)); // the writer's pause after its first report
    // Each report asks the host for its disk space once, so the number of these calls counts the
    // reports.
    const int first = host->calls("diskSpace");
    EXPECT_GE(first, 1);
    EXPECT_TRUE(RoomStatus::load(layout.status()).has_value());
    for (int second = 1; second <= 3; ++second) {
        clock->advance(1.0);
        // Waiting for the writer's next pause comes before the count: without it the report of
        // this second might still be under way.
        ASSERT_TRUE(clock->awaitWaitUntil(1001.0 + second));
        EXPECT_EQ(host->calls("diskSpace"), first + second);
    }
    engine->stop();
    EXPECT_EQ(host->calls("diskSpace"), first + 4); // the last report at stop
}

TEST_F(RoomEngineTest, AReportStartedInsideASecondWaitsForTheNextSecondToBegin) {
    // Its time is written in whole seconds: the next report comes just after the next second
    // begins, not a whole second after this one, and then once a second from there.
    clock->set(1000.4);
    auto engine = make();
    engine->start();
    // Looks for a pause that ends within (from, to] and polls, because the writer runs on its own
    // thread. A result of -1 means none appeared. A pause of one whole second from 1000.4 would
    // end at 1001.4 and fall outside the first window.
    const auto pauseEnd = [&](double from, double to) {
        double found = -1;
        eventually([&] {
            for (const auto& [deadline, count] : clock->deadlines())
                if (deadline > from && deadline <= to) found = deadline;
            return found > 0;
        });
        return found;
    };
    const double first = pauseEnd(1001.0, 1001.02);
    ASSERT_GT(first, 0) << "no pause ending just after 1001";
    const int reports = host->calls("diskSpace");
    // Moves exactly to the end of the pause, so just one report follows. The next pause must then
    // end shortly after 1002, which shows that the reports stay aligned with the seconds.
    clock->set(first);
    const double second = pauseEnd(1002.0, 1002.02);
    EXPECT_GT(second, 0) << "no pause ending just after 1002";
    EXPECT_EQ(host->calls("diskSpace"), reports + 1);
    engine->stop();
}

TEST_F(RoomEngineTest, TheStatusReportIsReplacedOnADiskThatCannotSync) {
    VORNHALE_REQUIRE_PEER(vornhale::testing::FaultyFileSystem::possible(), "root and /dev/fuse, for a failing disk");
    vornhale::testing::FaultyFileSystem volume(dir / "backing", dir / "volume");
    // The layout has to move to the faulty volume before `make`, which passes it to the engine.
    layout = RoomLayout(volume.path() / "Rooms" / "R1");
    {
        auto engine = make();
        // The report is rewritten each second and read only while the engine runs: a disk
        // that cannot make it durable must not keep it from being replaced.
        volume.failFileSyncs(EIO);
        volume.failFolderSyncs(EIO);
        std::error_code ignored;
        // Any report made before is removed, so the one loaded below was written while the syncs
        // were failing.
        fs::remove(layout.status(), ignored);
        engine->writeStatus();
        const auto first = RoomStatus::load(layout.status());
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->roomID, "R1");
        clock->advance(2.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // updatedAt has whole seconds
        engine->writeStatus();
        const auto second = RoomStatus::load(layout.status());
        ASSERT_TRUE(second.has_value());
        EXPECT_GT(second->updatedAt, first->updatedAt);
        volume.failFileSyncs(0);
        volume.failFolderSyncs(0);
        engine->stop();
    }
    // A failed sync must not leave the temporary file behind either: with a report each second,
    // such files would pile up in the folder.
    for (const auto& entry : fs::directory_iterator(layout.root))
        EXPECT_EQ(entry.path().filename().string().find("status.json.tmp"), std::string::npos) << entry.path();
}

TEST_F(RoomEngineTest, AFailingStatusReportIsLoggedOnceUntilItIsWrittenAgain) {
    ASSERT_TRUE(logsToStderr);
    auto engine = make();
    const std::string failure = "could not write the status report";
    // Counts the message in the captured text, stepping one character past each hit so that the
    // search moves on.
    const auto occurrences = [&](const std::string& text) {
        int n = 0;
        for (auto at = text.find(failure); at != std::string::npos; at = text.find(failure, at + 1)) ++n;
        return n;
    };
    // A folder in the report's place: the rename onto it fails every time.
    const auto block = [&] {
        std::error_code ignored;
        fs::remove(layout.status(), ignored);
        // The child keeps the directory from being empty. Renaming a regular file onto a directory
        // fails in any case, so each report comes as far as the rename and stops there.
        fs::create_directories(layout.status() / "inside");
    };
    block();
    ::testing::internal::CaptureStderr();
    // The engine is not started here, so no background writer adds reports of its own and the
    // number of logged failures is exact.
    for (int i = 0; i < 3; ++i) engine->writeStatus();
    EXPECT_EQ(occurrences(::testing::internal::GetCapturedStderr()), 1);

    fs::remove_all(layout.status());
    ::testing::internal::CaptureStderr();
    engine->writeStatus();
    EXPECT_EQ(occurrences(::testing::internal::GetCapturedStderr()), 0);
    EXPECT_TRUE(RoomStatus::load(layout.status()).has_value());

    // Failing again after a success is a new failure, logged again once.
    block();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) engine->writeStatus();
    EXPECT_EQ(occurrences(::testing::internal::GetCapturedStderr()), 1);
    fs::remove_all(layout.status());
    engine->stop();
}

TEST_F(RoomEngineTest, LoopWaitsTheIdleIntervalAndANudgeWakesItForAFullPass) {
    auto engine = make();
    engine->start();
    ASSERT_TRUE(clock->awaitWaitUntil(1015.0)); // full pass at start, then nothing pending
    EXPECT_FALSE(engine->runtimeState().working);

    clock->advance(3.0);
    engine->nudge();
    // A full pass although the last one ended 3 s ago: it waits 15 s again, where a quick
    // step would wait only until the busy interval is over (1010).
    ASSERT_TRUE(clock->awaitWaitUntil(1018.0));
    engine->stop();
}

// One of the record's connection's counters (SQLITE_DBSTATUS_...): its current value, reset
// after reading when `reset` is set.
int cacheStatus(RoomStore& store, int counter, bool reset = false) {
    // The result is -1 when SQLite refuses the call. The loop in the test below checks for that,
    // so a failed reading is not taken for a low count.
    int current = 0, highest = 0;
    return store.db()->perform([&] {
        return sqlite3_db_status(store.db()->handle(), counter, &current, &highest, reset ? 1 : 0) == SQLITE_OK ? current
                                                                                                                : -1;
    });
}

// A record of 20,000 stored files, left clean: the connection keeps what it read up to its
// large cache, and an idle engine has no use for those pages. Once a full pass is over it
// holds none of them, and the next pass of an idle folder reads few pages again: nothing in
// it walks the whole record.
TEST_F(RoomEngineTest, AnIdleEngineHoldsFewOfTheRecordsPagesAndReadsFewAgain) {
    // A storage that takes the record's copy, which is then not due again for an hour.
    fs::create_directories(dir / "storage");
    // Changed before `make`, which copies nothing back: the engine gets the entry with a path that
    // really exists.
    providers[0].config.settings["path"] = (dir / "storage").string();
    auto store = std::make_shared<RoomStore>(layout.database(), false);
    // One transaction for 40,000 inserts; otherwise each of them would be committed separately.
    store->db()->transaction([&] {
        for (int i = 1; i <= 20000; ++i) {
            // Seven digits and 57 letters make 64 characters, the length used for a blob's hash
            // elsewhere in these tests. The number keeps them distinct: 1 gives 1000001 followed
            // by 57 times "b".
            const std::string hash = std::to_string(1'000'000 + i) + std::string(57, 'a' + static_cast<char>(i % 26));
            store->db()->run("INSERT INTO files (id, path, size, mtime, state, blob, used, changed, class, due) "
                             "VALUES (?, ?, 100, 77, 1, ?, 0, 0, 0, 0)",
                             i, "folder-" + std::to_string(i % 100) + "/document-" + std::to_string(i) + ".txt", hash);
            store->db()->run("INSERT INTO blobs (hash, size, provider, key, stored, fold) VALUES (?, 100, 'disk', ?, 0, ?)",
                             hash, "objects/" + hash, "objects/" + hash);
        }
        store->setMeta("clean", "1");
        store->setMeta("reconciled", "1");
    });
    // The rows just written are all in the cache.
    ASSERT_GT(cacheStatus(*store, SQLITE_DBSTATUS_CACHE_USED), 2 << 20);
    auto engine = make(store);
    engine->start();
    ASSERT_TRUE(clock->awaitWaitUntil(1015.0)); // the full pass at start is over
    // 512 KiB, against the more than 2 MiB found before the engine was made on this same
    // connection. The earlier check matters: with a small cache to begin with, this one would
    // prove nothing.
    EXPECT_LT(cacheStatus(*store, SQLITE_DBSTATUS_CACHE_USED), 512 << 10);

    // A pass after a change finds the status report summing the record again, on a thread of
    // its own that a loaded machine may hold back for a while; once it has, a pass reads a few
    // pages.
    int misses = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each round resets the miss counter, lets one idle interval pass and waits for the next
    // deadline, so the counter covers one full pass. Round 0 moves the clock to 1015 and waits for
    // 1030, round 1 for 1045. The loop ends at the first round with fewer than 100 misses or after
    // a minute of real time.
    for (int pass = 0; !(misses >= 0 && misses < 100) && std::chrono::steady_clock::now() < deadline; ++pass) {
        if (pass > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cacheStatus(*store, SQLITE_DBSTATUS_CACHE_MISS, true);
        clock->advance(15.0);
        ASSERT_TRUE(clock->awaitWaitUntil(1030.0 + 15.0 * pass));
        misses = cacheStatus(*store, SQLITE_DBSTATUS_CACHE_MISS);
    }
    // The blobs alone fill hundreds of pages.
    EXPECT_LT(misses, 100);
    engine->stop();
}

TEST_F(RoomEngineTest, TheFirstChangeNotedWakesAnIdleLoop) {
    const std::vector<std::pair<std::string, std::function<void(RoomEngine&, std::uint64_t)>>> notes = {
        {"changed", [](RoomEngine& e, std::uint64_t id) { e.noteChange(id); }},
        {"content discarded", [](RoomEngine& e, std::uint64_t id) { e.discardContent(id); }},
    };
    for (const auto& [what, note] : notes) {
        SCOPED_TRACE(what);
        // A new clock gives both cases the same deadlines. The record and the host carry over, so
        // the second case starts from what the first one left after its stop.
        clock = std::make_shared<ManualClock>(1000.0);
        auto engine = make();
        engine->start();
        ASSERT_TRUE(clock->awaitWaitUntil(1015.0)); // idle after the full pass at start
        clock->advance(3.0);
        note(*engine, host->add(what + ".txt", "x", 77));
        // Woken for a quick step, which then waits for the busy interval only.
        ASSERT_TRUE(clock->awaitWaitUntil(1010.0));
        engine->stop();
    }
}

TEST_F(RoomEngineTest, AWakeLeftPendingBeforeStartMakesTheFirstWaitReturnAtOnce) {
    auto engine = make();
    // Nobody is waiting yet, so the wake has to be kept until the loop's first wait. If it were
    // lost, the loop would sleep through to 1015 and the deadline of 1010 would never show.
    engine->apply(room, providers, false); // asks for a full pass and fires while idle
    engine->start();
    // The full pass at start, the pending wake, then a quick step that waits for the busy interval.
    ASSERT_TRUE(clock->awaitWaitUntil(1010.0));
    engine->stop();
}

TEST_F(RoomEngineTest, FirstPassStartsTheReconcileIntervalAndNetworkPauseIsKept) {
    // Made directly because the fixture's `make` passes false for the network pause.
    auto engine =
        RoomEngine::create(layout, room, providers, true, host, std::make_shared<MemorySecretStore>(), options());
    engine->start();
    ASSERT_TRUE(clock->awaitWaitUntil(1015.0));
    auto runtime = engine->runtimeState();
    // The clock has not moved, so the reconcile time equals the time of the start; the next one is
    // counted from here.
    EXPECT_EQ(runtime.lastReconcile, clock->wallNow());
    EXPECT_TRUE(runtime.networkPaused);
    engine->stop();
    auto status = RoomStatus::load(layout.status());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->paused);
}

TEST_F(RoomEngineTest, AnEngineItsOwnerLetGoLivesUntilItsLoopIsStopped) {
    auto engine = make();
    engine->start();
    std::weak_ptr<RoomEngine> weak = engine;
    engine.reset();
    // Waits until the loop has settled into its idle pause, so that the check below looks at an
    // engine kept alive by its running loop.
    ASSERT_TRUE(clock->awaitWaitUntil(1015.0));
    ASSERT_FALSE(weak.expired());
    // The temporary pointer holds the engine through the call and is gone at the end of the
    // statement. The engine has expired right after that, so the loop must have given up its own
    // reference before `stop` returned.
    weak.lock()->stop();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(meta("clean"), "1");
}

TEST_F(RoomEngineTest, TransfersAreSharedCappedAndListedOldestFirst) {
    auto engine = make();
    // The 250 bytes already done are capped at the total of 100. The second request for the same
    // direction, path and storage joins the running transfer: it gets the same id, its 999 and 0
    // are ignored, and the request count rises to 2.
    auto first = engine->startTransfer(Transfer::Direction::down, "a.bin", "disk", 100, 250);
    auto again = engine->startTransfer(Transfer::Direction::down, "a.bin", "disk", 999, 0);
    auto other = engine->startTransfer(Transfer::Direction::down, "b.bin", "disk", 10, 0);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    auto runtime = engine->runtimeState();
    EXPECT_EQ(runtime.transfers.at(first).done, 100);
    EXPECT_EQ(runtime.transfers.at(first).total, 100);
    EXPECT_EQ(runtime.transferRequests.at(first), 2);

    auto status = engine->currentStatus();
    ASSERT_EQ(status.transfers.size(), 2u);
    EXPECT_LE(status.transfers[0].startedAt, status.transfers[1].startedAt);

    // Ending an unknown transfer changes nothing.
    engine->endTransfer(Uuid::random());
    EXPECT_EQ(engine->runtimeState().transfers.size(), 2u);
    // One call removes the shared transfer, although it was requested twice.
    engine->endTransfer(first);
    engine->endTransfer(other);
    EXPECT_TRUE(engine->currentStatus().transfers.empty());
}

namespace {

// A host whose first listing waits until the test lets it go, so that the engine's first
// reading of the folder is seen under way.
class HeldListingHost : public MemoryHost {
public:
    // `held_` is set once and never reset, so later listings pass straight through. The lock is
    // given up before the real listing begins, so `listing` and `release` do not wait for it. A
    // `release` that comes first is not lost, because the wait checks `released_` before it
    // sleeps.
    void enumerate(const Visitor& visitor) override {
        {
            std::unique_lock lock(gate_);
            if (!held_) {
                held_ = true;
                changed_.notify_all();
                // Bounded, so that a test that never lets go still ends.
                changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
            }
        }
        MemoryHost::enumerate(visitor);
    }
    // Says that the first listing has begun. It stays true after that listing has ended.
    bool listing() {
        std::lock_guard lock(gate_);
        return held_;
    }
    void release() {
        std::lock_guard lock(gate_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex gate_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

} // namespace

TEST_F(RoomEngineTest, TheStatusSaysStartingUntilTheFirstReadingOfTheFolderEnds) {
    auto held = std::make_shared<HeldListingHost>();
    held->add("a.txt", "a", 1);
    host = held;
    auto engine = make();
    EXPECT_FALSE(engine->currentStatus().starting);
    engine->start();
    // The flag is read only once the listing is known to be held: from then until the release, the
    // first reading cannot end, so the result does not depend on timing.
    ASSERT_TRUE(eventually([&] { return held->listing(); }));
    const RoomStatus reading = engine->currentStatus();
    EXPECT_TRUE(reading.starting);
    // The flag must also survive being written and read back, since other processes see the report
    // and not the engine.
    EXPECT_TRUE(RoomStatus::fromJson(nlohmann::json::parse(reading.encode())).starting) << reading.encode();
    held->release();
    EXPECT_TRUE(eventually([&] { return !engine->currentStatus().starting; }));
    EXPECT_EQ(engine->currentStatus().totals.files, 1);
    engine->stop();

    // Started again after a clean stop, the folder is known: nothing to read first.
    auto again = make();
    again->start();
    // Read directly after the start without waiting for a pass: the record was left clean and
    // reconciled, so the flag must not be set even for a moment.
    EXPECT_FALSE(again->currentStatus().starting);
    again->stop();
}

TEST(RoomEngineRuntime, ProgressStopsAtTheTotalAndIgnoresUnknownTransfers) {
    RoomConfig room("R", "R", MountKind::fskit, "/r", {});
    // A runtime can be built without an engine, so the arithmetic is tested with no thread, store
    // or clock.
    RoomEngine::Runtime runtime(room, PolicyEvaluator(room.effectivePolicy(), 524288), false);
    const Uuid id = Uuid::random();
    Transfer t;
    t.id = id;
    t.total = 100;
    runtime.transfers[id] = t;
    // Progress is added up: 60 and another 60 would make 120 and stop at the total of 100. The
    // largest 64-bit value is then added to 100, where a plain sum would overflow; the cap has to
    // hold there too.
    runtime.noteProgress(id, 60);
    EXPECT_EQ(runtime.transfers[id].done, 60);
    runtime.noteProgress(id, 60);
    EXPECT_EQ(runtime.transfers[id].done, 100);
    runtime.noteProgress(id, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(runtime.transfers[id].done, 100);
    // Progress may still arrive for a transfer that is gone. It must not create an entry, which
    // indexing the map with the unknown id would do.
    runtime.noteProgress(Uuid::random(), 5);
    EXPECT_EQ(runtime.transfers.size(), 1u);
}

TEST_F(RoomEngineTest, StorageStatusShowsFreeRoomLessTheReserve) {
    room.providerIDs = {"disk"};
    // The reserve is taken off the free room: 1000 - 200 leaves 800. With 100 free and a reserve
    // of 500 the result stops at 0. Without a probe the free room is unknown and stays empty,
    // which is not the same as 0.
    auto reserved = entry("disk", probe(1, 1, 1000));
    reserved.reserve = 200;
    auto over = entry("tight", probe(1, 1, 100));
    over.reserve = 500;
    providers = {reserved, over, entry("plain")};
    auto status = make()->currentStatus();
    ASSERT_EQ(status.providers.size(), 3u);
    EXPECT_EQ(status.providers.at("disk").free, 800);
    EXPECT_EQ(status.providers.at("tight").free, 0);
    EXPECT_EQ(status.providers.at("plain").free, std::nullopt);
    EXPECT_EQ(status.providers.at("plain").state, ProviderStatus::State::ready);
    EXPECT_EQ(status.providers.at("plain").message, std::nullopt);
}

TEST(RoomEngineSchedule, QuickStepOnlyWithinTheBusyIntervalUnlessAFullPassIsAsked) {
    RoomEngine::Options o;
    // Before the first full pass its end counts as infinitely long ago, so no step falls within
    // the busy interval and the first one is a full pass.
    const double never = -std::numeric_limits<double>::infinity();
    EXPECT_FALSE(RoomEngine::takesQuickStep(false, 100.0, never, o));
    // 9.9 s after the last full pass is within the 10 s, exactly 10 s no longer is. A requested
    // full pass wins even after 1 s.
    EXPECT_TRUE(RoomEngine::takesQuickStep(false, 109.9, 100.0, o));
    EXPECT_FALSE(RoomEngine::takesQuickStep(false, 110.0, 100.0, o));
    EXPECT_FALSE(RoomEngine::takesQuickStep(true, 101.0, 100.0, o));
}

TEST(RoomEngineSchedule, WaitTimeouts) {
    RoomEngine::Options o;
    const std::optional<std::int64_t> none;
    // Due times are measured against `now`, fixed at 5000, while `end` and `uptime` are a separate
    // scale used for quick steps. The two are not to be mixed when adding a case.
    auto in = [](bool changes, std::optional<std::int64_t> due, bool quick = false, double end = 0, double uptime = 0) {
        RoomEngine::WaitInputs w;
        w.changesPending = changes;
        w.nextDue = due;
        w.now = 5000;
        w.afterQuickStep = quick;
        w.lastFullPassEnd = end;
        w.uptime = uptime;
        return w;
    };
    // The shortest applicable limit wins. Idle gives 15 s, pending changes 2 s, and a later due
    // time the seconds until then. A due time already reached gives the busy interval of 10 s and
    // not 0, so a file that cannot be uploaded does not keep the loop spinning. After a quick step
    // the rest of the busy interval counts: 10 - (104 - 100) = 6, and the 0.5 s left at 109.5 is
    // raised to 1.
    struct Case {
        const char* what;
        RoomEngine::WaitInputs in;
        double timeout;
    } cases[] = {
        {"idle", in(false, none), 15.0},
        {"changes pending", in(true, none), 2.0},
        {"due in 3 s", in(false, 5003), 3.0},
        {"due in 1 s", in(false, 5001), 1.0},
        {"due now", in(false, 5000), 10.0},
        {"overdue", in(false, 0), 10.0},
        {"asked for now", in(false, -1), 10.0},
        {"due in an hour", in(false, 8600), 15.0},
        {"changes and due in 3 s", in(true, 5003), 2.0},
        {"quick step early", in(false, none, true, 100, 104), 6.0},
        {"quick step late", in(false, none, true, 100, 109.5), 1.0},
        {"quick step with changes", in(true, none, true, 100, 101), 2.0},
        {"quick step, due in 3 s", in(false, 5003, true, 100, 101), 3.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(RoomEngine::waitTimeout(c.in, o), c.timeout) << c.what;
}

TEST(RoomEngineOptions, Defaults) {
    RoomEngine::Options o;
    EXPECT_EQ(o.packThreshold, 524288);
    EXPECT_EQ(o.packTarget, 8388608);
    EXPECT_EQ(o.chunkSize, 4194304);
    EXPECT_EQ(o.fetchRunSize, 33554432);
    EXPECT_EQ(o.reconcileInterval, 21600);
    EXPECT_EQ(o.uploadConcurrency, 3);
    EXPECT_EQ(o.downloadConcurrency, 8);
    EXPECT_DOUBLE_EQ(o.idleInterval, 15.0);
    EXPECT_DOUBLE_EQ(o.busyInterval, 10.0);
    // The default clock is held against the system clock in whole seconds; the 5 s allow for a
    // slow machine.
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto now = o.clock();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 5);
}

namespace {
// Writes the row directly, so a test can store combinations that no pass would be asked to
// produce. The modification time is fixed at 77: a host file meant to match its row has to be
// added with 77 too. Empty optionals become NULL.
void insertFile(RoomStore& store, std::uint64_t id, const std::string& path, std::int64_t size, FileState state,
                std::optional<std::string> blob, std::int64_t due = 0, std::optional<Bytes> present = std::nullopt,
                std::optional<std::int64_t> ctime = std::nullopt) {
    store.db()->run("INSERT INTO files (id, path, size, mtime, state, blob, used, changed, class, due, present, ctime) "
                    "VALUES (?, ?, ?, 77, ?, ?, 0, 0, 0, ?, ?, ?)",
                    id, path, size, rawValue(state), blob, due, present, ctime);
}
} // namespace

TEST_F(RoomEngineTest, FreedRowsFillTheFreedTable) {
    {
        RoomStore store(layout.database(), false);
        // 9 MiB: three chunks of 4 MiB, one byte of bits.
        insertFile(store, 1, "big.bin", 9 << 20, FileState::evicted, "aa", 0, Bytes{0x05}, 1234);
        // Three chunks need one byte of bits and this row has two, so none of them counts as
        // present.
        insertFile(store, 2, "odd.bin", 9 << 20, FileState::evicted, "bb", 0, Bytes{0x05, 0x00});
        insertFile(store, 3, "empty.bin", 0, FileState::evicted, "cc");
        // An evicted row without a blob has nothing to be fetched from and stays out of the table,
        // as does the local row after it. That leaves three of the five.
        insertFile(store, 4, "noblob.bin", 10, FileState::evicted, std::nullopt);
        insertFile(store, 5, "local.bin", 10, FileState::local, "dd");
    }
    auto freed = make()->hotState().freed;
    ASSERT_EQ(freed.size(), 3u);
    const auto& big = freed.at(1);
    EXPECT_EQ(big.blob, "aa");
    EXPECT_EQ(big.ctime, 1234);
    EXPECT_EQ(big.chunks.count(), 3);
    // 0x05 is binary 101 with the lowest bit for chunk 0: the first and the last chunk are
    // present, the middle one is missing.
    EXPECT_TRUE(big.chunks.contains(0));
    EXPECT_FALSE(big.chunks.contains(1));
    EXPECT_TRUE(big.chunks.contains(2));
    EXPECT_EQ(freed.at(2).ctime, 77);                // no ctime: its mtime
    EXPECT_EQ(freed.at(2).chunks.presentCount(), 0); // bits of the wrong length are not trusted
    // An empty file has no chunks at all, yet it is still listed as freed.
    EXPECT_EQ(freed.at(3).chunks.count(), 0);
}

TEST_F(RoomEngineTest, FreedFilesAreMarkedOnceOnAHostThatMarksStubs) {
    host = std::make_shared<MemoryHost>(true);
    const auto unmarked = host->add("a.bin", "0123456789", 77);
    const auto marked = host->add("b.bin", "0123456789", 77);
    // Freed but without a mark, while the other file has one that differs from its blob. Marking
    // fills the gap with the blob's hash and leaves an existing mark as it is, so one call to the
    // host is enough.
    host->markFreed(unmarked, std::nullopt);
    host->markFreed(marked, "own mark");
    {
        RoomStore store(layout.database(), false);
        insertFile(store, unmarked, "a.bin", 10, FileState::evicted, "hash-a");
        insertFile(store, marked, "b.bin", 10, FileState::evicted, "hash-b");
    }
    make();
    EXPECT_EQ(host->stubMark(unmarked), "hash-a");
    EXPECT_EQ(host->stubMark(marked), "own mark");
    EXPECT_EQ(host->calls("setStubMark"), 1);
    EXPECT_EQ(meta("stubs"), "1");
    // The mark is taken away again to see whether a second engine would restore it. It must not,
    // since the record already holds "stubs" as 1.
    host->setStubMark(unmarked, std::nullopt);
    make();
    EXPECT_EQ(host->stubMark(unmarked), std::nullopt); // done once per record
}

TEST_F(RoomEngineTest, OnlyFilesThatStillAreTheirFreesPlaceholdersAreMarked) {
    host = std::make_shared<MemoryHost>(true);
    // The rows all say evicted, 10 bytes and a time of 77, and each case after the first differs
    // from that in one respect. A mark on a file that has changed since, or that holds its content
    // again, would declare real data a placeholder.
    const struct {
        const char* what;
        std::string content;
        std::int64_t mtime;
        bool freedAtHost;
        bool marked;
    } cases[] = {
        {"a placeholder", "0123456789", 77, true, true},
        {"its content is back", "0123456789", 77, false, false},
        {"another size", "012345678", 77, true, false},
        {"another modification time", "0123456789", 78, true, false},
    };
    std::vector<std::uint64_t> ids;
    {
        RoomStore store(layout.database(), false);
        for (const auto& c : cases) {
            ids.push_back(host->add(c.what, c.content, c.mtime));
            if (c.freedAtHost) host->markFreed(ids.back(), std::nullopt);
            insertFile(store, ids.back(), c.what, 10, FileState::evicted, "hash");
        }
    }
    make();
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(host->stubMark(ids[i]).has_value(), cases[i].marked) << cases[i].what;
    EXPECT_EQ(host->content(ids[1]), "0123456789");
    // The step counts as done even though three of the four files were passed over.
    EXPECT_EQ(meta("stubs"), "1");
}

// Over a real tree: a freed row whose file holds its whole content is left unmarked, while
// a placeholder that lost its mark gets it back.
class StubMarkingTest : public ::testing::Test, public vornhale::testing::TreeRoom {};

TEST_F(StubMarkingTest, AFreedRowOverWholeContentLeavesTheFileUnmarked) {
    const auto whole = write("whole.bin", "content the user still has");
    const auto placeholder = write("placeholder.bin", "content given up");
    ASSERT_TRUE(host->free(placeholder, facts(placeholder), "lost mark"));
    // `free` gave up the content and set a mark; removing the mark leaves a placeholder that can
    // be recognised by other means only.
    host->setStubMark(placeholder, std::nullopt);
    {
        RoomStore store(layout.database(), false);
        for (const auto id : {whole, placeholder}) {
            // Size and both times are copied from the file itself, so the two rows match their
            // files equally well. What tells them apart is whether the file on disk still holds
            // its content.
            const HostFile f = facts(id);
            FileRecord row;
            row.id = id;
            row.path = id == whole ? "whole.bin" : "placeholder.bin";
            row.size = f.size;
            row.mtime = f.mtime;
            row.ctime = f.ctime;
            row.state = FileState::evicted;
            row.blob = std::string(64, id == whole ? 'a' : 'b');
            store.save(row);
        }
    }
    make();
    EXPECT_EQ(mark("whole.bin"), std::nullopt);
    EXPECT_EQ(vornhale::testing::readText(tree() / "whole.bin"), "content the user still has");
    EXPECT_EQ(mark("placeholder.bin"), std::string(64, 'b'));
}

TEST_F(RoomEngineTest, NoStubMarkingOnAHostWithoutMarks) {
    {
        RoomStore store(layout.database(), false);
        insertFile(store, 1, "a.bin", 10, FileState::evicted, "hash-a");
    }
    make();
    EXPECT_EQ(host->calls("setStubMark"), 0);
    // The step is not recorded as done here, since nothing was marked.
    EXPECT_EQ(meta("stubs"), std::nullopt);
}

TEST_F(RoomEngineTest, FilesWithSeveralNamesAreKnownFromTheLinks) {
    {
        RoomStore store(layout.database(), false);
        insertFile(store, 3, "a.txt", 1, FileState::synced, "h");
        // Two links with one id are what makes a file one with several names; the path in `files`
        // is one of the two.
        store.db()->run("INSERT INTO links (id, path) VALUES (3, 'a.txt'), (3, 'b/a.txt')", SQLArguments{});
    }
    EXPECT_EQ(make()->hotState().several, (std::unordered_set<std::uint64_t>{3}));
}

TEST_F(RoomEngineTest, ReportedTotalsAreCachedUntilTheRecordChangesAndTheyAgeOrAreDropped) {
    auto engine = make();
    RoomStore& store = engine->store();
    // Inserted past the engine, so nothing tells it that its sums are out of date.
    insertFile(store, 1, "a.txt", 100, FileState::local, std::nullopt);
    engine->writeStatus();
    EXPECT_EQ(RoomStatus::load(layout.status())->totals.localBytes, 100);

    insertFile(store, 2, "b.txt", 50, FileState::local, std::nullopt);
    // At 1005 the sums of 1000 are 5 s old, so the report repeats 100 while `currentStatus` reads
    // the record and finds 150.
    clock->advance(5);
    engine->writeStatus();
    EXPECT_EQ(RoomStatus::load(layout.status())->totals.localBytes, 100); // younger than 10 s
    EXPECT_EQ(engine->currentStatus().totals.localBytes, 150);            // always read anew

    insertFile(store, 3, "c.txt", 25, FileState::local, std::nullopt);
    // Dropping the sums makes the next report read them again at once: 100 + 50 + 25 = 175, and
    // the runtime's content bytes follow.
    engine->invalidateStatusSums();
    engine->writeStatus();
    EXPECT_EQ(RoomStatus::load(layout.status())->totals.localBytes, 175);
    EXPECT_EQ(engine->runtimeState().contentBytes, 175);

    insertFile(store, 4, "d.txt", 5, FileState::local, std::nullopt);
    // The sums were last read at 1005. At 1015 they are exactly 10 s old, which is already too
    // old, so the new 5 bytes are counted.
    clock->advance(10);
    engine->writeStatus();
    EXPECT_EQ(RoomStatus::load(layout.status())->totals.localBytes, 180);
    EXPECT_EQ(RoomStatus::load(layout.status())->totals.pendingFiles, 4);
}

TEST_F(RoomEngineTest, LoopWaitsForTheNextDueUpload) {
    // The status writer waits a second at a time, so no case waits until 1001.
    struct Case {
        std::int64_t due; // from the clock's time; below: an upload-now request
        double deadline;
    } cases[] = {{3, 1003.0}, {7, 1007.0}, {3600, 1015.0}, {-1, 1010.0}};
    for (const auto& c : cases) {
        fs::remove_all(layout.root);
        // The host holds the file, and the record was sorted into the current kinds and
        // reconciled when the folder last stopped, so the row starts as it is; with no storage
        // at hand nothing is uploaded.
        host = std::make_shared<MemoryHost>();
        const auto id = host->add("a.txt", "x", 77);
        auto engine = make();
        engine->sortFilesAgain();
        const std::int64_t due = c.due < 0 ? -1 : clock->wallNow() + c.due;
        insertFile(engine->store(), id, "a.txt", 1, FileState::local, std::nullopt, due);
        engine->store().setMeta("clean", "1");
        engine->store().setMeta("reconciled", "1");
        engine->start();
        EXPECT_TRUE(clock->awaitWaitUntil(c.deadline)) << "due " << c.due;
        // An unchanged due time shows that the deadline came from the row as it was inserted and
        // not from one rescheduled by the pass.
        EXPECT_EQ(engine->store().file(id)->due, due) << "due " << c.due;
        engine->stop();
    }
}

// A record damaged under a running engine stops the engine's work, and the status says why,
// instead of every pass failing on it again.
TEST(RoomEngineRecordFaultTest, ARecordDamagedWhileRunningStopsTheWorkAndTheStatusSaysSo) {
    vornhale::testing::TreeRoom room;
    room.make();
    room.engine->start();
    ASSERT_TRUE(eventually([&] { return room.store().meta("reconciled").has_value(); }));
    const auto first = room.write("before.txt", "b");
    room.engine->noteChange(first);
    room.engine->nudge();
    // A change is recorded normally first, so the failure seen later is due to the damage and not
    // to the setup.
    ASSERT_TRUE(eventually([&] { return room.store().file(first).has_value(); }));

    // Another connection moves everything into the database file, then its table pages are
    // scribbled over; the engine's next read finds them so.
    {
        SQLiteDatabase other(room.layout.database(), false);
        other.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    {
        std::fstream f(room.layout.database(), std::ios::in | std::ios::out | std::ios::binary);
        const auto size = static_cast<std::streamoff>(fs::file_size(room.layout.database()));
        ASSERT_GT(size, 8192);
        // The first 4096 bytes stay, and with them the header, so the file is still taken for a
        // database and the fault shows when other pages are read. The size check above makes sure
        // that there are such pages.
        f.seekp(4096);
        const std::string scribble(static_cast<std::size_t>(size - 4096), '\xff');
        f.write(scribble.data(), static_cast<std::streamsize>(scribble.size()));
        ASSERT_TRUE(f);
    }
    const auto second = room.write("after.txt", "a");
    room.engine->noteChange(second);
    room.engine->nudge();

    // The clock moves on with each try because the writer reports once per second of that clock;
    // without this the error would never reach the file.
    ASSERT_TRUE(eventually([&] {
        room.waits->advance(1); // the status writer's second
        const auto status = RoomStatus::load(room.layout.status());
        return status && status->lastError && status->lastError->find("record") != std::string::npos;
    }));
    EXPECT_TRUE(eventually([&] { return !room.engine->runtimeState().working; }));
    // The loop no longer takes notes it cannot record.
    const auto third = room.write("later.txt", "l");
    room.engine->noteChange(third);
    room.engine->nudge();
    // That something does not happen cannot be awaited, so the loop gets half a second of real
    // time in which it could have taken the note.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The note is still among the pending changes, so it was neither recorded nor dropped.
    EXPECT_TRUE(room.engine->hotState().changed.contains(third));
    room.engine->stop();
    const auto status = RoomStatus::load(room.layout.status());
    ASSERT_TRUE(status);
    // The final report of the stop must keep the error, or the reason would vanish together with
    // the engine.
    EXPECT_TRUE(status->lastError);
}

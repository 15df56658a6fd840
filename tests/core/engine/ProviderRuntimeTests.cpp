/*
 * Checks the record the engine keeps of each storage (speeds, quota, failures, back-off), first
 * alone and then inside a running RoomEngine. The first half calls the record's methods with
 * made-up times and reads its fields. In the second half the engine gets its storages from a
 * factory that hands out the instances held in Storages, so a test can reach the same object to
 * cue faults, set a connect hook or count calls. Storages is shared by the whole binary and must
 * be reset before each engine is made. Time moves only when a test advances the manual clock.
 */
#include "core/engine/ProviderRuntime.hpp"

#include <gtest/gtest.h>

#include "core/engine/EngineError.hpp"
#include "core/engine/RoomEngine.hpp"
#include "storage/LocalFolderProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "storage/ProviderRegistry.hpp"
#include "LocalFolderStorages.hpp"
#include "support/FaultyStorage.hpp"
#include "support/ManualClock.hpp"
#include "support/MemoryHost.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::FaultyStorage;
using vornhale::testing::localFolderEntry;
using vornhale::testing::ManualClock;
using vornhale::testing::MemoryHost;
using vornhale::testing::TempDir;
using Op = FaultyStorage::Operation;

namespace {

// None of the tests of the record connects, so the path need not exist.
ProviderRuntime runtime() { return ProviderRuntime(localFolderEntry("a", "/srv/a"), 0); }

// A local-folder storage behind a fault wrapper, with a hook run when it connects.
class HookedStorage : public FaultyStorage {
public:
    using FaultyStorage::FaultyStorage;
    // Runs inside the engine's own call to connect, which lets a test change the engine's setup at
    // the very moment a connection is being made. Left empty, connecting is plain.
    std::function<void()> onConnect;
    void connect(std::stop_token stop = {}) override {
        // Before the real connect, so that the change is already in place when the engine gets its
        // connection back.
        if (onConnect) onConnect();
        FaultyStorage::connect(stop);
    }
};

// The storages the registry hands out in this test binary: one per id, made on demand.
struct Storages {
    // Guards both maps: a started engine may make storages while the test looks one up.
    std::mutex lock;
    std::map<std::string, std::shared_ptr<HookedStorage>> made;
    // Counts calls of the factory, not objects: a second make for an id gives the same storage
    // again but is counted.
    std::map<std::string, int> makes;

    static Storages& shared() {
        static Storages s;
        return s;
    }
    // Drops the storages of the test before, with their cues, hooks and counts, and installs the
    // factory again.
    void reset() {
        std::lock_guard guard(lock);
        made.clear();
        makes.clear();
        vornhale::testing::makeLocalFolderStorages([](const ProviderConfig& config) {
            auto& self = shared();
            // Taken anew for each make, as the factory runs later, long after the guard of reset()
            // is gone.
            std::lock_guard guard(self.lock);
            ++self.makes[config.id];
            // Looked up by id alone: an entry with the same id but another path still gets the
            // storage made first.
            auto& storage = self.made[config.id];
            if (!storage) storage = std::make_shared<HookedStorage>(std::make_shared<LocalFolderProvider>(config));
            return std::static_pointer_cast<StorageProvider>(storage);
        });
    }
    // The storage the next make gives, so cues can be set before first use.
    std::shared_ptr<HookedStorage> of(const ProviderEntry& entry) {
        std::lock_guard guard(lock);
        // Shares the map with the factory but does not count as a make, so looking at a storage
        // from a test leaves makesOf() as it was.
        auto& storage = made[entry.config.id];
        if (!storage) storage = std::make_shared<HookedStorage>(std::make_shared<LocalFolderProvider>(entry.config));
        return storage;
    }
    int makesOf(const std::string& id) {
        std::lock_guard guard(lock);
        return makes[id];
    }
};

} // namespace

// ---- The record of one storage.

TEST(ProviderRuntimeTest, AFreshRuntimeWithoutProbeHasDefaultSpeedsAndNoQuota) {
    const auto r = runtime();
    EXPECT_EQ(r.uploadSpeed, 2'000'000);
    EXPECT_EQ(r.downloadSpeed, 8'000'000);
    EXPECT_FALSE(r.quota);
    // Without a reading the free room is unknown, which is not the same as 0.
    EXPECT_FALSE(r.freeRoom());
    EXPECT_TRUE(r.accepts);
    EXPECT_FALSE(r.connected);
    EXPECT_TRUE(r.quotaDue(1'700'000'000)); // the first pass reads it
}

TEST(ProviderRuntimeTest, AProbeSeedsSpeedsQuotaAndObjectLimit) {
    ProviderProbe probe;
    probe.uploadSpeed = 123;
    probe.downloadSpeed = 456;
    // Total, used and free; the used figure is left out.
    probe.quota = ProviderQuota(1000, std::nullopt, 400);
    probe.capabilities.maxObjectSize = 99;
    ProviderEntry e = localFolderEntry("a", "/srv/a");
    e.probe = probe;
    e.reserve = 150;
    e.billing = ProviderBilling::metered;
    ProviderRuntime r(e, 3);
    EXPECT_EQ(r.uploadSpeed, 123);
    EXPECT_EQ(r.downloadSpeed, 456);
    // Free room is 400 - 150 kept in reserve = 250, followed by the total of 1000 and the probe's
    // object limit of 99.
    EXPECT_EQ(r.candidate(), (PlacementCandidate{"a", ProviderBilling::metered, 250, 1000, 99}));
}

TEST(ProviderRuntimeTest, FreeRoomTakesOffReserveAndSentBytesAndNeverGoesNegative) {
    auto r = runtime();
    r.quota = ProviderQuota(std::nullopt, std::nullopt, 100'000'000);
    r.entry.reserve = 30'000'000;
    r.noteSent(50'000'000);
    // 100 million free - 30 million reserve - 50 million sent since the reading.
    EXPECT_EQ(r.freeRoom(), 20'000'000);
    r.noteSent(30'000'000);
    // Sent bytes add up to 80 million, so the sum would be -10 million; it stops at 0.
    EXPECT_EQ(r.freeRoom(), 0);
    r.quota = ProviderQuota(1000, 1000); // only total and used: free is computed as 0
    EXPECT_EQ(r.freeRoom(), 0);
}

TEST(ProviderRuntimeTest, BackOffTable) {
    // The wait starts at 30 s and doubles: the sixth would be 960, which a rate limit caps at 900.
    // Other failures go on to 1920, and the eighth, 3840, is capped at 3600.
    const std::vector<std::int64_t> rateLimited = {30, 60, 120, 240, 480, 900, 900, 900, 900};
    const std::vector<std::int64_t> other = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600};
    for (int failures = 1; failures <= 9; ++failures) {
        EXPECT_EQ(ProviderRuntime::backOff(failures, true), rateLimited[failures - 1]) << failures;
        EXPECT_EQ(ProviderRuntime::backOff(failures, false), other[failures - 1]) << failures;
    }
    // The doubling must not run on with the count, or it would overflow long before this many
    // failures.
    EXPECT_EQ(ProviderRuntime::backOff(1'000'000, false), 3600);
}

TEST(ProviderRuntimeTest, GenericFailuresBlockLongerEachTimeUntilASuccess) {
    auto r = runtime();
    r.connected = true;
    const std::int64_t now = 5000;
    for (std::int64_t expected : {30, 60, 120}) {
        r.noteFailure(ProviderError::unavailable("The share is gone."), now);
        EXPECT_EQ(r.blockedUntil, now + expected);
        // A counted failure marks the connection as gone, so the next use connects again.
        EXPECT_FALSE(r.connected);
        EXPECT_EQ(r.lastError, "The share is gone.");
        // The block ends at blockedUntil itself: one second earlier the storage is still passed
        // over. Being unconnected does not keep it from taking content.
        EXPECT_FALSE(r.takesContent(now + expected - 1));
        EXPECT_TRUE(r.takesContent(now + expected));
    }
    EXPECT_EQ(r.failures, 3);
    r.noteSuccess();
    EXPECT_EQ(r.failures, 0);
    EXPECT_EQ(r.blockedUntil, 0);
    EXPECT_FALSE(r.lastError);
    // Errors of other types count like a storage's own. The success above has put the table back
    // to its start, so this waits 30 s and the next 60.
    r.noteFailure(PosixError("statvfs /srv/a", EIO), now);
    EXPECT_EQ(r.blockedUntil, now + 30);
    r.noteFailure(EngineError::storageUnavailable("No place."), now);
    EXPECT_EQ(r.blockedUntil, now + 60);
}

TEST(ProviderRuntimeTest, RateLimitsKeepTheConnectionAndHonourRetryAfter) {
    auto r = runtime();
    r.connected = true;
    r.noteFailure(ProviderError::rateLimited(12.7), 100);
    // The service's own figure replaces the table's 30 s, with the fraction dropped: 100 + 12.
    EXPECT_EQ(r.blockedUntil, 112);
    EXPECT_EQ(r.failures, 1);
    // A storage that asks to slow down did answer, so its connection stays.
    EXPECT_TRUE(r.connected);
    for (int i = 0; i < 4; ++i) r.noteFailure(ProviderError::rateLimited(), 100);
    r.noteFailure(ProviderError::rateLimited(), 100); // the sixth
    EXPECT_EQ(r.failures, 6);
    // Without a figure the table applies: the sixth failure waits 900 s. The same count of other
    // failures, below, waits 960.
    EXPECT_EQ(r.blockedUntil, 1000);
    auto g = runtime();
    for (int i = 0; i < 6; ++i) g.noteFailure(ProviderError::other("boom"), 100);
    EXPECT_EQ(g.blockedUntil, 1060);
}

TEST(ProviderRuntimeTest, AbsurdRetryAfterIsBounded) {
    struct Case {
        double retryAfter;
        std::int64_t delay;
    };
    // A negative wait becomes none and a huge or infinite one the longest allowed. NaN says
    // nothing, so the table's first step of 30 s is used.
    for (const Case c : {Case{-5, 0}, Case{1e300, ProviderRuntime::longestRetryAfter},
                         Case{std::numeric_limits<double>::infinity(), ProviderRuntime::longestRetryAfter},
                         Case{std::numeric_limits<double>::quiet_NaN(), 30}}) {
        auto r = runtime();
        r.noteFailure(ProviderError::rateLimited(c.retryAfter), 1000);
        EXPECT_EQ(r.blockedUntil, 1000 + c.delay) << c.retryAfter;
    }
    auto r = runtime();
    r.noteFailure(ProviderError::rateLimited(100), std::numeric_limits<std::int64_t>::max() - 10);
    // The end of the wait stops at the largest value; adding 100 to a time 10 below it would
    // overflow.
    EXPECT_EQ(r.blockedUntil, std::numeric_limits<std::int64_t>::max());
}

TEST(ProviderRuntimeTest, SignInAndConfigurationErrorsNeedAttentionWithoutCounting) {
    struct Case {
        ProviderError error;
        std::string attention;
    };
    for (const auto& c : {Case{ProviderError::unauthorized(), "Sign-in is required."},
                          Case{ProviderError::unauthorized("The key was revoked."), "The key was revoked."},
                          Case{ProviderError::invalidConfiguration("No bucket."), "No bucket."}}) {
        auto r = runtime();
        r.connected = true;
        r.noteFailure(c.error, 100);
        EXPECT_EQ(r.needsAttention, c.attention);
        EXPECT_EQ(r.lastError, std::string(c.error.what()));
        // Waiting does not cure these, so there is no back-off; needsAttention alone keeps the
        // storage from being used or asked for its quota.
        EXPECT_EQ(r.failures, 0);
        EXPECT_EQ(r.blockedUntil, 0);
        EXPECT_TRUE(r.connected);
        EXPECT_FALSE(r.takesContent(100));
        EXPECT_FALSE(r.quotaDue(100));
        r.noteSuccess();
        EXPECT_EQ(r.needsAttention, c.attention); // only a new runtime clears it
    }
}

// One missing object says nothing about the storage as a whole, so it stays in use.
TEST(ProviderRuntimeTest, NotFoundChangesOnlyTheLastError) {
    auto r = runtime();
    r.connected = true;
    r.noteFailure(ProviderError::notFound(), 100);
    EXPECT_EQ(r.lastError, std::string(ProviderError::notFound().what()));
    EXPECT_EQ(r.failures, 0);
    EXPECT_EQ(r.blockedUntil, 0);
    EXPECT_TRUE(r.connected);
    EXPECT_FALSE(r.needsAttention);
    EXPECT_FALSE(r.full);
    EXPECT_TRUE(r.takesContent(100));
}

TEST(ProviderRuntimeTest, QuotaReadingsClearFullOnlyAboveSixtyFourMebibytesOrWithoutFigures) {
    struct Case {
        ProviderQuota reading;
        bool full;
    };
    // 64 * 1024 * 1024. Exactly this much free leaves the storage full; one byte more clears it.
    const std::int64_t mib64 = 67108864;
    // A reading with no figures at all clears the mark, since nothing could ever clear it
    // otherwise. One with a total but no free figure keeps it.
    for (const auto& c : {Case{ProviderQuota(std::nullopt, std::nullopt, mib64), true},
                          Case{ProviderQuota(std::nullopt, std::nullopt, mib64 + 1), false},
                          Case{ProviderQuota(), false}, Case{ProviderQuota(1'000'000'000'000, std::nullopt), true}}) {
        auto r = runtime();
        r.noteSent(500);
        r.noteFailure(ProviderError::quotaExceeded(), 100);
        EXPECT_TRUE(r.full);
        // Zero makes the next reading due at once.
        EXPECT_EQ(r.quotaCheckedAt, 0);
        EXPECT_FALSE(r.takesContent(100));
        r.noteQuota(c.reading, 200);
        EXPECT_EQ(r.full, c.full);
        EXPECT_EQ(r.quotaCheckedAt, 200);
        // The new reading already covers the 500 bytes sent, so they must not be taken off it
        // again.
        EXPECT_EQ(r.uploadedSinceQuota, 0);
    }
    auto r = runtime();
    r.noteQuota(ProviderQuota(std::nullopt, std::nullopt, 10), 200);
    EXPECT_FALSE(r.full); // a reading never sets it
}

TEST(ProviderRuntimeTest, SpeedEstimatesMoveOnlyForLargeSlowEnoughTransfers) {
    double speed = 1000;
    // One byte short of 1 MiB, then a transfer of only 0.05 s: neither says enough about the speed
    // to move the estimate.
    ProviderRuntime::noteSpeed(speed, 1048575, 1.0);
    ProviderRuntime::noteSpeed(speed, 10'000'000, 0.05);
    EXPECT_EQ(speed, 1000);
    ProviderRuntime::noteSpeed(speed, 2'000'000, 2.0);
    // The new sample, 2,000,000 bytes in 2 s, weighs 30 percent: 700 + 300,000 = 300,700.
    EXPECT_DOUBLE_EQ(speed, 0.7 * 1000 + 0.3 * 1'000'000);
}

TEST(ProviderRuntimeTest, CancellationsAreRecognised) {
    EXPECT_TRUE(isCancellation(OperationCancelled()));
    EXPECT_FALSE(isCancellation(ProviderError::unavailable("x")));
    std::stop_source source;
    source.request_stop();
    // Once a stop was requested, whatever error comes out of the call counts as the cancellation.
    EXPECT_TRUE(isCancellation(ProviderError::unavailable("x"), source.get_token()));
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(OperationCancelled())));
}

// ---- The engine's runtimes over real local-folder storages.

class EngineRuntimesTest : public ::testing::Test {
protected:
    // Declared first, as the layout and the entries below take their paths from it.
    TempDir dir;
    RoomLayout layout{dir / "Rooms" / "R1"};
    // The folder uses "a" and "b"; "c" is set up as well but is not one of its storages.
    RoomConfig room{"R1", "Docs", MountKind::fskit, "/home/u/Docs", {"a", "b"}};
    std::vector<ProviderEntry> entries{localFolderEntry("a", dir / "st-a"), localFolderEntry("b", dir / "st-b"),
                                       localFolderEntry("c", dir / "st-c")};
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<RoomEngine> engine;

    void SetUp() override {
        // Has to come before make(): an engine made earlier could get the storages of the test
        // before.
        Storages::shared().reset();
        for (const auto& e : entries) fs::create_directories(e.config.settings.at("path"));
    }

    // Called by each test and not by SetUp, so that a test can first change the room, the entries
    // or the cues.
    void make(bool paused = false) {
        RoomEngine::Options o;
        // Both of the engine's clocks come from the one manual clock, so an advance moves
        // back-offs and quota intervals together, without real waiting.
        o.clock = clock->wallClock();
        o.waitClock = clock;
        engine = RoomEngine::create(layout, room, entries, paused, host, std::make_shared<MemorySecretStore>(), o);
    }
    std::shared_ptr<HookedStorage> storage(int i) { return Storages::shared().of(entries[i]); }
    // Gives a copy of the record as it is now; call it again after a change.
    ProviderRuntime runtimeOf(const std::string& id) { return engine->runtimeState().providers.at(id); }
    ProviderStatus statusOf(const std::string& id) { return engine->currentStatus().providers.at(id); }
    std::vector<std::string> candidateIDs() {
        std::vector<std::string> ids;
        for (const auto& c : engine->placementCandidates()) ids.push_back(c.id);
        return ids;
    }
};

TEST_F(EngineRuntimesTest, ProviderMakesAndConnectsOnceAndReachesStoragesOutsideTheFolder) {
    make();
    auto a = engine->provider("a");
    EXPECT_EQ(engine->provider("a"), a);
    EXPECT_EQ(storage(0)->calls(Op::connect), 1);
    EXPECT_EQ(Storages::shared().makesOf("a"), 1);
    EXPECT_TRUE(runtimeOf("a").connected);
    // Not one of the folder's: still reachable, e.g. to fetch what it holds.
    EXPECT_EQ(engine->provider("c"), storage(2));
    // Content can be fetched from it, but no new content is placed there.
    EXPECT_FALSE(runtimeOf("c").accepts);
}

TEST_F(EngineRuntimesTest, AFailedConnectPassesItsErrorAndKeepsNoInstance) {
    make();
    // The cue is used up by one connect, so the second call below succeeds.
    storage(0)->fail(Op::connect, ProviderError::unavailable("The disk is not there."));
    try {
        engine->provider("a");
        FAIL() << "connected";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e, ProviderError::unavailable("The disk is not there."));
    }
    EXPECT_FALSE(runtimeOf("a").instance);
    EXPECT_EQ(runtimeOf("a").failures, 0); // the caller decides what a failure means
    engine->provider("a");
    // The failed instance was not kept, so the engine asked the factory again.
    EXPECT_EQ(Storages::shared().makesOf("a"), 2);
    EXPECT_TRUE(runtimeOf("a").connected);
}

TEST_F(EngineRuntimesTest, ACountedFailureMakesTheNextUseConnectAgain) {
    make();
    auto a = engine->provider("a");
    engine->noteProviderFailure("a", ProviderError::other("Broken pipe."));
    EXPECT_FALSE(runtimeOf("a").connected);
    // Only the connection is given up, not the instance: the same object connects a second time,
    // and a third after dropConnection, while the factory is asked once.
    EXPECT_EQ(engine->provider("a"), a);
    EXPECT_EQ(storage(0)->calls(Op::connect), 2);
    engine->dropConnection("a");
    engine->provider("a");
    EXPECT_EQ(storage(0)->calls(Op::connect), 3);
    EXPECT_EQ(Storages::shared().makesOf("a"), 1);
}

TEST_F(EngineRuntimesTest, UnknownAndPausedStoragesAreRefused) {
    make(true);
    try {
        engine->provider("a");
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_EQ(e, EngineError::networkPaused());
    }
    // The pause is checked before the storage is touched.
    EXPECT_EQ(storage(0)->calls(Op::connect), 0);
    engine->apply(room, entries, false);
    try {
        engine->provider("gone");
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_EQ(std::string(e.what()), "The storage that holds this content is no longer set up.");
    }
    engine->noteProviderFailure("gone", ProviderError::other("x")); // changes nothing, throws nothing
    engine->noteProviderSuccess("gone");
    engine->noteProviderSent("gone", 5);
}

TEST_F(EngineRuntimesTest, PausedWhileConnectingKeepsTheConnectionButRefuses) {
    make();
    // The network is paused from inside provider(), after its first check has passed.
    storage(0)->onConnect = [&] { engine->apply(room, entries, true); };
    EXPECT_THROW(engine->provider("a"), EngineError);
    // The connection was made and is kept for when the pause ends, although this caller is turned
    // away.
    EXPECT_TRUE(runtimeOf("a").connected);
    EXPECT_EQ(runtimeOf("a").instance, storage(0));
}

TEST_F(EngineRuntimesTest, ARuntimeReplacedWhileConnectingDoesNotGetTheOldInstance) {
    make();
    auto changed = entries;
    changed[0].config.settings["path"] = (dir / "st-b").string();
    // The entry's path changes while its old storage is connecting, so the engine has a fresh
    // record by the time the connect returns.
    storage(0)->onConnect = [&] { engine->apply(room, changed, false); };
    auto old = engine->provider("a");
    EXPECT_EQ(old, storage(0)); // the caller still gets what it connected
    // Storing the old instance in the fresh record would send content for the new path to the old
    // folder.
    EXPECT_FALSE(runtimeOf("a").instance);
    EXPECT_FALSE(runtimeOf("a").connected);
}

TEST_F(EngineRuntimesTest, CancellationsAreNeverCounted) {
    make();
    engine->noteProviderFailure("a", OperationCancelled());
    std::stop_source source;
    source.request_stop();
    // An ordinary error, but its stop was already requested, so it is taken as the cancellation
    // and leaves no trace in the record.
    engine->noteProviderFailure("a", ProviderError::unavailable("x"), source.get_token());
    const auto r = runtimeOf("a");
    EXPECT_EQ(r.failures, 0);
    EXPECT_EQ(r.blockedUntil, 0);
    EXPECT_FALSE(r.lastError);
}

TEST_F(EngineRuntimesTest, StatusFollowsWaitingRecoveryAttentionAndFull) {
    make();
    const std::string unavailable = ProviderError::unavailable("The share does not answer.").what();
    engine->noteProviderFailure("a", ProviderError::unavailable("The share does not answer."));
    EXPECT_EQ(statusOf("a").state, ProviderStatus::State::waiting);
    EXPECT_EQ(statusOf("a").message, unavailable);
    EXPECT_EQ(candidateIDs(), (std::vector<std::string>{"b"}));
    clock->advance(30);
    // The time alone brings the storage back, at exactly 30 s; the failure count stays until a
    // success is noted.
    EXPECT_EQ(statusOf("a").state, ProviderStatus::State::ready);
    EXPECT_EQ(candidateIDs(), (std::vector<std::string>{"a", "b"}));
    engine->noteProviderSuccess("a");
    EXPECT_EQ(runtimeOf("a").failures, 0);

    engine->noteProviderFailure("b", ProviderError::quotaExceeded());
    EXPECT_EQ(statusOf("b").state, ProviderStatus::State::full);
    engine->noteProviderFailure("a", ProviderError::unauthorized());
    EXPECT_EQ(statusOf("a").state, ProviderStatus::State::needsAttention);
    EXPECT_EQ(statusOf("a").message, "Sign-in is required.");
    // "b" is full and "a" needs sign-in, so nothing is left to place content on.
    EXPECT_TRUE(candidateIDs().empty());

    // Changed secrets give a fresh runtime, which no longer needs attention.
    entries[0].secretsChangedAt = Date{} + std::chrono::seconds(1);
    engine->apply(room, entries, false);
    EXPECT_EQ(statusOf("a").state, ProviderStatus::State::ready);
    // Another change of the entry keeps the runtime's state.
    entries[1].reserve = 5;
    engine->apply(room, entries, false);
    // A fresh record would have lost the full mark, so it shows that the old one was carried over.
    EXPECT_EQ(statusOf("b").state, ProviderStatus::State::full);
}

TEST_F(EngineRuntimesTest, CandidatesFollowTheFoldersOrderAndSkipDisabledAndForeignStorages) {
    // Set before make(), which hands the room to the engine.
    room.providerIDs = {"b", "a"};
    make();
    EXPECT_EQ(candidateIDs(), (std::vector<std::string>{"b", "a"}));
    entries[1].enabled = false;
    engine->apply(room, entries, false);
    EXPECT_EQ(candidateIDs(), (std::vector<std::string>{"a"}));
    // Without a probe the object limit is the instance's, once there is one.
    engine->provider("a");
    EXPECT_EQ(engine->placementCandidates().front().maxObjectSize, storage(0)->capabilities().maxObjectSize);
}

TEST_F(EngineRuntimesTest, QuotasAreReadOnceAnIntervalFromTheFoldersStoragesOnly) {
    entries[1].enabled = false; // still read
    make();
    engine->refreshQuotas();
    EXPECT_EQ(storage(0)->calls(Op::quota), 1);
    EXPECT_EQ(storage(1)->calls(Op::quota), 1);
    EXPECT_EQ(storage(2)->calls(Op::quota), 0); // not one of the folder's
    const auto a = runtimeOf("a");
    // The total below is read through inner(), past the fault wrapper, so that it does not add to
    // the quota calls counted here.
    ASSERT_TRUE(a.quota);
    // The disk's free figure moves with whatever else writes to it; its size does not.
    EXPECT_EQ(a.quota->total, storage(0)->inner()->quota().total);
    ASSERT_TRUE(a.quota->free);
    EXPECT_EQ(a.quotaCheckedAt, clock->wallNow());
    EXPECT_EQ(statusOf("a").free, a.quota->free);

    engine->noteProviderSent("a", 4096);
    // The sent bytes come off the last reading; a nearly full disk would give 0.
    EXPECT_EQ(runtimeOf("a").freeRoom(), std::max<std::int64_t>(*a.quota->free - 4096, 0));
    // The interval is 900 s: at 899 nothing is read, and one second later the quota is due.
    clock->advance(899);
    engine->refreshQuotas();
    EXPECT_EQ(storage(0)->calls(Op::quota), 1);
    clock->advance(1);
    engine->refreshQuotas();
    EXPECT_EQ(storage(0)->calls(Op::quota), 2);
    EXPECT_EQ(runtimeOf("a").uploadedSinceQuota, 0);
}

TEST_F(EngineRuntimesTest, AFailedQuotaReadingCountsAsReadingAndFailure) {
    make();
    storage(0)->fail(Op::quota, ProviderError::unavailable("Nothing answers."));
    const auto start = clock->wallNow();
    engine->refreshQuotas();
    auto a = runtimeOf("a");
    // The failed try counts as a reading, so the storage is not asked again on every pass.
    EXPECT_EQ(a.quotaCheckedAt, start);
    EXPECT_EQ(a.failures, 1);
    EXPECT_EQ(a.blockedUntil, start + 30);
    EXPECT_EQ(runtimeOf("b").failures, 0); // the next storage is still read
    EXPECT_EQ(storage(1)->calls(Op::quota), 1);
    // Once the back-off has passed, the storage connects again before it is read.
    storage(0)->fail(Op::connect, ProviderError::unavailable("Nothing answers."));
    // Past both the 30 s back-off and the 900 s interval.
    clock->advance(900);
    engine->refreshQuotas();
    EXPECT_EQ(runtimeOf("a").failures, 2);
    // The first failure dropped the connection, so this pass connects before it reads. That
    // connect fails and is counted as the second failure.
    EXPECT_EQ(storage(0)->calls(Op::connect), 2);
}

TEST_F(EngineRuntimesTest, BlockedStoragesAreNotAskedForTheirQuota) {
    make();
    engine->refreshQuotas();
    // The eighth failure in a row reaches the longest back-off of 3600 s.
    for (int i = 0; i < 8; ++i) engine->noteProviderFailure("a", ProviderError::other("Broken pipe."));
    EXPECT_EQ(runtimeOf("a").blockedUntil, clock->wallNow() + 3600);
    clock->advance(900);
    engine->refreshQuotas();
    // After 900 s both quotas are due by the interval, but "a" is still blocked and only "b" is
    // read.
    EXPECT_EQ(storage(0)->calls(Op::quota), 1);
    EXPECT_EQ(storage(1)->calls(Op::quota), 2);
    // 900 + 2700 = 3600 s, the very end of the block.
    clock->advance(2700);
    engine->refreshQuotas();
    EXPECT_EQ(storage(0)->calls(Op::quota), 2);
}

TEST_F(EngineRuntimesTest, ACancelledQuotaReadingIsNotCounted) {
    make();
    storage(0)->cue(Op::quota, FaultyStorage::Fail{std::make_exception_ptr(OperationCancelled())});
    engine->refreshQuotas();
    EXPECT_EQ(runtimeOf("a").failures, 0);
    // Not a failure, yet the time is noted, so the next reading waits for the interval.
    EXPECT_EQ(runtimeOf("a").quotaCheckedAt, clock->wallNow());
}

TEST_F(EngineRuntimesTest, PausedNetworkReadsNoQuota) {
    make(true);
    engine->refreshQuotas();
    EXPECT_EQ(storage(0)->calls(Op::quota), 0);
    // Still 0, so the quota is due as soon as the network is back.
    EXPECT_EQ(runtimeOf("a").quotaCheckedAt, 0);
}

TEST_F(EngineRuntimesTest, ARefusedUploadMakesTheStorageFullUntilTheNextReading) {
    make();
    engine->refreshQuotas();
    // Far less than the 900 s interval, so the second reading below can come only from the refused
    // upload.
    clock->advance(10);
    engine->noteProviderFailure("a", ProviderError::quotaExceeded());
    EXPECT_EQ(candidateIDs(), (std::vector<std::string>{"b"}));
    engine->refreshQuotas(); // due again at once
    EXPECT_EQ(storage(0)->calls(Op::quota), 2);
    const auto free = runtimeOf("a").quota->free;
    ASSERT_TRUE(free);
    // The real disk decides how much is free, so the expected mark is worked out from the reading:
    // 64 MiB or less keeps the storage full.
    EXPECT_EQ(runtimeOf("a").full, *free <= 67108864);
}

TEST_F(EngineRuntimesTest, SpeedsFollowLargeTransfers) {
    make();
    engine->noteProviderSpeed("a", Transfer::Direction::up, 4'000'000, 1.0);
    engine->noteProviderSpeed("a", Transfer::Direction::down, 100, 1.0);
    // 1,400,000 + 1,200,000 = 2,600,000 bytes per second. The 100 bytes downloaded are too few to
    // move the other estimate.
    EXPECT_DOUBLE_EQ(runtimeOf("a").uploadSpeed, 0.7 * 2'000'000 + 0.3 * 4'000'000);
    EXPECT_EQ(runtimeOf("a").downloadSpeed, 8'000'000);
}

TEST_F(EngineRuntimesTest, AReadingOfAStorageReplacedMeanwhileIsDropped) {
    make();
    auto changed = entries;
    changed[0].config.settings["path"] = (dir / "st-b").string();
    // The setup changes during the connect that precedes the reading.
    storage(0)->onConnect = [&] { engine->apply(room, changed, false); };
    engine->refreshQuotas();
    // The old storage is still asked, but its answer belongs to a folder the entry no longer names
    // and must not end up in the new record.
    EXPECT_EQ(storage(0)->calls(Op::quota), 1);
    EXPECT_FALSE(runtimeOf("a").quota);
    EXPECT_EQ(runtimeOf("a").quotaCheckedAt, 0); // the new setup is read at the next pass
}

TEST_F(EngineRuntimesTest, ARunningEngineReadsItsStoragesQuotasInItsPasses) {
    make();
    engine->start();
    // The passes run on the engine's own time, so the test waits for both calls to appear and
    // keeps the outcome until the engine has stopped.
    const bool read = vornhale::testing::eventually(
        [&] { return storage(0)->calls(Op::quota) >= 1 && storage(1)->calls(Op::quota) >= 1; });
    engine->stop();
    EXPECT_TRUE(read);
    EXPECT_TRUE(runtimeOf("a").quota);
    EXPECT_EQ(storage(2)->calls(Op::quota), 0);
}

/*
 * Runs the storage probe against local folders behind a fault wrapper and checks what it measures,
 * which steps it reports, how it fails and what it leaves behind. A test makes a storage, may cue
 * a fault on it, and calls probe() or failureOf(), which goes through probe() too. The steps
 * reported on the way gather in one shared list, which the tests then compare along with the
 * wrapper's call counts, the objects still stored and the temporary folder. The last test checks
 * the speed arithmetic alone, without a storage.
 */
#include "core/engine/ProviderProber.hpp"

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "storage/LocalFolderProvider.hpp"
#include "support/FaultyStorage.hpp"
#include "support/TestSupport.hpp"
#include "support/TmpfsMount.hpp"

namespace vornhale {
namespace {

namespace fs = std::filesystem;
using Step = ProviderProber::Step;
using testing::FaultyStorage;
using testing::TempDir;

// Points the temporary directory at a folder of the test's own, so that what
// the prober leaves there can be seen.
class ProviderProberTests : public ::testing::Test {
protected:
    void SetUp() override {
        // Left empty when the variable was not set at all, so that TearDown can tell "unset" from
        // "set to something" and put back exactly that.
        if (const char* old = std::getenv("TMPDIR")) savedTmp = old;
        fs::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    void TearDown() override {
        if (savedTmp)
            ::setenv("TMPDIR", savedTmp->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    std::shared_ptr<FaultyStorage> storage(const fs::path& folder) {
        // The folder may be missing: connecting makes it, so a test can name a fresh one for each
        // case. The test of a failed connect builds its provider without this option.
        return std::make_shared<FaultyStorage>(
            std::make_shared<LocalFolderProvider>(folder, LocalFolderOptions{.createsMissingFolder = true}));
    }

    ProviderProbe probe(StorageProvider& provider, std::int64_t size) {
        // Steps are appended and not cleared here, so a test that probes more than once and
        // compares them must clear the list in between.
        return ProviderProber::probe(provider, size, [&](Step s) { steps.push_back(s); });
    }

    std::string failureOf(StorageProvider& provider, std::int64_t size) {
        try {
            probe(provider, size);
        } catch (const std::exception& e) {
            return e.what();
        }
        // A probe that wrongly succeeds gives this text, which then shows up as a mismatch in the
        // caller's comparison.
        return "<no failure>";
    }

    bool tmpIsEmpty() const { return fs::is_empty(tmp); }

    TempDir dir;
    // Built from dir, so it has to be declared after it.
    fs::path tmp = dir / "tmp";
    std::optional<std::string> savedTmp;
    std::vector<Step> steps;
};

TEST_F(ProviderProberTests, MeasuresAStorageEndToEndAndCleansUp) {
    VORNHALE_REQUIRE_PEER(testing::TmpfsMount::possible(), "root, to mount a tmpfs");
    testing::TmpfsMount volume(dir / "volume", "size=64m"); // a quota nothing else changes
    auto provider = storage(volume.path() / "store");
    const Date before = dateNow();
    const ProviderProbe result = probe(*provider, ProviderProber::standardSize);

    EXPECT_EQ(steps,
              (std::vector<Step>{Step::connecting, Step::measuringUpload, Step::measuringDownload, Step::cleaningUp}));
    // Asked again after the probe has deleted its object. The two readings can be equal because no
    // one else writes to this tmpfs; on a shared disk the free figure could move between them.
    EXPECT_EQ(result.quota, provider->quota());
    EXPECT_EQ(result.capabilities, provider->capabilities());
    EXPECT_GT(result.uploadSpeed, 0);
    EXPECT_GT(result.downloadSpeed, 0);
    EXPECT_GE(result.latency, 0);
    EXPECT_GE(result.measuredAt, before);
    EXPECT_LE(result.measuredAt, dateNow());
    EXPECT_TRUE(provider->list("").empty());
    EXPECT_TRUE(tmpIsEmpty());
    // One round trip exactly: a repeated upload or download would show here even if the measured
    // figures looked right.
    EXPECT_EQ(provider->calls(FaultyStorage::Operation::upload), 1);
    EXPECT_EQ(provider->calls(FaultyStorage::Operation::head), 1);
    EXPECT_EQ(provider->calls(FaultyStorage::Operation::download), 1);
    EXPECT_EQ(provider->calls(FaultyStorage::Operation::deleteObject), 1);
}

TEST_F(ProviderProberTests, AFailedConnectStopsBeforeAnythingIsWritten) {
    LocalFolderProvider missing(dir / "not-there"); // a saved storage whose disk is gone
    EXPECT_EQ(failureOf(missing, 1024), "The storage folder \u201c" + (dir / "not-there").string() +
                                            "\u201d is not there. Connect the disk or share that holds it.");
    // The step is reported before it is tried, so the one that failed is the last in the list.
    EXPECT_EQ(steps, std::vector<Step>{Step::connecting});
    EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(ProviderProberTests, CatchesAStorageThatAltersBytesAndDeletesTheObject) {
    // Altered on the way in, the stored object itself is damaged; altered on the way out, only the
    // returned copy is. The probe sees the same difference in both cases.
    for (const auto operation : {FaultyStorage::Operation::download, FaultyStorage::Operation::upload}) {
        steps.clear();
        auto provider = storage(dir / ("store-" + std::to_string(static_cast<int>(operation))));
        provider->cue(operation, FaultyStorage::Alter{});
        EXPECT_EQ(failureOf(*provider, 100000), "The storage returned different data than was stored.");
        // The cleaning step is not reported after damage, yet the object is deleted all the same,
        // as the call count below shows.
        EXPECT_EQ(steps, (std::vector<Step>{Step::connecting, Step::measuringUpload, Step::measuringDownload}));
        EXPECT_EQ(provider->calls(FaultyStorage::Operation::deleteObject), 1);
        EXPECT_TRUE(provider->list("").empty());
        EXPECT_TRUE(tmpIsEmpty());
    }
}

TEST_F(ProviderProberTests, DamageIsReportedEvenWhenTheDeleteFailsToo) {
    auto provider = storage(dir / "store");
    provider->cue(FaultyStorage::Operation::download, FaultyStorage::Alter{});
    provider->fail(FaultyStorage::Operation::deleteObject, ProviderError::unavailable("The server went away."));
    // Two things go wrong here, and the damage is the one the user must hear of: the failed delete
    // does not replace its message.
    EXPECT_EQ(failureOf(*provider, 10), "The storage returned different data than was stored.");
    EXPECT_EQ(provider->list("").size(), 1u);
    EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(ProviderProberTests, AFailedDeleteFailsTheTestAndLeavesTheObjectUnderItsProbeKey) {
    auto provider = storage(dir / "store");
    provider->fail(FaultyStorage::Operation::deleteObject, ProviderError::unavailable("The server went away."));
    // With the bytes intact, the delete is part of what is tested, so its error becomes the
    // probe's result.
    EXPECT_EQ(failureOf(*provider, 10), "The server went away.");
    EXPECT_EQ(steps.back(), Step::cleaningUp);
    const auto left = provider->list("");
    ASSERT_EQ(left.size(), 1u);
    // A lower-case UUID below "probe/" gives each run a key of its own and lets a leftover be
    // recognised.
    EXPECT_TRUE(
        std::regex_match(left[0].key, std::regex("probe/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << left[0].key;
    EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(ProviderProberTests, FailuresOfEachStepPassOnUnchangedAndTheLocalCopyGoes) {
    using Op = FaultyStorage::Operation;
    // Connect and delete have tests of their own above; these are the remaining calls the probe
    // makes to the storage.
    for (const auto operation : {Op::quota, Op::upload, Op::head, Op::download}) {
        auto provider = storage(dir / ("store-" + std::to_string(static_cast<int>(operation))));
        provider->fail(operation, ProviderError::rateLimited(3.0));
        EXPECT_EQ(failureOf(*provider, 10), "The service asked to slow down.") << static_cast<int>(operation);
        EXPECT_TRUE(tmpIsEmpty());
    }
}

TEST_F(ProviderProberTests, AnEmptyTestObjectWorks) {
    auto provider = storage(dir / "store");
    const auto result = probe(*provider, 0);
    // No bytes give a speed of 0, not a division by zero or a failure, and all four steps still
    // run.
    EXPECT_EQ(result.uploadSpeed, 0);
    EXPECT_EQ(result.downloadSpeed, 0);
    EXPECT_EQ(steps.size(), 4u);
    EXPECT_TRUE(provider->list("").empty());
}

// A storage that never finds its objects by head.
class HeadlessStorage : public FaultyStorage {
public:
    using FaultyStorage::FaultyStorage;
    std::optional<RemoteObject> head(const std::string&, const std::optional<std::string>&, std::stop_token) override {
        return std::nullopt;
    }
};

TEST_F(ProviderProberTests, AnAbsentHeadDoesNotStopTheTest) {
    // Built by hand because storage() makes the plain wrapper, whose head would find the object.
    HeadlessStorage provider(std::make_shared<LocalFolderProvider>(dir / "store", LocalFolderOptions{true}));
    EXPECT_NO_THROW(probe(provider, 4096));
    EXPECT_EQ(steps.back(), Step::cleaningUp);
}

TEST_F(ProviderProberTests, ALocalCopyThatCannotBeWrittenStopsBeforeTheUpload) {
    auto provider = storage(dir / "store");
    ::setenv("TMPDIR", (dir / "no-such-folder").c_str(), 1);
    // The local copy is written after connecting and before the upload step is reported, so this
    // error leaves the storage without an object.
    EXPECT_THROW(probe(*provider, 10), PosixError);
    EXPECT_EQ(steps, std::vector<Step>{Step::connecting});
    EXPECT_EQ(provider->calls(FaultyStorage::Operation::upload), 0);
}

TEST_F(ProviderProberTests, SpeedsAreFlooredAtOneHundredthOfASecond) {
    // The third argument is taken off the second, and the rest counts as at least 0.01 s: 0.005 -
    // 0 and 0.30 - 0.295 are both raised to 0.01, and 1000 / 0.01 = 100000. Above the floor the
    // real time counts: 1000 / (1.0 - 0.5) = 2000.
    EXPECT_EQ(ProviderProber::speed(1000, 0.005, 0.0), 100000.0);
    EXPECT_EQ(ProviderProber::speed(1000, 0.30, 0.295), 100000.0);
    EXPECT_EQ(ProviderProber::speed(1000, 1.0, 0.5), 2000.0);
    // Here the difference is negative, -1 s; the floor keeps the result at 0 instead of a negative
    // speed.
    EXPECT_EQ(ProviderProber::speed(0, 0.0, 1.0), 0.0);
}

} // namespace
} // namespace vornhale

/*
 * Runs single-file uploads through a real engine and checks what each leaves in the rows, blobs,
 * events, garbage, staging and runtime state. add() puts a file in the host with a matching row,
 * upload() hands that row to runUploadJobs, and the call has returned only when the jobs are over,
 * so most tests look at the results straight after it. The storage pointer stays null until the
 * engine first makes its provider, so a test that holds or cues the storage calls connect() first.
 * Tests that interfere in mid-upload run the job on a second thread, wait until it is in flight,
 * make their change, then release and join.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "UploadFolder.hpp"
#include "core/engine/EngineError.hpp"
#include "support/TmpfsMount.hpp"

using namespace vornhale;
using vornhale::testing::FaultyStorage;
using vornhale::testing::noise;
using vornhale::testing::UploadFolder;

namespace {

class UploadJob : public UploadFolder {
protected:
    void SetUp() override {
        // The base goes first: it creates the storage folder and registers how storages are made,
        // which has to be in place before an engine asks for one. The engine is created but not
        // started, so the tests drive the uploads themselves.
        UploadFolder::SetUp();
        make();
    }

    void upload(std::uint64_t id, std::stop_token stop = {}) {
        // The row is read at the moment of the call, so a second upload() of the same file carries
        // the class, state and due time the first one left.
        engine->runUploadJobs({RoomEngine::SingleUpload{row(id)}}, stop);
    }
    // Connects the storage so that the test can cue it before the upload.
    void connect() { ASSERT_NO_THROW(engine->provider("disk")); }
    const ProviderRuntime& disk() {
        // The copy is kept in the fixture so that the returned reference outlives this call. The
        // next call replaces what it refers to, so take single values out before calling again
        // when comparing before and after.
        runtime = engine->runtimeState().providers.at("disk");
        return *runtime;
    }

    // Ten single jobs of files the storage takes one by one, its uploads held at their start.
    std::vector<RoomEngine::UploadJob> heldJobs() {
        std::vector<RoomEngine::UploadJob> jobs;
        // Seeds 20 to 29 give ten different contents. Equal ones would be settled as already
        // stored and never reach the storage, which would spoil the counts of started uploads.
        for (int i = 0; i < 10; ++i)
            jobs.emplace_back(
                RoomEngine::SingleUpload{row(add("many/" + std::to_string(i), noise(600 * 1024, 20 + i)))});
        // Connecting is what sets the storage pointer, and the hold has to be on before the first
        // job runs, or early uploads would slip through.
        connect();
        storage->hold();
        return jobs;
    }

    std::optional<ProviderRuntime> runtime;
};

} // namespace

TEST_F(UploadJob, AFileIsStoredWholeAtItsOwnPathWithItsHash) {
    const std::string content = noise(600 * 1024);
    const auto id = add("docs/report.pdf", content);
    upload(id);

    const std::string key = room.storageRootName() + "/docs/report.pdf";
    ASSERT_TRUE(fs::exists(object(key)));
    // An outside tool reads the object back, so the check does not rest on the engine's own
    // hashing. The first 64 characters of its output are the hex digest; the file name follows.
    const auto summed = vornhale::testing::run("sha256sum " + vornhale::testing::shellQuote(object(key).string()));
    EXPECT_EQ(summed.output.substr(0, 64), sha(content));

    const auto r = row(id);
    EXPECT_EQ(r.state, FileState::synced);
    EXPECT_EQ(r.blob, sha(content));
    EXPECT_EQ(r.uploaded, now());
    EXPECT_FALSE(r.behind);
    const auto blob = engine->store().blob(sha(content));
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(blob->provider, "disk");
    EXPECT_EQ(blob->key, key);
    // Offset 0 and no pack mean that the blob is a whole object of its own, not a slice of a
    // shared one.
    EXPECT_EQ(blob->offset, 0);
    EXPECT_FALSE(blob->pack);

    const auto log = events();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, RoomEvent::Kind::uploaded);
    EXPECT_EQ(log[0].path, "docs/report.pdf");
    EXPECT_EQ(log[0].detail, "disk");
    EXPECT_EQ(log[0].bytes, static_cast<std::int64_t>(content.size()));

    // Nothing of the upload is left in memory or in staging; the note lies at the storage's top.
    EXPECT_TRUE(fs::is_empty(layout.staging()));
    EXPECT_TRUE(engine->runtimeState().transfers.empty());
    EXPECT_TRUE(engine->hotState().uploading.empty());
    EXPECT_TRUE(engine->reservedKeys().empty());
    EXPECT_TRUE(fs::exists(storageFolder() / "README.md"));
    EXPECT_TRUE(engine->runtimeState().agedFreeWanted);
}

TEST_F(UploadJob, ContentStoredAlreadyIsNotSentAgain) {
    const std::string content = noise(700 * 1024);
    upload(add("a/first.bin", content));
    ASSERT_EQ(storage->started(), 1);

    const auto second = add("b/second.bin", content);
    upload(second);
    // Still one upload: the second file was settled by its hash alone, without the storage being
    // sent anything.
    EXPECT_EQ(storage->started(), 1);
    EXPECT_EQ(row(second).state, FileState::synced);
    EXPECT_EQ(row(second).blob, sha(content));
    const auto log = events();
    ASSERT_EQ(log.size(), 2u);
    // Events come newest first, so index 0 is the second file.
    EXPECT_EQ(log[0].path, "b/second.bin");
    EXPECT_EQ(log[0].detail, "Already stored");
    EXPECT_EQ(log[0].bytes, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(storedKeys().size(), 1u);
}

// A host that can no longer look at a file once its copy for the upload is made.
class HostLosingSight : public vornhale::testing::MemoryHost {
public:
    std::atomic<bool> blind{false};
    std::optional<HostFile> stat(std::uint64_t id) override {
        if (blind) throw PosixError("stat", EIO);
        return MemoryHost::stat(id);
    }
    HostFile snapshot(std::uint64_t id, const std::filesystem::path& destination) override {
        // Sight is lost only after the copy is complete: any look before or during it succeeds,
        // and the next stat throws EIO.
        auto copied = MemoryHost::snapshot(id, destination);
        blind = true;
        return copied;
    }
};

TEST_F(UploadJob, AFileThatCannotBeLookedAtAfterItsCopyIsNotTakenAsStored) {
    const std::string content = noise(700 * 1024);
    // Storing the same content first means the second file could be settled by hash with nothing
    // sent, the case in which a failed look is easiest to pass over.
    upload(add("a/first.bin", content));
    auto losing = std::make_shared<HostLosingSight>();
    const std::int64_t mtime = (now() - 3600) * 1'000'000'000;
    const auto second = losing->add("b/second.bin", content, mtime);
    // Both pointers change: make() gives the engine `served`, while the fixture's helpers use
    // `host`. The row is recorded only after make(), because record() writes through the current
    // engine's store.
    host = losing;
    served = losing;
    engine->stop();
    make();
    record(second, "b/second.bin", static_cast<std::int64_t>(content.size()), mtime);
    upload(second);
    EXPECT_NE(row(second).state, FileState::synced);
    EXPECT_TRUE(fs::is_empty(layout.staging()));
    EXPECT_TRUE(engine->hotState().uploading.empty());
}

TEST_F(UploadJob, ContentStoredOnlyAtAStorageThatIsGoneIsSentAgain) {
    const std::string content = noise(600 * 1024);
    // The hash matches the file to come, but the blob names a provider that is not among the
    // configured ones, so a match by hash alone must not count as stored.
    engine->store().save(BlobRecord{.hash = sha(content),
                                    .size = static_cast<std::int64_t>(content.size()),
                                    .provider = "retired",
                                    .key = "old/key",
                                    .ref = std::nullopt,
                                    .offset = 0,
                                    .pack = std::nullopt},
                         now());
    const auto id = add("c/file.bin", content);
    upload(id);
    EXPECT_EQ(storage->started(), 1);
    // The same hash now leads to the new storage; the old location has been replaced.
    EXPECT_EQ(engine->store().blob(sha(content))->provider, "disk");
    EXPECT_EQ(row(id).state, FileState::synced);
}

TEST_F(UploadJob, AFileChangedDuringItsUploadKeepsWaitingWithTheSentContentStored) {
    const std::string before = noise(600 * 1024, 3);
    const auto id = add("work/draft.doc", before);
    connect();
    storage->hold();
    std::thread job([&] { upload(id); });
    ASSERT_TRUE(storage->awaitInFlight(1));
    // The upload is already in flight, so this write reaches the host's file but not the bytes
    // being sent. The blob checked below is therefore the hash of the earlier content.
    host->write(id, "rewritten meanwhile", (now() - 1) * 1'000'000'000);
    engine->noteChange(id);
    storage->release();
    job.join();

    const auto r = row(id);
    // The row names the content that was sent but is marked behind and stays local, due again
    // after a minute at the earliest. No uploaded event is logged, since the current content is
    // not stored.
    EXPECT_EQ(r.state, FileState::local);
    EXPECT_EQ(r.blob, sha(before));
    EXPECT_TRUE(r.behind);
    EXPECT_GE(r.due, now() + 60);
    EXPECT_TRUE(engine->store().blob(sha(before)));
    for (const auto& e : events()) EXPECT_NE(e.kind, RoomEvent::Kind::uploaded);
    EXPECT_TRUE(engine->hotState().uploading.empty());
}

TEST_F(UploadJob, AFileRemovedDuringItsUploadIsNotSynced) {
    const auto id = add("work/temp.bin", noise(600 * 1024, 4));
    connect();
    storage->hold();
    std::thread job([&] { upload(id); });
    ASSERT_TRUE(storage->awaitInFlight(1));
    // Unlike the test before, nothing is reported through noteChange here: the engine has to find
    // out from the host that the file is gone.
    host->remove(id);
    storage->release();
    job.join();
    EXPECT_NE(row(id).state, FileState::synced);
    EXPECT_GE(row(id).due, now() + 60);
}

TEST_F(UploadJob, SQLiteContentInADocumentIsReclassedInsteadOfSent) {
    // The explicit length of 16 keeps the NUL that ends the header; built from the literal alone,
    // the string would stop at 15 characters.
    const std::string sqlite = std::string("SQLite format 3\0", 16) + noise(600 * 1024);
    const auto id = add("notes/cache", sqlite);
    // The row is classed from path and size only, so the content has had no say yet.
    ASSERT_EQ(row(id).fileClass, FileClass::document);
    std::vector<std::uint64_t> settled;
    engine->setUploadDidSettle([&](std::uint64_t f) { settled.push_back(f); });
    upload(id);

    const auto r = row(id);
    EXPECT_EQ(r.fileClass, FileClass::database);
    EXPECT_EQ(r.state, FileState::local);
    const PolicyEvaluator evaluator = engine->runtimeState().evaluator;
    // The due time has to be the one the policy gives the new class at this moment, not the one
    // the row had as a document.
    EXPECT_EQ(r.due, dueTime(evaluator.upload(engine->facts(r), now())));
    EXPECT_EQ(storage, nullptr); // no storage was even asked
    EXPECT_EQ(settled, std::vector<std::uint64_t>{id});
    EXPECT_TRUE(fs::is_empty(layout.staging()));

    // Once it is a database it goes as it is.
    upload(id);
    EXPECT_EQ(row(id).state, FileState::synced);
}

TEST_F(UploadJob, ExtensionlessTextIsStoredAsSourceAndStillUploaded) {
    const auto id = add("bin/build-all", std::string(600 * 1024, 'e') + "\n");
    ASSERT_EQ(row(id).fileClass, FileClass::document);
    // Unlike the database case, this change of class does not end the job: one call both reclasses
    // the file and sends it.
    upload(id);
    EXPECT_EQ(row(id).fileClass, FileClass::source);
    EXPECT_EQ(row(id).state, FileState::synced);
}

TEST_F(UploadJob, WithEveryStorageFullTheFileWaitsTenMinutesQuietly) {
    engine->stop();
    // A quota of 1 MiB with 10 bytes left, against a file of 614,400 bytes. The engine is made
    // again because it receives its providers at creation.
    providers[0].probe = ProviderProbe(ProviderQuota(1 << 20, (1 << 20) - 10, 10), {}, 0, 0, 0, dateNow());
    make();
    const auto id = add("big/file.bin", noise(600 * 1024));
    upload(id);
    EXPECT_EQ(row(id).due, now() + 600);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(storedKeys().empty());
}

// A storage folder on a small disk: what does not fit waits, and the report says why instead
// of showing a ready storage while nothing moves.
TEST_F(UploadJob, UploadsThatNoStorageHasRoomForShowItFull) {
    VORNHALE_REQUIRE_PEER(vornhale::testing::TmpfsMount::possible(), "root, for a small disk as the storage");
    engine->stop();
    engine.reset();
    // The old engine is gone before the mount covers its storage folder. This test starts its
    // engine, which then picks up the file by itself, hence the polling below.
    vornhale::testing::TmpfsMount small(storageFolder(), "size=20m");
    make()->start();
    // 25 MiB of content that does not deflate cannot fit on the 20 MiB disk.
    const auto big = add("big/file.bin", noise(25 << 20));
    engine->nudge();
    const auto state = [&] {
        const auto status = engine->currentStatus();
        return status.providers.at("disk");
    };
    ASSERT_TRUE(vornhale::testing::eventually([&] { return row(big).due > now(); }));
    EXPECT_EQ(row(big).state, FileState::local);
    EXPECT_EQ(state().state, ProviderStatus::State::full);
    EXPECT_EQ(state().message, std::nullopt);
    engine->writeStatus();
    const auto written = RoomStatus::load(layout.status());
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->providers.at("disk").state, ProviderStatus::State::full);

    // Once the waiting file is small enough to fit, it goes and the storage is ready again.
    host->write(big, noise(2 << 20, 9), (now() - 1800) * 1'000'000'000);
    engine->flush();
    // The failed try moved the due time ahead of the test's clock, so it is set back to 0 for the
    // file to be taken up now.
    engine->store().setDue(big, 0);
    engine->nudge();
    ASSERT_TRUE(vornhale::testing::eventually([&] { return row(big).state == FileState::synced; }));
    EXPECT_EQ(state().state, ProviderStatus::State::ready);
    // The mount is a local of this test and ends before TearDown runs, so the engine has to let go
    // of the folder here.
    engine->stop();
    engine.reset();
}

TEST_F(UploadJob, AStorageFailureIsLoggedBlamedAndRetriedAMinuteLater) {
    const auto id = add("a/b.bin", noise(600 * 1024));
    connect();
    // One failure, limited to keys under the folder's own root: the README.md note passes through
    // the same storage and could otherwise use it up.
    storage->fail(FaultyStorage::Operation::upload, ProviderError::unavailable("The disk is asleep."), 1,
                  room.storageRootName());
    upload(id);

    const auto log = events();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, RoomEvent::Kind::failed);
    EXPECT_EQ(log[0].path, "a/b.bin");
    EXPECT_EQ(log[0].detail, ProviderError::unavailable("The disk is asleep.").description());
    EXPECT_EQ(row(id).due, now() + 60);
    EXPECT_EQ(disk().failures, 1);
    EXPECT_TRUE(engine->reservedKeys().empty());
    EXPECT_TRUE(engine->runtimeState().transfers.empty());
    EXPECT_TRUE(fs::is_empty(layout.staging()));
}

TEST_F(UploadJob, ACancelledUploadLeavesNoTraceAndBlamesNoOne) {
    const auto id = add("a/c.bin", noise(600 * 1024));
    const std::int64_t due = row(id).due;
    connect();
    storage->hold();
    std::stop_source stop;
    std::thread job([&] { upload(id, stop.get_token()); });
    ASSERT_TRUE(storage->awaitInFlight(1));
    stop.request_stop();
    // The join comes before the release on purpose. The stop request itself wakes the held upload,
    // which then throws OperationCancelled before any content is written.
    job.join();
    storage->release();

    EXPECT_TRUE(events().empty());
    // An unchanged due time shows that cancelling is not treated as a failure, which would have
    // added a minute.
    EXPECT_EQ(row(id).due, due);
    EXPECT_EQ(row(id).state, FileState::local);
    EXPECT_EQ(disk().failures, 0);
    EXPECT_TRUE(engine->hotState().uploading.empty());
    EXPECT_TRUE(engine->runtimeState().transfers.empty());
    EXPECT_TRUE(fs::is_empty(layout.staging()));
}

TEST_F(UploadJob, ABlobThatCannotBeRecordedPutsTheObjectInGarbageWithoutBlamingTheStorage) {
    const auto id = add("a/d.bin", noise(600 * 1024));
    // The trigger refuses every new blob row, so the upload itself succeeds and only the recording
    // after it fails.
    engine->store().db()->run("CREATE TRIGGER refuse BEFORE INSERT ON blobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
    upload(id);

    const std::string key = room.storageRootName() + "/a/d.bin";
    EXPECT_TRUE(fs::exists(object(key)));
    // The object exists but no blob names it, so its key has to be in the garbage list or nothing
    // would lead to it any more.
    const auto garbage = engine->store().garbage(10);
    ASSERT_EQ(garbage.size(), 1u);
    EXPECT_EQ(garbage[0].provider, "disk");
    EXPECT_EQ(garbage[0].key, key);
    EXPECT_EQ(disk().failures, 0);
    EXPECT_EQ(disk().blockedUntil, 0);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].kind, RoomEvent::Kind::failed);
    EXPECT_EQ(row(id).due, now() + 60);
    EXPECT_EQ(row(id).state, FileState::local);
    EXPECT_TRUE(engine->reservedKeys().empty());
}

TEST_F(UploadJob, SpeedIsLearntOnlyFromUploadsOfAMebibyteOrMore) {
    connect();
    struct Case {
        std::size_t size;
        bool learns;
    };
    // The first size is one byte short of a mebibyte, the second clearly above it.
    const std::vector<Case> cases = {{1024 * 1024 - 1, false}, {2 * 1024 * 1024, true}};
    unsigned seed = 10;
    for (const auto& c : cases) {
        const double before = disk().uploadSpeed;
        // The delay caps the speed that can be shown: 2 MiB in at least 0.2 s is at most 10 MiB/s,
        // the figure used in the upper bound below.
        storage->cue(FaultyStorage::Operation::upload, FaultyStorage::Delay{std::chrono::milliseconds(200)}, 1,
                     room.storageRootName());
        upload(add("speed/" + std::to_string(c.size), noise(c.size, ++seed)));
        const double after = disk().uploadSpeed;
        if (c.learns) {
            // 30 % of the way to what this upload showed, which was below 10 MiB/s.
            EXPECT_NE(after, before);
            EXPECT_LT(after, 0.7 * before + 0.3 * 10.0 * 1024 * 1024);
            EXPECT_GT(after, 0.7 * before);
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

TEST_F(UploadJob, NeverMoreThanThreeRunAtOnceAndAPauseStartsNoMore) {
    const auto jobs = heldJobs();
    std::thread batch([&] { engine->runUploadJobs(jobs); });
    ASSERT_TRUE(storage->awaitInFlight(3));
    // The fourth waits for a slot; pausing now lets only the three running end.
    engine->apply(room, providers, true);
    storage->release();
    batch.join();
    // The other seven jobs never reached the storage, and the batch still returned.
    EXPECT_EQ(storage->started(), 3);
    EXPECT_EQ(storage->mostInFlight(), 3);
    EXPECT_EQ(engine->store().files(FileState::synced).size(), 3u);
}

TEST_F(UploadJob, ABatchRunsEveryJobThreeAtATimeAtMost) {
    const auto jobs = heldJobs();
    std::thread batch([&] { engine->runUploadJobs(jobs); });
    ASSERT_TRUE(storage->awaitInFlight(3));
    storage->release();
    batch.join();
    EXPECT_EQ(storage->started(), 10);
    // This is the highest count over the whole batch, so it also covers the moments when a
    // finished job gives its slot to the next.
    EXPECT_EQ(storage->mostInFlight(), 3);
    EXPECT_EQ(engine->store().files(FileState::synced).size(), 10u);
}

TEST_F(UploadJob, AnEmptyBatchReturnsAtOnce) {
    engine->runUploadJobs({});
    // The storage was not even made.
    EXPECT_EQ(storage, nullptr);
}

TEST_F(UploadJob, ARunningUploadIsShownAsATransferUntilItEnds) {
    const std::string content = noise(600 * 1024);
    const auto id = add("p/q.bin", content);
    connect();
    storage->hold();
    std::thread job([&] { upload(id); });
    ASSERT_TRUE(storage->awaitInFlight(1));
    auto transfers = engine->runtimeState().transfers;
    ASSERT_EQ(transfers.size(), 1u);
    // Copied, because the entry leaves the engine's state when the upload ends and its id is
    // needed after that lookup.
    const Transfer shown = transfers.begin()->second;
    EXPECT_EQ(shown.direction, Transfer::Direction::up);
    EXPECT_EQ(shown.name, "p/q.bin");
    EXPECT_EQ(shown.providerID, "disk");
    EXPECT_EQ(shown.total, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(shown.done, 0);
    // The held upload has sent nothing yet, so the test calls the reporter itself and sees `done`
    // go from 0 to 4096.
    storage->lastProgress()(4096);
    EXPECT_EQ(engine->runtimeState().transfers.at(shown.id).done, 4096);

    storage->release();
    job.join();
    // A report after the end finds no transfer and makes none.
    storage->lastProgress()(8192);
    EXPECT_TRUE(engine->runtimeState().transfers.empty());
}

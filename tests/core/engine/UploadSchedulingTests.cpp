#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "UploadFolder.hpp"
#include "core/engine/RoomCommand.hpp"

using namespace vornhale;
using vornhale::testing::UploadFolder;

namespace {

class UploadScheduling : public UploadFolder {
protected:
    void SetUp() override {
        UploadFolder::SetUp();
        make();
    }

    std::optional<BlobRecord> blobOf(std::uint64_t id) {
        const auto r = row(id);
        return r.blob ? engine->store().blob(*r.blob) : std::nullopt;
    }

    // An upload step under way whose tender comes round every 30 s: a big file held at the
    // storage, with the files `more` adds waiting beside it.
    std::stop_source tenderStop;
    std::thread tender, uploads;
    void beginLongUpload(const std::function<void()>& more = {}) {
        engine->stop();
        RoomEngine::Options o = options();
        o.tendInterval = 30;
        make(o);
        add("slow/big.bin", std::string(600 * 1024, 'b'));
        if (more) more();
        ASSERT_NO_THROW(engine->provider("disk"));
        storage->hold();
        tender = std::thread([this] { engine->tendWhileUploading(tenderStop.get_token()); });
        uploads = std::thread([this] { engine->uploadDue(); });
        ASSERT_TRUE(storage->awaitInFlight(1));
    }
    void endLongUpload() {
        storage->release();
        if (uploads.joinable()) uploads.join();
        tenderStop.request_stop();
        if (tender.joinable()) tender.join();
    }
    void TearDown() override {
        if (storage) endLongUpload();
        UploadFolder::TearDown();
    }
};

} // namespace

TEST_F(UploadScheduling, AFileTheHostNoLongerHasLosesItsRow) {
    const auto id = add("gone/file.txt", "content");
    host->remove(id);
    engine->uploadDue();
    EXPECT_FALSE(engine->store().file(id));
    EXPECT_TRUE(storedKeys().empty());
}

TEST_F(UploadScheduling, AFileChangedSinceItWasRecordedIsDecidedAfresh) {
    const auto id = add("docs/a.txt", "first");
    // Not yet long behind, so only the quiet minute decides.
    engine->store().db()->run("UPDATE files SET behind = ? WHERE id = ?", now() - 30, id);
    host->write(id, "second, longer", (now() - 5) * 1'000'000'000);
    engine->uploadDue();
    const auto r = row(id);
    EXPECT_EQ(r.size, 14);
    EXPECT_EQ(r.mtime, (now() - 5) * 1'000'000'000);
    EXPECT_EQ(r.changed, now());
    EXPECT_EQ(r.due, now() + 60); // the quiet minute starts again
    EXPECT_EQ(r.state, FileState::local);
    EXPECT_TRUE(storedKeys().empty());
}

TEST_F(UploadScheduling, AFolderThatDoesNotUploadMarksEveryCandidateNever) {
    engine->stop();
    room.policy.uploads = false;
    make();
    const auto a = add("a.txt", "a");
    const auto b = add("sub/b.bin", std::string(600 * 1024, 'b'));
    engine->uploadDue();
    EXPECT_EQ(row(a).due, neverDue);
    EXPECT_EQ(row(b).due, neverDue);
    EXPECT_FALSE(engine->store().nextDue());
    EXPECT_TRUE(storedKeys().empty());
}

TEST_F(UploadScheduling, WithNoStorageTheDueFilesWaitTwoMinutesButAnUploadNowRequestStays) {
    engine->stop();
    room.providerIDs.clear();
    make();
    const auto due = add("a.txt", "a");
    const auto asked = add("b.txt", "b", -1);
    const auto later = add("c.txt", "c", now() + 5000);
    engine->uploadDue();
    EXPECT_EQ(row(due).due, now() + 120);
    EXPECT_EQ(row(asked).due, -1);
    EXPECT_EQ(row(later).due, now() + 5000);
    EXPECT_TRUE(events().empty());
}

TEST_F(UploadScheduling, HalfAMebibyteGoesAloneAndOneByteLessIsPacked) {
    const auto whole = add("set/at-threshold.bin", std::string(524288, 'w'));
    const auto small = add("set/below.bin", std::string(524287, 's'));
    const auto tiny = add("set/tiny.txt", "t");
    engine->uploadDue();

    const auto w = blobOf(whole);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->pack);
    EXPECT_EQ(w->key, room.storageRootName() + "/set/at-threshold.bin");
    const auto s = blobOf(small);
    const auto t = blobOf(tiny);
    ASSERT_TRUE(s && t);
    ASSERT_TRUE(s->pack);
    EXPECT_EQ(s->pack, t->pack);
    EXPECT_TRUE(s->key.ends_with(".pack.zip"));
    EXPECT_EQ(storedKeys().size(), 2u);
}

TEST_F(UploadScheduling, ALoneSmallFileIsUploadedOnItsOwn) {
    const auto id = add("only/one.txt", "just me");
    engine->uploadDue();
    const auto b = blobOf(id);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->pack);
    EXPECT_EQ(vornhale::testing::readText(object(b->key)), "just me");
}

TEST_F(UploadScheduling, ManyDueFilesUploadInBatches) {
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 600; ++i)
        ids.push_back(add("bulk/" + std::to_string(1000 + i) + ".txt", "file " + std::to_string(i)));
    engine->uploadDue();
    for (auto id : ids) ASSERT_EQ(row(id).state, FileState::synced) << row(id).path;
    // 512 in the first batch and 88 in the second: two archives.
    std::size_t packs = 0;
    for (const auto& k : storedKeys()) packs += k.ends_with(".pack.zip");
    EXPECT_EQ(packs, 2u);
}

TEST_F(UploadScheduling, UploadNowWaivesTheSpacingButNotTheQuietMinute) {
    // Both were stored ten minutes ago and wait for their spacing of 1800 s.
    const auto settled = add("n/settled.txt", "changed five minutes ago");
    const auto busy = add("n/busy.txt", "changed ten seconds ago");
    storedTenMinutesAgo(settled, now() - 300);
    storedTenMinutesAgo(busy, now() - 10);
    engine->uploadDue();
    ASSERT_EQ(row(settled).state, FileState::local); // nothing due yet

    engine->uploadSoon();
    EXPECT_EQ(row(settled).due, -1);
    EXPECT_EQ(row(busy).due, -1);
    engine->uploadDue();
    EXPECT_EQ(row(settled).state, FileState::synced);
    EXPECT_EQ(row(busy).state, FileState::local);
    EXPECT_EQ(row(busy).due, now() - 10 + 60);
}

TEST_F(UploadScheduling, UploadNowDoesNothingWhilePausedOrNotUploading) {
    const auto id = add("n/file.txt", "x");
    storedTenMinutesAgo(id, now() - 300);

    engine->apply(room, providers, true);
    engine->uploadSoon();
    EXPECT_EQ(row(id).due, now() + 1200);

    RoomConfig off = room;
    off.policy.uploads = false;
    engine->apply(off, providers, false);
    storedTenMinutesAgo(id, now() - 300);
    engine->uploadSoon();
    EXPECT_EQ(row(id).due, now() + 1200);
}

TEST_F(UploadScheduling, NothingStartsWhileTheNetworkIsPaused) {
    const auto id = add("p/file.txt", "x");
    engine->apply(room, providers, true);
    engine->uploadDue();
    EXPECT_EQ(row(id).due, 0);
    EXPECT_EQ(storage, nullptr);
}

TEST_F(UploadScheduling, UploadsStopWhenTheRecordTakesNoOutcome) {
    // Every row update fails: decisions, settling and re-dating alike. The batches must end
    // rather than send the same files again and again.
    const auto id = add("stuck/file.txt", "stuck");
    engine->store().db()->run("CREATE TRIGGER refuse BEFORE UPDATE ON files BEGIN SELECT RAISE(ABORT, 'refused'); END");
    engine->uploadDue();
    EXPECT_EQ(row(id).state, FileState::local);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->started(), 1);
}

TEST_F(UploadScheduling, ChangesAreRecordedWhileALongUploadRuns) {
    beginLongUpload();

    // A file written meanwhile is recorded at the tender's next visit, not after the upload.
    const auto fresh = host->add("slow/new.txt", "new", now() * 1'000'000'000);
    engine->noteChange(fresh);
    ASSERT_TRUE(clock->awaitWaitUntil(clock->now() + 30));
    clock->advance(30);
    EXPECT_TRUE(vornhale::testing::eventually([&] { return engine->store().file(fresh).has_value(); }));
    EXPECT_EQ(storage->inFlight(), 1);

    // Commands are carried out too, all but a reconcile, which waits for the full run after the step.
    const auto waiting = add("slow/waiting.txt", "w");
    storedTenMinutesAgo(waiting, now() - 300);
    const fs::path reconcile = RoomCommand(RoomCommand::Operation::reconcile, "").send(layout, room.id);
    const fs::path uploadNow = RoomCommand(RoomCommand::Operation::uploadNow, "").send(layout, room.id);
    ASSERT_TRUE(clock->awaitWaitUntil(clock->now() + 30));
    clock->advance(30);
    EXPECT_TRUE(vornhale::testing::eventually([&] { return !fs::exists(uploadNow); }));
    EXPECT_EQ(row(waiting).due, -1);
    EXPECT_TRUE(fs::exists(reconcile));
    EXPECT_EQ(storage->inFlight(), 1);
    endLongUpload();
}

TEST_F(UploadScheduling, TheNextBatchIsPackedAndSentWhileTheLastOneStillUploads) {
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 600; ++i)
        ids.push_back(add("bulk/" + std::to_string(1000 + i) + ".bin", vornhale::testing::noise(1024, i)));
    ASSERT_NO_THROW(engine->provider("disk"));
    storage->hold();
    uploads = std::thread([&] { engine->uploadDue(); });
    // The first batch's pack waits at the storage while the second batch's pack is sent beside it.
    const bool overlapped = storage->awaitInFlight(2);
    // Each key was listed for deletion before its upload began, and no file counts as synced
    // before the archive that holds it is stored and recorded.
    EXPECT_EQ(engine->store().garbage(10).size(), 2u);
    EXPECT_EQ(engine->store().files(FileState::synced).size(), 0u);
    storage->release();
    uploads.join();
    ASSERT_TRUE(overlapped);
    for (auto id : ids) ASSERT_EQ(row(id).state, FileState::synced) << row(id).path;
    const std::set<std::string> packs = storedKeys();
    EXPECT_EQ(packs.size(), 2u);
    std::set<std::string> named;
    for (const auto id : ids) named.insert(engine->store().blob(*row(id).blob)->key);
    EXPECT_EQ(named, packs);
    EXPECT_TRUE(engine->store().garbage(10).empty());
    EXPECT_LE(storage->mostInFlight(), 3);
}

TEST_F(UploadScheduling, ACommandThatArrivesDuringALongUploadIsCarriedOutAtOnce) {
    std::uint64_t waiting = 0;
    beginLongUpload([&] {
        waiting = add("slow/waiting.txt", "w");
        storedTenMinutesAgo(waiting, now() - 300);
    });

    // The command's notification nudges the engine: its tender takes the command without
    // waiting out its round, though its clock does not move.
    const fs::path uploadNow = RoomCommand(RoomCommand::Operation::uploadNow, "").send(layout, room.id);
    engine->nudge();
    EXPECT_TRUE(vornhale::testing::eventually([&] { return !fs::exists(uploadNow); }));
    EXPECT_EQ(row(waiting).due, -1);
    EXPECT_EQ(storage->inFlight(), 1);
    endLongUpload();
}

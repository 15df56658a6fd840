// A folder's activity (its state with the fraction a bar shows) and the lines of its usage,
// from status files as an engine writes them and read by the model's refresh.
#include <gtest/gtest.h>

#include <thread>

#include "ModelFolders.hpp"
#include "Vornhale/Model/FolderActivity.hpp"
#include "Vornhale/Model/FolderUsage.hpp"
#include "platform/ByteCount.hpp"
#include "support/RoomRunnerProcess.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace std::chrono_literals;

namespace {

// Each transfer gets a random id of its own, so several in one status stay separate entries even
// with the same name and storage.
Transfer upload(std::int64_t total, std::int64_t done) {
    return Transfer{Uuid::random(), Transfer::Direction::up, "f", "disk", total, done, dateNow()};
}
Transfer download(std::int64_t total, std::int64_t done) {
    return Transfer{Uuid::random(), Transfer::Direction::down, "f", "disk", total, done, dateNow()};
}
// Expected texts are formatted by ByteCount too, so a test pins the wording and the number and
// leaves the units to the formatter.
std::string bytes(std::int64_t count) { return ByteCount::text(count, false); }

// One kept folder, "F", shown as mounted. A test shapes a status through publish() and then
// compares now(), which computes the activity from what the model has read.
class FolderActivities : public ModelFolders {
protected:
    RoomConfig docs = folder("F", "Docs");

    void SetUp() override {
        ModelFolders::SetUp();
        keep({docs});
        // Without a mounted state the activity would be NotMounted, which wins over whatever the
        // status says.
        model->setMountState("F", MountState::mounted());
    }
    // Writes a fresh status of the folder and lets the model read it.
    void publish(const std::function<void(RoomStatus&)>& change) {
        // Each publish starts from a new status stamped with the model's clock, so nothing set by
        // an earlier publish carries over and the folder counts as running.
        RoomStatus s = status("F", clockNow());
        change(s);
        // The write has to come before the refresh, because the refresh is what reads the status
        // file.
        write(s);
        model->refresh();
        // The refresh reads the machine's mount table, which holds no volume of this folder.
        model->setMountState("F", MountState::mounted());
    }
    // Looks the folder up in the model's present configuration, since a test may change it there
    // (as the leaving test does) while docs keeps its first value. The folder must still be
    // configured, or the dereference has nothing to read.
    RoomConfig current() const { return *model->config().room("F"); }
    FolderActivity now() const { return activity(*model, current()); }
};

TEST_F(FolderActivities, UploadsShowTheLargerOfPendingAndRemainingBytesAndTheRunsProgress) {
    struct Case {
        std::int64_t pendingBytes;
        std::int64_t expectedBytes;
    };
    // One upload of 8000 bytes with 3000 sent: 5000 remain unless more wait to upload.
    for (const Case c : {Case{1000, 5000}, Case{9000, 9000}}) {
        SCOPED_TRACE(c.pendingBytes);
        // A new model for each case starts without the upload run of the case before, whose total
        // would otherwise enter this case's progress. It has to load the configuration and be told
        // of the mount again.
        model = std::make_unique<AppModel>(AppModel::Options{.clock = [this] { return clockNow(); }});
        model->loadConfig();
        model->setMountState("F", MountState::mounted());
        publish([&](RoomStatus& s) {
            s.totals.pendingFiles = 40;
            s.totals.pendingBytes = c.pendingBytes;
            // With 8000 - 3000 = 5000 bytes remaining, 1000 pending bytes give max(1000, 5000) =
            // 5000 and 9000 pending bytes give 9000. The file count comes from pendingFiles, 40,
            // and not from the single transfer.
            s.transfers = {upload(8000, 3000)};
        });
        const FolderActivity a = now();
        // The inner parentheses keep the comma between the braces from splitting the macro's
        // argument.
        EXPECT_EQ(a.state, FolderState{(FolderState::Uploading{40, c.expectedBytes})});
        EXPECT_EQ(a.state.statusText(), "Uploading 40 files \u00B7 " + bytes(c.expectedBytes));
        const UploadRun run = model->uploadRuns().at("F");
        ASSERT_TRUE(a.progress);
        // The fraction is what the model's run has finished, (total - left) / total, so it is
        // compared with the run and not with the transfer's own 3000 of 8000.
        EXPECT_DOUBLE_EQ(*a.progress, static_cast<double>(run.total - run.left) / static_cast<double>(run.total));
        // The 3000 bytes already sent when the run was first seen count as progress.
        EXPECT_GT(*a.progress, 0.0);
    }
}

// A real engine (the room runner) whose storage holds every upload: 40 files wait, some
// of them under way, none sent.
TEST_F(FolderActivities, HeldUploadsOfARealEngineShowEveryPendingFileAndItsBytes) {
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
    // A File Provider folder needs no mount state here, so its uploads can show although nothing
    // is mounted.
    const RoomConfig provided = folder("R1", "Provided", MountKind::fileProvider);
    keep({provided});
    const fs::path hold = dir / "hold";
    // The hold file must exist before the runner starts, or the first uploads could finish and the
    // count of 40 would never be seen.
    writeText(hold, "");
    const std::int64_t size = 3000;
    fs::create_directories(layout("R1").tree());
    for (int i = 0; i < 40; ++i) {
        const fs::path file = layout("R1").tree() / ("file-" + std::to_string(i) + ".txt");
        // Contents repeat after 26 files (file-0 and file-26 are both all 'a'), yet each file
        // still counts as one pending upload with its own 3000 bytes.
        writeText(file, std::string(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26)));
        // Settled two hours ago: due at once.
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    RoomRunnerProcess runner(RoomRunnerProcess::Options{
        .container = container,
        .room = "R1",
        .log = dir / "runner.log",
        .program = VORNHALE_ROOM_RUNNER,
        .extraArguments = {"--tend-interval", "0.2", "--hold-uploads-while", hold.string()}});
    // Refreshes on each call, so polling it reads the newest status. It wants a transfer under way
    // as well as all 40 files pending, because pending files without a transfer would show as
    // Waiting.
    const auto uploading = [&] {
        model->refresh();
        const auto statuses = model->statuses();
        const auto s = statuses.find("R1");
        return s != statuses.end() && !s->second.transfers.empty() && s->second.totals.pendingFiles == 40;
    };
    // The deadline runs on the steady clock, as a real process is awaited here and the model's own
    // clock does not measure it.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!uploading() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(uploading()) << runner.output();
    const FolderActivity a = activity(*model, *model->config().room("R1"));
    // The whole backlog is shown, 40 * 3000 = 120000 bytes, and not just the files in the
    // transfers of the moment.
    EXPECT_EQ(a.state, FolderState{(FolderState::Uploading{40, 40 * size})});
    EXPECT_EQ(a.state.statusText(), "Uploading 40 files \u00B7 " + bytes(40 * size));
    ASSERT_TRUE(a.progress);
    EXPECT_DOUBLE_EQ(*a.progress, 0.0);
    // Lets the held uploads go before the runner is torn down at the end of the scope.
    fs::remove(hold);
}

TEST_F(FolderActivities, TransfersDownMeasureTheirDoneBytesCappedAtTheirSize) {
    // The second transfer reports 5000 done of 1000 and counts as 1000, so the sum is 250 + 1000 =
    // 1250 of 2000, or 0.625. Uncapped, the fraction would pass 1.
    publish([](RoomStatus& s) { s.transfers = {download(1000, 250), download(1000, 5000)}; });
    const FolderActivity a = now();
    EXPECT_EQ(a.state, FolderState{FolderState::BringingBack{2}});
    ASSERT_TRUE(a.progress);
    EXPECT_DOUBLE_EQ(*a.progress, 1250.0 / 2000.0);
}

TEST_F(FolderActivities, AWholeFolderDownloadOfAnUpToDateFolderIsBringingBackFromZero) {
    publish([](RoomStatus& s) {
        s.totals.freedFiles = 3;
        s.totals.freedBytes = 3000;
    });
    // Freed files alone are no work: with no request or transfer the folder is up to date and has
    // no bar.
    EXPECT_EQ(now(), (FolderActivity{{FolderState::UpToDate{}}, std::nullopt}));
    model->request(FolderRequest::Action::download, "F", "");
    ASSERT_EQ(model->requests().at("F").size(), 1u);
    // The request itself changes the activity, with no refresh between. The 3 comes from
    // freedFiles, and progress is 0.0 rather than absent because a download has been asked for.
    EXPECT_EQ(now(), (FolderActivity{{FolderState::BringingBack{3}}, 0.0}));
}

TEST_F(FolderActivities, LeavingMeasuresWhatCameBackOfWhatWasFreed) {
    AppConfig config = model->config();
    // 1000 is the number of bytes that were freed when leaving began, the whole against which the
    // rest is measured.
    config.rooms.front().leaving = Leaving(dateNow(), 1000);
    model->setConfig(config);
    struct Case {
        std::int64_t left;
        double progress;
    };
    // With 250 of 1000 bytes still freed, (1000 - 250) / 1000 = 0.75 came back; with 0 left the
    // bar is full.
    for (const Case c : {Case{250, 0.75}, Case{0, 1.0}}) {
        SCOPED_TRACE(c.left);
        publish([&](RoomStatus& s) { s.totals.freedBytes = c.left; });
        EXPECT_EQ(now(), (FolderActivity{{FolderState::Leaving{c.left, false}}, c.progress}));
    }
    // Nothing was ever freed and nothing is left: done.
    config.rooms.front().leaving = Leaving(dateNow(), 0);
    // A total of 0 cannot be divided by, so the answer is fixed at 1.0. The status published last
    // still says 0 freed bytes, so no new one is needed.
    model->setConfig(config);
    EXPECT_EQ(now(), (FolderActivity{{FolderState::Leaving{0, false}}, 1.0}));
}

TEST_F(FolderActivities, StatesWithNothingToMeasureHaveNoProgress) {
    // Pending files with no transfer under way are Waiting, not Uploading.
    publish([](RoomStatus& s) { s.totals.pendingFiles = 2; });
    EXPECT_EQ(now(), (FolderActivity{{FolderState::Waiting{2}}, std::nullopt}));
    publish([](RoomStatus& s) { s.lastError = "disk on fire"; });
    EXPECT_EQ(now(), (FolderActivity{{FolderState::Failed{"disk on fire"}}, std::nullopt}));
    // The status with the error is still the one the model holds, so this shows that a missing
    // mount outranks a failure.
    model->setMountState("F", MountState::unmounted());
    EXPECT_EQ(now(), (FolderActivity{{FolderState::NotMounted{}}, std::nullopt}));
}

TEST_F(FolderActivities, UsageFromTheStatusAndItsThreeLines) {
    // No status has been read yet, which gives zeros rather than an error.
    EXPECT_EQ(usage(*model, docs), FolderUsage{});
    EXPECT_EQ(FolderUsage{}.summary(), bytes(0) + " only on this computer, " + bytes(0) + " of it waiting to upload\n" +
                                           bytes(0) + " on this computer and uploaded\n" + bytes(0) +
                                           " freed on this computer");
    publish([](RoomStatus& s) {
        s.totals.localBytes = 4096;
        s.totals.pendingBytes = 9000; // more than is here: only what is here waits
        s.totals.syncedBytes = 2'000'000;
        s.totals.freedBytes = 0;
    });
    const FolderUsage u = usage(*model, docs);
    // In order: local bytes, the waiting part of them, synced bytes, freed bytes. The waiting part
    // is min(9000, 4096) = 4096, since the summary's line calls it a part "of it".
    EXPECT_EQ(u, (FolderUsage{4096, 4096, 2'000'000, 0}));
    EXPECT_EQ(u.summary(), bytes(4096) + " only on this computer, " + bytes(4096) + " of it waiting to upload\n" +
                               bytes(2'000'000) + " on this computer and uploaded\n" + bytes(0) +
                               " freed on this computer");
}

} // namespace

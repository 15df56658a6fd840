// What the user does to the made-up world: Upload, Free Up and Download of a folder or a path,
// stopping keeping a folder, and the cleanup and rule counts, over a real model whose waits
// the test ends one by one.
#include <algorithm>
#include <future>

#include "DemoWaits.hpp"
#include "core/config/PolicyEvaluator.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

// Drives the demo's actions and compares what they leave in two places: the demo's own files,
// queue, transfers and events, and the statuses and configuration in the model. Tests fill both by
// hand, and the figures of a status need not match the file records, since the actions change each
// separately. Upload, free and download are called directly. stopKeeping and ruleUsages block in
// waits, so they run on a second thread while the test looks at each pause and then ends it.
FileRecord file(const std::string& path, std::int64_t size, FileState state, FileClass kind = FileClass::document) {
    FileRecord record;
    record.path = path;
    record.size = size;
    record.state = state;
    record.fileClass = kind;
    return record;
}

// The difference between the two is what can still be freed at the storage: 9,000,000 stored with
// 1,000,000 freed leaves 8,000,000.
ProviderStatus holding(std::int64_t stored, std::int64_t freed) {
    ProviderStatus status;
    status.storedBytes = stored;
    status.freedBytes = freed;
    return status;
}

// Starts each test from the plain demo world and works on one of its folders. Tests then overwrite
// just the records they need, so whatever they do not set keeps the demo's values.
class DemoActivity : public DemoWaits {
protected:
    const std::string id = "demo-footage";

    void SetUp() override {
        DemoWaits::SetUp();
        demo.start(Demo::Variant::plain, *model, false);
    }
    // Replaces the folder's status with these figures and storages.
    void setStatus(const RoomTotals& totals, std::map<std::string, ProviderStatus> providers) {
        // Works on a copy and hands it back whole, so the other folders keep their statuses. The
        // folder must have a status already, because at throws otherwise.
        auto statuses = model->statuses();
        statuses.at(id).totals = totals;
        statuses.at(id).providers = std::move(providers);
        model->setStatuses(std::move(statuses));
    }
    // Keeps the order of the records, so the expected lists below are matched by position.
    std::vector<FileState> states() const {
        std::vector<FileState> found;
        for (const auto& record : demo.files.at(id)) found.push_back(record.state);
        return found;
    }
    // The random id keeps this transfer distinct from one started later; the name is what ties it
    // to a queued file.
    Transfer moving(const std::string& name) {
        Transfer transfer;
        transfer.id = Uuid::random();
        transfer.name = name;
        transfer.providerID = "demo-nas";
        transfer.total = 10;
        return transfer;
    }
};

// Synced figures come before freed ones, bytes before files. An empty firstFree stands for a
// folder without that figure.
RoomTotals figures(std::int64_t syncedBytes, std::int64_t syncedFiles, std::int64_t freedBytes, std::int64_t freedFiles,
                   std::optional<std::int64_t> firstFree) {
    RoomTotals totals;
    totals.syncedBytes = syncedBytes;
    totals.syncedFiles = syncedFiles;
    totals.freedBytes = freedBytes;
    totals.freedFiles = freedFiles;
    totals.firstFreeBytes = firstFree;
    return totals;
}

// Each call takes the first queued file whose name is not among the transfers and moves it to the
// end of the queue. With a moving, b starts and the queue becomes a, c, b; next c starts and it
// becomes a, b, c.
TEST_F(DemoActivity, UploadStartsTheFirstQueuedFileNotMovingAndRotatesTheQueue) {
    const Demo::QueuedUpload a{"a.mov", 100, "demo-nas"}, b{"b.mov", 200, "demo-google-drive"}, c{"c.mov", 300, "demo-nas"};
    demo.queue[id] = {a, b, c};
    demo.transfers[id] = {moving("a.mov")};

    demo.upload(id, *model);
    EXPECT_EQ(demo.queue.at(id), (std::vector<Demo::QueuedUpload>{a, c, b}));
    ASSERT_EQ(demo.transfers.at(id).size(), 2u);
    const Transfer started = demo.transfers.at(id).back();
    EXPECT_EQ(started.direction, Transfer::Direction::up);
    EXPECT_EQ(started.name, "b.mov");
    EXPECT_EQ(started.providerID, "demo-google-drive");
    EXPECT_EQ(started.total, 200);
    EXPECT_EQ(started.done, 0);
    EXPECT_NE(started.id, demo.transfers.at(id).front().id);
    EXPECT_LT(std::chrono::abs(started.startedAt - wall()), 1s);
    // The model's status must carry the same list as the demo, or the started upload would not
    // show.
    EXPECT_EQ(status(id).transfers, demo.transfers.at(id));

    demo.upload(id, *model);
    EXPECT_EQ(demo.queue.at(id), (std::vector<Demo::QueuedUpload>{a, b, c}));
    ASSERT_EQ(demo.transfers.at(id).size(), 3u);
    EXPECT_EQ(demo.transfers.at(id).back().name, "c.mov");

    // All three move: nothing more starts and the queue stays.
    demo.upload(id, *model);
    EXPECT_EQ(demo.queue.at(id), (std::vector<Demo::QueuedUpload>{a, b, c}));
    EXPECT_EQ(demo.transfers.at(id).size(), 3u);
    EXPECT_EQ(status(id).transfers, demo.transfers.at(id));
}

TEST_F(DemoActivity, UploadWithoutAStatusRecordsTheTransferOnlyAndAnUnqueuedFolderNothing) {
    auto statuses = model->statuses();
    statuses.erase(id);
    model->setStatuses(statuses);
    // Cleared so that no queued file counts as moving and exactly one transfer is expected
    // afterwards.
    demo.transfers.erase(id);
    demo.upload(id, *model);
    ASSERT_EQ(demo.transfers.at(id).size(), 1u);
    // The started file has been rotated to the end of the queue, so its name is found at the back.
    EXPECT_EQ(demo.transfers.at(id).front().name, demo.queue.at(id).back().name);
    // The missing status must not be created by the upload.
    EXPECT_EQ(model->statuses(), statuses);

    const auto before = demo.transfers;
    demo.upload("demo-archive", *model); // no queue
    demo.upload("no-such-folder", *model);
    EXPECT_EQ(demo.transfers, before);
}

// The first 4,000,000 of 10,000,000 synced bytes are 40 percent, so 4 of 10 files move as well.
// Each storage frees the same share of what it has left: 40 percent of 8,000,000 added to
// 1,000,000 gives 4,200,000, while the fully freed one stays at 3,000,000.
TEST_F(DemoActivity, FreeUpOfTheWholeFolderMovesTheFirstFreeBytesAndTheirShareAtEachStorage) {
    setStatus(figures(10'000'000, 10, 0, 0, 4'000'000),
              {{"demo-nas", holding(9'000'000, 1'000'000)}, {"demo-google-drive", holding(3'000'000, 3'000'000)}});
    demo.free(id, "", false, *model);
    const RoomTotals t = status(id).totals;
    EXPECT_EQ(t.freedBytes, 4'000'000);
    EXPECT_EQ(t.syncedBytes, 6'000'000);
    EXPECT_EQ(t.freedFiles, 4);
    EXPECT_EQ(t.syncedFiles, 6);
    EXPECT_EQ(t.firstFreeBytes, std::optional<std::int64_t>(0));
    EXPECT_EQ(storage(status(id), "demo-nas").freedBytes, 4'200'000);
    EXPECT_EQ(storage(status(id), "demo-google-drive").freedBytes, 3'000'000);

    // With nothing left to free first, another Free Up moves nothing.
    demo.free(id, "", false, *model);
    EXPECT_EQ(status(id).totals, t);
    EXPECT_EQ(storage(status(id), "demo-nas").freedBytes, 4'200'000);
}

// With all set, the missing first-free figure does not matter and ends as 0. The earlier 500 bytes
// and 1 file are added to, not replaced, and each storage's freed bytes rise to what it stores.
TEST_F(DemoActivity, FreeUpWithAllMovesEverySyncedByteAndFile) {
    setStatus(figures(10'000'000, 10, 500, 1, std::nullopt),
              {{"demo-nas", holding(9'000'000, 1'000'000)}, {"demo-google-drive", holding(7, 0)}});
    demo.free(id, "", true, *model);
    const RoomTotals t = status(id).totals;
    EXPECT_EQ(t.freedBytes, 10'000'500);
    EXPECT_EQ(t.syncedBytes, 0);
    EXPECT_EQ(t.freedFiles, 11);
    EXPECT_EQ(t.syncedFiles, 0);
    EXPECT_EQ(t.firstFreeBytes, std::optional<std::int64_t>(0));
    EXPECT_EQ(storage(status(id), "demo-nas").freedBytes, 9'000'000);
    EXPECT_EQ(storage(status(id), "demo-google-drive").freedBytes, 7);
}

// The limit is 524,288 bytes, and big.mov, exactly that size, counts as large. Below it only the
// build file goes without all. A file that is still local stays so even with all, and an evicted
// one is left as it is.
TEST_F(DemoActivity, FreeUpFreesSmallFilesOnlyOfTheClassThatFreesFirstOrWithAll) {
    demo.files[id] = {file("notes.txt", 100'000, FileState::synced, FileClass::document),
                      file("build/out.o", 100'000, FileState::synced, FileClass::build),
                      file("big.mov", 524'288, FileState::synced, FileClass::media),
                      file("fresh.mov", 900'000, FileState::local, FileClass::media),
                      file("gone.mov", 900'000, FileState::evicted, FileClass::media)};
    demo.free(id, "", false, *model);
    EXPECT_EQ(states(), (std::vector<FileState>{FileState::synced, FileState::evicted, FileState::evicted,
                                                FileState::local, FileState::evicted}));
    demo.free(id, "", true, *model);
    EXPECT_EQ(states(), (std::vector<FileState>{FileState::evicted, FileState::evicted, FileState::evicted,
                                                FileState::local, FileState::evicted}));
}

TEST_F(DemoActivity, SevenFreedFilesLogFourEventsNewestFirst) {
    std::vector<FileRecord> seven;
    for (int i = 1; i <= 7; ++i) seven.push_back(file("f" + std::to_string(i) + ".mov", 1'000'000 * i, FileState::synced));
    demo.files[id] = seven;
    // Counted beforehand because the demo world may already have events for the folder; the new
    // ones go in front of them.
    const std::size_t earlier = demo.events[id].size();
    // Despite its name this holds the last id given out: the first new event gets lastID + 1 and
    // the fourth lastID + 4.
    const std::int64_t lastID = demo.nextEventID;
    demo.free(id, "", false, *model);
    EXPECT_EQ(states(), std::vector<FileState>(7, FileState::evicted));
    const auto& events = demo.events.at(id);
    ASSERT_EQ(events.size(), earlier + 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const RoomEvent& event = events[static_cast<std::size_t>(i)];
        EXPECT_EQ(event.kind, RoomEvent::Kind::freed);
        // Only the first four freed files are logged, each put in front of the one before, so the
        // list begins with f4 and ends with f1.
        EXPECT_EQ(event.path, "f" + std::to_string(4 - i) + ".mov");
        EXPECT_EQ(event.bytes, 1'000'000 * (4 - i));
        EXPECT_EQ(event.detail, "");
        EXPECT_EQ(event.id, lastID + 4 - i);
        EXPECT_EQ(event.time, wall());
    }
}

// A path matches the record of that exact name and those below it after a slash. So a/b takes a/b
// and a/b/c.mov but not a/bc.mov, which only begins with the same letters.
TEST_F(DemoActivity, OnePathMovesItsRecordsAndEventsButNeverTheTotals) {
    const auto records = std::vector<FileRecord>{file("a/b", 600'000, FileState::synced),
                                                 file("a/b/c.mov", 600'000, FileState::synced),
                                                 file("a/bc.mov", 600'000, FileState::synced),
                                                 file("z.mov", 600'000, FileState::synced)};
    demo.files[id] = records;
    const RoomStatus before = status(id);
    demo.free(id, "a/b", false, *model);
    EXPECT_EQ(states(), (std::vector<FileState>{FileState::evicted, FileState::evicted, FileState::synced, FileState::synced}));
    // The whole status is compared, so the figures at the storages must stay unchanged too.
    EXPECT_EQ(status(id), before);
    // The record freed last is logged last and so stands in front.
    EXPECT_EQ(demo.events.at(id).front().path, "a/b/c.mov");

    demo.download(id, "a/b/c.mov", *model);
    EXPECT_EQ(states(), (std::vector<FileState>{FileState::evicted, FileState::synced, FileState::synced, FileState::synced}));
    EXPECT_EQ(demo.events.at(id).front().kind, RoomEvent::Kind::fetched);
    EXPECT_EQ(demo.events.at(id).front().path, "a/b/c.mov");
    EXPECT_EQ(status(id), before);
}

// The freed figures are added to the synced ones, 1,000 + 5,000 bytes and 2 + 3 files, and then
// become 0. Stored bytes do not change, since the copies stay at the storages. The local file was
// never freed and keeps its state.
TEST_F(DemoActivity, DownloadOfTheWholeFolderBringsEverythingBackAndKeepsTheFirstFreeBytes) {
    demo.files[id] = {file("a.mov", 10, FileState::evicted, FileClass::media), file("b.txt", 20, FileState::evicted),
                      file("c.txt", 30, FileState::local)};
    setStatus(figures(1'000, 2, 5'000, 3, 777), {{"demo-nas", holding(9'000, 4'000)}, {"demo-google-drive", holding(3, 1)}});
    demo.download(id, "", *model);
    EXPECT_EQ(states(), (std::vector<FileState>{FileState::synced, FileState::synced, FileState::local}));
    const RoomTotals t = status(id).totals;
    EXPECT_EQ(t.syncedBytes, 6'000);
    EXPECT_EQ(t.syncedFiles, 5);
    EXPECT_EQ(t.freedBytes, 0);
    EXPECT_EQ(t.freedFiles, 0);
    EXPECT_EQ(t.firstFreeBytes, std::optional<std::int64_t>(777));
    EXPECT_EQ(storage(status(id), "demo-nas").freedBytes, 0);
    EXPECT_EQ(storage(status(id), "demo-nas").storedBytes, 9'000);
    EXPECT_EQ(storage(status(id), "demo-google-drive").freedBytes, 0);
    // The records are taken in order and logged newest first, so b.txt comes before a.mov.
    EXPECT_EQ(demo.events.at(id)[0].path, "b.txt");
    EXPECT_EQ(demo.events.at(id)[1].path, "a.mov");
}

TEST_F(DemoActivity, FreeUpAndDownloadOfAFolderWithoutAStatusChangeNothing) {
    auto statuses = model->statuses();
    statuses.erase(id);
    model->setStatuses(statuses);
    // The folder's file records still exist here, so this comparison shows that a missing status
    // alone stops both actions.
    const auto files = demo.files;
    const auto events = demo.events;
    demo.free(id, "", true, *model);
    demo.download(id, "", *model);
    demo.free("no-such-folder", "", true, *model);
    EXPECT_EQ(demo.files, files);
    EXPECT_EQ(demo.events, events);
    EXPECT_EQ(model->statuses(), statuses);
}

// One step of the progress that stopKeeping shows. A step without a percentage has no fraction,
// which also tells the test how long the step lasts.
struct Shown {
    std::string text;
    std::string shortText;
    std::optional<double> fraction;
    double at; // seconds of waiting since the start
};

// Builds the whole schedule: three plain steps of 0.9 seconds and two counted ones of 11 values at
// 0.15 seconds each. That makes 3 + 22 = 25 steps and 2.7 + 3.3 = 6.0 seconds.
std::vector<Shown> expectedLeavingSteps() {
    std::vector<Shown> steps;
    double at = 0;
    const auto plain = [&](const char* text, const char* shortText) {
        steps.push_back({text, shortText, std::nullopt, at});
        at += 0.9;
    };
    const auto counted = [&](const std::string& text, const char* shortText) {
        // Both 0% and 100% are shown, hence 11 values rather than 10.
        for (int n = 0; n <= 10; ++n) {
            steps.push_back({text + ": " + std::to_string(n * 10) + "%", shortText, n / 10.0, at});
            at += 0.15;
        }
    };
    plain("Unmounting the folder\u2026", "Unmounting");
    counted("Checking the files on this computer", "Checking files");
    plain("Putting the folder back\u2026", "Putting back");
    plain("Looking over the copies at Google Drive\u2026", "Removing copies");
    counted("Removing the copies at Google Drive", "Removing copies");
    return steps;
}

TEST_F(DemoActivity, StopKeepingShowsItsFiveStepsAndTheFolderGoesAfterSixSeconds) {
    const auto files = demo.files.at(id);
    const auto events = demo.events.at(id);
    const auto queue = demo.queue.at(id);
    const double start = waits->now();
    // Taken before the call starts, because the leaving mark is expected to carry exactly this
    // time in every step.
    const Date since = wall();
    auto done = std::async(std::launch::async, [&] { demo.stopKeeping(id, *model); });
    // Declared after done so that it is destroyed first. The destructor of a std::async future
    // blocks until the call has returned, so when an assertion ends the test early the waits must
    // be ended before that.
    const EndsWaitsOnExit ending{*this};

    const auto steps = expectedLeavingSteps();
    ASSERT_EQ(steps.size(), 25u);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        // The pending wait is given by its end time. The first step ends at 0.9, and the 0% step
        // after it at 0.9 + 0.15 = 1.05.
        EXPECT_NEAR(pendingWait() - start, step.at + (step.fraction ? 0.15 : 0.9), 1e-9);
        // Everything about the step is read while the other thread stands in its wait; after
        // endWait it moves on to the next one.
        const auto progress = model->leavingProgress();
        ASSERT_EQ(progress.count(id), 1u);
        EXPECT_EQ(progress.at(id), ProgressStep(step.text, step.shortText, step.fraction));
        EXPECT_EQ(model->finishing(), std::set<std::string>{id});
        const auto room = model->config().room(id);
        ASSERT_TRUE(room);
        ASSERT_TRUE(room->leaving);
        // The folder stays in the configuration, marked as leaving, until the last step is over.
        EXPECT_EQ(*room->leaving, Leaving(since, 0));
        EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
        endWait();
    }
    // The thirty seconds are real time and only an upper limit, so a call that hangs fails the
    // test here.
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_NEAR(waits->now() - start, 6.0, 1e-9);
    // The folder must go from each of the model's maps as well as from the configuration, so that
    // nothing still refers to its id.
    EXPECT_FALSE(model->config().room(id));
    EXPECT_EQ(model->statuses().count(id), 0u);
    EXPECT_EQ(model->mounts().count(id), 0u);
    EXPECT_EQ(model->locations().count(id), 0u);
    EXPECT_EQ(demo.transfers.count(id), 0u);
    EXPECT_TRUE(model->finishing().empty());
    EXPECT_TRUE(model->leavingProgress().empty());
    // The other folders stay, and the gone folder's made-up records with them.
    EXPECT_TRUE(model->config().room("demo-projects"));
    EXPECT_EQ(model->statuses().count("demo-projects"), 1u);
    EXPECT_EQ(demo.files.at(id), files);
    EXPECT_EQ(demo.events.at(id), events);
    EXPECT_EQ(demo.queue.at(id), queue);
}

// The steps are the same as for a real folder, and the id is listed as finishing although no
// folder has it. At the end only these temporary marks are cleared.
TEST_F(DemoActivity, StopKeepingAnUnknownIdShowsEveryStepAndRemovesNothing) {
    const AppConfig config = model->config();
    const auto statuses = model->statuses();
    auto done = std::async(std::launch::async, [&] { demo.stopKeeping("no-such-folder", *model); });
    const EndsWaitsOnExit ending{*this};
    for (const auto& step : expectedLeavingSteps()) {
        // The returned time is not needed; the call makes sure that the step is shown before it is
        // read.
        pendingWait();
        EXPECT_EQ(model->leavingProgress().at("no-such-folder").text, step.text);
        EXPECT_EQ(model->finishing(), std::set<std::string>{"no-such-folder"});
        endWait();
    }
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(model->config(), config);
    EXPECT_EQ(model->statuses(), statuses);
    EXPECT_TRUE(model->finishing().empty());
    EXPECT_TRUE(model->leavingProgress().empty());
}

// The same three items are given to two folders, so a difference in the result can come only from
// each folder's rules.
TEST_F(DemoActivity, CleanupItemsLeaveOutWhatTheFolderOwnRulesGovern) {
    const auto item = [](const std::string& path) {
        CleanupItem i;
        i.path = path;
        i.kind = CleanupItem::Kind::dependencies;
        i.tool = "npm";
        i.rule = "cleanup:node_modules";
        i.size = 1000;
        i.files = 3;
        return i;
    };
    const std::vector<CleanupItem> items{item("atlas/node_modules"), item("Tern/node_modules"), item("web/node_modules")};
    demo.cleanup["demo-projects"] = items;
    demo.cleanup[id] = items;
    // Projects keeps "Tern/**" on this Mac; Footage has no rules of its own.
    EXPECT_EQ(demo.cleanupItems("demo-projects"), (std::vector<CleanupItem>{items[0], items[2]}));
    EXPECT_EQ(demo.cleanupItems(id), items);
    EXPECT_TRUE(demo.cleanupItems("no-such-folder").empty());

    auto usages = std::async(std::launch::async, [&] { return demo.ruleUsages("demo-projects"); });
    const EndsWaitsOnExit ending{*this};
    EXPECT_NEAR(pendingWait() - waits->now(), 0.4, 1e-9);
    // Gives the call a moment of real time in which a return before the end of its wait would
    // show.
    EXPECT_EQ(usages.wait_for(50ms), std::future_status::timeout);
    endWait();
    ASSERT_EQ(usages.wait_for(30s), std::future_status::ready);
    const RuleUsages got = usages.get();
    const RoomPolicy policy = model->config().room("demo-projects")->policy;
    // The counts must be made from the two remaining items, not from all three.
    EXPECT_EQ(got, Demo::sampleRuleUsages("demo-projects", policy, {items[0], items[2]}));
    // Both items carry the same rule, so they share one entry with 3 + 3 = 6 files.
    ASSERT_EQ(got.cleanup.size(), 1u);
    EXPECT_EQ(got.cleanup.begin()->second.files, 6);
}

// An id without a folder still goes through the wait, and then gives the counts of a default
// policy with no cleanup items instead of failing.
TEST_F(DemoActivity, RuleUsagesOfAnUnknownFolderUseTheDefaultPolicyAfterTheirWait) {
    auto usages = std::async(std::launch::async, [&] { return demo.ruleUsages("no-such-folder"); });
    const EndsWaitsOnExit ending{*this};
    endWait();
    ASSERT_EQ(usages.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(usages.get(), Demo::sampleRuleUsages("no-such-folder", RoomPolicy(), {}));
}

} // namespace
} // namespace vornhale::testing

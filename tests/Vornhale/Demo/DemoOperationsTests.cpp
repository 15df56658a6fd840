// The model's demo-aware operations and its demo seams over the made-up world: mounting,
// storages, keeping a folder, cleanup items, folder requests, the running test and the
// extension check, with waits the test ends one by one.
#include <future>

#include "DemoWaits.hpp"
#include "Vornhale/Model/FSKitApprovalError.hpp"
#include "Vornhale/Model/InterfaceError.hpp"
#include "Vornhale/Model/ModelError.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "core/engine/EngineError.hpp"
#include "platform/ByteCount.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

// Compared whole with the text of the thrown error. The apostrophe is U+2019, so a plain ASCII one
// in either text would fail the comparison.
const std::string pausedText = "Vornhale\u2019s network operations are paused. Resume them in Vornhale and try again.";

// Each value a property took, in order, as its observers were told.
class MountsSeen {
public:
    // The callback captures this, so the object has to stay where it was built until the
    // destructor stops the observation. The mutex member already rules out copying and moving.
    // Declare it after the model it watches is ready and let it end before that model does.
    MountsSeen(AppModel& model, std::string id) : model_(model), id_(std::move(id)) {
        token_ = model.observe([this](ModelProperty property) {
            // An observer is told which property changed, not its new value, so the map is read
            // back here. A folder without an entry is recorded as nullopt, which keeps "no state"
            // apart from "unmounted".
            if (property != ModelProperty::mounts) return;
            const auto mounts = model_.mounts();
            const auto found = mounts.find(id_);
            // Taken after the model has been read, so the lock isn't held across a call into the
            // model. It is needed because mounts can change on a task's thread while the test
            // thread asks for seen().
            std::lock_guard guard(lock_);
            seen_.push_back(found == mounts.end() ? std::nullopt : std::optional(found->second));
        });
    }
    ~MountsSeen() { model_.stopObserving(token_); }
    std::vector<std::optional<MountState>> seen() const {
        std::lock_guard guard(lock_);
        return seen_;
    }

private:
    AppModel& model_;
    std::string id_;
    int token_ = 0;
    mutable std::mutex lock_;
    std::vector<std::optional<MountState>> seen_;
};

class DemoOperations : public DemoWaits {
protected:
    void SetUp() override {
        DemoWaits::SetUp();
        demo.start(Demo::Variant::plain, *model, false);
    }
    // Returns a copy, so a test can hold the entry from before a change and compare it with a
    // later one. The id has to be configured, since the result of the lookup is dereferenced
    // unchecked.
    ProviderEntry entry(const std::string& id) const { return *model->config().provider(id); }
    // Writes the amount into each folder status that lists the storage, because freed bytes are
    // kept per folder and storage. Folders without that storage stay as they were, and the edited
    // copy is handed back to the model in one call.
    void setFreedAt(const std::string& storage, std::int64_t freed) {
        auto statuses = model->statuses();
        for (auto& [room, s] : statuses)
            if (auto found = s.providers.find(storage); found != s.providers.end()) found->second.freedBytes = freed;
        model->setStatuses(statuses);
    }
};

TEST_F(DemoOperations, MountShowsMountingForItsWaitThenMountedAlsoWhenItsTaskIsCancelled) {
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "left alone");
        // Puts the second round at the same start as the first, which ended in mounted.
        model->setMountState("demo-footage", MountState::unmounted());
        std::jthread task([&] { model->mount("demo-footage"); });
        // Locals are destroyed in reverse order, so this goes before the jthread above it. The
        // jthread's destructor joins, and a join while the task still sits in its wait would hang
        // the test when a step in between fails.
        const EndsWaitsOnExit ending{*this};
        if (cancelled) task.request_stop();
        // pendingWait() gives a deadline on the test's clock, so the difference is the length of
        // the wait, 0.6 s, with a margin for floating point. Calling it first also matters for the
        // next check: the state is set on the task's thread and is read once the task has reached
        // its wait.
        EXPECT_NEAR(pendingWait() - waits->now(), 0.6, 1e-9);
        EXPECT_EQ(model->mounts().at("demo-footage"), MountState::mounting());
        endWait();
        task.join();
        EXPECT_EQ(model->mounts().at("demo-footage"), MountState::mounted());
    }
    // Runs on the test's own thread with nobody to end a wait, so unmounting has to return by
    // itself. The empty list of deadlines confirms that it left none behind.
    model->unmount("demo-footage");
    EXPECT_EQ(model->mounts().at("demo-footage"), MountState::unmounted());
    EXPECT_TRUE(waits->deadlines().empty());
}

TEST_F(DemoOperations, RemountOfAFolderOfThePreviousBuildPassesThroughEveryState) {
    // Marks the folder as mounted by an earlier build. Together with the pid set below, this is
    // what the remount starts from.
    demo.previousBuild.insert("demo-footage");
    auto statuses = model->statuses();
    // A recognisable number that can be found again at the end: remounting has to note the pid of
    // the module it replaced.
    statuses.at("demo-footage").pid = 777;
    model->setStatuses(statuses);
    MountsSeen mounts(*model, "demo-footage");
    std::jthread task([&] { model->remount("demo-footage"); });
    const EndsWaitsOnExit ending{*this};
    pendingWait();
    // Checked while the wait is still pending, so the mark has to be gone before the new mount is
    // finished, not after it.
    EXPECT_EQ(demo.previousBuild.count("demo-footage"), 0u);
    endWait();
    task.join();
    // The whole list is compared, so a skipped, repeated or swapped state fails, which a look at
    // the final state would miss. It is read after the join, when the task can add nothing more.
    EXPECT_EQ(mounts.seen(), (std::vector<std::optional<MountState>>{MountState::mounting(), MountState::unmounted(),
                                                                     MountState::mounting(), MountState::mounted()}));
    EXPECT_EQ(model->replacedModules().at("demo-footage"), 777);
}

TEST_F(DemoOperations, RemovingAStorageThatHoldsFreedFilesIsRefusedUntilTheyAreBack) {
    const AppConfig before = model->config();
    const auto freed = model->storageTotals("demo-nas").second;
    // Without freed bytes the refusal below would have no cause, so the test stops here if the
    // sample world has none.
    ASSERT_GT(freed, 0);
    try {
        model->removeStorage("demo-nas");
        ADD_FAILURE() << "a storage holding freed files was removed";
    } catch (const ModelError& e) {
        EXPECT_EQ(e.kind(), ModelError::Kind::storageInUse);
        // The amount is built from the total read above rather than spelled out, so new sample
        // sizes don't break the text.
        EXPECT_EQ(std::string(e.what()),
                  "Home NAS holds " + ByteCount::text(freed) +
                      " of files that are not on this computer. Bring them back or remove the folders "
                      "that use it first.");
    }
    EXPECT_EQ(model->config(), before);

    AppConfig twice = model->config();
    // Lists the storage twice, around another one. Removing has to take out both places: {nas,
    // google, nas} becomes {google}, as checked for demo-archive below. Erasing just the first
    // match would leave one behind.
    twice.rooms.at(2).providerIDs = {"demo-nas", "demo-google-drive", "demo-nas"};
    model->setConfig(twice);
    // The one obstacle to the removal is taken away here. The same call that threw above now goes
    // through, which shows that the refusal rests on the freed bytes in the statuses.
    setFreedAt("demo-nas", 0);
    model->removeStorage("demo-nas");
    const AppConfig after = model->config();
    EXPECT_FALSE(after.provider("demo-nas"));
    EXPECT_EQ(after.providers.size(), before.providers.size() - 1);
    EXPECT_EQ(after.room("demo-projects")->providerIDs, std::vector<std::string>{"demo-r2"});
    EXPECT_EQ(after.room("demo-footage")->providerIDs, std::vector<std::string>{"demo-google-drive"});
    EXPECT_EQ(after.room("demo-archive")->providerIDs, std::vector<std::string>{"demo-google-drive"});
    // An id that is not configured is no failure.
    model->removeStorage("no-such-storage");
    EXPECT_EQ(model->config(), after);
}

TEST_F(DemoOperations, SavingStorageChangesReplacesTheEntryInMemoryAndAnUnknownIdChangesNothing) {
    ProviderEntry edited = entry("demo-r2");
    edited.config.name = "R2 at work";
    edited.reserve = 5'000'000;
    model->saveStorageChanges(edited, {{"secretKey", "s3cr3t"}}, {"accessKey"});
    // Compares the whole entry, so the new name and reserve have to arrive and the fields left
    // alone have to survive.
    EXPECT_EQ(entry("demo-r2"), edited);

    const AppConfig before = model->config();
    // Carries the edited contents under an id nobody has. Were the entry appended, or matched by
    // anything but its id, the configuration would differ from the copy taken before.
    ProviderEntry stranger = edited;
    stranger.config.id = "no-such-storage";
    EXPECT_NO_THROW(model->saveStorageChanges(stranger, {}, {}));
    EXPECT_EQ(model->config(), before);
}

TEST_F(DemoOperations, ARetestWhilePausedFailsAtOnceWithoutWaiting) {
    model->setPaused(true);
    const ProviderEntry before = entry("demo-nas");
    try {
        // Called directly on the test thread: a retest that waited here would have nobody to end
        // its wait. The pause therefore has to be looked at before any wait begins, and the empty
        // deadlines below check that.
        model->retestStorage("demo-nas");
        ADD_FAILURE() << "a paused retest ran";
    } catch (const EngineError& e) {
        EXPECT_EQ(std::string(e.what()), pausedText);
    }
    EXPECT_TRUE(waits->deadlines().empty());
    EXPECT_EQ(entry("demo-nas"), before);
}

TEST_F(DemoOperations, ARetestMovesBothSpeedsByAtMostATenthAndMeasuresNow) {
    // Each round is measured against the probe the round before left, so the limits move along.
    // Five rounds may take a speed to between 0.9^5, about 0.59, and 1.1^5, about 1.61, of its
    // first value.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const ProviderProbe old = *entry("demo-nas").probe;
        auto done = std::async(std::launch::async, [&] { model->retestStorage("demo-nas"); });
        // Declared after the future for the same reason as with a thread: the destructor of a
        // future from std::async blocks until the call returns, so pending waits have to end
        // first, also when an ASSERT leaves the test early.
        const EndsWaitsOnExit ending{*this};
        EXPECT_NEAR(pendingWait() - waits->now(), 1.8, 1e-9);
        // These 20 ms are real time, while the 1.8 s are on the test's clock. The retest has to
        // stay blocked until endWait(), however long the test really takes.
        EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
        endWait();
        // A generous real limit that turns a hang into a failure; a normal run is ready long
        // before.
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
        done.get();
        const ProviderProbe now = *entry("demo-nas").probe;
        EXPECT_GE(now.uploadSpeed, old.uploadSpeed * 0.9);
        EXPECT_LE(now.uploadSpeed, old.uploadSpeed * 1.1);
        EXPECT_GE(now.downloadSpeed, old.downloadSpeed * 0.9);
        EXPECT_LE(now.downloadSpeed, old.downloadSpeed * 1.1);
        // Both speeds need a factor of their own. One shared factor would pass the four limits
        // above but give equal ratios here.
        EXPECT_NE(now.uploadSpeed / old.uploadSpeed, now.downloadSpeed / old.downloadSpeed);
        EXPECT_EQ(now.measuredAt, wall());
        EXPECT_EQ(now.quota, old.quota);
        EXPECT_EQ(now.latency, old.latency);
    }
}

TEST_F(DemoOperations, ACancelledRetestThrowsTheCancellationAndChangesNothing) {
    const AppConfig before = model->config();
    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] { model->retestStorage("demo-nas", stop.get_token()); });
    const EndsWaitsOnExit ending{*this};
    pendingWait();
    // No endWait() comes before this, so it is the stop request that has to wake the retest out of
    // its wait.
    stop.request_stop();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    // The exception was thrown on the other thread; the future keeps it and get() throws it again
    // here.
    EXPECT_THROW(done.get(), OperationCancelled);
    EXPECT_EQ(model->config(), before);
}

TEST_F(DemoOperations, ARetestOfAStorageWithoutAProbeOrOfAnUnknownIdChangesNothing) {
    AppConfig config = model->config();
    config.providers.at(0).probe.reset();
    model->setConfig(config);
    // The retests below run on the test thread, so their waits, if there are any, have to be ended
    // without its help.
    driveWaits();
    model->retestStorage(config.providers.at(0).config.id);
    model->retestStorage("no-such-storage");
    EXPECT_EQ(model->config(), config);
}

TEST_F(DemoOperations, KeepingAFileProviderFolderShowsItTakingInItsFiles) {
    std::string id;
    auto done = std::async(std::launch::async, [&] {
        return demo.keepFolder("Stuff", MountKind::fileProvider, "~/Stuff", {"demo-google-drive", "demo-r2"}, *model);
    });
    const EndsWaitsOnExit ending{*this};
    EXPECT_NEAR(pendingWait() - waits->now(), 0.6, 1e-9);
    // Read while the wait is pending and compared with the count afterwards. The expected
    // difference of one means that the folder joins the configuration after the wait, not before
    // it.
    const std::size_t roomsBefore = model->config().rooms.size();
    endWait();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    id = done.get();
    EXPECT_EQ(id.size(), 36u);
    // Parsing and printing again must give the same text, so the id is a UUID in upper case: 32
    // hex digits and 4 hyphens make the 36 characters.
    EXPECT_EQ(id, Uuid::parse(id)->upperText());

    const AppConfig config = model->config();
    ASSERT_EQ(config.rooms.size(), roomsBefore + 1);
    const RoomConfig& room = config.rooms.back();
    EXPECT_EQ(room.id, id);
    EXPECT_EQ(room.name, "Stuff");
    EXPECT_EQ(room.kind, MountKind::fileProvider);
    // The folder was given as "~/Stuff"; the configuration has to hold the path with the home
    // directory filled in.
    EXPECT_EQ(room.path, (home / "Stuff").string());
    EXPECT_EQ(room.providerIDs, (std::vector<std::string>{"demo-google-drive", "demo-r2"}));

    // The trailing slash counts: std::filesystem compares paths element by element, and a path
    // ending in a slash has an empty last element, so it differs from the same path without one.
    EXPECT_EQ(model->locations().at(id), fs::path(home.string() + "/CloudStorage/Vornhale-Stuff/"));
    EXPECT_EQ(model->imports().at(id), (ImportNote{4820, wall()}));
    EXPECT_EQ(model->mounts().count(id), 0u);

    const RoomStatus s = status(id);
    EXPECT_EQ(s.roomID, id);
    EXPECT_EQ(s.pid, 0);
    EXPECT_FALSE(s.paused);
    EXPECT_TRUE(s.transfers.empty());
    EXPECT_EQ(s.diskFree, 318400000000);
    EXPECT_EQ(s.diskTotal, 994660000000);
    RoomTotals nothing;
    // All other totals keep their defaults, so a new folder begins with no files and the count
    // below starts from 0.
    nothing.firstFreeBytes = 0;
    EXPECT_EQ(s.totals, nothing);
    ASSERT_EQ(s.providers.size(), 2u);
    const ProviderStatus& google = storage(s, "demo-google-drive");
    EXPECT_EQ(google.state, ProviderStatus::State::ready);
    EXPECT_EQ(google.free, std::optional<std::int64_t>(1388000000000));
    EXPECT_EQ(google.uploadSpeed, entry("demo-google-drive").probe->uploadSpeed);
    EXPECT_EQ(google.downloadSpeed, entry("demo-google-drive").probe->downloadSpeed);
    EXPECT_EQ(google.storedBytes, 0);
    EXPECT_FALSE(google.message);
    const ProviderStatus& r2 = storage(s, "demo-r2");
    EXPECT_EQ(r2.state, ProviderStatus::State::ready);
    EXPECT_EQ(r2.free, std::nullopt);
    EXPECT_EQ(r2.uploadSpeed, entry("demo-r2").probe->uploadSpeed);
    EXPECT_TRUE(model->isRunning(id));

    // The clock counts the import up until every file is in.
    std::int64_t files = 0;
    // The limit of 60 ticks keeps the loop finite if the import stalls. To finish in time it has
    // to take in more than 80 files a tick on average (4820 / 60 is about 80.3).
    for (int tick = 0; tick < 60 && model->imports().count(id) != 0; ++tick) {
        advance(1s);
        demo.refreshStatuses(*model);
        // Strictly greater, so each tick has to bring in files, including the last one, which also
        // removes the import note.
        EXPECT_GT(status(id).totals.files, files);
        files = status(id).totals.files;
    }
    EXPECT_EQ(model->imports().count(id), 0u);
    // The last step has to stop at the announced number exactly, even when a full step would go
    // beyond it.
    EXPECT_EQ(status(id).totals.files, 4820);
}

TEST_F(DemoOperations, KeepingAnFSKitFolderShowsItMountedWithoutALocation) {
    driveWaits();
    const std::string id = demo.keepFolder("Film", MountKind::fskit, "/srv/film", {"demo-nas", "no-such-storage"}, *model);
    EXPECT_EQ(model->mounts().at(id), MountState::mounted());
    EXPECT_EQ(model->locations().count(id), 0u);
    EXPECT_EQ(model->imports().count(id), 0u);
    EXPECT_EQ(model->config().room(id)->path, "/srv/film");
    const RoomStatus s = status(id);
    EXPECT_EQ(storage(s, "demo-nas").free, std::optional<std::int64_t>(5120000000000));
    // A storage that is not configured gets a status of nothing measured.
    EXPECT_EQ(storage(s, "no-such-storage").uploadSpeed, 0);
    EXPECT_EQ(storage(s, "no-such-storage").free, std::nullopt);
    // Name and path are the same as before, yet a new id is expected: neither identifies a folder.
    // An empty list of storages is accepted too.
    EXPECT_NE(demo.keepFolder("Film", MountKind::fskit, "/srv/film", {}, *model), id);
}

TEST_F(DemoOperations, CleanupItemsAreLoadedAfterTheirWait) {
    auto items = std::async(std::launch::async, [&] { return model->loadCleanupItems("demo-projects"); });
    const EndsWaitsOnExit ending{*this};
    EXPECT_NEAR(pendingWait() - waits->now(), 0.9, 1e-9);
    EXPECT_EQ(items.wait_for(20ms), std::future_status::timeout);
    endWait();
    ASSERT_EQ(items.wait_for(30s), std::future_status::ready);
    const auto got = items.get();
    // Needed beside the comparison below, which two empty lists would also pass.
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got, demo.cleanupItems("demo-projects"));
}

TEST_F(DemoOperations, TheSignInErrorNamesTheKind) {
    const InterfaceError error = InterfaceError::signInUnavailable("Google Drive");
    EXPECT_EQ(error.kind(), InterfaceError::Kind::signInUnavailable);
    EXPECT_EQ(error.title(), "Google Drive");
    EXPECT_EQ(std::string(error.what()), "Signing in to Google Drive is not available in this build of Vornhale yet.");
    // Reads the text through the base class, as a handler that catches Error would.
    const Error& base = error;
    EXPECT_EQ(base.message(), error.what());
}

// ---- The model's demo seams.

TEST_F(DemoOperations, AFolderRunsWhileItsStatusIsYoungerThanFiveSeconds) {
    struct Case {
        double age;
        bool running;
    };
    // 4.999 and 5.0 stand on either side of the limit: at exactly five seconds the folder no
    // longer counts as running.
    for (const Case c : {Case{0, true}, Case{4.9, true}, Case{4.999, true}, Case{5.0, false}, Case{60, false}}) {
        SCOPED_TRACE(c.age);
        auto statuses = model->statuses();
        // The age is a double in seconds and has to be cut to whole microseconds before it can be
        // taken from the time. 4.9 becomes about 4,900,000 and stays well below the limit.
        statuses.at("demo-footage").updatedAt =
            wall() - std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(c.age));
        model->setStatuses(statuses);
        EXPECT_EQ(model->isRunning("demo-footage"), c.running);
        // Transfers follow the same rule: a stale status may still list some, but the model then
        // shows none.
        EXPECT_EQ(model->transfers(*model->config().room("demo-footage")).empty(), !c.running);
    }
    // The age is taken when asked, not when the status came.
    auto statuses = model->statuses();
    statuses.at("demo-footage").updatedAt = wall();
    model->setStatuses(statuses);
    advance(4.9s);
    EXPECT_TRUE(model->isRunning("demo-footage"));
    // Brings the age from 4.9 to 5 seconds. No new status is set in between, so a result worked
    // out when the status arrived would still say running.
    advance(0.1s);
    EXPECT_FALSE(model->isRunning("demo-footage"));
    EXPECT_FALSE(model->isRunning("no-such-folder"));
}

TEST_F(DemoOperations, ARequestIsRecordedWithoutACommandFileAndEndsWithTheWorldsWork) {
    const std::string id = "demo-archive";
    auto files = demo.files.at(id);
    // Freeing acts on synced files. Without one, the later checks that none is left would pass
    // even if the request did nothing.
    ASSERT_TRUE(std::any_of(files.begin(), files.end(), [](const FileRecord& f) { return f.state == FileState::synced; }));
    const RoomTotals before = status(id).totals;
    model->request(FolderRequest::Action::free, id, "", true);
    const auto requests = model->requests();
    ASSERT_EQ(requests.at(id).size(), 1u);
    const FolderRequest& request = requests.at(id).front();
    EXPECT_FALSE(request.file);
    EXPECT_TRUE(request.all);
    EXPECT_EQ(request.before, before);
    EXPECT_EQ(model->actionPhase(FolderRequest::Action::free, *model->config().room(id), ""), ActionPhase::working());
    // The request is held in memory alone: a command file would have made this directory in the
    // container.
    EXPECT_FALSE(fs::exists(container / "Rooms"));

    EXPECT_NEAR(pendingWait() - waits->now(), 1.2, 1e-9);
    // Settling never ends it: only its own task does.
    model->settleRequests();
    EXPECT_EQ(model->requests().at(id).size(), 1u);
    EXPECT_EQ(status(id).totals, before);
    endWait();
    // The request is removed on its own task's thread some time after the wait ends, so the test
    // polls instead of looking once.
    ASSERT_TRUE(eventually([&] { return model->requests().count(id) == 0; }));
    EXPECT_EQ(status(id).totals.syncedBytes, 0);
    // Freeing moves bytes from one total to the other and loses none: with 3 synced and 5 freed
    // before, 0 and 8 would be left.
    EXPECT_EQ(status(id).totals.freedBytes, before.freedBytes + before.syncedBytes);
    for (const auto& f : demo.files.at(id)) EXPECT_NE(f.state, FileState::synced) << f.path;
    // A free of everything that left nothing uploaded notes nothing unfreed.
    EXPECT_EQ(model->unfreed().count(id), 0u);
    EXPECT_FALSE(fs::exists(container / "Rooms"));
}

TEST_F(DemoOperations, UploadAndDownloadRequestsReachTheWorld) {
    // Copied before the request, because the upload takes its file from this queue and the test
    // needs the name that stood first.
    const auto queued = demo.queue.at("demo-footage");
    // With no transfer running, the single one found afterwards can only come from the request.
    demo.transfers["demo-footage"].clear();
    model->request(FolderRequest::Action::upload, "demo-footage", "");
    endWait();
    // The first request has to be gone before the second is made, so that the next endWait()
    // belongs to the download.
    ASSERT_TRUE(eventually([&] { return model->requests().empty(); }));
    ASSERT_EQ(demo.transfers.at("demo-footage").size(), 1u);
    EXPECT_EQ(demo.transfers.at("demo-footage").front().name, queued.front().name);

    ASSERT_GT(status("demo-archive").totals.freedBytes, 0);
    model->request(FolderRequest::Action::download, "demo-archive", "");
    endWait();
    ASSERT_TRUE(eventually([&] { return model->requests().empty(); }));
    EXPECT_EQ(status("demo-archive").totals.freedBytes, 0);
}

TEST_F(DemoOperations, TheExtensionCheckSucceedsWithoutLookingAtTheSystem) {
    // current() gives access to a setup shared by the whole process, so a copy is kept and put
    // back at the end. EXPECT_NO_THROW catches what the check throws, so that last line is reached
    // even on failure and later tests don't inherit the missing paths.
    const FileSystemSetup saved = FileSystemSetup::current();
    FileSystemSetup::current().program = dir / "no-such-program";
    FileSystemSetup::current().device = dir / "no-such-device";
    EXPECT_NO_THROW(model->checkFileSystemExtension());
    FileSystemSetup::current() = saved;
}

TEST_F(DemoOperations, AStoppingFolderDoesNotAdvance) {
    AppConfig config = model->config();
    // The second folder is demo-footage, and it is marked as leaving since a minute ago.
    config.rooms.at(1).leaving = Leaving(wall() - 60s, 0);
    model->setConfig(config);
    auto statuses = model->statuses();
    // With nothing freed, no file is left to bring back, so the totals give the folder no reason
    // to stay. That it stays all the same is what the test is about.
    statuses.at("demo-footage").totals.freedBytes = 0;
    statuses.at("demo-footage").totals.freedFiles = 0;
    model->setStatuses(statuses);
    advance(3s);
    demo.refreshStatuses(*model);
    model->advanceLeaving();
    EXPECT_TRUE(model->finishing().empty());
    EXPECT_TRUE(model->leavingProgress().empty());
    EXPECT_TRUE(model->leavingTrouble().empty());
    EXPECT_TRUE(model->config().room("demo-footage")->leaving);
    EXPECT_FALSE(fs::exists(container / "Rooms"));
}

TEST_F(DemoOperations, PausingChangesTheConfigurationUnsavedAndTheNextTickEveryStatus) {
    model->setPaused(true);
    EXPECT_TRUE(model->config().paused);
    EXPECT_FALSE(fs::exists(container / "config.json"));
    // The statuses lag behind the configuration: they keep their old value until the next refresh
    // takes the pause over.
    for (const auto& [id, s] : model->statuses()) EXPECT_FALSE(s.paused) << id;
    demo.refreshStatuses(*model);
    for (const auto& [id, s] : model->statuses()) EXPECT_TRUE(s.paused) << id;
    model->setPaused(false);
    demo.refreshStatuses(*model);
    for (const auto& [id, s] : model->statuses()) EXPECT_FALSE(s.paused) << id;
    EXPECT_FALSE(fs::exists(container / "config.json"));
}

} // namespace
} // namespace vornhale::testing

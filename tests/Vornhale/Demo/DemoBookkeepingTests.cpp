/*
 * Checks the demo world's bookkeeping through a real model whose clock the tests move by hand.
 * Each test starts the plain variant, then either ticks one second at a time, steps the world with
 * stabilityStep, or calls the demo directly. Results are read from two sides: the demo's own maps
 * (transfers, queue, events, files) and the statuses the model publishes, which differ when a
 * folder is paused or not mounted. Demo and directory reader are process-wide objects, so the
 * start at the top of a test is what gives it a known world. The clock still runs with real time
 * under the offset, so progress is checked in ranges while booked figures are exact.
 */
#include <algorithm>
#include <chrono>

#include "DemoFixture.hpp"
#include "Vornhale/Model/DirectoryIndexReader.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

class DemoBookkeepingTests : public DemoFixture {
protected:
    // The clock moves first, so the refresh sees one second gone by. Real time spent between ticks
    // is added to that second, so a step may be slightly longer than 1s but not shorter.
    void tick() {
        advance(1s);
        demo.refreshStatuses(*model);
    }
    // Reads the whole config, changes one field and sets it back, so folders and storages stay as
    // the demo made them.
    void setPaused(bool paused) {
        AppConfig config = model->config();
        config.paused = paused;
        model->setConfig(config);
    }
};

TEST_F(DemoBookkeepingTests, PausedKeepsStatusesFreshAndNothingMovesUntilResumed) {
    demo.start(Demo::Variant::plain, *model, false);
    // A copy, not a reference: ticks change the demo's map in place, and a reference would only be
    // compared with itself.
    const auto before = demo.transfers;
    setPaused(true);
    for (int i = 0; i < 3; ++i) {
        tick();
        // Each tick moves the clock a full second, so a status last written on the previous tick
        // would already be 1s old or more. Staying under 1s shows that this tick rewrote it
        // although nothing moved.
        EXPECT_LT(clockNow() - status("demo-footage").updatedAt, 1s);
        EXPECT_TRUE(status("demo-footage").paused);
        // The published list is empty while the demo keeps its transfers; the comparison after the
        // loop shows they were hidden, not dropped.
        EXPECT_TRUE(shown("demo-footage").empty());
        EXPECT_TRUE(model->isRunning("demo-footage"));
    }
    EXPECT_EQ(demo.transfers, before);
    setPaused(false);
    tick();
    const auto& after = demo.transfers.at("demo-footage");
    EXPECT_EQ(shown("demo-footage"), after);
    // Strictly greater: one tick after resuming must move bytes. With the same id below, this is
    // the old transfer going on and not a new one in its place.
    EXPECT_GT(after.front().done, before.at("demo-footage").front().done);
    EXPECT_EQ(after.front().id, before.at("demo-footage").front().id);
}

TEST_F(DemoBookkeepingTests, AMountThatIsNotMountedShowsNoTransfers) {
    demo.start(Demo::Variant::plain, *model, false);
    for (const MountState& mount : {MountState::extensionDisabled(), MountState::unmounted(), MountState::mounting(),
                                    MountState::failed("gone")}) {
        model->setMountState("demo-footage", mount);
        // Copied after the mount state is set and anew for each state, so a difference can only
        // come from the tick that follows.
        const auto before = demo.transfers.at("demo-footage");
        tick();
        EXPECT_TRUE(shown("demo-footage").empty());
        EXPECT_EQ(demo.transfers.at("demo-footage"), before);
    }
    model->setMountState("demo-footage", MountState::mounted());
    tick();
    // The six transfers held back during the loop are shown again as soon as the folder counts as
    // mounted.
    EXPECT_EQ(shown("demo-footage").size(), 6u);
}

TEST_F(DemoBookkeepingTests, AFinishedUploadIsBookedAndReplacedInPlaceByTheNextQueued) {
    demo.start(Demo::Variant::plain, *model, false);
    // Keep the bookkeeping plain: one upload, almost done.
    Transfer almost = demo.transfers.at("demo-footage").at(1);
    // With 999 of 1000 bytes done, a single byte of progress finishes the upload, so one tick is
    // enough whatever the storage's speed is.
    almost.providerID = "demo-nas";
    almost.total = 1000;
    almost.done = 999;
    // The first transfer stays as a neighbour, so the replacement can be seen to land at index 1
    // and not at the end of a shorter list. It must not finish in the same tick, or the totals
    // below would move by more than one upload.
    demo.transfers["demo-footage"] = {demo.transfers.at("demo-footage").at(0), almost};
    // The queue and the status are copied before the tick, as both change during it. At least two
    // queued entries are needed for the check of the new front.
    const auto queued = demo.queue.at("demo-footage");
    const RoomStatus s = status("demo-footage");
    tick();
    const auto& list = demo.transfers.at("demo-footage");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, queued.front().name);
    EXPECT_EQ(list[1].providerID, queued.front().providerID);
    EXPECT_EQ(list[1].total, queued.front().size);
    // The replacement starts at zero in the refresh that booked the old upload, and gets no share
    // of that second's progress.
    EXPECT_EQ(list[1].done, 0);
    EXPECT_NE(list[1].id, almost.id);
    EXPECT_LE(clockNow() - list[1].startedAt, 1s);
    // The queue rotates: the entry just started goes to the back, so with a queue of A, B, C the
    // next state is B, C, A and the demo does not run out of uploads.
    EXPECT_EQ(demo.queue.at("demo-footage").back(), queued.front());
    EXPECT_EQ(demo.queue.at("demo-footage").front(), queued.at(1));
    const RoomStatus t = status("demo-footage");
    // Booking happens at the finish and for the whole size: the totals move by 1000, not by the
    // one byte that was missing. Synced and first-free bytes rise by what local and pending bytes
    // lose.
    EXPECT_EQ(t.totals.syncedBytes, s.totals.syncedBytes + 1000);
    EXPECT_EQ(t.totals.localBytes, s.totals.localBytes - 1000);
    // The earlier value is an optional and is dereferenced, so the folder must have a figure here.
    // An empty optional after the tick would compare unequal and fail.
    EXPECT_EQ(t.totals.firstFreeBytes, *s.totals.firstFreeBytes + 1000);
    EXPECT_EQ(t.totals.pendingFiles, s.totals.pendingFiles - 1);
    EXPECT_EQ(t.totals.pendingBytes, s.totals.pendingBytes - 1000);
    EXPECT_EQ(t.totals.syncedFiles, s.totals.syncedFiles);
    EXPECT_EQ(storage(t, "demo-nas").storedBytes, storage(s, "demo-nas").storedBytes + 1000);
    const RoomEvent& event = demo.events.at("demo-footage").front();
    EXPECT_EQ(event.kind, RoomEvent::Kind::uploaded);
    EXPECT_EQ(event.path, almost.name);
    EXPECT_EQ(event.detail, "demo-nas");
    EXPECT_EQ(event.bytes, 1000);
    // nextEventID holds the id given out last, not one still unused: the newest event, at the
    // front of the list, carries exactly this number.
    EXPECT_EQ(event.id, demo.nextEventID);
}

TEST_F(DemoBookkeepingTests, PendingFilesJumpOnceTheyFallToThree) {
    demo.start(Demo::Variant::plain, *model, false);
    RoomStatus s = status("demo-footage");
    struct Case {
        std::int64_t pendingFiles, expectedFiles, jump;
    };
    // The count drops by one first, then is topped up by nine if it is three or less. 5 becomes 4
    // and stays; 4 becomes 3 and then 12; 0 does not go negative and becomes 9.
    for (const Case c : {Case{5, 4, 0}, Case{4, 12, 5200000000}, Case{0, 9, 5200000000}}) {
        // A fresh copy for each case, so one case's jump does not feed the next. finish books into
        // the status it is handed.
        RoomStatus t = s;
        t.totals.pendingFiles = c.pendingFiles;
        t.totals.pendingBytes = 10000;
        t.totals.localBytes = 10000;
        Transfer done;
        done.direction = Transfer::Direction::up;
        done.name = "x";
        done.providerID = "demo-nas";
        done.total = 1000;
        demo.finish(done, "demo-footage", t, clockNow());
        EXPECT_EQ(t.totals.pendingFiles, c.expectedFiles) << c.pendingFiles;
        // 10000 less the finished 1000 leaves 9000. A jump adds the same 5200000000 to pending and
        // local bytes, so the case of 4 ends at 5200009000 in both and the new files have bytes
        // behind them.
        EXPECT_EQ(t.totals.pendingBytes, 9000 + c.jump);
        EXPECT_EQ(t.totals.localBytes, 9000 + c.jump);
    }
}

TEST_F(DemoBookkeepingTests, TheDownloadFinishesWithinSecondsAndIsNotReplaced) {
    demo.start(Demo::Variant::plain, *model, false);
    const RoomStatus s = status("demo-projects");
    int ticks = 0;
    // The key is looked up before at(), which throws for a missing one; a finished download may
    // leave an empty list or no entry. The limit of ten keeps a stuck download from looping
    // forever.
    while (demo.transfers.count("demo-projects") && !demo.transfers.at("demo-projects").empty() && ticks < 10) {
        tick();
        ++ticks;
    }
    EXPECT_LE(ticks, 3);
    EXPECT_TRUE(shown("demo-projects").empty());
    const RoomEvent& event = demo.events.at("demo-projects").front();
    EXPECT_EQ(event.kind, RoomEvent::Kind::fetched);
    EXPECT_EQ(event.path, "atlas/assets/hero-reel.psd");
    EXPECT_EQ(event.detail, "");
    EXPECT_EQ(event.bytes, 612000000);
    const RoomStatus t = status("demo-projects");
    // A download brings freed bytes back: 612000000 move from freed to synced. The storage still
    // holds its copy, so its stored bytes stay equal and only its freed share shrinks.
    EXPECT_EQ(t.totals.freedBytes, s.totals.freedBytes - 612000000);
    EXPECT_EQ(t.totals.syncedBytes, s.totals.syncedBytes + 612000000);
    EXPECT_EQ(storage(t, "demo-r2").freedBytes, storage(s, "demo-r2").freedBytes - 612000000);
    EXPECT_EQ(storage(t, "demo-r2").storedBytes, storage(s, "demo-r2").storedBytes);
}

TEST_F(DemoBookkeepingTests, ImportsCountUpAndEndAtTheNotesCount) {
    demo.start(Demo::Variant::plain, *model, false);
    const std::int64_t files = status("demo-archive").totals.files;
    // The note names the count to reach, 500 above the present one, so the import needs several
    // ticks and the first can be seen midway.
    model->setImports({{"demo-archive", ImportNote{static_cast<int>(files + 500), clockNow()}}});
    tick();
    const std::int64_t once = status("demo-archive").totals.files;
    EXPECT_GE(once, files + 120);
    EXPECT_LE(once, files + 220);
    EXPECT_EQ(model->imports().size(), 1u);
    // At 120 files or more a tick, as the first one is held to, 500 are reached in five ticks at
    // most. One has passed, so five more leave one to spare.
    for (int i = 0; i < 5 && !model->imports().empty(); ++i) tick();
    // The last step stops at the note's count and does not overshoot: four steps of 150 would give
    // 600, but the figure must be 500 above the start. The note is then taken away.
    EXPECT_EQ(status("demo-archive").totals.files, files + 500);
    EXPECT_TRUE(model->imports().empty());
    // A note with fewer files than counted ends at once, at the note's count.
    model->setImports({{"demo-archive", ImportNote{10, clockNow()}}});
    tick();
    EXPECT_EQ(status("demo-archive").totals.files, 10);
    EXPECT_TRUE(model->imports().empty());
}

TEST_F(DemoBookkeepingTests, RecentEventsAreNewestFirstOfConfiguredFolders) {
    demo.start(Demo::Variant::plain, *model, false);
    EXPECT_TRUE(demo.recentEvents(*model, 0).empty());
    const auto all = demo.recentEvents(*model, 200);
    std::size_t stored = 0;
    for (const auto& [id, list] : demo.events) stored += list.size();
    // Holds only while the world stores no more than 200 events, since the limit would otherwise
    // cut the list.
    ASSERT_EQ(all.size(), stored);
    // The strict comparison lets events with equal times stand in either order.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second.time > b.second.time; }));
    const auto three = demo.recentEvents(*model, 3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].second, all[0].second);
    AppConfig config = model->config();
    // Only the configuration loses the folder; the demo keeps its events. The missing ones are
    // therefore filtered when the list is read, which the last size check counts out.
    std::erase_if(config.rooms, [](const RoomConfig& room) { return room.id == "demo-footage"; });
    model->setConfig(config);
    for (const auto& [room, event] : demo.recentEvents(*model, 200)) EXPECT_NE(room.id, "demo-footage");
    EXPECT_EQ(demo.recentEvents(*model, 200).size(), stored - demo.events.at("demo-footage").size());
}

TEST_F(DemoBookkeepingTests, TheTopLevelListingMergesNamesAndTheReaderOrdersIt) {
    demo.start(Demo::Variant::plain, *model, false);
    auto top = demo.directoryEntries("demo-projects", "");
    const auto atlas = std::find_if(top.begin(), top.end(), [](const auto& e) { return e.name == "atlas"; });
    ASSERT_NE(atlas, top.end());
    std::int64_t size = 0;
    IndexedDirectoryEntry::Places places;
    // Works out by hand what the merged entry should hold: the sum of sizes and the union of
    // places over the records below it. The slash in the prefix keeps out a sibling whose name
    // merely begins with atlas.
    for (const auto& record : demo.files.at("demo-projects"))
        if (record.path.rfind("atlas/", 0) == 0) {
            size += record.size;
            places = places | IndexedDirectoryEntry::Places(record);
        }
    EXPECT_EQ(atlas->size, size);
    EXPECT_EQ(atlas->places, places);
    EXPECT_TRUE(atlas->places.contains(IndexedDirectoryEntry::Places::macOnly));
    EXPECT_TRUE(atlas->places.contains(IndexedDirectoryEntry::Places::cloud));
    // The reader answers from the world, ordered, with no database anywhere.
    const auto listed = DirectoryIndexReader::shared().directoryEntries("demo-projects", "");
    std::vector<std::pair<std::string, bool>> names;
    for (const auto& e : listed) names.emplace_back(e.name, e.isDirectory);
    // Directories come before files, since notes.md would otherwise stand before Tern. Names are
    // ordered without regard to case: in plain byte order the capital T would put Tern first.
    EXPECT_EQ(names, (std::vector<std::pair<std::string, bool>>{
                         {"atlas", true}, {"clients", true}, {"ledger", true}, {"Tern", true}, {"notes.md", false}}));
    EXPECT_FALSE(fs::exists(container / "Rooms"));
    const auto fixtures = DirectoryIndexReader::shared().directoryEntries("demo-projects", "ledger/fixtures");
    ASSERT_EQ(fixtures.size(), 3u);
    EXPECT_EQ(fixtures[0].name, "2019-transactions.csv");
    EXPECT_EQ(fixtures[2].places, IndexedDirectoryEntry::Places::uploaded);
    EXPECT_TRUE(DirectoryIndexReader::shared().directoryEntries("nowhere", "").empty());
}

TEST_F(DemoBookkeepingTests, TwoBusyStepsKeepTheFirstFootageTransfer) {
    demo.start(Demo::Variant::plain, *model, false);
    demo.stabilityStep(0, *model);
    // Copies, because the second step changes the list they come from.
    const Transfer first = demo.transfers.at("demo-footage").front();
    const Transfer second = demo.transfers.at("demo-footage").at(1);
    demo.stabilityStep(0, *model);
    const auto& list = demo.transfers.at("demo-footage");
    // Repeating the step carries the first transfer over with its id and start time, and its
    // progress may not go back. The one behind it is made anew, which its changed id shows.
    EXPECT_EQ(list.front().id, first.id);
    EXPECT_EQ(list.front().startedAt, first.startedAt);
    EXPECT_EQ(list.front().name, "renders/final_v7.mov");
    EXPECT_GE(list.front().done, first.done);
    EXPECT_NE(list.at(1).id, second.id);
}

TEST_F(DemoBookkeepingTests, TheLaterStepGrowsFiguresAndNamesAndLeavesTheOthers) {
    demo.start(Demo::Variant::plain, *model, false);
    // Taken before the step, to recognise the transfer that must survive it at the front of the
    // list.
    const Transfer remembered = demo.transfers.at("demo-footage").front();
    demo.stabilityStep(1, *model);
    const RoomStatus projects = status("demo-projects");
    EXPECT_EQ(projects.totals.localBytes, 11200000000);
    EXPECT_EQ(projects.totals.syncedBytes, 102600000000);
    EXPECT_EQ(projects.totals.freedBytes, 95788000000);
    EXPECT_EQ(projects.totals.firstFreeBytes, 92300000000);
    EXPECT_EQ(projects.totals.files, 184260); // not named: as at start
    EXPECT_EQ(projects.totals.freedFiles, 131966);
    EXPECT_EQ(storage(projects, "demo-r2").storedBytes, 152800000000);
    EXPECT_EQ(storage(projects, "demo-r2").freedBytes, 59488000000);
    EXPECT_EQ(storage(projects, "demo-nas").storedBytes, 46200000000);
    EXPECT_TRUE(projects.transfers.empty());
    const RoomStatus footage = status("demo-footage");
    EXPECT_EQ(footage.totals.localBytes, 3512000000);
    EXPECT_EQ(footage.totals.syncedBytes, 58188000000);
    EXPECT_EQ(footage.totals.freedBytes, 1020000000000);
    EXPECT_EQ(footage.totals.pendingBytes, 912000000);
    EXPECT_EQ(footage.totals.pendingFiles, 9);
    EXPECT_EQ(footage.totals.firstFreeBytes, 57900000000);
    EXPECT_EQ(footage.totals.files, 6912); // not named: as at start
    EXPECT_EQ(storage(footage, "demo-google-drive").storedBytes, 991000000000);
    EXPECT_EQ(storage(footage, "demo-google-drive").freedBytes, 948000000000);
    EXPECT_EQ(storage(footage, "demo-google-drive").uploadSpeed, 987000);
    EXPECT_EQ(storage(footage, "demo-google-drive").free, 998700000000);
    EXPECT_EQ(storage(footage, "demo-nas").downloadSpeed, 1020000000);
    EXPECT_EQ(status("demo-archive").totals.pendingBytes, 3800000);
    EXPECT_EQ(status("demo-archive").totals.pendingFiles, 1);
    EXPECT_EQ(status("demo-archive").totals.freedBytes, 31600000000);
    const auto& list = footage.transfers;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, remembered.id);
    // The kept transfer is moved on to at least 97 percent of its size. Multiplying before
    // dividing keeps the integer arithmetic from rounding down to zero.
    EXPECT_GE(list[0].done, remembered.total * 97 / 100);
    // The two new uploads, as made, then moved on by the refresh's one step.
    struct Made {
        const char* name;
        const char* provider;
        std::int64_t total, done;
        double started;
    };
    const Made made[] = {{"day2/cam_a_0043_alternate_angle_long_take.mov", "demo-nas", 3140000000, 125600000, 1.6},
                         {"audio/boom_take_12.wav", "demo-google-drive", 412000000, 210120000, 20.4}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(made[i].name);
        const Transfer& t = list[i + 1];
        EXPECT_EQ(t.name, made[i].name);
        EXPECT_EQ(t.providerID, made[i].provider);
        EXPECT_EQ(t.direction, Transfer::Direction::up);
        EXPECT_EQ(t.total, made[i].total);
        const double speed = storage(footage, made[i].provider).uploadSpeed;
        // One step of about a second adds between 0.7 and 1.1 times the upload speed; the 1 taken
        // off allows for truncation. For the audio file at 987000 bytes a second, that is from
        // about 210810900 to 211205700.
        EXPECT_GE(t.done, made[i].done + static_cast<std::int64_t>(speed * 0.7) - 1);
        EXPECT_LE(t.done, made[i].done + static_cast<std::int64_t>(speed * 1.1));
        // The start lies the given seconds back from when the upload was made; the margin takes in
        // the refresh and the real time the test itself uses.
        EXPECT_NEAR(std::chrono::duration<double>(clockNow() - t.startedAt).count(), made[i].started, 1.5);
        EXPECT_NE(t.id, remembered.id);
    }
    EXPECT_EQ(demo.events.at("demo-projects").front().path, "atlas/assets/hero-reel.psd");
    EXPECT_EQ(demo.events.at("demo-footage").front().detail, "demo-google-drive");
    EXPECT_EQ(demo.events.at("demo-footage").front().id, demo.nextEventID);

    // Without the remembered transfer Footage gets only the two new uploads.
    demo.start(Demo::Variant::newUser, *model, false);
    demo.stabilityStep(1, *model);
    ASSERT_EQ(shown("demo-footage").size(), 2u);
    EXPECT_EQ(shown("demo-footage")[0].name, "day2/cam_a_0043_alternate_angle_long_take.mov");
}

TEST_F(DemoBookkeepingTests, TheQuietStepStopsActivityAndTheNasWaits) {
    demo.start(Demo::Variant::plain, *model, false);
    demo.stabilityStep(2, *model);
    // The map itself is empty, not just its lists, so at() on it would throw from here on. The
    // loop below reads the published statuses instead.
    EXPECT_TRUE(demo.transfers.empty());
    for (const char* id : {"demo-projects", "demo-footage", "demo-archive"}) EXPECT_TRUE(shown(id).empty()) << id;
    for (const char* id : {"demo-projects", "demo-footage"}) {
        // Must be a copy: storage() returns a reference into the status it is given, and that
        // status is a temporary gone at the end of this line.
        const ProviderStatus nas = storage(status(id), "demo-nas");
        EXPECT_EQ(nas.state, ProviderStatus::State::waiting) << id;
        EXPECT_EQ(nas.message, "The server did not answer.") << id;
    }
    EXPECT_EQ(status("demo-projects").totals.localBytes, 850000000);
    EXPECT_EQ(status("demo-projects").totals.syncedBytes, 0);
    EXPECT_EQ(status("demo-footage").totals.pendingFiles, 0);
    EXPECT_EQ(status("demo-footage").totals.pendingBytes, 0);
    EXPECT_EQ(status("demo-archive").totals.files, 21480);
}

} // namespace
} // namespace vornhale::testing

namespace vornhale::testing {
namespace {

// Pauses through the model's own setPaused, the path that could save the configuration, where the
// tests above set the config themselves.
class DemoPausing : public DemoFixture {};

TEST_F(DemoPausing, PausingTheMadeUpWorldWritesNoConfigJson) {
    demo.start(Demo::Variant::plain, *model, false);
    int told = 0;
    // Adds one for a configuration notice and zero for other properties, so the total is the
    // number of configuration notices.
    const int token = model->observe([&](ModelProperty property) { told += property == ModelProperty::config; });
    model->setPaused(true);
    // Ends before the second switch, so that the count covers pausing alone. The callback also
    // holds a reference to the local counter.
    model->stopObserving(token);
    EXPECT_TRUE(model->config().paused);
    EXPECT_EQ(told, 1);
    // The fixture leaves the container empty, so a config.json found here could only have been
    // written since.
    EXPECT_FALSE(fs::exists(container / "config.json")) << "the demo's world lives in memory only";
    model->setPaused(false);
    EXPECT_FALSE(model->config().paused);
    EXPECT_FALSE(fs::exists(container / "config.json"));
}

} // namespace
} // namespace vornhale::testing

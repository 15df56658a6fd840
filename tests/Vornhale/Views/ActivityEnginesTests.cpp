// The activity view over real engines: room runners whose uploads are held at their storage
// show as tiles in the lanes, then, let go, as events; a folder whose uploads its storage
// refuses records the failure, a cleanup sent to an engine is recorded by it, and a folder whose
// database is damaged contributes nothing.
#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "ViewsFixture.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/Views/ActivityView.hpp"
#include "Vornhale/Views/EventRow.hpp"
#include "Vornhale/Views/LaneCell.hpp"
#include "Vornhale/Views/TransferRow.hpp"
#include "core/engine/RoomCommand.hpp"
#include "core/record/RoomStore.hpp"
#include "support/DamagedDatabase.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using namespace std::chrono_literals;

namespace {

// Four folders, each for a case of its own: R1 has three files and a working storage, R2 one file
// and a storage that refuses it, R3 a damaged database, and R4 just a notice in its database.
// Runners are started by the tests, for R1 and R2 only. The clock given to the view is manual and
// moves only in until().
class ActivityOfEngines : public ViewsFixture {
protected:
    // Uploads are held for as long as this file exists, by a runner that was told of it. SetUp
    // writes it, and a test removes it to let them go.
    fs::path holdFile = dir / "hold";
    // Not made by SetUp: the fetch test writes it before it starts its runner.
    fs::path holdDownloadsFile = dir / "hold-downloads";
    fs::path lostStorage = dir / "lost-storage";
    // The tiles are expected to show this as 600 KB, in units of 1000 bytes.
    static constexpr std::size_t size = 600'000; // sent whole, not packed
    ui::UiClock clock;

    RoomConfig kept(const std::string& id, const std::string& name, const std::string& storageID) const {
        RoomConfig room = folder(id, name, MountKind::fileProvider, {storageID});
        room.policy.rules = {FolderRule("**", true, false)}; // uploaded, never freed
        return room;
    }
    void SetUp() override {
        VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
        ViewsFixture::SetUp();
        clock.setMode(ui::UiClock::Mode::manual);
        fs::create_directories(lostStorage);
        // R2 alone is kept at the lost storage, so its failures stay apart from the uploads of R1.
        configure({diskEntry("disk", storage, "Disk"), diskEntry("lost", lostStorage, "Lost drive")},
                  {kept("R1", "Docs", "disk"), kept("R2", "Travel", "lost"), kept("R3", "Broken", "disk"),
                   kept("R4", "Notes", "disk")});
        // Where the folder's files go at that storage stands a plain file: every upload there fails.
        writeText(lostStorage / model->config().room("R2")->storageRootName(), "in the way");
        for (const auto& [id, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"R1", {"a.bin", "b.bin", "c.bin"}}, {"R2", {"trip.mov"}}}) {
            fs::create_directories(layout(id).tree());
            for (const std::string& name : names) {
                const fs::path file = layout(id).tree() / name;
                // A file is filled with the first letter of its name, so a.bin is 600,000 times
                // the letter a; the fetch test relies on this when the contents are back.
                writeText(file, std::string(size, name[0]));
                // Set back two hours, so that the files do not look freshly written when a runner
                // finds them.
                fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
            }
        }
        // In place before any runner starts, so that no held upload can slip through first.
        writeText(holdFile, "");
        ASSERT_EQ(writeDamagedDatabase(layout("R3").database()), "");
        // Written straight into the database, as no runner is started for R4: its notice has to
        // reach the view from what is stored alone.
        RoomStore notes(layout("R4").database(), false);
        RoomEvent note;
        note.time = iso8601::wholeSeconds(dateNow()) - 120s;
        note.kind = RoomEvent::Kind::notice;
        note.detail = "Checked 4 files after an unexpected stop; 1 were set right.";
        notes.log(note);
    }
    // Starts an engine process for one folder, with a log of its own such as R1.log. Only a runner
    // given the option heeds the hold file, which is how R2's upload can go ahead and fail while
    // those of R1 wait.
    std::unique_ptr<RoomRunnerProcess> runner(const std::string& id, bool held, bool downloadsHeld = false) {
        std::vector<std::string> extra{"--tend-interval", "0.2"};
        if (held) extra.insert(extra.end(), {"--hold-uploads-while", holdFile.string()});
        if (downloadsHeld) extra.insert(extra.end(), {"--hold-downloads-while", holdDownloadsFile.string()});
        return std::make_unique<RoomRunnerProcess>(RoomRunnerProcess::Options{
            .container = container, .room = id, .log = dir / (id + ".log"), .program = VORNHALE_ROOM_RUNNER,
            .extraArguments = extra});
    }
    // Reads the statuses and lets the view poll, a second at a time, until `wanted` holds.
    bool until(ActivityView& view, const std::function<bool()>& wanted) {
        // Two times run here. The engines are real processes and get up to 90 real seconds, while
        // the view's clock stands still unless moved, so each try advances it by one second to
        // make the view poll. The model is refreshed before that, so the poll meets the newest
        // statuses.
        return eventually([&] {
            model->refresh();
            clock.advance(1);
            settle();
            (void)view;
            return wanted();
        }, 90s);
    }
    // Gives the first match in the order of the view's events, or null. The entry still belongs to
    // the view.
    static const ActivityView::Entry* find(const ActivityView& view, const std::string& room, RoomEvent::Kind kind) {
        for (const auto& entry : view.events())
            if (entry.room.id == room && entry.event.kind == kind) return &entry;
        return nullptr;
    }
    static int count(const ActivityView& view, const std::string& room, RoomEvent::Kind kind) {
        int n = 0;
        // The comparisons bind before the addition, so a matching entry adds 1 and any other 0.
        for (const auto& entry : view.events()) n += entry.room.id == room && entry.event.kind == kind;
        return n;
    }
    // Lane cells without a tile are left out, so the size of the result counts transfers and not
    // lanes.
    static std::vector<TransferRow*> tiles(const ActivityView& view) {
        std::vector<TransferRow*> found;
        for (LaneCell* cell : view.laneCells())
            if (cell->tile()) found.push_back(cell->tile());
        return found;
    }
};

// Takes one view through held uploads, a refused one, a cleanup, the release and a renamed
// storage. The steps build on each other: the hold file stays until the tiles have been checked,
// which keeps them at 0% for as long as that takes.
TEST_F(ActivityOfEngines, HeldUploadsFillTheLanesAndLeaveTheirEventsBehind) {
    auto docs = runner("R1", true);
    auto travel = runner("R2", false);
    ActivityView view(*bridge, nullptr, clock);
    view.resize(1200, 700);
    view.show();
    settle();

    ASSERT_TRUE(until(view, [&] { return tiles(view).size() == 3; }))
        << view.lanes().ids.size() << " lanes\n" << docs->output();
    EXPECT_EQ(view.countText().toStdString(), "3");
    // A set, because the three files may take the lanes in any order.
    std::set<std::string> names;
    for (TransferRow* tile : tiles(view)) {
        names.insert(tile->nameText().toStdString());
        EXPECT_EQ(tile->routeText().toStdString(), "Docs to Disk");
        EXPECT_EQ(tile->direction(), Transfer::Direction::up);
        EXPECT_EQ(tile->percentText().toStdString(), "0%");
        EXPECT_EQ(tile->sizeText().toStdString(), "600 KB");
    }
    EXPECT_EQ(names, (std::set<std::string>{"a.bin", "b.bin", "c.bin"}));
    const auto frames = ui::LandmarkRecorder(&view).frames();
    for (const char* name : {"transfer/a.bin", "transfer/b.bin", "transfer/c.bin", "lane/0", "lane/1", "lane/2"})
        EXPECT_TRUE(frames.count(name)) << name;
    render(view, "engines-held");

    // The folder whose storage refuses its uploads records why.
    ASSERT_TRUE(until(view, [&] { return find(view, "R2", RoomEvent::Kind::failed) != nullptr; })) << travel->output();
    const auto* failed = find(view, "R2", RoomEvent::Kind::failed);
    EXPECT_EQ(failed->event.path, "trip.mov");
    EXPECT_FALSE(failed->event.detail.empty());
    // The entry's id ties an event in the list to the row that shows it.
    EventRow* failedRow = view.rowOf(failed->id());
    ASSERT_NE(failedRow, nullptr);
    EXPECT_EQ(failedRow->labelText().toStdString(), failed->event.detail) << "the engine's message word for word";

    // A cleanup the engine is told of.
    ASSERT_TRUE(model->send(RoomCommand(RoomCommand::Operation::cleaned, "web/node_modules", std::nullopt, 12'345), "R1"));
    ASSERT_TRUE(until(view, [&] { return find(view, "R1", RoomEvent::Kind::cleaned) != nullptr; })) << docs->output();
    EXPECT_EQ(view.rowOf(find(view, "R1", RoomEvent::Kind::cleaned)->id())->labelText().toStdString(), "Cleaned up");

    // Let go: the lanes empty at once, being trailing, and the uploads are in the history.
    fs::remove(holdFile);
    // Both halves are needed, as the lanes may be empty before all three events have been read.
    ASSERT_TRUE(until(view, [&] { return view.lanes().ids.empty() && count(view, "R1", RoomEvent::Kind::uploaded) == 3; }))
        << docs->output();
    EXPECT_NE(view.emptyCard(), nullptr);
    EXPECT_EQ(view.countText().toStdString(), "");
    const auto* uploaded = find(view, "R1", RoomEvent::Kind::uploaded);
    ASSERT_NE(view.rowOf(uploaded->id()), nullptr);
    EXPECT_EQ(view.rowOf(uploaded->id())->labelText().toStdString(), "Uploaded to Disk");
    // R4 has had no engine at any time in this test, yet its stored notice is listed.
    ASSERT_NE(find(view, "R4", RoomEvent::Kind::notice), nullptr);
    for (const auto& entry : view.events()) EXPECT_NE(entry.room.id, "R3") << "the damaged database shows nothing";
    render(view, "engines-done");

    // A storage renamed: its upload events follow.
    AppConfig renamed = model->config();
    // The front provider is the one SetUp lists first, the storage called Disk, where R1 is kept.
    renamed.providers.front().config.name = "Archive";
    model->setConfig(renamed);
    settle();
    // The clock was not advanced since the change, so the label has to follow the new config
    // itself and not the next poll. The event is the one checked above as uploaded to Disk.
    EXPECT_EQ(view.rowOf(uploaded->id())->labelText().toStdString(), "Uploaded to Archive");

    // A runner asked to end by SIGTERM is expected to exit with status 0.
    EXPECT_EQ(docs->stop(SIGTERM), 0);
    EXPECT_EQ(travel->stop(SIGTERM), 0);
}

// A freed file brought back: its download stands in a lane, pointing down from the storage to
// the folder, while the storage holds it, and leaves its event behind once let go.
TEST_F(ActivityOfEngines, AFetchOfAFreedFileShowsADownloadTileThenItsEvent) {
    // The last flag of R1's rule turns from false to true, so that its files may be freed; the
    // other folders keep theirs.
    AppConfig freeing = model->config();
    for (auto& room : freeing.rooms)
        if (room.id == "R1") room.policy.rules = {FolderRule("**", true, true)};
    // The runner is a process of its own that is given the container and not the model, so the new
    // rule has to be in the file before it starts. The model then loads the same file, and both
    // sides agree.
    ConfigStore::save(freeing, container / "config.json");
    model->loadConfig();
    writeText(holdDownloadsFile, "");
    // Only downloads are held here: the upload hold file exists too, but this runner is not told
    // of it.
    auto docs = runner("R1", false, true);
    ActivityView view(*bridge, nullptr, clock);
    view.resize(1200, 700);
    view.show();
    settle();
    // All uploads are awaited first, so that the storage has a.bin before it is freed and can give
    // it back.
    ASSERT_TRUE(until(view, [&] { return count(view, "R1", RoomEvent::Kind::uploaded) == 3; })) << docs->output();
    ASSERT_TRUE(model->send(RoomCommand(RoomCommand::Operation::free, "a.bin"), "R1"));
    ASSERT_TRUE(until(view, [&] { return find(view, "R1", RoomEvent::Kind::freed) != nullptr; })) << docs->output();
    const fs::path file = layout("R1").tree() / "a.bin";
    // A freed file stays in its place at its full size, so the size does not tell whether its
    // contents are here.
    EXPECT_EQ(fs::file_size(file), size);

    ASSERT_TRUE(model->send(RoomCommand(RoomCommand::Operation::fetch, "a.bin"), "R1"));
    // The download hold keeps this tile standing while its texts are checked; the route now reads
    // from storage to folder, the reverse of an upload.
    ASSERT_TRUE(until(view, [&] { return tiles(view).size() == 1; })) << docs->output();
    TransferRow* tile = tiles(view).front();
    EXPECT_EQ(tile->direction(), Transfer::Direction::down);
    EXPECT_EQ(tile->nameText().toStdString(), "a.bin");
    EXPECT_EQ(tile->routeText().toStdString(), "Disk to Docs");
    EXPECT_EQ(tile->sizeText().toStdString(), "600 KB");
    EXPECT_EQ(view.countText().toStdString(), "1");
    render(view, "engines-download");

    fs::remove(holdDownloadsFile);
    // The empty lanes and the event are awaited together, as either may show first.
    ASSERT_TRUE(until(view, [&] { return view.lanes().ids.empty() && find(view, "R1", RoomEvent::Kind::fetched); }))
        << docs->output();
    const auto* fetched = find(view, "R1", RoomEvent::Kind::fetched);
    EXPECT_EQ(fetched->event.path, "a.bin");
    ASSERT_NE(view.rowOf(fetched->id()), nullptr);
    EXPECT_EQ(view.rowOf(fetched->id())->labelText().toStdString(), "Brought back to this computer");
    // Compares the whole contents, since the size was already right while the file was freed.
    EXPECT_EQ(readText(file), std::string(size, 'a'));
    EXPECT_EQ(docs->stop(SIGTERM), 0);
}

} // namespace

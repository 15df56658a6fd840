// A row's status mark and usage caption over the statuses a real room runner writes: uploads
// held, then through.
#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "ViewsFixture.hpp"
#include "Vornhale/Model/FolderActivity.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/UsageBar.hpp"
#include "Vornhale/Views/FolderRow.hpp"
#include "Vornhale/Views/FoldersView.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using namespace std::chrono_literals;

namespace {

// Runs a real room runner process over one file and checks that a folder's row shows the state
// that process reports. The set-up configures the room, puts a 300,000-byte file in its tree and
// creates a hold file. The runner gets the hold file's path, so uploads stay pending until a test
// removes it. Each test builds a view, then polls the model through rowUntil because the process
// works at its own pace, and compares the row's text with what activity and usage derive from the
// same model.
class RowStatuses : public ViewsFixture {
protected:
    RoomConfig docs = folder("R1", "Docs", MountKind::fileProvider);
    fs::path holdFile = dir / "hold";
    static constexpr std::size_t size = 300'000;

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
        ViewsFixture::SetUp();
        docs.policy.rules = {FolderRule("**", true, false)}; // uploaded, never freed
        configure({disk(storage)}, {docs});
        fs::create_directories(layout("R1").tree());
        const fs::path file = layout("R1").tree() / "report.bin";
        writeText(file, std::string(size, 'v'));
        // The write time is put two hours back, so the runner doesn't meet a file that looks
        // freshly written.
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
        writeText(holdFile, "");
    }
    std::unique_ptr<RoomRunnerProcess> runner() {
        return std::make_unique<RoomRunnerProcess>(RoomRunnerProcess::Options{
            .container = container,
            .room = "R1",
            .log = dir / "runner.log",
            .program = VORNHALE_ROOM_RUNNER,
            .extraArguments = {"--tend-interval", "0.2", "--hold-uploads-while", holdFile.string()}});
    }
    // Refreshes the model and lets the view follow until the row's state is one of these.
    bool rowUntil(const std::function<bool(const FolderState&)>& wanted) {
        // Tries again for up to 90 s. False means the state never came in that time, and the
        // callers then print the runner's output.
        return eventually([&] {
            model->refresh();
            settle();
            return wanted(activity(*model, docs).state);
        }, 90s);
    }
    static std::string shownText(FoldersView& view) { return view.rowOf("R1")->statusMark()->text().toStdString(); }
};

TEST_F(RowStatuses, TheRowShowsWhatTheRunnersEngineReports) {
    auto process = runner();
    FoldersView view(*bridge);
    view.resize(880, 600);
    view.show();
    settle();
    ASSERT_NE(view.rowOf("R1"), nullptr);

    // Held uploads may show as either state. The pending bytes must also be the full 300,000, so a
    // state seen before the file is recorded doesn't pass.
    ASSERT_TRUE(rowUntil([this](const FolderState& state) {
        return (state.is<FolderState::Uploading>() || state.is<FolderState::Waiting>()) &&
               usage(*model, docs).pendingUpload == static_cast<std::int64_t>(size);
    })) << activity(*model, docs).state.statusText() << "\n" << process->output();
    EXPECT_EQ(shownText(view), activity(*model, docs).state.statusText());
    EXPECT_EQ(view.rowOf("R1")->usageBar()->usage(), usage(*model, docs));
    // Nothing is freed because the room's only rule never frees.
    EXPECT_EQ(FolderRow::captionText(usage(*model, docs)).toStdString(), "300 KB on this computer · 0 bytes freed");
    render(view, "runner-held");

    // The runner keeps running; removing the file is all it takes to let the upload through.
    fs::remove(holdFile);
    ASSERT_TRUE(rowUntil([](const FolderState& state) { return state.is<FolderState::UpToDate>(); }))
        << process->output();
    EXPECT_EQ(shownText(view), "Up to date");

    EXPECT_EQ(process->stop(SIGTERM), 0);
}

TEST_F(RowStatuses, AStorageThatCannotWorkAsSetUpMakesTheRowAskForAttention) {
    // A storage folder that is gone is only out of reach for now (a disk not connected); a
    // storage without its folder cannot work until the user mends it.
    fs::remove(holdFile);
    // Replaces the working disk from SetUp, and must come before the runner starts.
    configure({diskEntry("disk", fs::path())}, {docs});
    auto process = runner();
    FoldersView view(*bridge);
    view.resize(880, 600);
    view.show();
    settle();
    ASSERT_TRUE(rowUntil([](const FolderState& state) { return state.is<FolderState::StorageTrouble>(); }))
        << activity(*model, docs).state.statusText() << "\n" << process->output();
    EXPECT_EQ(shownText(view), "Storage needs attention");
    // The state carries its own detail text, while the row shows the general one.
    EXPECT_EQ(activity(*model, docs).state, FolderState{FolderState::StorageTrouble{"Disk needs attention"}});
    render(view, "runner-storage-attention");
    EXPECT_EQ(process->stop(SIGTERM), 0);
}

} // namespace

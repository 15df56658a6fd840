// A usage bar, a status mark and the menu-bar label built through the app model from the
// statuses a real room runner writes: while an upload is held, then once it went through.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "Vornhale/Model/FolderActivity.hpp"
#include "Vornhale/Model/FolderUsage.hpp"
#include "Vornhale/Model/ModelFolders.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/MenuBarLabel.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/UsageBar.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::ui;
using namespace std::chrono_literals;

namespace {

// Follows one file of 300,000 bytes from held to uploaded and checks what the bar, the mark and
// the menu-bar label make of it. Setup writes the file and a hold file, and the test then starts a
// runner process that is told to hold uploads while the hold file is there. The test refreshes the
// model until the runner's counts show up, builds the views from them, removes the hold file and
// waits again. The order matters: the hold file has to exist before the runner starts, or the
// upload could be over before the waiting state is seen.
class FolderBars : public ModelFolders {
protected:
    RoomConfig docs = folder("R1", "Docs", MountKind::fileProvider);
    fs::path holdFile = dir / "hold";

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
        ModelFolders::SetUp();
        docs.policy.rules = {FolderRule("**", true, false)}; // uploaded, never freed
        keep({docs});
        fs::create_directories(layout("R1").tree());
        const fs::path file = layout("R1").tree() / "report.bin";
        writeText(file, std::string(size, 'v'));
        // Dated two hours back, so the file does not look as if it had just been written.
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

    // The conditions read the model, so it is refreshed before each try. False means the condition
    // was not met within the 90 seconds.
    bool refreshUntil(const std::function<bool()>& condition) {
        return eventually([&] {
            model->refresh();
            return condition();
        }, 90s);
    }
    RoomTotals totals() const {
        const auto statuses = model->statuses();
        const auto found = statuses.find("R1");
        // Until the room has a status this gives empty totals, so polling simply goes on.
        return found == statuses.end() ? RoomTotals{} : found->second.totals;
    }

    // Shown as "300 KB" in the summary, which counts 1000 bytes to the KB.
    static constexpr std::size_t size = 300'000;
};

TEST_F(FolderBars, ShowTheRunnersCountsAndStateWhileUploadingAndAfter) {
    auto process = runner();
    ASSERT_TRUE(refreshUntil([&] { return totals().pendingBytes == static_cast<std::int64_t>(size); }))
        << process->output();

    // Held: every byte is only here and waits to upload.
    const FolderUsage waiting = usage(*model, docs);
    // The same bytes count twice, as being only here and as waiting, because waiting is a part of
    // the first amount and not added to it.
    EXPECT_EQ(waiting, (FolderUsage{static_cast<std::int64_t>(size), static_cast<std::int64_t>(size), 0, 0}));
    UsageBar bar(waiting);
    // Amounts of zero get no segment, so the uploaded and freed parts are absent here.
    ASSERT_EQ(bar.segments().size(), 1u);
    EXPECT_EQ(bar.segments()[0].id, "mac");
    EXPECT_EQ(bar.segments()[0].bytes, static_cast<std::int64_t>(size));
    EXPECT_EQ(bar.segments()[0].waiting, static_cast<std::int64_t>(size));
    // All 300,000 of 300,000 bytes wait, so the waiting part takes the full 200 points.
    EXPECT_DOUBLE_EQ(bar.placed(200)[0].waitingWidth, 200);
    bar.resize(200, 12);
    const QImage picture = renderToImage(bar, 2, Appearance::light);
    for (const double x : {20.0, 100.0, 180.0})
        EXPECT_TRUE(test::coloursNear(test::pixelAt(picture, {x, 6}), Waiting().light)) << "all of it waits, at " << x;
    EXPECT_EQ(bar.property("vornhaleAccessibleValue").toString().toStdString(),
              "300 KB only on this computer, 300 KB of it waiting to upload\n0 bytes on this computer and uploaded\n"
              "0 bytes freed on this computer")
        << "the summary of the runner's counts";

    // Taken once, so that the text and the colour are compared with the same state even though the
    // runner keeps working.
    const FolderActivity moving = activity(*model, docs);
    StatusMark mark(moving, true);
    EXPECT_EQ(mark.text().toStdString(), moving.state.statusText());
    // A held upload may be reported as uploading or as waiting, so both are accepted and the
    // expected colour follows whichever it is.
    EXPECT_TRUE(moving.state.is<FolderState::Uploading>() || moving.state.is<FolderState::Waiting>())
        << moving.state.statusText();
    EXPECT_EQ(mark.color(), moving.state.is<FolderState::Uploading>() ? AccentColor() : InkTertiary());

    // Let it go: the bytes are here and uploaded, the folder up to date, nothing moves.
    fs::remove(holdFile);
    // The count, the folder's state and the transfer list need not change in the same refresh, so
    // all three are awaited together.
    ASSERT_TRUE(refreshUntil([&] {
        return totals().syncedBytes == static_cast<std::int64_t>(size) &&
               activity(*model, docs).state.is<FolderState::UpToDate>() && model->transfers().empty();
    })) << process->output();
    // The same bar takes the new usage, so its segment has to change from "mac" to "uploaded"
    // without a rebuild.
    bar.setUsage(usage(*model, docs));
    ASSERT_EQ(bar.segments().size(), 1u);
    EXPECT_EQ(bar.segments()[0].id, "uploaded");
    // Read at the middle of the bar, where the waiting colour was found before.
    EXPECT_FALSE(test::coloursNear(test::pixelAt(renderToImage(bar, 2, Appearance::light), {100, 6}), Waiting().light));
    EXPECT_EQ(bar.segments()[0].bytes, static_cast<std::int64_t>(size));
    StatusMark done(activity(*model, docs), true);
    EXPECT_EQ(done.text(), "Up to date");
    EXPECT_EQ(done.color(), Success());

    // A clock of the test's own, in manual mode, keeps the label off the shared one. It is
    // declared before the label and so outlives it.
    UiClock clock;
    clock.setMode(UiClock::Mode::manual);
    MenuBarLabel label(clock);
    label.update(*model);
    EXPECT_EQ(label.state(), MenuBarIconState::idle);
    // The runner has to end by itself on SIGTERM, with exit code 0.
    EXPECT_EQ(process->stop(SIGTERM), 0);
}

} // namespace

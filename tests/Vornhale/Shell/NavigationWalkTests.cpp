// The navigation walk over scripted frames: a stand-in window lays its landmarks out from the
// navigation the walk drives, as a sound main window would, and each case breaks one thing so
// that exactly one check fails, with its message, and the walk stops there. Then over the
// program's own main window in the demo world.
#include <gtest/gtest.h>

#include <sstream>

#include "DemoMainWindow.hpp"
#include "Vornhale/Shell/NavigationWalk.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Files.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {
namespace {

namespace fs = std::filesystem;
using shell::NavigationWalk;
using shell::WalkStage;
using Frames = WalkStage::Frames;
using Section = Navigation::Section;

// Unscrolled, the row at index i has its top edge at 60 + 48 × i, so the third row starts at 156.
// Rows are 44 high, which leaves 4 between them.
constexpr double listTop = 60;
constexpr double rowHeight = 48;

// The main window at 780 × 520 as its landmarks would show it, laid out at every settle.
class ScriptedStage : public WalkStage {
public:
    using Fault = std::function<void(const ScriptedStage&, Frames&)>;

    Navigation shown;
    std::vector<RoomConfig> folders = {room("demo-projects"), room("demo-footage"), room("demo-archive")};
    Fault fault;                    // applied to every layout
    // The walk accepts 224 as filling the window and refuses 223.5.
    double fileListHeight = 300;    // the file browser's
    bool followsScroll = true;      // the Folders list scrolls to foldersScrollID
    // By default the row lands at the top of the list. The walk still accepts 179.5 as scrolled
    // to, but not 180.
    double scrolledRowTop = listTop; // where that row's top edge lands
    // Added to the offset when the list follows a folder page; any value but 0 brings the list
    // back out of place.
    double restoreDrift = 0;        // how far the list is off when it comes back
    bool failsToOpen = false;

    // The waits the walk asked for. Their number also tells how far it came before it stopped.
    std::vector<double> settles;
    std::vector<std::vector<RoomConfig>> roomChanges;
    // Noted inside open(), because the switch has to be on by the time the window is made and is
    // off again when the walk has returned.
    bool recordingWhenOpened = false;
    int closes = 0;
    // Turns true at the first settle in Storage and stays so, which lets a fault strike only in
    // the later part of the walk.
    bool visitedStorage = false;

    static RoomConfig room(const std::string& id) { return RoomConfig(id, id, MountKind::fileProvider, "/home/user/" + id, {}); }

    void open() override {
        recordingWhenOpened = ui::landmarkRecording;
        if (failsToOpen) throw Error("The window could not be made.");
    }
    // No time passes, the wait is only noted. The frames are computed here and kept, so frames()
    // shows the state of the last settle: a walk that moved the navigation and did not settle
    // would read the old layout.
    void settle(double seconds) override {
        settles.push_back(seconds);
        if (shown.section() == Section::storage) visitedStorage = true;
        const bool list = shown.section() == Section::folders && !shown.selectedFolder();
        if (list) {
            // A row is scrolled to when its id differs from the one the list last saw, so an id
            // that stays set does not scroll again. An id that is cleared is noted without moving
            // the list.
            if (shown.foldersScrollID() != scrolledTo_) {
                scrolledTo_ = shown.foldersScrollID();
                // With the test folders in, workspace-test-8 has index 10: the offset is 10 × 48 =
                // 480 and the row lands at 60 + 480 - 480 = 60. With scrolledRowTop at 180 the
                // offset is 360 and the row lands at 180.
                if (followsScroll && scrolledTo_) offset_ = index(*scrolledTo_) * rowHeight - (scrolledRowTop - listTop);
            }
            // onPage_ still tells what the settle before showed, so the drift is added once for
            // each return from a folder page.
            if (onPage_) offset_ += restoreDrift;
        }
        // Updated only now, after its old value has been used above.
        onPage_ = shown.section() == Section::folders && shown.selectedFolder();
        laidOut_ = layout();
        // Applied to the finished layout, so a fault can remove or move one landmark and leave the
        // others as they are.
        if (fault) fault(*this, laidOut_);
    }
    Frames frames() const override { return laidOut_; }
    Navigation& navigation() override { return shown; }
    std::vector<RoomConfig> rooms() const override { return folders; }
    void setRooms(std::vector<RoomConfig> rooms) override {
        // Copied before the next line moves the argument into the record.
        folders = rooms;
        roomChanges.push_back(std::move(rooms));
    }
    RoomConfig workspaceFolder(int number) const override { return room("workspace-test-" + std::to_string(number)); }
    void close() override { ++closes; }

    std::vector<std::string> folderIDs() const {
        std::vector<std::string> ids;
        for (const auto& folder : folders) ids.push_back(folder.id);
        return ids;
    }

private:
    // An id that is not in the list counts as 0, like the first row.
    double index(const std::string& id) const {
        for (std::size_t i = 0; i < folders.size(); ++i)
            if (folders[i].id == id) return static_cast<double>(i);
        return 0;
    }
    bool has(const std::string& id) const {
        return std::any_of(folders.begin(), folders.end(), [&](const RoomConfig& r) { return r.id == id; });
    }
    // The frames follow from the members alone, so an unchanged state gives exactly equal frames.
    // The walk needs this, as it takes a shift of 0.25 for a movement.
    Frames layout() const {
        Frames frames;
        const double width = 732;
        switch (shown.section()) {
        case Section::folders:
            // A selected folder that has been taken out of the model gives the list too, not a
            // page without a folder.
            if (!shown.selectedFolder() || !has(*shown.selectedFolder())) {
                // Each row gets a frame, even one scrolled out of the window, so a frame being
                // there does not prove that the row can be seen.
                for (std::size_t i = 0; i < folders.size(); ++i)
                    frames["folder-row/" + folders[i].id] =
                        QRectF(24, listTop + rowHeight * static_cast<double>(i) - offset_, width, 44);
                break;
            }
            frames["section-back"] = QRectF(20, 14, 28, 24);
            frames["page-header"] = QRectF(24, 60, width, 56);
            // Settings ends here, so the file list's landmarks are absent from it, while the back
            // button and the header above stand at the same place in both panes.
            if (shown.folderPane() == FolderPagePane::settings) {
                frames["page-rules"] = QRectF(24, 132, width, 340);
                break;
            }
            frames["files-columns"] = QRectF(24, 132, width, 24);
            frames["files-scroll"] = QRectF(24, 156, width, fileListHeight);
            {
                // Closed, atlas is at 156 and clients at 184. Open, atlas/src takes 184 and
                // clients moves down to 212, while atlas stays where it was.
                double y = 156;
                const auto row = [&](const std::string& path) {
                    frames["files-row/" + path] = QRectF(24, y, width, 28);
                    y += 28;
                };
                row("atlas");
                if (shown.expandedFolderPaths().contains("atlas")) row("atlas/src");
                row("clients");
            }
            break;
        case Section::storage:
            if (!shown.selectedStorage()) {
                frames["storage-row/demo-nas"] = QRectF(24, 60, width, 64);
                frames["storage-row/demo-r2"] = QRectF(24, 132, width, 64);
                break;
            }
            frames["section-back"] = QRectF(20, 14, 28, 24);
            frames["storage-page-header"] = QRectF(24, 60, width, 56);
            // The header is placed before the pane is chosen, so it does not move between the two.
            if (shown.storagePane() == StoragePagePane::settings) {
                frames["storage-page-settings"] = QRectF(24, 132, width, 300);
            } else {
                frames["storage-page-room"] = QRectF(24, 132, width, 80);
                frames["storage-page-speed"] = QRectF(24, 228, width, 60);
            }
            break;
        // Activity has no landmarks here, so its layout is empty.
        case Section::activity: break;
        }
        return frames;
    }

    Frames laidOut_;
    // This and onPage_ remember what earlier settles saw; settle() compares them with the present
    // navigation.
    std::optional<std::string> scrolledTo_;
    double offset_ = 0;
    bool onPage_ = false;
};

class NavigationWalkTest : public ::testing::Test {
protected:
    TempDir dir;
    ScriptedStage stage;
    std::ostringstream out;

    fs::path verdictPath() const { return dir.path() / "workspace-check.txt"; }
    // The walk's failure, or an empty text when it passed.
    std::string walked() {
        // Only an Error counts as the walk's failure; anything else passes on to the test.
        try {
            NavigationWalk::walk(stage, dir.path(), out);
        } catch (const Error& error) {
            return error.what();
        }
        return "";
    }
};

TEST_F(NavigationWalkTest, ASoundWindowPassesAndTheVerdictIsWrittenAndPrinted) {
    // An earlier verdict lies there first, which shows that the file is replaced and not added to.
    files::writeFileAtomic(verdictPath(), std::string_view("an earlier verdict\n"));
    ASSERT_EQ(walked(), "");
    EXPECT_EQ(NavigationWalk::verdict.size(), 169u);
    EXPECT_EQ(files::readText(verdictPath()), NavigationWalk::verdict);
    // The printed verdict ends with a line break that the file does not have.
    EXPECT_EQ(out.str(), std::string(NavigationWalk::verdict) + "\n");
    // The set-up and the test folders' arrival wait 0.4 s, the thirteen others 0.5 s.
    std::vector<double> waits(15, 0.5);
    waits[0] = 0.4;
    // The twelfth settle is the first with the test folders in, so a walk that stops at 11 or
    // before has not touched the folders.
    waits[11] = 0.4;
    EXPECT_EQ(stage.settles, waits);
    double total = 0;
    for (double wait : stage.settles) total += wait;
    // 13 × 0.5 + 2 × 0.4 = 7.3 seconds. The tolerance takes up the rounding, as 0.4 has no exact
    // binary form.
    EXPECT_NEAR(total, NavigationWalk::settleTotal, 1e-9);
    // Sixteen test folders in, then the model's own back.
    ASSERT_EQ(stage.roomChanges.size(), 2u);
    // Three of the model's own and sixteen test folders, the own ones first at 0 to 2 and the
    // others at 3 to 18.
    ASSERT_EQ(stage.roomChanges[0].size(), 19u);
    EXPECT_EQ(stage.roomChanges[0][3].id, "workspace-test-1");
    EXPECT_EQ(stage.roomChanges[0][18].id, "workspace-test-16");
    EXPECT_EQ(stage.folderIDs(), (std::vector<std::string>{"demo-projects", "demo-footage", "demo-archive"}));
    EXPECT_TRUE(stage.recordingWhenOpened);
    EXPECT_FALSE(ui::landmarkRecording);
    EXPECT_EQ(stage.closes, 1);
    EXPECT_EQ(stage.shown.section(), Section::folders);
    EXPECT_FALSE(stage.shown.selectedFolder());
}

TEST_F(NavigationWalkTest, TheLimitsHoldAtTheirEdges) {
    // A file list of exactly 224 points fills the window; a row 179.5 from the top is scrolled to.
    stage.fileListHeight = 224;
    // Both limits fit into one walk, since the file list's height matters on a folder page and the
    // row's place in the Folders list.
    stage.scrolledRowTop = 179.5;
    EXPECT_EQ(walked(), "");
    EXPECT_EQ(files::readText(verdictPath()), NavigationWalk::verdict);
}

// One way to break the window and the message it has to give. The number of settles is compared as
// well, so the right message from a check at another step does not pass.
struct Broken {
    std::string message;
    std::function<void(ScriptedStage&)> arrange;
    std::size_t settles; // how far the walk went before it stopped
};

// Each fault on its own, in the order of the walk's steps.
std::vector<Broken> brokenWindows() {
    using S = const ScriptedStage&;
    // The helpers capture by value, because the table is returned and its functions run when the
    // locals here are gone.
    const auto fault = [](ScriptedStage::Fault f) { return [f](ScriptedStage& stage) { stage.fault = f; }; };
    const auto erase = [fault](std::string name) {
        return fault([name](S, Frames& frames) { frames.erase(name); });
    };
    // Removing a landmark from the start fails the first check that needs it, while this lets the
    // earlier ones pass: without page-rules the walk stops at settle 4 in the one case and at 8 in
    // the other.
    const auto eraseAfterStorage = [fault](std::string name) {
        return fault([name](S stage, Frames& frames) {
            if (stage.visitedStorage) frames.erase(name);
        });
    };
    const auto expanded = [](S stage) { return stage.shown.expandedFolderPaths().contains("atlas"); };
    // Does nothing on screens without the landmark, where operator[] would add an empty frame.
    const auto shift = [](Frames& frames, const std::string& name, double by) {
        if (auto found = frames.find(name); found != frames.end()) found->second.translate(0, by);
    };
    return {
        {"The Folders list is missing.", erase("folder-row/demo-projects"), 1},
        {"The folder did not open at its root.",
         fault([expanded](S stage, Frames& frames) {
             // Missing only while the directory is closed, which is how the folder first opens.
             if (!expanded(stage)) frames.erase("files-row/atlas");
         }),
         2},
        {"The file list does not fill the small window.", [](ScriptedStage& stage) { stage.fileListHeight = 223.5; }, 2},
        // Any change of the parent row's frame, even a fraction of a point.
        {"The parent row moved when expanded.",
         fault([=](S stage, Frames& frames) {
             if (expanded(stage)) shift(frames, "files-row/atlas", 0.25);
         }),
         3},
        {"The file list did not open the directory in place.", erase("files-row/atlas/src"), 3},
        // A folder page without its back button.
        {"The section-back moved while browsing into a directory.", erase("section-back"), 3},
        {"The page-header moved while browsing into a directory.",
         fault([=](S stage, Frames& frames) {
             if (expanded(stage)) shift(frames, "page-header", 1);
         }),
         3},
        {"The files-columns moved while browsing into a directory.",
         fault([expanded](S stage, Frames& frames) {
             // Asked first, so that no files-columns frame is created on a screen that has none.
             if (expanded(stage) && frames.contains("files-columns")) frames["files-columns"].setHeight(30);
         }),
         3},
        {"Folder settings did not show the rules.", erase("page-rules"), 4},
        {"The file list is still present in Settings.",
         fault([](S stage, Frames& frames) {
             // Adds a frame that the layout leaves out of Settings, so the walk has to notice one
             // landmark too many.
             if (stage.shown.selectedFolder() && stage.shown.folderPane() == FolderPagePane::settings)
                 frames["files-scroll"] = QRectF(24, 156, 732, 300);
         }),
         4},
        {"Folder actions moved in Settings.",
         fault([=](S stage, Frames& frames) {
             // The section need not be asked for: where there is no page-header, shift changes
             // nothing.
             if (stage.shown.folderPane() == FolderPagePane::settings) shift(frames, "page-header", 8);
         }),
         4},
        {"Storage did not open at Overview.", erase("storage-page-room"), 5},
        {"Connection measurements are hidden.", erase("storage-page-speed"), 5},
        {"Storage settings are missing.", erase("storage-page-settings"), 6},
        {"Storage actions moved in Settings.",
         fault([=](S stage, Frames& frames) {
             if (stage.shown.storagePane() == StoragePagePane::settings) shift(frames, "storage-page-header", 0.5);
         }),
         6},
        {"Back did not return to the Storage list.", erase("storage-row/demo-nas"), 7},
        // After the Storage tab the folder page forgets its pane, its open directory, or how to
        // close one; or the list does not come back.
        {"Switching tabs lost the folder's active pane.", eraseAfterStorage("page-rules"), 8},
        {"Switching panes lost the open directory.", eraseAfterStorage("files-row/atlas/src"), 9},
        {"Collapsing the directory did not hide its children.",
         fault([](S stage, Frames& frames) {
             // Puts the child right below its parent, at 156 + 28 = 184, although the directory is
             // closed. The Settings pane has no atlas row and stays as it is.
             if (stage.visitedStorage && frames.contains("files-row/atlas"))
                 frames["files-row/atlas/src"] = QRectF(24, 184, 732, 28);
         }),
         10},
        {"Back did not return to Folders.", eraseAfterStorage("folder-row/demo-projects"), 11},
        {"The Folders list did not scroll to the requested row.",
         [](ScriptedStage& stage) { stage.scrolledRowTop = 180; }, 13},
        {"The Folders list did not scroll to the requested row.",
         [](ScriptedStage& stage) { stage.followsScroll = false; }, 13},
        {"The Folders list did not scroll to the requested row.",
         fault([](S stage, Frames& frames) {
             // The requested row is absent here and not just misplaced, and the walk has to report
             // that with the same message.
             if (stage.shown.foldersScrollID()) frames.erase("folder-row/workspace-test-8");
         }),
         13},
        // Within half a point is not the same place.
        {"Back did not restore the Folders list scroll position.",
         [](ScriptedStage& stage) { stage.restoreDrift = 0.25; }, 15},
    };
}

TEST_F(NavigationWalkTest, EachBrokenWindowFailsItsOwnCheckAndTheWalkStopsThere) {
    for (const Broken& broken : brokenWindows()) {
        // All cases run through the same lines, so this tells in the output which one failed.
        SCOPED_TRACE(broken.message);
        // A new folder, stage and stream for each case, so that neither a verdict nor a navigation
        // state reaches the next one.
        TempDir place;
        ScriptedStage scripted;
        broken.arrange(scripted);
        std::ostringstream printed;
        std::string failure;
        try {
            NavigationWalk::walk(scripted, place.path(), printed);
        } catch (const Error& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, broken.message);
        EXPECT_EQ(scripted.settles.size(), broken.settles);
        EXPECT_EQ(printed.str(), "");
        EXPECT_FALSE(fs::exists(place.path() / "workspace-check.txt"));
        EXPECT_EQ(scripted.closes, 1);
        EXPECT_FALSE(ui::landmarkRecording);
        // The test folders never stay, also when a scroll check fails after they went in.
        EXPECT_EQ(scripted.folderIDs(), (std::vector<std::string>{"demo-projects", "demo-footage", "demo-archive"}));
        // In the table the walk stops either at 11 or before, when no test folder has gone in, or
        // at 13 and 15, when they went in and were taken out again: two changes.
        EXPECT_EQ(scripted.roomChanges.size(), broken.settles > 12 ? 2u : 0u);
    }
}

TEST_F(NavigationWalkTest, AVerdictThatCannotBeWrittenFailsWithTheFileSystemsErrorAndPrintsNothing) {
    // Nothing creates this folder, so writing into it ends with ENOENT, and the walk must not make
    // it either.
    const fs::path missing = dir.path() / "missing";
    try {
        NavigationWalk::walk(stage, missing, out);
        // FAIL leaves the test at once, so the checks below run only after the error was caught.
        FAIL() << "the walk passed";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.code(), ENOENT);
    }
    // Every check of the window has passed by now, so a verdict printed before the file was
    // written would show here.
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(stage.folderIDs(), (std::vector<std::string>{"demo-projects", "demo-footage", "demo-archive"}));
    EXPECT_EQ(stage.closes, 1);
    EXPECT_FALSE(ui::landmarkRecording);
}

// close() is called even though open() threw, so a stage has to cope with being closed without a
// window.
TEST_F(NavigationWalkTest, AWindowThatCannotBeMadeIsClosedAndTheSwitchGoesOff) {
    stage.failsToOpen = true;
    EXPECT_EQ(walked(), "The window could not be made.");
    EXPECT_TRUE(stage.settles.empty());
    EXPECT_EQ(stage.closes, 1);
    EXPECT_FALSE(ui::landmarkRecording);
    EXPECT_FALSE(fs::exists(verdictPath()));
}

// The walk's stage over the program's main window at its minimum size in the demo world,
// keeping the landmarks of every settle.
class MainWindowStage : public WalkStage {
public:
    // The test looks at the first layout, and a failure's message prints the last.
    std::vector<Frames> settled;

    void open() override {
        // The demo starts before the window is made, so that the window is built over the demo's
        // model.
        Demo::shared().start(Demo::Variant::plain, AppModel::shared(), false);
        window_ = std::make_unique<DemoMainWindow>(shown_, QSize(780, 520));
    }
    void settle(double seconds) override {
        settleWidget(window_->window(), seconds);
        settled.push_back(frames());
    }
    // Needs the window, so it can be called only between open() and close(). The copies in settled
    // can be read after the window is gone.
    Frames frames() const override { return window_->frames(); }
    Navigation& navigation() override { return shown_; }
    std::vector<RoomConfig> rooms() const override { return AppModel::shared().config().rooms; }
    void setRooms(std::vector<RoomConfig> rooms) override {
        // Only the folders of the present config are exchanged; the rest of it stays.
        AppConfig config = AppModel::shared().config();
        config.rooms = std::move(rooms);
        AppModel::shared().setConfig(std::move(config));
    }
    RoomConfig workspaceFolder(int number) const override {
        const std::string n = std::to_string(number);
        return RoomConfig("workspace-test-" + n, "Folder " + n, MountKind::fileProvider,
                          (VornhalePaths::realHome() / ("Folder " + n)).string(), {});
    }
    // Resetting an empty pointer does nothing, so this also works when open() failed before the
    // window was made.
    void close() override { window_.reset(); }
    bool isOpen() const { return window_ != nullptr; }

private:
    // Declared before the window that is made with it, so it is destroyed after the window.
    Navigation shown_;
    std::unique_ptr<DemoMainWindow> window_;
};

// The frames of the last settle, for a failure's message.
std::string framesText(const MainWindowStage& stage) {
    std::ostringstream text;
    // back() on an empty vector is undefined, and the walk can fail before its first settle.
    if (!stage.settled.empty())
        for (const auto& [name, frame] : stage.settled.back())
            text << name << " " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height() << "\n";
    return text.str();
}

TEST(NavigationWalkOverTheMainWindow, TheRealWindowPassesEveryCheckAtItsSmallSize) {
    // Declared first, so it outlives the stage and a window that might still be open.
    const DemoWorld world;
    MainWindowStage stage;
    TempDir dir;
    std::ostringstream out;
    std::string failure;
    try {
        NavigationWalk::walk(stage, dir.path(), out);
    } catch (const Error& error) {
        failure = error.what();
    }
    EXPECT_EQ(failure, "") << "after " << stage.settled.size() << " settles:\n" << framesText(stage);
    EXPECT_EQ(out.str(), std::string(NavigationWalk::verdict) + "\n");
    EXPECT_TRUE(fs::exists(dir / "workspace-check.txt"));
    ASSERT_FALSE(stage.settled.empty());
    for (const std::string id : {"demo-projects", "demo-footage", "demo-archive"})
        EXPECT_TRUE(stage.settled[0].contains("folder-row/" + id)) << id;
    EXPECT_FALSE(stage.isOpen());
    EXPECT_FALSE(ui::landmarkRecording);
    // Read from the shared model, which still holds the folders although the window is closed.
    EXPECT_EQ(stage.rooms().size(), 3u) << "the walk's own folders are taken away again";
}

} // namespace
} // namespace vornhale::testing

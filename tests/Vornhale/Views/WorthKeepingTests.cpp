// The Worth keeping section on the offscreen platform over a real model: saved records in a
// container of the test's own, real folders and bookmarks, the desktop portal's stand-in for the
// Allow panel, renders at device pixel ratio 2 with the landmarks recorded.
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include "ViewsFixture.hpp"
#include "Vornhale/CommandLine/FolderChooser.hpp"
#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/UI/ActionMenuItem.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/Views/FolderRow.hpp"
#include "Vornhale/Views/FoldersView.hpp"
#include "Vornhale/Views/SuggestionRow.hpp"
#include "Vornhale/Views/WorthKeeping.hpp"
#include "platform/Bookmark.hpp"
#include "platform/Formatters.hpp"
#include "support/PortalChooser.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

// Waits for work that finishes on the event loop or another thread: it checks the condition first,
// so one that already holds returns at once, and otherwise handles events between 5 ms sleeps.
// After 60 seconds it gives up and returns false without failing anything itself, so callers wrap
// it in ASSERT_TRUE.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Demo mode as the demo library installs it, switched on for the life of the object.
class DemoOn : public DemoSeam {
public:
    // The seam in force is remembered before this object replaces it, and the destructor puts it
    // back. Two of these alive together must therefore end in reverse order, as nested locals do.
    DemoOn() : before_(DemoSeam::installed()) { DemoSeam::install(this); }
    ~DemoOn() override { DemoSeam::install(before_); }
    bool isActive() const override { return true; }
    bool runsPreviousBuild(const std::string&) const override { return false; }
    std::vector<IndexedDirectoryEntry> directoryEntries(const std::string&, const std::string&) const override { return {}; }
    // Gives a record with no root and no folders; only the dismissed paths are handed back.
    SuggestionScan suggestions(const std::vector<std::string>& dismissed) const override {
        SuggestionScan scan;
        scan.dismissed = dismissed;
        return scan;
    }

private:
    // Not owned, only put back on destruction.
    DemoSeam* before_;
};

std::string str(const QString& text) { return text.toStdString(); }

// Gives the tests a home folder of their own by pointing HOME into the test's directory. The
// wordings "your home folder" and "~/Movies" are checked against that folder, not the account's
// real one.
class WorthKeepingSection : public ViewsFixture {
protected:
    // Initialised while the fixture is constructed, before SetUp runs, so the base class must have
    // its dir ready by then.
    fs::path home = dir / "home";
    std::optional<std::string> savedHome;

    void SetUp() override {
        ViewsFixture::SetUp();
        fs::create_directories(home);
        // Copied into a string before setenv, because the pointer getenv returns may no longer be
        // valid once the variable changes.
        if (const char* h = std::getenv("HOME")) savedHome = h;
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
        ViewsFixture::TearDown();
    }

    // Builds the section as a window would show it, 880 points wide. The open state goes into the
    // navigation before construction, so the section starts out open or closed instead of changing
    // later. The result refers to the fixture's bridge and must be gone before TearDown resets it;
    // a local in the test body is.
    std::unique_ptr<WorthKeeping> section(bool open, ui::UiClock& clock = ui::UiClock::shared()) {
        navigation.setShowsSuggestions(open);
        auto made = std::make_unique<WorthKeeping>(*bridge, nullptr, clock);
        made->resize(880, made->sizeHint().height());
        made->show();
        settle();
        return made;
    }
    // A record of `root` scanned just now, with its bookmark unless `bookmark` is false.
    SuggestionScan scanOf(const fs::path& root, std::vector<FolderSuggestion> found = {}, bool complete = true,
                          bool bookmark = true) const {
        SuggestionScan scan;
        scan.root = root.string();
        if (bookmark) scan.rootBookmark = Bookmark::create(root, Bookmark::Scope::securityScoped).encode();
        scan.suggestions = std::move(found);
        // Taken from the model's clock, not the system's, so the age shown is counted from the
        // same time the views use.
        scan.scannedAt = model->now();
        scan.complete = complete;
        return scan;
    }
    // A suggestion whose total is 1000 bytes more than its unused part, with 12 files, last
    // changed 40 days ago. The path need not exist: the rows are built from the record alone.
    FolderSuggestion found(const fs::path& path, std::int64_t unused = 600'000'000) const {
        return FolderSuggestion{path.string(), unused + 1000, unused, 12, model->now() - std::chrono::hours(24 * 40)};
    }
    // Sets the record and delivers the signals, so a section already on screen has caught up when
    // this returns.
    void show(const SuggestionScan& scan) {
        model->setSuggestionScan(scan);
        settle();
    }
    // Reads a dynamic property of the widget; one that was never set gives an empty string, not an
    // error.
    static std::string accessibleValue(const QWidget& widget) {
        return widget.property("vornhaleAccessibleValue").toString().toStdString();
    }
};

TEST_F(WorthKeepingSection, ClosedItIsOnlyItsHeaderWhoseSubtitleStillCounts) {
    show(scanOf(home, {found(home / "Movies", 2'000'000'000)}));
    auto view = section(false);
    EXPECT_EQ(str(view->subtitle()), "1 folder could free " + ui::byteCountText(2'000'000'000));
    EXPECT_EQ(accessibleValue(*view->disclosure()), "Closed");
    EXPECT_FALSE(view->status());
    EXPECT_FALSE(view->moreButton());
    EXPECT_FALSE(view->invitation());
    EXPECT_TRUE(view->rows().empty());
    render(*view, "worth-keeping-closed");
    const auto frames = ui::LandmarkRecorder(view.get()).frames();
    EXPECT_EQ(frames.count("worth-keeping"), 1u);
    EXPECT_EQ(frames.at("worth-keeping-disclosure").height(), 36);
    // 60 points in all: the 36 of the header and 24 more. The fixed vertical policy below keeps a
    // layout from stretching the closed section.
    EXPECT_EQ(frames.at("worth-keeping").height(), 36 + 24);
    EXPECT_EQ(view->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    // The click is seen in the navigation as well as in the section, and the same view object then
    // builds its row; no new section is made.
    QTest::mouseClick(view->disclosure(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(navigation.showsSuggestions());
    EXPECT_EQ(accessibleValue(*view->disclosure()), "Open");
    EXPECT_EQ(view->rows().size(), 1u);
}

TEST_F(WorthKeepingSection, WithoutAScanOpenedOnlyTheInvitationShows) {
    auto view = section(true);
    EXPECT_EQ(str(view->subtitle()), "Find big folders you have not used for a while");
    ASSERT_TRUE(view->invitation());
    EXPECT_TRUE(view->lookButton());
    EXPECT_FALSE(view->status());
    EXPECT_FALSE(view->moreButton());
    EXPECT_TRUE(view->rows().empty());
    EXPECT_FALSE(view->errorLine());
    render(*view, "worth-keeping-invitation");
    const auto frames = ui::LandmarkRecorder(view.get()).frames();
    ASSERT_EQ(frames.count("worth-keeping-invitation"), 1u);
    // The invitation begins right where the 36 points of the header end and takes the full width.
    EXPECT_EQ(frames.at("worth-keeping-invitation").top(), 36);
    EXPECT_EQ(frames.at("worth-keeping-invitation").width(), 880);
    EXPECT_EQ(str(view->disclosureToolTip()),
              "Folders Vornhale does not keep yet, with much space you have not opened or changed for 2 weeks.");
}

// The record has a folder to offer but no root bookmark, and the running flag is set by hand, so
// no scan is started here. The rows do not depend on the bookmark, while the status line and the
// More button are missing without it, even during a run.
TEST_F(WorthKeepingSection, ARunWithoutAccessShowsItsRowsButNoStatus) {
    show(scanOf(home, {found(home / "Movies")}, true, false));
    model->setLookingForFolders(true);
    auto view = section(true);
    EXPECT_EQ(str(view->subtitle()), "Looking for folders\u2026");
    EXPECT_FALSE(view->status());
    EXPECT_FALSE(view->moreButton());
    EXPECT_FALSE(view->invitation());
    ASSERT_EQ(view->rows().size(), 1u);
    model->setLookingForFolders(false);
}

TEST_F(WorthKeepingSection, TheStatusNamesTheFolderAndTellsHowFarTheScanGot) {
    fs::create_directories(home / "Projects");
    const fs::path elsewhere = dir / "srv" / "data";
    fs::create_directories(elsewhere);
    struct Case {
        fs::path root;
        std::string name;
    };
    // The three ways a root is named: home itself in words, a folder below it shortened with a
    // tilde, and a folder outside it by its full path.
    const std::vector<Case> cases = {
        {home, "your home folder"}, {home / "Projects", "~/Projects"}, {elsewhere, elsewhere.string()}};
    for (const Case& c : cases) {
        // Each root is tried with a finished and a partial scan, six passes over one model. Only
        // the partial one has a tool tip.
        for (const bool complete : {true, false}) {
            show(scanOf(c.root, {}, complete));
            auto view = section(true);
            ASSERT_TRUE(view->status()) << c.name;
            EXPECT_EQ(str(*view->status()), std::string(complete ? "Looked through " : "Looked through part of ") + c.name +
                                                " Just now");
            EXPECT_EQ(str(view->statusToolTip()),
                      complete ? "" : "Vornhale looks through the rest later, from where it stopped.");
            EXPECT_FALSE(view->showsSpinner());
            ASSERT_TRUE(view->moreButton());
            EXPECT_TRUE(view->moreButton()->isEnabled());
            EXPECT_EQ(str(view->subtitle()), "Nothing more found");

            // The flag changes under a section that is already built, so the status, spinner,
            // button and subtitle have to follow the signal rather than be right only at
            // construction.
            model->setLookingForFolders(true);
            settle();
            EXPECT_EQ(str(*view->status()), "Looking through " + c.name + "\u2026");
            EXPECT_TRUE(view->showsSpinner());
            EXPECT_FALSE(view->moreButton()->isEnabled());
            EXPECT_EQ(str(view->subtitle()), "Looking for folders\u2026");
            if (c.name == "your home folder" && complete) render(*view, "worth-keeping-running");
            // Cleared because the model is shared by the passes: a flag left on would make the
            // next section start with "Looking through".
            model->setLookingForFolders(false);
            settle();
        }
    }
}

TEST_F(WorthKeepingSection, TheFinishedStatusIsWrittenAgainEveryMinute) {
    // In manual mode this clock ticks only when the test moves it, so the minute passes without
    // waiting.
    ui::UiClock clock;
    clock.setMode(ui::UiClock::Mode::manual);
    show(scanOf(home));
    auto view = section(true, clock);
    EXPECT_EQ(str(*view->status()), "Looked through your home folder Just now");
    // Two clocks are at work: this call moves the model's time, clock.advance() the section's
    // ticks. After 130 seconds the text is out of date but stays as it is through 59 ticked
    // seconds; the 60th makes the section write it again.
    advance(std::chrono::seconds(130));
    clock.advance(59);
    EXPECT_EQ(str(*view->status()), "Looked through your home folder Just now");
    clock.advance(1);
    EXPECT_EQ(str(*view->status()),
              "Looked through your home folder " + ui::relativeTimeText(model->suggestionScan()->scannedAt, model->now()));
    // The check above would also hold if both sides still read "Just now"; this one proves that
    // the text changed.
    EXPECT_NE(str(*view->status()), "Looked through your home folder Just now");
}

TEST_F(WorthKeepingSection, TheSubtitleCountsTheFoldersOfferedAndWhatTheyCouldFree) {
    struct Case {
        std::vector<std::int64_t> unused;
        std::string subtitle;
    };
    // An empty record is not the same as no record: it reads "Nothing more found" instead of
    // inviting a first look. One folder takes the singular, and three add up their unused bytes:
    // 3,000,000,000 + 2,000,000,000 + 600,000,000 = 5,600,000,000.
    const std::vector<Case> cases = {
        {{}, "Nothing more found"},
        {{700'000'000}, "1 folder could free " + ui::byteCountText(700'000'000)},
        {{3'000'000'000, 2'000'000'000, 600'000'000}, "3 folders could free " + ui::byteCountText(5'600'000'000)},
    };
    for (const Case& c : cases) {
        std::vector<FolderSuggestion> offered;
        // The names f0, f1 and f2 keep the paths distinct; none of these folders is created.
        for (std::size_t i = 0; i < c.unused.size(); ++i) offered.push_back(found(home / ("f" + std::to_string(i)), c.unused[i]));
        show(scanOf(home, offered));
        auto view = section(true);
        EXPECT_EQ(str(view->subtitle()), c.subtitle);
        EXPECT_EQ(view->rows().size(), c.unused.size());
        if (c.unused.size() == 3) render(*view, "worth-keeping-three");
    }
}

TEST_F(WorthKeepingSection, EachRowShowsItsFolderAndWhatItCouldFree) {
    fs::create_directories(home / "Movies");
    FolderSuggestion movies = found(home / "Movies", 2'500'000'000);
    FolderSuggestion negative = found(dir / "elsewhere" / "Movies", 600'000'000);
    // Negative figures in a record must not reach the screen: the tool tip of this row shows both
    // sizes as zero, while its file count of 2 stays as given.
    negative.bytes = -5;
    negative.unusedBytes = -1;
    negative.files = 2;
    show(scanOf(home, {movies, negative}));
    auto view = section(true);
    ASSERT_EQ(view->rows().size(), 2u);
    const SuggestionRow& first = *view->rows()[0];
    EXPECT_EQ(str(first.nameText()), "Movies");
    EXPECT_EQ(str(first.pathText()), "~/Movies");
    EXPECT_EQ(str(first.freesText()), "Could free " + ui::byteCountText(2'500'000'000));
    EXPECT_EQ(str(first.changedText()), "Changed " + ui::relativeTimeText(movies.lastChanged, model->now()));
    EXPECT_EQ(str(first.figuresToolTip()), byteCountFormatter().string(movies.bytes) + " in 12 files; " +
                                               byteCountFormatter().string(movies.unusedBytes) +
                                               " of it not opened or changed lately.");
    EXPECT_EQ(first.figures()->width(), 170);
    // This folder is also called Movies but lies outside home, so its path is written in full,
    // where the first row has a tilde.
    EXPECT_EQ(str(view->rows()[1]->pathText()), (dir / "elsewhere" / "Movies").string());
    EXPECT_EQ(str(view->rows()[1]->figuresToolTip()), byteCountFormatter().string(0) + " in 2 files; " +
                                                          byteCountFormatter().string(0) +
                                                          " of it not opened or changed lately.");
    EXPECT_EQ(str(view->rows()[1]->dismissButton()->accessibleName()), "Don\u2019t suggest Movies again");
    EXPECT_NE(view->rows()[1]->dismissButton()->toolTip().indexOf("Don\u2019t suggest this folder again"), -1);
    render(*view, "worth-keeping-rows");
    // Both rows are named after "Movies": they share one landmark name, the later row's frame.
    const auto frames = ui::LandmarkRecorder(view.get()).frames();
    ASSERT_EQ(frames.count("suggestion/Movies"), 1u);
    const QRectF row = frames.at("suggestion/Movies");
    EXPECT_EQ(row.height(), 58);
    EXPECT_EQ(row.width(), 880);
    // 94 points: the 36 of the header and the 58 of the first row.
    EXPECT_EQ(row.top(), 36 + 58);
}

TEST_F(WorthKeepingSection, DismissTakesTheRowAwayAndSavesTheRecord) {
    show(scanOf(home, {found(home / "A"), found(home / "B")}));
    auto view = section(true);
    ASSERT_EQ(view->rows().size(), 2u);
    QTest::mouseClick(view->rows()[0]->dismissButton(), Qt::LeftButton);
    settle();
    ASSERT_EQ(view->rows().size(), 1u);
    EXPECT_EQ(view->rows()[0]->suggestion().path, (home / "B").string());
    // Read back from the file instead of asking the model, so the test fails if the dismissal is
    // only held in memory. What is saved is the full path, not the folder's name.
    const auto saved = SuggestionScan::read(container / "suggestions.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->dismissed, std::vector<std::string>{(home / "A").string()});
}

TEST_F(WorthKeepingSection, KeepProposesTheFolderToTheNewFolderSheetOrAddingAStorageFirst) {
    // The folder has to exist: outside demo mode, Keep on a missing one ends in an error line
    // instead of a sheet.
    fs::create_directories(home / "Movies");
    show(scanOf(home, {found(home / "Movies")}));
    for (const bool storage : {true, false}) {
        configure(storage ? std::vector<ProviderEntry>{disk(dir / "disk")} : std::vector<ProviderEntry>{}, {});
        // Both are cleared because the first pass leaves them set. The path it left would satisfy
        // the second pass's check even if that click did nothing.
        navigation.setSheet(std::nullopt);
        navigation.setNewFolderPath(std::nullopt);
        auto view = section(true);
        ASSERT_EQ(view->rows().size(), 1u);
        QTest::mouseClick(view->rows()[0]->keepButton(), Qt::LeftButton);
        settle();
        // Without a storage the add-storage sheet comes first, and the proposed path is already in
        // the navigation for the step after it.
        EXPECT_EQ(navigation.sheet(), storage ? Navigation::Sheet::newFolder : Navigation::Sheet::addStorage);
        EXPECT_EQ(navigation.newFolderPath(), (home / "Movies").string());
        EXPECT_EQ(model->lookAccess(), home) << "Keep… opens the look-here folder first";
    }
}

TEST_F(WorthKeepingSection, KeepInDemoModeOpensTheSheetWithoutLookingAtTheFolder) {
    configure({disk(dir / "disk")}, {});
    // The folder is never created and the record has no bookmark, so outside demo mode there would
    // be nothing to open. In demo mode the sheet comes up all the same, and the model holds no
    // access afterwards.
    show(scanOf(home, {found(home / "Nowhere")}, true, false));
    // Declared before the section, so the section is destroyed first and demo mode lasts for its
    // whole life.
    DemoOn demo;
    auto view = section(true);
    ASSERT_EQ(view->rows().size(), 1u);
    QTest::mouseClick(view->rows()[0]->keepButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(navigation.sheet(), Navigation::Sheet::newFolder);
    EXPECT_EQ(navigation.newFolderPath(), (home / "Nowhere").string());
    EXPECT_FALSE(view->keepError());
    EXPECT_FALSE(model->lookAccess());
}

TEST_F(WorthKeepingSection, KeepOnAFolderThatIsGoneShowsTheErrorUntilAKeepGoesOn) {
    // Answers the folder dialog in place of the desktop's portal. It is told to cancel, so the
    // request for access to the missing folder ends without a choice.
    PortalChooser portal(dir / "bus");
    portal.cancel();
    // The panel receives the label before the message, but chooseFolder takes the message before
    // the label. Both are strings, so the compiler would not notice a mix-up; the check for
    // "Allow" further down does.
    model->setFolderPanel([](const fs::path& start, const std::string& label, const std::string& message) {
        return CommandLineInterface::chooseFolder(start, message, label);
    });
    configure({disk(dir / "disk")}, {});
    fs::create_directories(home / "Here");
    show(scanOf(home, {found(home / "Gone"), found(home / "Here")}));
    auto view = section(true);
    ASSERT_EQ(view->rows().size(), 2u);
    QTest::mouseClick(view->rows()[0]->keepButton(), Qt::LeftButton);
    // Keep goes on as a task while the dialog is open, so settling alone could look too early. The
    // count falls to zero once the cancelled answer has been dealt with.
    ASSERT_TRUE(eventually([&] { return view->tasksUnderWay() == 0; }));
    settle();
    ASSERT_EQ(portal.calls().size(), 1u);
    EXPECT_EQ(portal.calls()[0]["options"]["accept_label"], "Allow");
    const std::string message = "Vornhale can no longer reach \u201cGone\u201d. Look again, or choose it with Keep a Folder.";
    ASSERT_TRUE(view->keepError());
    EXPECT_EQ(str(*view->keepError()), message);
    ASSERT_TRUE(view->errorLine());
    EXPECT_FALSE(navigation.sheet());
    EXPECT_EQ(view->rows().size(), 2u) << "the suggestion stays";
    render(*view, "worth-keeping-error");
    // The error line lies above the first row, not over or below the list.
    EXPECT_LT(view->errorLine()->geometry().bottom(), view->rows()[0]->geometry().top());

    // Closed and opened again, the same line.
    QTest::mouseClick(view->disclosure(), Qt::LeftButton);
    settle();
    // Closing takes the line off the screen but not its message, from which the opened section
    // builds the line again.
    EXPECT_FALSE(view->errorLine());
    QTest::mouseClick(view->disclosure(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(view->errorLine());
    EXPECT_EQ(str(*view->keepError()), message);

    // A Keep that succeeds removes the old error, though it was about another folder.
    QTest::mouseClick(view->rows()[1]->keepButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(view->keepError());
    EXPECT_FALSE(view->errorLine());
    EXPECT_EQ(navigation.sheet(), Navigation::Sheet::newFolder);
    EXPECT_EQ(navigation.newFolderPath(), (home / "Here").string());
}

TEST_F(WorthKeepingSection, ComingOnScreenStartsADueRunAndLookAgainAFreshOne) {
    // A record 48 hours old is due for a new run. It goes straight into the container's file and
    // not through the model, so the section's appearance is what sets the run going. The home
    // folder is empty, so the run offers nothing and the stale row disappears.
    SuggestionScan due = scanOf(home, {found(home / "Stale")});
    due.scannedAt = model->now() - std::chrono::hours(48);
    due.write(container / "suggestions.json");
    auto view = section(true);
    // That no run is under way is also true before one has begun, so the wait asks for a newer
    // time as well.
    ASSERT_TRUE(eventually([&] { return !model->lookingForFolders() && model->suggestionScan() &&
                                        model->suggestionScan()->scannedAt > due.scannedAt; }));
    settle();
    EXPECT_EQ(str(view->subtitle()), "Nothing more found");
    EXPECT_TRUE(view->rows().empty());
    EXPECT_EQ(str(*view->status()), "Looked through your home folder Just now");

    const Date first = model->suggestionScan()->scannedAt;
    // Progress of a half-done walk over the same root, as an interrupted run would leave it. Look
    // Again has to start from the beginning, so this file must be gone afterwards.
    SuggestionScanner::Progress walk;
    walk.root = home.string();
    // The cutoff matches a walk begun at this moment, so the progress does not look outdated.
    walk.cutoff = unixSeconds(model->now()) - SuggestionScanner::cutoffInterval();
    walk.write(container / "suggestions-progress.plist");
    ASSERT_EQ(view->moreItems().size(), 2u);
    EXPECT_EQ(str(view->moreItems()[0]->text()), "Look Again");
    EXPECT_EQ(str(view->moreItems()[1]->text()), "Look Somewhere Else…");
    view->moreItems()[0]->run();
    ASSERT_TRUE(eventually([&] { return view->tasksUnderWay() == 0; }));
    // Strictly later, so keeping the earlier record would fail here.
    EXPECT_GT(model->suggestionScan()->scannedAt, first);
    EXPECT_FALSE(fs::exists(container / "suggestions-progress.plist"));
}

TEST_F(WorthKeepingSection, TheFoldersOverviewHoldsTheSection16PointsBelowItsRowsInTheirScrollView) {
    configure({disk(dir / "disk")}, {RoomConfig("f1", "Work", MountKind::fskit, (dir / "Work").string(), {"disk"})});
    FoldersView overview(*bridge);
    overview.resize(880, 600);
    overview.show();
    settle();
    ASSERT_TRUE(overview.worthKeeping());
    ASSERT_TRUE(overview.scrollArea());
    EXPECT_EQ(overview.worthKeeping()->parentWidget(), overview.scrollArea()->viewport()) << "it scrolls with the rows";
    ASSERT_EQ(overview.builtRows().size(), 1u);
    const QRect row = overview.builtRows().front()->geometry();
    const QRect section = overview.worthKeeping()->geometry();
    // QRect::bottom() is the last row of pixels inside the rectangle, one less than top plus
    // height. The 1 makes up for that, and the 16 is the gap.
    EXPECT_EQ(section.top(), row.bottom() + 1 + 16);
    EXPECT_EQ(section.left(), row.left());
    EXPECT_EQ(section.width(), row.width());

    // In a wide window it is as wide as the rows, centred with them.
    overview.resize(1400, 600);
    settle();
    // Measured again after the resize, the rows below too, because the earlier rectangles are
    // copies and do not follow the layout.
    const QRect wide = overview.worthKeeping()->geometry();
    ASSERT_FALSE(overview.builtRows().empty());
    EXPECT_EQ(wide.width(), FoldersView::listWidth);
    EXPECT_EQ(wide.left(), overview.builtRows().front()->geometry().left());
}

TEST(WorthKeepingDuration, IsWrittenInWholeWeeksAndDays) {
    struct Case {
        double seconds;
        std::string text;
    };
    // 1209600 seconds are 14 days, written as "2 weeks" with no days part; 691200 are 8 days,
    // hence "1 week, 1 day". The extra 3600 seconds are dropped, since nothing under a day is
    // written, and zero still gives "0 days" instead of an empty text.
    for (const Case& c : std::vector<Case>{{1209600, "2 weeks"}, {86400, "1 day"}, {691200, "1 week, 1 day"},
                                           {604800, "1 week"}, {1209600 + 3600, "2 weeks"}, {0, "0 days"}})
        EXPECT_EQ(str(WorthKeeping::durationText(c.seconds)), c.text) << c.seconds;
}

} // namespace

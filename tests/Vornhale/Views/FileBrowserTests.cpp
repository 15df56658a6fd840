// The file browser over state databases written through the store itself: the placeholder
// lines, the order and nesting of the rows, the columns, the rhythm of its reads on a manual
// clock, the rows' availability and sizes, and their menus' requests.
#include <QEnterEvent>
#include <QEvent>
#include <QLabel>
#include <QScrollBar>
#include <QApplication>
#include <QContextMenuEvent>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "FileBrowserFixture.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/Spinner.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "platform/Files.hpp"
#include "platform/Formatters.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using Places = IndexedDirectoryEntry::Places;
using Lines = std::vector<std::string>;

namespace {

// Checks the browser one behaviour at a time: tests write records through the store, make a
// browser and compare its rows, read counts, geometry or menus. The browser's time moves only when
// wait advances the manual clock, so a level becomes due where a test says so, and answered lets
// the reads on their own thread come in before results are compared. Changing the records alone
// changes nothing on screen; a due read or a newly opened folder has to fetch them. breakDatabase
// and restoreDatabase make reads fail and succeed again, and must be called in turn.
class FileBrowserTests : public FileBrowserFixture {
protected:
    // The database moved aside and a file that is no database put in its place.
    void breakDatabase() {
        // Renamed rather than deleted, so the records come back unchanged. A second call before
        // restoreDatabase would put the text file over the kept database.
        fs::rename(layout("R1").database(), dir / "kept.sqlite");
        writeText(layout("R1").database(), "this is not a database, only some text long enough to be read as a header");
    }
    void restoreDatabase() { fs::rename(dir / "kept.sqlite", layout("R1").database()); }
};

TEST_F(FileBrowserTests, PlaceholdersSayWhetherTheLevelIsBeingReadEmptyOrFailing) {
    fs::create_directories(layout("R1").root);
    index({});
    auto browser = browse();
    // Compared straight after browse, with no events handled in between, so the answer of the
    // first read has not been taken in.
    EXPECT_EQ(lines(*browser), (Lines{"[Reading the file index…]"})) << "before the root's first read";
    ASSERT_EQ(browser->placeholders().size(), 1u);
    // The 25 is the chevron's 17 and a gap of 8, the place where a row's icon begins.
    EXPECT_EQ(browser->placeholders()[0]->textLeft(), 25);
    render(*browser, "files-reading");
    answered(*browser);
    EXPECT_EQ(lines(*browser), (Lines{"[No files indexed yet]"}));
    EXPECT_EQ(browser->placeholders()[0]->text().toStdString(), "No files indexed yet");
    render(*browser, "files-empty-index");

    // A folder that had something, opened once nothing is indexed under it any more.
    index({{"a/x"}, {"b"}});
    wait(*browser, 20);
    EXPECT_EQ(lines(*browser), (Lines{"a/", "b"}));
    // The root's entries still name a, so its row stays and can be opened although the index holds
    // nothing under it.
    unindex("a/x");
    // The second argument tells whether the folder is open now: false opens it, true closes it.
    browser->toggle("a", false);
    settle();
    answered(*browser);
    EXPECT_EQ(lines(*browser), (Lines{"a/", "  [No indexed files here]", "b"})) << "the root is not due yet";
    const auto placeholders = browser->placeholders();
    ASSERT_EQ(placeholders.size(), 1u);
    EXPECT_EQ(placeholders[0]->textLeft(), 17 + 25) << "one level deeper than the folder";
    EXPECT_EQ(placeholders[0]->height(), 38);
    render(*browser, "files-nothing-here");
}

TEST_F(FileBrowserTests, AFailedReadShowsRetryingOnlyWhereNothingIsShownAndRetriesEveryFiveSeconds) {
    index({{"a/x"}, {"b"}});
    breakDatabase();
    auto browser = browse();
    answered(*browser);
    EXPECT_EQ(lines(*browser), (Lines{"[Couldn’t read the index. Retrying…]"}));
    EXPECT_EQ(browser->failed(), (std::set<std::string>{""}));
    render(*browser, "files-failed");

    restoreDatabase();
    // The first read failed, and readsOf counts it too: 1 after the failure, still 1 at 4.9 s, and
    // 2 at 6.9 s with the database back.
    wait(*browser, 4.9);
    EXPECT_EQ(browser->readsOf(""), 1) << "not before 5 s";
    wait(*browser, 2);
    EXPECT_EQ(browser->readsOf(""), 2);
    EXPECT_EQ(lines(*browser), (Lines{"a/", "b"}));
    EXPECT_TRUE(browser->failed().empty()) << "a good read clears the mark at once";

    // Read once, then failing: the entries stay, and the level is tried every 5 s.
    breakDatabase();
    // The last good read came at 6.9 s, so the level is due at 26.9 s, and this read fails.
    wait(*browser, 20);
    EXPECT_EQ(browser->readsOf(""), 3);
    EXPECT_EQ(browser->failed(), (std::set<std::string>{""}));
    // Entries from the last good read outlive the failure; the retrying text is for a level that
    // has none.
    EXPECT_EQ(lines(*browser), (Lines{"a/", "b"}));
    EXPECT_NE(browser->rowOf("b", false), nullptr);
    // Six seconds pass the 5 s retry but not the 20 s of a good read, so a count of 4 shows the
    // shorter rhythm.
    wait(*browser, 6);
    EXPECT_EQ(browser->readsOf(""), 4);
    restoreDatabase();
    wait(*browser, 6);
    EXPECT_EQ(browser->readsOf(""), 5);
    EXPECT_TRUE(browser->failed().empty());
}

TEST_F(FileBrowserTests, FoldersComeFirstInTheFindersOrderAndSystemNamesHideOnlyAtTheTop) {
    // Two system names at the top, each implied by a path below it, and the same names inside sub.
    // The name same is stored both as a file and as the parent of same/inner.
    index({{".fseventsd/0001"},
           {".Trashes/501/gone"},
           {"sub/.Trashes/kept"},
           {"sub/.fseventsd"},
           {"sub/file"},
           {"same"},
           {"same/inner"},
           {"Beta"},
           {"alpha"},
           {"file10"},
           {"file9"},
           {"zdir/a"}});
    auto browser = browse();
    answered(*browser);
    // Folders come before files. Case does not count, so alpha precedes Beta, and digits compare
    // as numbers, so file9 precedes file10.
    EXPECT_EQ(lines(*browser), (Lines{"same/", "sub/", "zdir/", "alpha", "Beta", "file9", "file10", "same"}));
    // A folder and a file of one name are two rows; only the folder's opens.
    FileBrowserRow* sameFile = browser->rowOf("same", false);
    FileBrowserRow* sameFolder = browser->rowOf("same", true);
    ASSERT_NE(sameFile, nullptr);
    ASSERT_NE(sameFolder, nullptr);
    // The path alone can't tell the two rows apart, so the id must differ by kind as well.
    EXPECT_NE(rowFor(*browser, "same", true).id(), rowFor(*browser, "same", false).id());
    QTest::mouseClick(sameFile, Qt::LeftButton);
    settle();
    EXPECT_TRUE(navigation.expandedFolderPaths().empty()) << "a file's row is no button";
    EXPECT_EQ(sameFile->property("vornhaleAccessibleCombined").toBool(), true);
    EXPECT_EQ(sameFolder->accessibleDescription().toStdString(), "Expand folder");

    QTest::mouseClick(browser->rowOf("sub", true), Qt::LeftButton);
    settle();
    EXPECT_EQ(navigation.expandedFolderPaths(), (std::set<std::string>{"sub"}));
    answered(*browser);
    // In sub, .Trashes is a folder because of kept below it and comes first; .fseventsd is a plain
    // file here.
    EXPECT_EQ(lines(*browser), (Lines{"same/", "sub/", "  .Trashes/", "  .fseventsd", "  file", "zdir/", "alpha", "Beta",
                                      "file9", "file10", "same"}))
        << "the folder's contents right below it, deeper system names shown";
    EXPECT_EQ(browser->rowOf("sub", true)->accessibleDescription().toStdString(), "Collapse folder");
    render(*browser, "files-sub-open");
}

TEST_F(FileBrowserTests, ClosingAFolderClosesTheFoldersOpenInsideIt) {
    index({{"a/b/c/file"}, {"a/d/file"}, {"ab/file"}});
    // ab shares its first letter with a but lies beside it, so it must stay open: being inside a
    // means starting with a/, not with a.
    navigation.setExpandedFolderPaths({"a", "a/b", "a/b/c", "a/d", "ab"});
    auto browser = browse();
    answered(*browser);
    EXPECT_EQ(lines(*browser), (Lines{"a/", "  b/", "    c/", "      file", "  d/", "    file", "ab/", "  file"}));
    QTest::mouseClick(browser->rowOf("a", true), Qt::LeftButton);
    settle();
    EXPECT_EQ(navigation.expandedFolderPaths(), (std::set<std::string>{"ab"})) << "a's and what was open inside it";
    EXPECT_EQ(lines(*browser), (Lines{"a/", "ab/", "  file"}));
    QTest::mouseClick(browser->rowOf("a", true), Qt::LeftButton);
    settle();
    EXPECT_EQ(lines(*browser), (Lines{"a/", "  b/", "  d/", "ab/", "  file"})) << "opened again with its folders closed";
}

TEST_F(FileBrowserTests, IndentationStopsAtTwelveLevelsAndTheHeaderLinesUpWithTheRows) {
    std::string deep;
    std::set<std::string> open;
    // Each round adds one part and opens the path so far: d1, d1/d2, and on to fourteen folders.
    // The file below them is at depth 14, as depth counts from 0.
    for (int level = 1; level <= 14; ++level) {
        deep += (deep.empty() ? "" : "/") + std::string("d") + std::to_string(level);
        open.insert(deep);
    }
    index({{deep + "/file.txt", 1234}, {"top.txt", 5}});
    navigation.setExpandedFolderPaths(open);
    auto browser = browse();
    answered(*browser);
    // Sixteen lines of 38 need 608, so all of them fit into 800 and are built; rowOf finds no row
    // for a line far outside the view.
    browser->scrollArea()->resize(browser->scrollArea()->width(), 800);
    browser->resize(900, 830);
    settle();
    const auto frames = ui::LandmarkRecorder(browser.get()).frames();
    ASSERT_TRUE(frames.count("files-columns"));
    ASSERT_TRUE(frames.count("files-scroll"));
    EXPECT_EQ(frames.at("files-columns").height(), 30);
    EXPECT_EQ(frames.at("files-columns").width(), 900);

    std::string path;
    for (int depth = 0; depth < 14; ++depth) {
        path += (path.empty() ? "" : "/") + std::string("d") + std::to_string(depth + 1);
        SCOPED_TRACE(path);
        FileBrowserRow* row = browser->rowOf(path, true);
        ASSERT_NE(row, nullptr);
        ASSERT_TRUE(frames.count("files-row/" + path));
        EXPECT_EQ(frames.at("files-row/" + path).height(), 38);
        // One step is 17 and stops after twelve: depth 3 starts at 51, depths 12 and 13 both at
        // 204.
        EXPECT_EQ(row->chevronSlot().left(), std::min(depth, 12) * 17);
        // After the chevron slot of 17 and a gap of 8 comes the icon of 17 and another 8, so the
        // name at depth 0 starts at 50.
        EXPECT_EQ(row->nameText().left(), std::min(depth, 12) * 17 + 17 + 8 + 17 + 8);
    }
    FileBrowserRow* file = browser->rowOf(deep + "/file.txt", false);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->chevronSlot().left(), 12 * 17) << "depth 14 indents as 12";

    // The captions stand over the rows' columns.
    FileBrowserRow* top = browser->rowOf("d1", true);
    // Header and rows have different parents, so both are mapped into the browser before their
    // edges are compared.
    const QPoint rowOrigin = top->mapTo(browser.get(), QPoint(0, 0));
    const auto captions = browser->header()->findChildren<QWidget*>();
    ASSERT_EQ(captions.size(), 3);
    const auto caption = [&](const QString& text) -> QRect {
        for (QWidget* widget : captions)
            if (auto* label = qobject_cast<QLabel*>(widget); label && label->text() == text)
                return QRect(widget->mapTo(browser.get(), QPoint(0, 0)), widget->size());
        ADD_FAILURE() << text.toStdString();
        return {};
    };
    EXPECT_EQ(caption("Name").left(), rowOrigin.x() + top->iconSlot().left()) << "indented 25, where icons begin";
    EXPECT_EQ(caption("Name").left() - rowOrigin.x(), 25);
    const QRect size = caption("Size");
    EXPECT_EQ(size.width(), 104);
    EXPECT_EQ(size.left(), rowOrigin.x() + top->sizeColumn().left());
    const QRect availability = caption("Availability");
    EXPECT_EQ(availability.width(), 168);
    EXPECT_EQ(availability.left(), rowOrigin.x() + top->availabilityColumn().left());
    // QRect::right() is left + width - 1, hence the extra 1 for the true gap of 20.
    EXPECT_EQ(availability.left() - size.right() - 1, 20);
    EXPECT_EQ(top->width(), FileBrowser::contentColumn(browser->scrollArea()->viewport()->width()).width());
    EXPECT_EQ(rowOrigin.x(), FileBrowser::contentColumn(browser->scrollArea()->viewport()->width()).left());
    render(*browser, "files-deep");
}

TEST_F(FileBrowserTests, TheContentColumnIsAtMost1180WideAndCentred) {
    struct Case {
        int width;
        QRect column;
    };
    // A margin of 24 on both sides leaves 900 - 48 = 852, and 1228 - 48 is just the limit of 1180.
    // Beyond that the rest is halved: (1600 - 1180) / 2 = 210. At 30 the margins don't fit, so the
    // column is 0 wide at the middle, 15, rather than negative.
    for (const Case& c : std::vector<Case>{{900, {24, 0, 852, 0}}, {1228, {24, 0, 1180, 0}}, {1600, {210, 0, 1180, 0}},
                                           {30, {15, 0, 0, 0}}}) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(FileBrowser::contentColumn(c.width), c.column);
    }
}

TEST_F(FileBrowserTests, LevelsAreReadAtOnceThenEveryTwentySecondsAndAQuietFolderPaintsNothing) {
    index({{"a/x", 1}, {"b", 2}});
    auto browser = browse();
    answered(*browser);
    EXPECT_EQ(browser->readsOf(""), 1) << "at once";
    // 19.9 s and then 0.2 s step over the 20 s mark, which shows that the level is not read early.
    wait(*browser, 19.9);
    EXPECT_EQ(browser->readsOf(""), 1);
    ASSERT_EQ(browser->nextRefresh().size(), 1u);

    // Counts what the list paints from here on.
    struct Paints : QObject {
        int count = 0;
        // Returning false lets each event go on to its widget; the filter only counts.
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++count;
            return false;
        }
    } paints;
    // The lines are filtered one by one because a filter on the viewport does not see the events
    // sent to its children.
    browser->scrollArea()->viewport()->installEventFilter(&paints);
    for (QWidget* line : browser->builtLines()) line->installEventFilter(&paints);
    wait(*browser, 0.2);
    EXPECT_EQ(browser->readsOf(""), 2) << "20 s after the last good read";
    // Paint events are delivered by the event loop, so it is run for a while before a count of
    // zero is believed.
    for (int i = 0; i < 3; ++i) QTest::qWait(20);
    EXPECT_EQ(paints.count, 0) << "the same list again draws nothing";

    // Something changed: that is drawn, so the count above could have seen it.
    index({{"c", 3}});
    wait(*browser, 20);
    EXPECT_EQ(browser->readsOf(""), 3);
    EXPECT_TRUE(eventually([&] {
        QCoreApplication::processEvents();
        return paints.count > 0;
    }));
    EXPECT_EQ(lines(*browser), (Lines{"a/", "b", "c"}));
}

TEST_F(FileBrowserTests, AFolderReopenedWithinItsTwentySecondsShowsItsOldEntriesAndAfterThePruneIsReadAgain) {
    index({{"a/x"}, {"a/y"}, {"b"}});
    auto browser = browse();
    answered(*browser);
    browser->toggle("a", false);
    // Read before the read it starts can answer.
    EXPECT_EQ(lines(*browser), (Lines{"a/", "  [Reading the file index…]", "b"})) << "a new level is being read";
    settle();
    answered(*browser);
    EXPECT_EQ(browser->readsOf("a"), 1) << "opening reads it at once";
    EXPECT_EQ(lines(*browser), (Lines{"a/", "  x", "  y", "b"}));

    // Timeline for a: read at 0 s, closed at 8 s, reopened at 12 s, closed again, and 22 s after
    // the next wait. The reopening falls inside the 20 s, and the last wait passes them.
    wait(*browser, 8);
    browser->toggle("a", true);
    settle();
    EXPECT_EQ(lines(*browser), (Lines{"a/", "b"}));
    wait(*browser, 4);
    browser->toggle("a", false);
    settle();
    EXPECT_EQ(lines(*browser), (Lines{"a/", "  x", "  y", "b"})) << "its old entries, at once";
    answered(*browser);
    EXPECT_EQ(browser->readsOf("a"), 1) << "not read again before it is due";

    browser->toggle("a", true);
    settle();
    wait(*browser, 10);
    EXPECT_FALSE(browser->levels().count("a")) << "pruned once its read would have been due";
    EXPECT_EQ(browser->readsOf("a"), 1) << "a closed folder is not read";
    browser->toggle("a", false);
    // With the level gone there are no old entries to fall back on, so opening starts as it did
    // the first time.
    EXPECT_EQ(lines(*browser), (Lines{"a/", "  [Reading the file index…]", "b"}));
    settle();
    answered(*browser);
    EXPECT_EQ(lines(*browser), (Lines{"a/", "  x", "  y", "b"}));
}

TEST_F(FileBrowserTests, AnOpenPathOfAnotherFolderIsReadButShowsNothing) {
    index({{"a/x"}});
    // elsewhere has no record at all, and a/x/none lies below a file in a folder that is closed.
    // Rows are reached only through shown folders, so neither gets a line.
    navigation.setExpandedFolderPaths({"elsewhere", "a/x/none"});
    auto browser = browse();
    answered(*browser);
    EXPECT_EQ(lines(*browser), (Lines{"a/"}));
    EXPECT_EQ(browser->readsOf("elsewhere"), 1);
    EXPECT_EQ(browser->readsOf("a/x/none"), 1);
    wait(*browser, 20);
    EXPECT_EQ(browser->readsOf("elsewhere"), 2);
}

TEST_F(FileBrowserTests, AHiddenBrowserReadsNothingAndAnswersOfItsEndedTaskAreDropped) {
    index({{"a"}});
    auto browser = browse();
    // Hidden before any event is handled, so the read begun by showing the browser is still
    // unanswered.
    browser->hide();
    answered(*browser);
    // readsOf counts answers that were taken in, good or failed, not reads that were started.
    EXPECT_EQ(browser->readsOf(""), 0) << "the read of the ended task was dropped";
    EXPECT_FALSE(browser->levels().count(""));
    wait(*browser, 30);
    EXPECT_EQ(browser->readsOf(""), 0);
    browser->show();
    answered(*browser);
    EXPECT_EQ(browser->readsOf(""), 1);
    EXPECT_EQ(lines(*browser), (Lines{"a"}));
}

TEST_F(FileBrowserTests, AvailabilityFollowsThePlacesExactly) {
    struct Case {
        Places places;
        FileBrowser::Availability availability;
        std::string text;
        std::string symbol;
    };
    // One kind of place gives its own availability. Two together are mixed, and so is the empty
    // set, which fits none of the four.
    const std::vector<Case> cases{
        {Places::macOnly, FileBrowser::Availability::onlyOnMac, "Only on this computer", "laptopcomputer"},
        {Places::waiting, FileBrowser::Availability::waitingToUpload, "Waiting to upload", "arrow.up.circle"},
        {Places::uploaded, FileBrowser::Availability::macAndStorage, "Local and in storage", "checkmark.circle"},
        {Places::cloud, FileBrowser::Availability::inStorageOnly, "In storage only", "cloud"},
        {Places::uploaded | Places::cloud, FileBrowser::Availability::mixed, "Mixed availability",
         "circle.lefthalf.filled"},
        {Places(), FileBrowser::Availability::mixed, "Mixed availability", "circle.lefthalf.filled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " " + std::to_string(c.places.rawValue));
        EXPECT_EQ(FileBrowser::availability(c.places), c.availability);
        EXPECT_EQ(FileBrowser::availabilityText(c.availability).toStdString(), c.text);
        EXPECT_EQ(FileBrowser::availabilitySymbol(c.availability), c.symbol);
    }

    // A local file is told apart by its due instant: neverDue stays on this computer, while 5
    // means an upload is to come.
    index({{"mac.txt", 1500, FileState::local, neverDue},
           {"waiting.txt", 2000, FileState::local, 5},
           {"synced.txt", 3'000'000, FileState::synced},
           {"freed.bin", 700'000, FileState::evicted},
           {"negative.bin", -5, FileState::synced},
           {"mixed/one", 10, FileState::synced},
           {"mixed/two", 10, FileState::evicted}});
    auto browser = browse();
    answered(*browser);
    struct Shown {
        std::string path;
        bool folder;
        std::string status;
    };
    for (const Shown& s : std::vector<Shown>{{"mac.txt", false, "Only on this computer"},
                                             {"waiting.txt", false, "Waiting to upload"},
                                             {"synced.txt", false, "Local and in storage"},
                                             {"freed.bin", false, "In storage only"},
                                             {"negative.bin", false, "Local and in storage"},
                                             {"mixed", true, "Mixed availability"}}) {
        SCOPED_TRACE(s.path);
        FileBrowserRow* row = browser->rowOf(s.path, s.folder);
        ASSERT_NE(row, nullptr);
        // A size of -5 shows the text of 0 bytes. The other rows, the folder included, show their
        // entry's size as it is.
        if (s.path == "negative.bin")
            EXPECT_EQ(row->sizeText().toStdString(), byteCountFormatter().string(0)) << "below 0 reads as zero";
        else
            EXPECT_EQ(row->sizeText().toStdString(), byteCountFormatter().string(rowFor(*browser, s.path, s.folder).entry->size));
        EXPECT_EQ(row->statusText().toStdString(), s.status);
        EXPECT_FALSE(row->showsPendingWork());
        EXPECT_TRUE(row->spinner()->isHidden());
    }
    render(*browser, "files-availability");
}

TEST_F(FileBrowserTests, MenusOfferWhatTheContentAllowsAndChoicesBecomeRequests) {
    index({{"mac.txt", 1, FileState::local, neverDue},
           {"waiting.txt", 1, FileState::local, 5},
           {"synced.txt", 1, FileState::synced},
           {"freed.bin", 1, FileState::evicted},
           {"mixed/one", 10, FileState::synced},
           {"mixed/two", 10, FileState::evicted},
           {"up/one", 10, FileState::synced}});
    running();
    auto browser = browse();
    answered(*browser);
    struct Case {
        std::string path;
        bool folder;
        std::vector<std::string> items;
    };
    // Freeing needs uploaded content and downloading needs freed content. mixed has one file of
    // each and offers both; up has only an uploaded file. Folders get a third item, since for them
    // freeing everything and freeing with small files left out are different requests.
    const std::vector<Case> cases{
        {"mac.txt", false, {"Free Up Space (off)", "Download (off)"}},
        {"waiting.txt", false, {"Free Up Space (off)", "Download (off)"}},
        {"synced.txt", false, {"Free Up Space", "Download (off)"}},
        {"freed.bin", false, {"Free Up Space (off)", "Download"}},
        {"mixed", true, {"Free Up Space", "Free Up All Space", "Download"}},
        {"up", true, {"Free Up Space", "Free Up All Space", "Download (off)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto menu = browser->menu(rowFor(*browser, c.path, c.folder));
        EXPECT_EQ(actions(*menu), c.items);
    }
    auto folderMenu = browser->menu(rowFor(*browser, "mixed", true));
    EXPECT_EQ(action(*folderMenu, "Free Up All Space")->toolTip().toStdString(), "Small files too.");
    EXPECT_TRUE(folderMenu->toolTipsVisible());

    // A file's free frees it whatever its size; a folder's leaves its small files.
    struct Choice {
        std::string path;
        bool folder;
        std::string item;
        FolderRequest::Action action;
        bool all;
    };
    // The requests pile up in one folder, so the newest is taken from the back; four choices on
    // four paths keep one from covering the next.
    for (const Choice& c : std::vector<Choice>{{"synced.txt", false, "Free Up Space", FolderRequest::Action::free, true},
                                               {"up", true, "Free Up Space", FolderRequest::Action::free, false},
                                               {"mixed", true, "Free Up All Space", FolderRequest::Action::free, true},
                                               {"freed.bin", false, "Download", FolderRequest::Action::download, false}}) {
        SCOPED_TRACE(c.path + " " + c.item);
        auto menu = browser->menu(rowFor(*browser, c.path, c.folder));
        action(*menu, c.item)->trigger();
        const auto pending = model->requests()["R1"];
        ASSERT_FALSE(pending.empty()) << model->lastError().value_or("");
        EXPECT_EQ(pending.back().path, c.path);
        EXPECT_EQ(pending.back().action, c.action);
        EXPECT_EQ(pending.back().all, c.all);
        // A new menu is needed: the first was built before the request existed.
        auto again = browser->menu(rowFor(*browser, c.path, c.folder));
        EXPECT_FALSE(action(*again, c.item)->isEnabled()) << "working while pending";
    }
    settle();
    EXPECT_EQ(browser->rowOf("freed.bin", false)->statusText().toStdString(), "Downloading…");
    EXPECT_EQ(browser->rowOf("synced.txt", false)->statusText().toStdString(), "Freeing…");
}

TEST_F(FileBrowserTests, WhileAWholeFolderFreeIsPendingRowsWithUploadedContentReadFreeingWithTheSpinner) {
    index({{"mac.txt", 1, FileState::local, neverDue},
           {"waiting.txt", 1, FileState::local, 5},
           {"synced.txt", 1, FileState::synced},
           {"freed.bin", 1, FileState::evicted},
           {"mixed/one", 10, FileState::synced},
           {"mixed/two", 10, FileState::evicted}});
    running(1000);
    auto browser = browse();
    answered(*browser);
    // The empty path stands for the whole folder, so the request covers every row.
    model->request(FolderRequest::Action::free, "R1", "");
    ASSERT_EQ(model->requests()["R1"].size(), 1u) << model->lastError().value_or("");
    settle();
    struct Case {
        std::string path;
        bool folder;
        std::string status;
    };
    // Only uploaded content can be freed: mixed counts because of mixed/one, while freed.bin has
    // nothing left locally and keeps its text.
    for (const Case& c : std::vector<Case>{{"mac.txt", false, "Only on this computer"},
                                           {"waiting.txt", false, "Waiting to upload"},
                                           {"synced.txt", false, "Freeing…"},
                                           {"freed.bin", false, "In storage only"},
                                           {"mixed", true, "Freeing…"}}) {
        SCOPED_TRACE(c.path);
        FileBrowserRow* row = browser->rowOf(c.path, c.folder);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->statusText().toStdString(), c.status);
        EXPECT_EQ(row->spinner()->isVisible(), c.status == "Freeing…");
        auto menu = browser->menu(rowFor(*browser, c.path, c.folder));
        // Off for two reasons: mac.txt, waiting.txt and freed.bin have nothing to free, and
        // synced.txt and mixed are already being freed.
        EXPECT_FALSE(action(*menu, "Free Up Space")->isEnabled());
    }
    render(*browser, "files-freeing");
}

TEST_F(FileBrowserTests, HoveringAnOpenFolderShowsTheFullWellAndLeavingTheLighterTint) {
    index({{"a/x"}, {"b"}});
    navigation.setExpandedFolderPaths({"a"});
    auto browser = browse();
    answered(*browser);
    FileBrowserRow* row = browser->rowOf("a", true);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(row->isExpanded());
    // A point near the upper right corner of the name cell, clear of the icon and of the
    // one-letter name, so that only the background is measured.
    const QPointF inside(row->nameCell().right() - 4, 3);
    const auto seen = [&](const std::string& name) { return ui::test::pixelAt(render(*row, name), inside); };
    // An open row wears the well's colour with its alpha set to 0.6; hovering changes it to the
    // colour itself.
    QColor light = ui::Well().light;
    light.setAlphaF(0.6f);
    EXPECT_TRUE(ui::test::coloursNear(seen("files-open-row"), light, 3));
    QEnterEvent enter(inside, row->mapToGlobal(inside), row->mapToGlobal(inside));
    // The events are sent by hand, so the result does not hang on where the real pointer stands.
    QCoreApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->isHovered());
    EXPECT_TRUE(ui::test::coloursNear(seen("files-open-row-hovered"), ui::Well().light, 3));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(row, &leave);
    EXPECT_TRUE(ui::test::coloursNear(seen("files-open-row-left"), light, 3));
    EXPECT_EQ(ui::test::pixelAt(render(*browser->rowOf("b", false), "files-file-row"), inside).alpha(), 0)
        << "a closed row has no background";
}

TEST_F(FileBrowserTests, OnlyLinesNearTheViewportAreBuiltAndReusedWhileScrolling) {
    std::vector<Indexed> many;
    // Numbers in names compare as numbers, so file 300 is at index 300; plain text order would put
    // it elsewhere.
    for (int i = 0; i < 500; ++i) many.push_back({"file " + std::to_string(i)});
    index(many);
    auto browser = browse();
    answered(*browser);
    ASSERT_EQ(browser->rows().size(), 500u);
    // The division drops a part line and the 1 adds it back: a height of 600 holds 15 whole lines
    // and part of a 16th. Two more are allowed for below.
    const int visible = browser->scrollArea()->viewport()->height() / 38 + 1;
    const auto first = browser->builtLines();
    EXPECT_LE(int(first.size()), visible + 2);
    auto* bar = browser->scrollArea()->verticalScrollBar();
    EXPECT_EQ(bar->maximum(), 500 * 38 - browser->scrollArea()->viewport()->height());
    bar->setValue(38 * 300);
    settle();
    const auto later = browser->builtLines();
    EXPECT_LE(int(later.size()), visible + 2);
    FileBrowserRow* row = browser->rowOf("file 300", false);
    ASSERT_NE(row, nullptr);
    // Scrolled to 300 * 38 = 11400, the line's own offset, so it sits exactly at the top; y is
    // relative to the viewport.
    EXPECT_EQ(row->y(), 0);
    EXPECT_EQ(browser->rowOf("file 0", false), nullptr);
    // findChildren counts hidden rows too, so rows kept aside and not reused would push this over
    // the limit.
    EXPECT_LE(int(browser->scrollArea()->viewport()->findChildren<FileBrowserRow*>().size()), visible + 2)
        << "reused: no more rows made than one view needs";
    render(*browser, "files-scrolled");
}

} // namespace

namespace {

TEST_F(FileBrowserTests, TheContextMenuOfARowIsItsMenuAndPlaceholdersHaveNone) {
    index({{"a/x", 1, FileState::synced}});
    running();
    auto browser = browse();
    answered(*browser);
    FileBrowserRow* row = browser->rowOf("a", true);
    ASSERT_NE(row, nullptr);
    std::vector<std::string> shown;
    // The menu runs its own loop: it is read and closed from a timer inside that loop.
    QTimer::singleShot(0, [&] {
        // The timer may fire before the menu is up, so it waits for a popup.
        EXPECT_TRUE(eventually([&] {
            QCoreApplication::processEvents();
            return QApplication::activePopupWidget() != nullptr;
        }));
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            shown = actions(*menu);
            menu->close();
        }
    });
    // The timer had to be set first, because sending this event does not return until the menu is
    // closed.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(40, 19), row->mapToGlobal(QPoint(40, 19)));
    QCoreApplication::sendEvent(row, &event);
    EXPECT_EQ(shown, (Lines{"Free Up Space", "Free Up All Space", "Download (off)"}));
}

} // namespace

namespace {

// A settled request empties every due instant, those of closed folders too, and a closed
// folder's level is pruned only by its due instant: it would then be kept for ever and show
// its old entries whenever the folder is opened again. Such levels go at once instead.
TEST_F(FileBrowserTests, AClosedFoldersLevelDoesNotOutliveASettledRequest) {
    index({{"a/x", 1, FileState::synced}, {"b", 1, FileState::synced}});
    running(1000);
    auto browser = browse();
    answered(*browser);
    // Opened, read and closed, so that a's level is still held, with a due instant, when the
    // request settles.
    browser->toggle("a", false);
    settle();
    answered(*browser);
    browser->toggle("a", true);
    settle();
    // The request names b, not a: settling clears the due instants of every level, whichever path
    // was asked for.
    model->request(FolderRequest::Action::free, "R1", "b", true);
    ASSERT_EQ(model->requests()["R1"].size(), 1u) << model->lastError().value_or("");
    settle();
    // Given up by the model: the command is gone and the folder's status moved on without it.
    for (const auto& file : fs::directory_iterator(layout("R1").inbox())) fs::remove(file.path());
    ASSERT_TRUE(eventually([&] {
        // This moves the time that statuses are written with, not the browser's manual clock,
        // which stands still until the wait below.
        advance(std::chrono::seconds(40));
        running(1000);
        return model->requests().count("R1") == 0;
    }));
    settle();
    wait(*browser, 60);
    EXPECT_FALSE(browser->levels().count("a"));
    browser->toggle("a", false);
    // Had the level been kept, x would appear here at once in place of the reading text.
    EXPECT_EQ(lines(*browser), (Lines{"a/", "  [Reading the file index…]", "b"}));
}

} // namespace

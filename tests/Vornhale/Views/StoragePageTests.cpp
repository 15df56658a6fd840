// A storage's page: its header and actions, the pane switch with the condition, and the
// overview of capacity, folders and measurements, over statuses that real room runners publish
// and tests of real local-folder storages; the demo's rename and test; the landmarks.
#include <fcntl.h>
#include <unistd.h>

#include <QAction>
#include <QLayout>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include "StoragePageFixture.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/DetailHeader.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/Segments.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/TextLine.hpp"
#include "Vornhale/UI/ValueMenu.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/FolderNotices.hpp"
#include "Vornhale/Views/RemoveStorageSheet.hpp"
#include "Vornhale/Views/StorageSheet.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "core/engine/EngineError.hpp"
#include "support/TmpfsMount.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using namespace std::chrono_literals;
using Pane = StoragePagePane;

namespace {

constexpr std::int64_t MB = 1'000'000;

// Reads the page's menu and folder list back as plain lists, so that a test compares order and
// separators in one step, and writes statuses that differ from the last one only where a test
// wants them to.
class StoragePageTest : public StoragePageFixture {
protected:
    std::vector<QString> menuTitles() const {
        std::vector<QString> titles;
        // A separator becomes "—" and so takes up a place of its own, which lets a comparison
        // catch one that is missing or has moved.
        for (QAction* action : page->actionsMenu()->actions()) titles.push_back(action->isSeparator() ? "—" : action->text());
        return titles;
    }
    // The title has to match in full, with its ellipsis. The tests trigger the result directly, so
    // a wording that is not in the menu gives a null pointer there.
    QAction* menuItem(const QString& title) const {
        for (QAction* action : page->actionsMenu()->actions())
            if (action->text() == title) return action;
        return nullptr;
    }
    // The hairlines and rows of the folder list, in order: "|" for a hairline, the folder's id for a row.
    std::vector<std::string> folderListShape() const {
        std::vector<std::string> shape;
        // A hairline may be a widget of its own or be drawn by the row beneath it, and both come
        // out as "|". Layout items without a widget give null, which both casts pass over.
        QLayout* layout = page->folderList()->layout();
        for (int i = 0; i < layout->count(); ++i) {
            QWidget* widget = layout->itemAt(i)->widget();
            if (dynamic_cast<ui::Hairline*>(widget)) shape.push_back("|");
            if (auto* row = dynamic_cast<StorageFolderRow*>(widget)) {
                if (row->hairlineAbove()) shape.push_back("|");
                shape.push_back(row->folderID());
            }
        }
        return shape;
    }
    // A status in which the folder's own work moved on and nothing of the storage changed.
    void busyElsewhere(const std::string& room, std::map<std::string, ProviderStatus> providers) {
        RoomStatus s = status(room, clockNow());
        s.providers = std::move(providers);
        // Counts up with each call, so two statuses in a row differ even when the storages in them
        // are the same. Without that, a page that rebuilt itself on any change would not be
        // noticed.
        s.totals.pendingFiles = ++pending;
        write(s);
        model->refresh();
        settle();
    }
    std::int64_t pending = 0;
    static QString subtitle(const StoragePage& shown) { return shown.header()->subtitleLabel()->fullText(); }
};

// A storage still named like its kind would show the same words twice, so its subtitle is the
// summary instead of the kind's title. The match is exact: one space after the name is enough to
// bring the title back.
TEST_F(StoragePageTest, TheSubtitleIsTheKindsSummaryOnlyForAStorageNamedExactlyLikeItsKind) {
    struct Case {
        ProviderKind kind;
        std::string name;
        bool summary;
    };
    const ProviderKindInfo drive = ProviderKindInfo::info(ProviderKind::googleDrive);
    const ProviderKindInfo disk = ProviderKindInfo::info(ProviderKind::localFolder);
    for (const Case& c : {Case{ProviderKind::googleDrive, drive.title, true}, Case{ProviderKind::googleDrive, "Work Drive", false},
                          Case{ProviderKind::googleDrive, drive.title + " ", false},
                          Case{ProviderKind::localFolder, disk.title, true}, Case{ProviderKind::localFolder, "Backup", false}}) {
        SCOPED_TRACE(c.name);
        configure({named("S", c.name, c.kind)}, {});
        StoragePage& shown = open("S");
        const ProviderKindInfo info = ProviderKindInfo::info(c.kind);
        EXPECT_EQ(shown.header()->titleLabel()->fullText(), QString::fromStdString(c.name));
        EXPECT_EQ(subtitle(shown), QString::fromStdString(c.summary ? info.summary : info.title));
        // Keeps the cases apart: if a kind's summary equalled its title, the check above would
        // pass whichever of the two the page chose.
        EXPECT_NE(info.summary, info.title);
    }
    render(*page, "storage-page-header");
}

// The wording of the second menu item follows the kind, but the way behind it is the same for all:
// the storage sheet, opened straight at its form for that kind.
TEST_F(StoragePageTest, BrowserKindsSignInAgainAndTheOthersEditTheConnectionInOneEditor) {
    struct Case {
        ProviderKind kind;
        QString edit;
    };
    for (const Case& c : {Case{ProviderKind::googleDrive, "Sign In Again…"}, Case{ProviderKind::oneDrive, "Sign In Again…"},
                          Case{ProviderKind::s3, "Edit Connection…"}, Case{ProviderKind::webdav, "Edit Connection…"},
                          Case{ProviderKind::sftp, "Edit Connection…"}, Case{ProviderKind::localFolder, "Edit Connection…"}}) {
        SCOPED_TRACE(c.edit.toStdString() + " " + toString(c.kind));
        configure({named("S", "Store", c.kind)}, {});
        StoragePage& shown = open("S");
        EXPECT_EQ(menuTitles(), (std::vector<QString>{"Rename…", c.edit, "—", "Remove Storage…"}));
        EXPECT_EQ(shown.actionsButton()->accessibleName(), "More storage actions");
        EXPECT_EQ(shown.actionsButton()->toolTip(), "More storage actions");
        ASSERT_FALSE(shown.editingConnection());
        // Fires the action itself without opening the menu, which would wait for input of its own.
        menuItem(c.edit)->trigger();
        settle();
        EXPECT_TRUE(shown.editingConnection());
        auto* editor = dynamic_cast<StorageSheet*>(shownSheet());
        ASSERT_NE(editor, nullptr) << "the connection editor is the add-storage sheet with this storage";
        EXPECT_TRUE(std::holds_alternative<StorageSheet::Form>(editor->step()));
        EXPECT_EQ(std::get<StorageSheet::Form>(editor->step()).kind, c.kind);
        // The page's flag has to follow the sheet: closed from outside through the host, it still
        // ends the editing, so the next round starts clear.
        ui::SheetHost::dismiss(*page);
        settle();
        EXPECT_FALSE(shown.editingConnection());
    }
}

// Runs the whole way from a real engine to the page: the runner fails to use the path, writes its
// status, the model reads it and the page puts up a card. The message is compared with the
// reported one, so its wording is left to the engine.
TEST_F(StoragePageTest, AStorageTheEngineCannotUseShowsItsMessageVerbatimWithTheEditorAsRemedy) {
    // Its folder is a file: the engine cannot use it until the user changes the connection.
    const fs::path blocked = dir / "not-a-folder";
    writeText(blocked, "a file");
    configure({diskEntry("bad", blocked, "Backup")}, {keptFolder("R1", {"bad"})});
    // Planted before the runner starts and dated two hours back, so there is a settled file to
    // upload and the engine has cause to use the storage.
    plantFile(layout("R1").tree(), 300'000);
    run("R1");
    StoragePage& shown = open("bad");
    // Waits for the page as well as for the status, since the card appears only after the model
    // has passed the status on. Being counted as running is part of it: a folder's report speaks
    // for the storage only while its runner is alive.
    ASSERT_TRUE(until([&] {
        const auto seen = reported("R1", "bad");
        return model->isRunning("R1") && seen && seen->state == ProviderStatus::State::needsAttention &&
               shown.conditionCard() != nullptr;
    })) << logs();
    const std::string message = *reported("R1", "bad")->message;
    auto* card = dynamic_cast<TroubleCard*>(shown.conditionCard());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(qobject_cast<QLabel*>(card->textLabel())->text(), QString::fromStdString(message));
    EXPECT_EQ(shown.columnChildren().front(), card) << "the card leads the scrolling column";
    EXPECT_EQ(shown.statusMark()->text(), "Needs attention");
    EXPECT_EQ(shown.statusMark()->color(), ui::Warning());
    EXPECT_EQ(shown.statusColumn()->toolTip(), ui::verbatimToolTip(QString::fromStdString(message)));
    // The card already carries the message, so it is not repeated under the mark.
    EXPECT_EQ(shown.statusMessage(), nullptr) << "the message goes under the mark only while waiting";
    render(shown, "storage-page-attention");

    ui::AppButton* remedy = nullptr;
    for (auto* button : card->findChildren<QAbstractButton*>())
        if (auto* app = dynamic_cast<ui::AppButton*>(button)) remedy = app;
    ASSERT_NE(remedy, nullptr);
    EXPECT_EQ(remedy->text(), "Edit Connection…");
    EXPECT_TRUE(remedy->buttonStyle().compact);
    QTest::mouseClick(remedy, Qt::LeftButton);
    settle();
    EXPECT_TRUE(shown.editingConnection());
    auto* editor = dynamic_cast<StorageSheet*>(shownSheet());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(std::get<StorageSheet::Form>(editor->step()).kind, ProviderKind::localFolder);
}

// Being full is no fault the user can mend in the connection, so the card comes without a button.
// The second half shows that a report counts only as long as its runner keeps writing.
TEST_F(StoragePageTest, AFullStorageSaysSoWithoutRemedyAndAStoppedRunnerSpeaksNoMore) {
    VORNHALE_REQUIRE_PEER(TmpfsMount::possible(), "root, to mount a tmpfs");
    TmpfsMount small(dir / "small", "size=2m");
    {
        const int fd = ::open((small.path() / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string chunk(65536, 'f');
        // Writes 64 KiB at a time until the disk takes no more. Two MiB hold at most 32 such
        // pieces, so the loop ends soon, and no room is left for the 1 MB file that the runner
        // then tries to store.
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        ::close(fd);
    }
    configure({diskEntry("S", small.path(), "Small")}, {keptFolder("B", {"S"})});
    plantFile(layout("B").tree(), 1'000'000);
    RoomRunnerProcess& runner = run("B");
    StoragePage& shown = open("S");
    // The limit in until() is only a guard; what ends the wait is the runner reporting the storage
    // as full and the page having its card.
    ASSERT_TRUE(until([&] {
        const auto seen = reported("B", "S");
        return model->isRunning("B") && seen && seen->state == ProviderStatus::State::full && shown.conditionCard();
    })) << logs();
    auto* card = dynamic_cast<TroubleCard*>(shown.conditionCard());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(qobject_cast<QLabel*>(card->textLabel())->text(),
              "This storage is full. Files go to other storage until it has room.");
    EXPECT_TRUE(card->findChildren<QAbstractButton*>().empty());
    EXPECT_EQ(shown.statusMark()->text(), "Full");
    EXPECT_EQ(shown.statusMark()->color(), ui::Warning());
    render(shown, "storage-page-full");

    // Stopped, its status goes stale and no longer speaks for the storage.
    ASSERT_EQ(::kill(runner.pid(), SIGSTOP), 0);
    // The halted runner cannot write a new status or take back its old one. Moving the model's
    // clock on by 10 s makes that last status stale, and the storage falls back to "Ready" with no
    // word from the engine.
    advance(10s);
    ASSERT_TRUE(until([&] { return !model->isRunning("B") && shown.conditionCard() == nullptr; }));
    EXPECT_EQ(shown.statusMark()->text(), "Ready");
    EXPECT_EQ(shown.statusMark()->color(), ui::Success());
    // Woken again, since a halted process does not act on a request to end until it continues.
    ASSERT_EQ(::kill(runner.pid(), SIGCONT), 0);
}

// Four folders are configured and three use this storage. The fourth stands between R1 and R2 in
// the configuration, so a list that failed to filter, or that sorted by something else, would show
// at once.
TEST_F(StoragePageTest, FoldersAreListedInConfigurationOrderWithHairlinesBetweenAndTheirBytesHere) {
    // R2 uses the storage second and has kept bytes there; R1 and R3 have never written a status.
    RoomConfig r1 = folder("R1", "Alpha", MountKind::fskit, {"disk"});
    RoomConfig other = folder("RX", "Elsewhere", MountKind::fskit, {"elsewhere"});
    RoomConfig r2 = keptFolder("R2", {"disk"});
    RoomConfig r3 = folder("R3", "<b>Gamma</b>", MountKind::fskit, {"disk"});
    configure({disk(storage), diskEntry("elsewhere", dir / "elsewhere")}, {r1, other, r2, r3});
    fs::create_directories(dir / "elsewhere");
    plantFile(layout("R2").tree(), 300'000);
    run("R2");
    StoragePage& shown = open("disk");
    EXPECT_EQ(shown.noFolderText(), nullptr);
    // Hairlines stand between rows only: three rows give two, with none above the first or below
    // the last.
    EXPECT_EQ(folderListShape(), (std::vector<std::string>{"R1", "|", "R2", "|", "R3"}));
    const auto ids = shown.foldersUsingStorage();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1].id, "R2");
    // The bytes come from the runner's own upload, so their number is not fixed here. The row is
    // compared with the text for whatever was last reported.
    ASSERT_TRUE(until([&] {
        const auto seen = reported("R2", "disk");
        return seen && seen->storedBytes > 0 && shown.folderRows().size() == 3 &&
               shown.folderRows()[1]->bytesText() == ui::storageBytesText(seen->storedBytes);
    })) << logs();
    EXPECT_EQ(shown.folderRows()[0]->bytesText(), "0 bytes") << "no status: 0 bytes";
    EXPECT_EQ(shown.folderRows()[2]->bytesText(), "0 bytes");
    EXPECT_EQ(shown.folderRows()[2]->name(), "<b>Gamma</b>") << "a name is plain text";
    render(shown, "storage-page-folders");

    // A row is also the way to its folder: the click has to change both the section and the
    // selected folder, or the window would land on the folders without showing this one.
    QTest::mouseClick(shown.folderRows()[1], Qt::LeftButton);
    EXPECT_EQ(navigation.section(), Navigation::Section::folders);
    EXPECT_EQ(navigation.selectedFolder(), "R2");
}

// The one folder here uses a different storage, which tells "no folder uses this one" apart from
// "there are no folders". The sentence takes the list's place, so not even a hairline may remain.
TEST_F(StoragePageTest, AStorageNoFolderUsesSaysSoAndListsNothing) {
    configure({disk(storage)}, {folder("R1", "Alpha", MountKind::fskit, {"other"})});
    StoragePage& shown = open("disk");
    ASSERT_NE(shown.noFolderText(), nullptr);
    EXPECT_EQ(static_cast<ui::TextLine*>(shown.noFolderText())->text(), "No folder uses this storage yet.");
    EXPECT_EQ(shown.noFolderText()->height(), 34);
    EXPECT_TRUE(shown.folderRows().empty());
    EXPECT_TRUE(folderListShape().empty());
}

// Without a probe there are no speeds and no total. The page then shows dashes rather than zeros,
// which would read as measurements, and drops the second legend, because other things can be
// worked out only from a total.
TEST_F(StoragePageTest, NeverTestedItShowsDashesAndNotMeasuredYetAndOnlyTheKeptLegend) {
    configure({disk(storage)}, {});
    StoragePage& shown = open("disk");
    ASSERT_NE(shown.measurements(), nullptr);
    EXPECT_EQ(shown.measurements()->items(),
              (std::vector<std::pair<QString, QString>>{{"Upload", "–"}, {"Download", "–"}, {"Response", "–"}}));
    EXPECT_EQ(shown.measurements()->measuredText(), "Not measured yet");
    EXPECT_EQ(shown.legendTexts(), (std::vector<QString>{"Kept by Vornhale"})) << "no total: no other things";
    EXPECT_EQ(shown.spaceLabel()->text(), "No limit");
    EXPECT_EQ(shown.statusMark()->text(), "Ready");
    EXPECT_EQ(shown.statusMark()->color(), ui::Success());
    EXPECT_EQ(shown.statusColumn()->toolTip(), ui::verbatimToolTip("Ready"));
    render(shown, "storage-page-untested");
}

TEST_F(StoragePageTest, AStorageFolderThatIsGoneWaitsWithTheEnginesMessageUnderTheMark) {
    // This path is never created. A folder that is absent may come back, like a drive plugged in
    // again, so the engine waits, while a file in the folder's place, as in the test above, needs
    // the user.
    const fs::path gone = dir / "unplugged";
    configure({diskEntry("S", gone, "Stick")}, {keptFolder("R1", {"S"})});
    plantFile(layout("R1").tree(), 300'000);
    run("R1");
    StoragePage& shown = open("S");
    ASSERT_TRUE(until([&] {
        const auto seen = reported("R1", "S");
        return model->isRunning("R1") && seen && seen->state == ProviderStatus::State::waiting && seen->message &&
               shown.statusMessage() != nullptr;
    })) << logs();
    const QString message = QString::fromStdString(*reported("R1", "S")->message);
    EXPECT_NE(message.indexOf("is not there"), -1) << message.toStdString();
    EXPECT_EQ(shown.statusMark()->text(), "Trying again shortly");
    EXPECT_EQ(shown.statusMark()->color(), ui::InkTertiary());
    EXPECT_EQ(shown.statusMessage()->text(), message);
    EXPECT_EQ(shown.statusColumn()->toolTip(), ui::verbatimToolTip(message));
    EXPECT_EQ(shown.conditionCard(), nullptr) << "waiting brings no card";
    render(shown, "storage-page-gone");
}

// The statuses here are written by the test, which fixes the message and lets the state change
// under an open page. Waiting puts the message under the mark; the same storage reported as ready
// keeps it in the tooltip alone.
TEST_F(StoragePageTest, AWaitingStorageShowsItsMessageUnderTheMarkAndAsTheTooltip) {
    configure({disk(storage)}, {folder("R1", "Alpha", MountKind::fskit, {"disk"})});
    StoragePage& shown = open("disk");
    report("R1", {{"disk", stored(5 * MB, 0, ProviderStatus::State::waiting, "The server did not answer.")}});
    // A precondition: a status from a folder that does not count as running would not speak for
    // the storage, and the checks below would fail for that reason.
    ASSERT_TRUE(model->isRunning("R1"));
    EXPECT_EQ(shown.statusMark()->text(), "Trying again shortly");
    ASSERT_NE(shown.statusMessage(), nullptr);
    EXPECT_EQ(shown.statusMessage()->text(), "The server did not answer.");
    EXPECT_EQ(shown.statusColumn()->toolTip(), ui::verbatimToolTip("The server did not answer."));
    EXPECT_EQ(shown.statusColumn()->height(), 34);
    EXPECT_EQ(shown.conditionCard(), nullptr);
    render(shown, "storage-page-waiting");

    // Ready with a message: the message is the tooltip, and nothing stands under the mark.
    report("R1", {{"disk", stored(5 * MB, 0, ProviderStatus::State::ready, "Slow today.")}});
    EXPECT_EQ(shown.statusMark()->text(), "Ready");
    EXPECT_EQ(shown.statusMessage(), nullptr);
    EXPECT_EQ(shown.statusColumn()->toolTip(), ui::verbatimToolTip("Slow today."));
}

TEST_F(StoragePageTest, AStatusRewrittenWithNothingNewLeavesTheControlsAsTheyAre) {
    // A running folder rewrites its status every second; a menu the user has open must not
    // be rebuilt away under the pointer while nothing it shows has changed.
    configure({disk(storage)}, {folder("R1", "Alpha", MountKind::fskit, {"disk"})});
    report("R1", {{"disk", stored(5 * MB)}});
    navigation.setStoragePane(Pane::settings);
    StoragePage& shown = open("disk");
    // A QPointer turns null when its widget is destroyed. That catches a rebuild which a plain
    // pointer could miss, as a new menu may happen to get the old one's address.
    const QPointer<QWidget> menu = shown.reserveMenu();
    ASSERT_NE(menu, nullptr);
    const RoomStatus before = model->statuses().at("R1");
    busyElsewhere("R1", {{"disk", stored(5 * MB)}});
    // Makes sure the model really took in a different status. Otherwise the menu would survive
    // simply because nothing had happened.
    ASSERT_NE(model->statuses().at("R1"), before) << "the folder's status changed";
    EXPECT_TRUE(menu) << "the menu was not rebuilt";
    EXPECT_EQ(shown.reserveMenu(), menu.data());
    // What the pane shows does change with the statuses: the condition's card.
    report("R1", {{"disk", stored(5 * MB, 0, ProviderStatus::State::full)}});
    EXPECT_NE(shown.conditionCard(), nullptr);
    navigation.setStoragePane(Pane::overview);
    settle();
    ASSERT_EQ(shown.folderRows().size(), 1u);
    // The same check on the overview, with the row in place of the menu. The storage's bytes stay
    // at 5 MB for the quiet status and go to 6 MB for the next, which has to reach the row.
    const QPointer<QWidget> row = shown.folderRows()[0];
    busyElsewhere("R1", {{"disk", stored(5 * MB, 0, ProviderStatus::State::full)}});
    EXPECT_TRUE(row) << "the row was not rebuilt";
    report("R1", {{"disk", stored(6 * MB, 0, ProviderStatus::State::full)}});
    ASSERT_EQ(shown.folderRows().size(), 1u);
    EXPECT_EQ(shown.folderRows()[0]->bytesText(), ui::storageBytesText(6 * MB));
}

// The counterpart of the untested page: the quota now has a total of 100 MB, so the second legend
// appears, and the three figures replace the dashes. The answer time of 0.045 s reads "45 ms".
TEST_F(StoragePageTest, ATestedStorageWithATotalShowsBothLegendsAndItsFigures) {
    ProviderEntry entry = disk(storage);
    entry.probe = ProviderProbe(ProviderQuota(100 * MB, std::nullopt, 40 * MB), ProviderCapabilities{}, 2'500'000, 7'000'000,
                                0.045, clockNow() - 5min);
    configure({entry}, {});
    StoragePage& shown = open("disk");
    EXPECT_EQ(shown.legendTexts(), (std::vector<QString>{"Kept by Vornhale", "Your other things"}));
    const auto items = shown.measurements()->items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].second, QString::fromStdString(ui::speedText(2'500'000)));
    EXPECT_EQ(items[1].second, QString::fromStdString(ui::speedText(7'000'000)));
    EXPECT_EQ(items[2].second, "45 ms");
    EXPECT_EQ(shown.measurements()->measuredText(),
              "Measured " + QString::fromStdString(ui::relativeTimeText(entry.probe->measuredAt, clockNow())));
    EXPECT_TRUE(shown.measurements()->isWide()) << "880 points hold the figures and the line on one row";
    render(shown, "storage-page-tested");
}

TEST_F(StoragePageTest, AnswerTimesReadInOneWholeUnit) {
    struct Case {
        std::optional<double> seconds;
        QString text;
    };
    // Rounding comes before the choice of unit: 0.9994 s is 999.4 ms and reads "999 ms", but
    // 0.9996 s would round to 1000 ms and so becomes "1 sec". A time that is absent or below zero
    // is no measurement and gives the dash.
    for (const Case& c : {Case{0.045, "45 ms"}, Case{0.0004, "0 ms"}, Case{0.9994, "999 ms"}, Case{0.9996, "1 sec"},
                          Case{2.4, "2 sec"}, Case{std::nullopt, "–"}, Case{-1.0, "–"}})
        EXPECT_EQ(StoragePage::responseText(c.seconds), c.text) << (c.seconds ? *c.seconds : -99);
}

TEST_F(StoragePageTest, TheMeasuredLineIsRedrawnEveryThirtySecondsOnItsClock) {
    ProviderEntry entry = disk(storage);
    // Forty seconds old still counts as "Just now", so the line has a text to change from once an
    // hour has gone by.
    entry.probe = ProviderProbe(ProviderQuota(), ProviderCapabilities{}, 1, 1, 0.01, clockNow() - 40s);
    configure({entry}, {});
    StoragePage& shown = open("disk");
    EXPECT_EQ(shown.measurements()->measuredText(), "Measured Just now");
    // Time passes for the model; the line reads it again only when its own timer fires.
    advance(1h);
    clock.advance(29);
    EXPECT_EQ(shown.measurements()->measuredText(), "Measured Just now");
    clock.advance(1);
    const QString later = "Measured " + QString::fromStdString(ui::relativeTimeText(entry.probe->measuredAt, clockNow()));
    EXPECT_EQ(shown.measurements()->measuredText(), later);
    EXPECT_NE(later, "Measured Just now");
    // A second round, so that a timer that fires once and stops does not pass.
    advance(1h);
    clock.advance(30);
    EXPECT_EQ(shown.measurements()->measuredText(),
              "Measured " + QString::fromStdString(ui::relativeTimeText(entry.probe->measuredAt, clockNow())))
        << "and again 30 s later";
}

TEST_F(StoragePageTest, TestingKeepsTheButtonsWidthDisablesOnlyItAndAFailureIsClearedByTheNextTest) {
    AppModel::registerProviders();
    configure({disk(storage)}, {});
    // A paused network makes the first test fail in a known way, with the engine's own message,
    // although the folder behind the storage is in order.
    model->setPaused(true);
    StoragePage& shown = open("disk");
    ui::AppButton* button = shown.testButton();
    // Taken before the click, while the label is still the long one. The button must not shrink to
    // "Testing…" and shift its neighbours.
    const int width = button->sizeHint().width();
    EXPECT_EQ(button->text(), "Test Connection");

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(shown.testing());
    EXPECT_EQ(button->text(), "Testing…");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->sizeHint().width(), width) << "the steady label keeps the width of Test Connection";
    EXPECT_TRUE(shown.actionsButton()->isEnabled()) << "the actions menu stays usable";
    render(shown, "storage-page-testing");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.testing(); }, 120000));
    ASSERT_TRUE(shown.testError());
    EXPECT_EQ(*shown.testError(), QString::fromStdString(EngineError::networkPaused().message()));
    EXPECT_NE(dynamic_cast<ui::InlineError*>(shown.errorBox()), nullptr);
    EXPECT_EQ(button->text(), "Test Connection");
    EXPECT_TRUE(button->isEnabled());
    // The storage had no probe and still has none: a failure is shown on the page but never put in
    // place of a measurement.
    EXPECT_FALSE(configured("disk").probe) << "a failed test changes nothing";
    render(shown, "storage-page-test-failed");

    model->setPaused(false);
    // The error has to be gone as soon as the new test starts and not when it ends, which is why
    // this is checked before any wait.
    shown.startTest();
    EXPECT_FALSE(shown.testError()) << "the next press clears the error";
    EXPECT_EQ(shown.errorBox(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.testing(); }, 120000));
    settle();
    EXPECT_FALSE(shown.testError());
    ASSERT_TRUE(configured("disk").probe) << "the test of the real folder stored its probe";
    // Read back from the file and then compared with the model and the page's entry, so that all
    // three are known to hold the same probe.
    const ProviderProbe probe = *ConfigStore::load(container / "config.json").provider("disk")->probe;
    EXPECT_EQ(probe, *configured("disk").probe);
    EXPECT_EQ(shown.entry().probe, probe) << "the page follows the configuration";
    EXPECT_EQ(shown.measurements()->measuredText(), "Measured Just now");
    EXPECT_EQ(shown.measurements()->items()[2].second, StoragePage::responseText(probe.latency));
    EXPECT_NE(shown.measurements()->items()[0].second, "–");
}

TEST_F(StoragePageTest, TestingFromTheSettingsGoesBackToTheOverviewAtItsTop) {
    AppModel::registerProviders();
    configure({disk(storage)}, {});
    navigation.setStoragePane(Pane::settings);
    StoragePage& shown = open("disk");
    // Low enough that the settings do not fit, so there is something to scroll.
    page->resize(880, 200);
    settle();
    EXPECT_EQ(shown.measurements(), nullptr);
    ASSERT_NE(shown.reserveMenu(), nullptr);
    EXPECT_EQ(shown.paneSwitch()->shownIndex(), 1);
    shown.scrollArea()->verticalScrollBar()->setValue(shown.scrollArea()->verticalScrollBar()->maximum());
    // Without this the check for 0 at the end would also pass on a page that never scrolled.
    ASSERT_GT(shown.scrollArea()->verticalScrollBar()->value(), 0) << "the short page scrolls";

    QTest::mouseClick(shown.testButton(), Qt::LeftButton);
    // The navigation changes within the click itself; the page's switch and content follow once
    // the signals have been delivered.
    EXPECT_EQ(navigation.storagePane(), Pane::overview);
    settle();
    EXPECT_EQ(shown.paneSwitch()->shownIndex(), 0);
    EXPECT_NE(shown.measurements(), nullptr);
    EXPECT_EQ(shown.scrollArea()->verticalScrollBar()->value(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.testing(); }, 120000));
}

TEST_F(StoragePageTest, ATestEndingAfterThePageClosedChangesNothingShown) {
    AppModel::registerProviders();
    configure({disk(storage)}, {});
    // Started and at once closed, so the test's end finds no page. awaitTasks() lets it finish and
    // settle() delivers what it sends, which would touch the destroyed page if anything still
    // pointed at it.
    open("disk").startTest();
    page.reset();
    model->awaitTasks();
    settle();
    EXPECT_TRUE(configured("disk").probe) << "the model still stores what the test measured";
}

TEST_F(StoragePageTest, RemovingTheStorageReturnsToTheListAndLeavesNoTraceOfIt) {
    VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING") != nullptr,
                          "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
    // The secret goes into the session's real keyring, so the process number keeps it apart from
    // those of other runs.
    const std::string id = "P" + std::to_string(::getpid()) + "disk";
    ProviderEntry entry = diskEntry(id, storage, "Backup");
    // The folder names a second storage beside this one. After the removal exactly "gone" has to
    // be left in its list, which shows that one entry is taken out and the others are kept.
    configure({entry}, {folder("R1", "Alpha", MountKind::fskit, {id, "gone"})});
    // Opened with the model's own service and access group, so that the secret is planted where
    // the model will look for it when it removes the storage.
    KeychainSecretStore keychain(model->secrets().service(), model->secrets().accessGroup());
    keychain.setSecret("hunter2", id + ".password");
    navigation.openStorage(id);
    StoragePage& shown = open(id);
    menuItem("Remove Storage…")->trigger();
    settle();
    EXPECT_TRUE(shown.confirmingRemoval());
    auto* sheet = dynamic_cast<RemoveStorageSheet*>(shownSheet());
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->removeButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(navigation.selectedStorage(), std::nullopt) << "the window goes back to the list";
    EXPECT_EQ(shownSheet(), nullptr);
    const AppConfig saved = ConfigStore::load(container / "config.json");
    EXPECT_FALSE(saved.provider(id));
    EXPECT_EQ(saved.room("R1")->providerIDs, (std::vector<std::string>{"gone"}));
    // Asks the keyring through another program as well. secret-tool prints a line beginning with
    // "secret" for an entry it finds, so the word must not occur in its output.
    const auto found = vornhale::testing::run("secret-tool search --all service app.kelvo.vornhale account " +
                                              shellQuote(id + ".password") + " 2>&1");
    EXPECT_EQ(found.output.find("secret"), std::string::npos) << found.output;
    EXPECT_FALSE(keychain.secret(id + ".password"));
}

TEST_F(StoragePageTest, LandmarksAreAttachedOnlyWhileRecording) {
    configure({disk(storage)}, {folder("R1", "Alpha", MountKind::fskit, {"disk"}), folder("R2", "Beta", MountKind::fskit, {"disk"})});
    // The switch is global and is set before the page is built, and the page is dropped in
    // between, so that the second one is made from the start with recording on.
    ui::landmarkRecording = false;
    open("disk");
    EXPECT_TRUE(ui::LandmarkRecorder(page.get()).frames().empty());
    page.reset();
    ui::landmarkRecording = true;
    open("disk");
    const auto frames = ui::LandmarkRecorder(page.get()).frames();
    for (const char* name : {"storage-page-header", "storage-page-status", "storage-page-room", "storage-page-folders",
                             "storage-page-folder/R1", "storage-page-folder/R2", "storage-page-speed"})
        EXPECT_EQ(frames.count(name), 1u) << name;
    EXPECT_EQ(frames.count("storage-page-settings"), 0u);
    // The settings have a landmark of their own that appears when the pane is shown: absent from
    // the first set of frames, present once after the switch.
    navigation.setStoragePane(Pane::settings);
    settle();
    EXPECT_EQ(ui::LandmarkRecorder(page.get()).frames().count("storage-page-settings"), 1u);
}

// ---- Demo mode.

class StoragePageDemo : public StoragePageFixture {
protected:
    std::optional<DemoWorld> demo;
    void SetUp() override {
        StoragePageFixture::SetUp();
        demo.emplace(navigation);
    }
    void TearDown() override {
        // Closed ahead of the demo, whose bridge the page was opened over, and the demo ahead of
        // the fixture, whose navigation that bridge uses.
        page.reset();
        demo.reset();
        StoragePageFixture::TearDown();
    }
    static AppModel& demoModel() { return DemoWorld::model(); }
    // Gives the first storage that already has a probe, or an empty id if there is none, which the
    // tests check before they go on. They rely on the probe being there and read it unchecked.
    std::string testedStorage() const {
        for (const auto& entry : demoModel().config().providers)
            if (entry.probe) return entry.config.id;
        return {};
    }
};

TEST_F(StoragePageDemo, ARenameShowsAtOnceAndWritesNothing) {
    const std::string id = testedStorage();
    ASSERT_FALSE(id.empty());
    StoragePage& shown = open(id, &demo->bridge());
    // The new name stays in the demo's model, which lives as long as the process. The other demo
    // test looks its storage up by its probe and so does not depend on the name.
    shown.renameStorage("Renamed in the demo");
    settle();
    EXPECT_EQ(demoModel().config().provider(id)->config.name, "Renamed in the demo");
    EXPECT_EQ(shown.header()->titleLabel()->fullText(), "Renamed in the demo");
    EXPECT_FALSE(fs::exists(container / "config.json")) << "nothing is written";
}

TEST_F(StoragePageDemo, AMadeUpTestTakesItsTimeAndEndsMeasuredJustNow) {
    const std::string id = testedStorage();
    ASSERT_FALSE(id.empty());
    {
        // Measured long ago, so that the end of the test shows.
        std::lock_guard main(demoModel().mainThread());
        AppConfig config = demoModel().config();
        // Set back by three hours under the model's lock, through a copy that is handed back
        // whole. With a recent time the line might read "Just now" from the start and the test's
        // end would leave no trace.
        for (auto& entry : config.providers)
            if (entry.config.id == id) entry.probe->measuredAt = dateNow() - 3h;
        demoModel().setConfig(config);
    }
    StoragePage& shown = open(id, &demo->bridge());
    ASSERT_NE(shown.measurements()->measuredText(), "Measured Just now");
    const auto started = std::chrono::steady_clock::now();
    shown.startTest();
    EXPECT_TRUE(shown.testing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.testing(); }, 120000));
    // A lower bound a little under the 1.8 s, to leave room for the timer's tolerance. There is no
    // tight upper bound, since a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1.7s) << "the made-up test takes 1.8 s";
    settle();
    EXPECT_FALSE(shown.testError());
    EXPECT_EQ(shown.measurements()->measuredText(), "Measured Just now");
}

} // namespace

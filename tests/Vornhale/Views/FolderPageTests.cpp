// A kept folder's page over statuses written as its engine writes them: the header with its
// commands, the free-up and upload buttons through every phase, the menu's items, the notices
// or the leaving card, renaming and stopping keeping in their sheets, and the two panes.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>

#include <gtest/gtest.h>

#include "FolderPageFixture.hpp"
#include "Vornhale/UI/ActionButton.hpp"
#include "Vornhale/UI/DetailHeader.hpp"
#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/InputField.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/RenameSheet.hpp"
#include "Vornhale/UI/Segments.hpp"
#include "Vornhale/UI/Spinner.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/FileBrowser.hpp"
#include "Vornhale/Views/FolderRuleList.hpp"
#include "Vornhale/Views/FolderRulesSettings.hpp"
#include "Vornhale/Views/FolderStorageSettings.hpp"
#include "Vornhale/Views/FolderUsageStrip.hpp"
#include "Vornhale/Views/LeavingCard.hpp"
#include "Vornhale/Views/StopKeepingSheet.hpp"
#include "platform/Formatters.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

using Kind = ui::AppButtonStyle::Kind;
using Titles = std::vector<std::string>;

// Adds a view of the commands that reached a folder's inbox on disk. Tests compare it with
// model->requests(), the model's own record of what is pending, so a click counts as sent only
// when both sides show it.
class Page : public FolderPageFixture {
protected:
    // Decodes each file in the folder's inbox. A file that does not decode is skipped, so the size
    // counts readable commands, not files. Directory iteration has no promised order, so a test
    // expecting several commands must not rely on their positions.
    std::vector<RoomCommand> inbox(const std::string& id) const {
        std::vector<RoomCommand> commands;
        const fs::path folder = layout(id).inbox();
        // directory_iterator throws on a missing directory. The early return lets a test assert an
        // empty inbox when nothing was ever sent.
        if (!fs::exists(folder)) return commands;
        for (const auto& file : fs::directory_iterator(folder))
            if (auto command = RoomCommand::decode(readText(file.path()))) commands.push_back(*command);
        return commands;
    }
};

// Checks layout by relative position instead of exact pixels, so fonts and margins may change
// while the order of header, strip and pane row must hold.
TEST_F(Page, TheHeaderNamesTheFolderAndItsPlaceAndCarriesItsCommandsEachWithItsLandmark) {
    configure({disk(storage)}, {kept("R1", "Docs")});
    // The status is written before the page exists, so the page has to show it from its first
    // layout. Other tests show first and report afterwards, which covers the live update.
    report("R1", {.files = 2, .localBytes = 4'000, .syncedBytes = 9'000'000, .pendingBytes = 1'000, .pendingFiles = 1,
                  .firstFreeBytes = 9'000'000});
    FolderPage* page = show("R1");
    EXPECT_EQ(page->header()->titleLabel()->fullText().toStdString(), "Docs");
    // SetUp points HOME at the test's own home folder, so the configured dir/home/Docs shortens to
    // ~/Docs whatever account runs the test.
    EXPECT_EQ(page->header()->subtitleLabel()->fullText().toStdString(), "~/Docs") << "the configured path, shortened";
    // fixedPitch() reports what was requested of the QFont, not what the resolved font is. A
    // monospaced font picked by family name may answer false, so a matching family is accepted
    // too.
    EXPECT_TRUE(page->header()->subtitleLabel()->font().fixedPitch() ||
                page->header()->subtitleLabel()->font().family() == ui::MonoFont().family());
    // Open in Files, the free-up button and the menu, left to right in the header.
    const auto x = [&](QWidget* widget) { return widget->mapTo(page, QPoint(0, 0)).x(); };
    EXPECT_EQ(page->openInFinderButton()->text().toStdString(), "Open in Files");
    // The buttons may sit in different parents, where their own x() values would not compare.
    // Mapping each origin to the page gives them one coordinate system.
    EXPECT_LT(x(page->openInFinderButton()), x(page->freeUpButton()));
    EXPECT_LT(x(page->freeUpButton()), x(page->moreButton()));
    EXPECT_EQ(tip(page->openInFinderButton()), "Open the folder in Files.");
    EXPECT_TRUE(page->openInFinderButton()->isEnabled());
    EXPECT_EQ(page->moreButton()->accessibleName().toStdString(), "More folder actions");
    EXPECT_EQ(tip(page->moreButton()), "More folder actions");
    EXPECT_EQ(page->moreButton()->symbol(), "ellipsis.circle");
    // Below: the strip, then the switcher, the status and Upload Now on one row.
    EXPECT_LT(page->header()->geometry().bottom(), page->usageStrip()->mapTo(page, QPoint(0, 0)).y());
    const int row = page->paneSwitcher()->mapTo(page, QPoint(0, 0)).y();
    EXPECT_GT(row, page->usageStrip()->mapTo(page, QPoint(0, 0)).y());
    EXPECT_LE(page->statusMark()->width(), 360);
    EXPECT_LT(x(page->paneSwitcher()), x(page->statusMark()));
    EXPECT_LT(x(page->statusMark()), x(page->uploadButton()));
    EXPECT_EQ(page->statusMark()->text().toStdString(), model->state(*model->config().room("R1")).statusText());
    EXPECT_EQ(page->paneSwitcher()->segment(0)->text().toStdString(), "Files");
    EXPECT_EQ(page->paneSwitcher()->segment(1)->text().toStdString(), "Settings");

    // Landmarks are recorded by name with their frames, so a missing name means that part is not
    // on the page now. The page opens on Files, hence page-files is expected and page-storage is
    // not.
    const auto frames = ui::LandmarkRecorder(page).frames();
    for (const char* name : {"page-header", "page-where", "page-status", "page-upload-now", "page-files", "page-bar",
                             "page-on-this-mac", "page-can-free", "page-freed"})
        EXPECT_TRUE(frames.count(name)) << name;
    EXPECT_LE(frames.at("page-status").width(), 360);
    EXPECT_FALSE(frames.count("page-storage")) << "the settings pane is not shown";
    render(*window, "folder-page");
}

TEST_F(Page, OpenInFinderShowsTheFolderInTheFileManager) {
    // The file manager is a recording xdg-open, first on the path, with no file manager on the bus.
    const fs::path bin = dir / "bin";
    const fs::path record = dir / "opened";
    // The script writes each argument on its own line and appends. A second launch or an extra
    // argument would therefore add a line and fail the exact comparison at the end. The record's
    // path is quoted because it becomes part of shell code.
    writeText(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + shellQuote(record.string()) + "\n");
    // Without the execute bit the PATH lookup would pass over this script and could reach a real
    // xdg-open further along.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Environment variables belong to the whole process, so the old values are kept and put back
    // by hand before the test can end early.
    const std::string savedPath = environmentValue("PATH");
    const std::string savedBus = environmentValue("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    configure({disk(storage)}, {kept("R1", "Docs")});
    fs::create_directories(home / "Docs");
    FolderPage* page = show("R1");
    QTest::mouseClick(page->openInFinderButton(), Qt::LeftButton);
    // The outcome is held in a bool because a failing ASSERT returns at once and would leave PATH
    // and the bus address changed for later tests. The wait looks for a newline, not just the
    // file: the shell creates the file on opening the redirection, before printf has written
    // anything.
    const bool shown =
        eventually([&] { return fs::exists(record) && readText(record).find('\n') != std::string::npos; });
    ::setenv("PATH", savedPath.c_str(), 1);
    // An empty saved value is taken as unset, so the variable is removed instead of being left
    // behind as an empty string.
    if (savedBus.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
    ASSERT_TRUE(shown);
    EXPECT_EQ(readText(record), "file://" + (home / "Docs").string() + "\n");
}

// Drives one button through ready, done and pending. The totals choose between the two kinds of
// free, and a click then has to reach both the model and the inbox.
TEST_F(Page, TheFreeUpButtonFollowsThePhaseOfAWholeFolderFree) {
    configure({disk(storage)}, {kept("R1", "Docs")});
    FolderPage* page = show("R1");
    const QString freeHelp = "Free space from uploaded files of 512 KB or more, and from dependencies and build output. "
                             "They come back when opened.";
    const QString freeAllHelp =
        "Free space from every uploaded file, small ones too. Opening one then waits for a download.";
    struct Case {
        const char* name;
        RoomTotals totals;
        const char* title;
        QString help;
        bool enabled;
        Kind kind;
    };
    // The totals decide the title. With 5,000,000 bytes first-freeable the ordinary free is
    // offered. With 5,000 bytes uploaded but 0 first-freeable only small files are left, so the
    // button turns to "Free Up All Space". With nothing uploaded and unfreed it is disabled, and
    // freedBytes tells "all given up" from "nothing uploaded yet".
    const Case cases[] = {
        {"nothing uploaded", {.localBytes = 10}, "Free Up All Space",
         "Nothing is uploaded yet. Files give up their space once they have a copy in storage.", false, Kind::secondary},
        {"large files to free", {.syncedBytes = 5'000'000, .firstFreeBytes = 5'000'000}, "Free Up Space", freeHelp, true,
         Kind::primary},
        {"only small ones left", {.syncedBytes = 5'000, .firstFreeBytes = 0}, "Free Up All Space", freeAllHelp, true,
         Kind::primary},
        {"everything freed", {.syncedBytes = 0, .freedBytes = 8'000}, "Free Up All Space",
         "Every uploaded file has given up its space on this computer.", false, Kind::secondary},
    };
    // The cases run in turn on the same page, so each also checks the change from the one before.
    // The order matters at the end: the last case leaves the button in the done phase that the
    // next checks read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        report("R1", c.totals);
        ui::ActionButton* button = page->freeUpButton();
        EXPECT_EQ(button->text().toStdString(), c.title);
        EXPECT_EQ(tip(button), c.help.toStdString());
        EXPECT_EQ(button->isEnabled(), c.enabled);
        EXPECT_EQ(button->buttonStyle().kind, c.kind);
        EXPECT_FALSE(button->buttonStyle().compact);
    }
    // The phase shows in the accessible name, while text() still holds the ready title that the
    // last case compared, "Free Up All Space".
    EXPECT_TRUE(page->freeUpButton()->phase().is<ActionPhase::Done>());
    EXPECT_EQ(page->freeUpButton()->accessibleName().toStdString(), "Space Freed");
    render(*window, "folder-page-space-freed");

    // Ready with small files only: one click sends one whole-folder free of everything.
    report("R1", {.syncedBytes = 5'000, .firstFreeBytes = 0});
    QTest::mouseClick(page->freeUpButton(), Qt::LeftButton);
    settle();
    // count() tells only that the folder has an entry, not how many requests it holds. It is an
    // ASSERT because the next line takes front() of that entry, and the model's last error is
    // printed to explain a refusal.
    ASSERT_EQ(model->requests().count("R1"), 1u) << model->lastError().value_or("");
    const FolderRequest request = model->requests().at("R1").front();
    EXPECT_EQ(request.action, FolderRequest::Action::free);
    // An empty path stands for the whole folder.
    EXPECT_EQ(request.path, "");
    EXPECT_TRUE(request.all);
    const auto commands = inbox("R1");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].operation, RoomCommand::Operation::free);
    // The request's all flag travels in the command as the detail "all". The ordinary free sends
    // no detail, as the next test checks.
    EXPECT_EQ(commands[0].detail, std::optional<std::string>("all"));
    // Pending: the working text with a spinner, disabled and secondary.
    ui::ActionButton* button = page->freeUpButton();
    // No new status is reported after the click, so the request stays pending and the working
    // phase can be examined at leisure.
    EXPECT_TRUE(button->phase().is<ActionPhase::Working>());
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->buttonStyle().kind, Kind::secondary);
    EXPECT_EQ(button->accessibleName().toStdString(), "Freeing…");
    EXPECT_EQ(tip(button), "Freeing…");
    // isVisibleTo() asks whether the spinner would show whenever the button does, so the result
    // does not hang on the state of the window.
    ASSERT_NE(button->findChild<ui::Spinner*>(), nullptr);
    EXPECT_TRUE(button->findChild<ui::Spinner*>()->isVisibleTo(button));
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
    EXPECT_EQ(inbox("R1").size(), 1u) << "a second click while pending sends nothing";
    render(*window, "folder-page-freeing");
}

// A free and an upload may be pending together: neither click blocks or replaces the other.
TEST_F(Page, ALargeFreeGoesWithoutEverythingAndUploadNowSendsItsCommand) {
    configure({disk(storage)}, {kept("R1", "Docs")});
    FolderPage* page = show("R1");
    // Sets up both buttons at once: 5,000,000 first-freeable bytes make the free an ordinary one,
    // and two pending files give Upload Now something to send.
    report("R1", {.localBytes = 300, .syncedBytes = 5'000'000, .pendingBytes = 300, .pendingFiles = 2,
                  .firstFreeBytes = 5'000'000});
    EXPECT_EQ(page->uploadButton()->text().toStdString(), "Upload Now");
    EXPECT_TRUE(page->uploadButton()->buttonStyle().compact);
    EXPECT_EQ(page->uploadButton()->buttonStyle().kind, Kind::secondary);
    EXPECT_EQ(tip(page->uploadButton()),
              "Upload what waits now, without waiting out the time between uploads of a file. A file changed in the "
              "last minute still waits for that minute.");
    QTest::mouseClick(page->freeUpButton(), Qt::LeftButton);
    QTest::mouseClick(page->uploadButton(), Qt::LeftButton);
    settle();
    // The model keeps requests in the order of the clicks, so index 0 is the free and index 1 the
    // upload.
    ASSERT_EQ(model->requests().at("R1").size(), 2u);
    EXPECT_FALSE(model->requests().at("R1")[0].all) << "the ordinary free";
    EXPECT_EQ(model->requests().at("R1")[1].action, FolderRequest::Action::upload);
    // Collected as a set because the inbox is read in no fixed order.
    std::set<RoomCommand::Operation> sent;
    for (const RoomCommand& command : inbox("R1")) {
        sent.insert(command.operation);
        if (command.operation == RoomCommand::Operation::free) {
            EXPECT_EQ(command.detail, std::nullopt);
        }
    }
    EXPECT_EQ(sent, (std::set<RoomCommand::Operation>{RoomCommand::Operation::free, RoomCommand::Operation::uploadNow}));
    EXPECT_EQ(page->uploadButton()->accessibleName().toStdString(), "Uploading…");
    EXPECT_FALSE(page->uploadButton()->isEnabled());
}

// Uses the same 300 pending bytes in two files as the test before, so the switched-off storage is
// what accounts for the disabled button.
TEST_F(Page, UploadNowWithEveryStorageOffIsDisabledWithTheReason) {
    ProviderEntry off = disk(storage);
    off.enabled = false;
    configure({off}, {kept("R1", "Docs")});
    FolderPage* page = show("R1");
    report("R1", {.localBytes = 300, .pendingBytes = 300, .pendingFiles = 2});
    EXPECT_FALSE(page->uploadButton()->isEnabled());
    EXPECT_EQ(tip(page->uploadButton()), "None of this folder’s storage is switched on.");
    // Clicks in spite of the disabled state, to show that neither a request nor a command file
    // comes of it.
    QTest::mouseClick(page->uploadButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(model->requests().count("R1"), 0u);
    EXPECT_TRUE(inbox("R1").empty());
}

// The table covers three download states; the fourth, pending, needs a real request and follows
// below. The mount item is then checked on a second folder of the other kind.
TEST_F(Page, TheMenuOffersTheDownloadInItsFourStatesAndTheMountOnlyForFSKit) {
    configure({disk(storage)}, {kept("F1", "Shared"), kept("K1", "Docs", MountKind::fskit)});
    FolderPage* page = show("F1");
    struct Case {
        const char* name;
        RoomTotals totals;
        bool paused;
        const char* title;
        bool enabled;
    };
    // freedBytes decides the title: 0 means everything is here, 10 means there is something to
    // fetch. Pausing keeps the title and only disables the item.
    const Case cases[] = {
        {"all here", {.syncedBytes = 10}, false, "Everything Is on This Computer", false},
        {"something freed", {.freedBytes = 10}, false, "Download Everything", true},
        {"paused", {.freedBytes = 10}, true, "Download Everything", false},
    };
    // A File Provider folder has no mount item and no divider for it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->setPaused(c.paused);
        report("F1", c.totals);
        auto menu = page->menu();
        // Comparing the whole list, separators included, also proves that no mount item or stray
        // divider has slipped in.
        EXPECT_EQ(titles(*menu), (Titles{"Rename…", "-", c.title, "-", "Stop Keeping…"}));
        EXPECT_EQ(item(*menu, c.title)->isEnabled(), c.enabled);
    }
    // The last case leaves the model paused, which would keep "Download Everything" disabled and
    // make choose() fail.
    model->setPaused(false);
    report("F1", {.syncedBytes = 10});
    EXPECT_EQ(item(*page->menu(), "Everything Is on This Computer")->property("symbol").toString().toStdString(),
              "checkmark");
    report("F1", {.freedBytes = 10});
    choose(*page, "Download Everything");
    // A failed ASSERT inside choose() ends that helper, not this test, so the request's presence
    // is checked here before at() is used.
    ASSERT_EQ(model->requests().count("F1"), 1u) << model->lastError().value_or("");
    EXPECT_EQ(model->requests().at("F1").front().action, FolderRequest::Action::download);
    EXPECT_EQ(model->requests().at("F1").front().path, "");
    auto menu = page->menu();
    EXPECT_EQ(titles(*menu), (Titles{"Rename…", "-", "Downloading Everything…", "-", "Stop Keeping…"}));
    EXPECT_FALSE(item(*menu, "Downloading Everything…")->isEnabled());
    EXPECT_TRUE(item(*menu, "Stop Keeping…")->isEnabled());
    EXPECT_TRUE(item(*menu, "Stop Keeping…")->property("danger").toBool());

    // A click on the button opens the same items, and the menu goes with the page.
    QTest::mouseClick(page->moreButton(), Qt::LeftButton);
    settle();
    // A QPointer turns null when its object is destroyed, which lets the test prove after deleting
    // the page that the menu went with it.
    QPointer<QMenu> opened = page->moreButton()->findChild<QMenu*>();
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(opened->isVisible());
    EXPECT_EQ(titles(*opened), titles(*page->menu()));

    // An FSKit folder's mount item by its mount state.
    delete page;
    EXPECT_TRUE(opened.isNull());
    page = show("K1");
    // Only a mounted folder offers "Unmount". Failed, disabled and unmounted all offer "Mount",
    // and mounting shows it too, but disabled.
    const std::pair<MountState, const char*> mounts[] = {
        {MountState::unmounted(), "Mount"}, {MountState::failed("busy"), "Mount"},
        {MountState::extensionDisabled(), "Mount"}, {MountState::mounting(), "Mount"},
        {MountState::mounted(), "Unmount"},
    };
    for (const auto& [state, title] : mounts) {
        model->setMountState("K1", state);
        menu = page->menu();
        const Titles shown = titles(*menu);
        // Skips "Rename…", the first divider and the download item, whose title depends on totals
        // this test never reports for K1. Of seven entries the last four are compared: divider,
        // mount item, divider, "Stop Keeping…".
        EXPECT_EQ(std::vector<std::string>(shown.begin() + 3, shown.end()), (Titles{"-", title, "-", "Stop Keeping…"}));
        EXPECT_EQ(item(*menu, title)->isEnabled(), !state.is<MountState::Mounting>()) << "disabled while mounting";
    }
}

// Trimming matters twice: when deciding whether the button is enabled and when saving. The field
// itself keeps what was typed.
TEST_F(Page, RenamingSavesTheTrimmedNameAndBlankOrUnchangedNamesKeepRenameDisabled) {
    configure({disk(storage)}, {kept("R1", "Docs")});
    FolderPage* page = show("R1");
    choose(*page, "Rename…");
    ASSERT_EQ(page->sheet(), FolderPage::Sheet::rename);
    // The cast gives null both when no sheet is up and when it is another kind, so the ASSERT
    // below covers either case.
    auto* sheet = dynamic_cast<ui::RenameSheet*>(ui::SheetHost::presented(*window));
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->objectName().toStdString(), "rename");
    EXPECT_EQ(sheet->field()->text().toStdString(), "Docs");
    EXPECT_FALSE(sheet->renameButton()->isEnabled()) << "unchanged";
    // " Docs " is in the list because it trims to the present name: the comparison is made after
    // trimming, so added spaces alone are no change.
    for (const char* blank : {"", "   ", "\t", " Docs "}) {
        sheet->field()->setText(blank);
        settle();
        EXPECT_FALSE(sheet->renameButton()->isEnabled()) << '"' << blank << '"';
    }
    // The loop leaves " Docs " in the field. It is cleared first because typed keys are added to
    // the text already there.
    sheet->field()->setText("");
    QTest::keyClicks(sheet->field()->lineEdit(), "  Papers  ");
    settle();
    ASSERT_EQ(sheet->field()->text().toStdString(), "  Papers  ");
    ASSERT_TRUE(sheet->renameButton()->isEnabled());
    render(*window, "folder-page-rename");
    QTest::mouseClick(sheet->renameButton(), Qt::LeftButton);
    settle();
    // stored() reads config.json afresh, so this proves the save. The next two lines check the
    // model in memory and the header already on screen.
    EXPECT_EQ(stored("R1").name, "Papers");
    EXPECT_EQ(model->config().room("R1")->name, "Papers");
    EXPECT_EQ(page->header()->titleLabel()->fullText().toStdString(), "Papers");
    EXPECT_EQ(ui::SheetHost::presented(*window), nullptr);
    EXPECT_EQ(page->sheet(), std::nullopt);

    // Cancelled: nothing is run and nothing changes.
    choose(*page, "Rename…");
    sheet = dynamic_cast<ui::RenameSheet*>(ui::SheetHost::presented(*window));
    ASSERT_NE(sheet, nullptr);
    sheet->field()->setText("Other");
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(stored("R1").name, "Papers");
    EXPECT_EQ(page->sheet(), std::nullopt);
}

// The sheet is opened while the folder exists and confirmed after it is gone. Confirming must
// neither bring the folder back nor touch the other one.
TEST_F(Page, RenamingAFolderAnotherProcessRemovedChangesNothing) {
    configure({disk(storage)}, {kept("R1", "Docs"), kept("R2", "Music")});
    FolderPage* page = show("R1");
    choose(*page, "Rename…");
    auto* sheet = dynamic_cast<ui::RenameSheet*>(ui::SheetHost::presented(*window));
    ASSERT_NE(sheet, nullptr);
    // Another process takes the folder out of config.json; the model reloads it.
    AppConfig config = ConfigStore::load(container / "config.json");
    // R2 stays in the file, so the later size check of 1 would show both a revived R1 and a lost
    // R2.
    std::erase_if(config.rooms, [](const RoomConfig& room) { return room.id == "R1"; });
    ConfigStore::save(config, container / "config.json");
    model->configDidChange();
    // The wait pumps events until the model has dropped the folder. Clicking earlier would test an
    // ordinary rename instead.
    ASSERT_TRUE(eventually([&] { return !model->config().room("R1"); }));
    settle();
    // Taken after the reload, so the comparison below covers the rename click alone, byte for
    // byte.
    const std::string before = readText(container / "config.json");
    sheet->field()->setText("Papers");
    QTest::mouseClick(sheet->renameButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(readText(container / "config.json"), before);
    EXPECT_FALSE(model->config().room("R1"));
    EXPECT_EQ(model->config().rooms.size(), 1u);
}

// Follows one folder from an ordinary notice, through the sheet, to the leaving card that takes
// the notice's place.
TEST_F(Page, StopKeepingOpensItsSheetAndTheLeavingCardReplacesEveryNotice) {
    configure({disk(storage)}, {kept("R1", "Docs", MountKind::fskit)});
    // An unmounted FSKit folder has a state notice, which gives the card something to replace.
    // Without it the later null check would prove nothing.
    model->setMountState("R1", MountState::unmounted());
    FolderPage* page = show("R1");
    ASSERT_NE(page->stateNotice(), nullptr) << "not mounted";
    EXPECT_TRUE(page->notices()->isVisibleTo(page));
    EXPECT_EQ(page->leavingCard(), nullptr);
    choose(*page, "Stop Keeping…");
    ASSERT_EQ(page->sheet(), FolderPage::Sheet::stopKeeping);
    auto* sheet = dynamic_cast<StopKeepingSheet*>(ui::SheetHost::presented(*window));
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->objectName().toStdString(), "stopKeeping");
    render(*window, "folder-page-stop-keeping");
    QTest::mouseClick(sheet->stopButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(ui::SheetHost::presented(*window), nullptr) << "the sheet closes itself";
    // Stopping does not drop the folder from the configuration at once. It is marked as leaving,
    // in memory and in config.json, and the page stays up to show the card.
    ASSERT_TRUE(model->config().room("R1")->leaving.has_value());
    ASSERT_TRUE(stored("R1").leaving.has_value());
    settle();
    EXPECT_NE(page->leavingCard(), nullptr);
    EXPECT_EQ(page->stateNotice(), nullptr) << "the card stands in for the notices";
    EXPECT_EQ(page->previousBuildRow(), nullptr);
    EXPECT_TRUE(ui::LandmarkRecorder(page).frames().count("page-leaving"));
    // The item remains in the menu but is disabled, so leaving cannot be started twice.
    EXPECT_FALSE(item(*page->menu(), "Stop Keeping…")->isEnabled());
    render(*window, "folder-page-leaving");
}

// Sheets are presented on the window, which outlives the page. The page must therefore close its
// own sheet when it ends, and leave any other alone.
TEST_F(Page, ThePagesEndClosesItsSheet) {
    configure({disk(storage)}, {kept("R1", "Docs")});
    FolderPage* page = show("R1");
    choose(*page, "Stop Keeping…");
    ASSERT_NE(ui::SheetHost::presented(*window), nullptr);
    delete page;
    settle();
    EXPECT_EQ(ui::SheetHost::presented(*window), nullptr);
    // Another folder's sheet is not this page's to close.
    page = show("R1");
    // A plain widget stands in for another folder's sheet. This second page has opened none, so
    // its end must leave the window's sheet in place.
    auto* other = new QWidget;
    ui::SheetHost::present(*window, other);
    delete page;
    EXPECT_EQ(ui::SheetHost::presented(*window), other);
}

// The shown pane lives in navigation, not in the page. The test changes it from both sides, by a
// click on the switcher and by a direct call, and expects the page to follow.
TEST_F(Page, ThePanesShowAFreshBrowserOrTheSettingsAndAnotherFolderOpensOnFiles) {
    RoomConfig docs = kept("R1", "Docs", MountKind::fskit);
    // Both timestamps fall at 12:00 UTC. Noon keeps the calendar day the same in time zones well
    // to either side, so the expected date text does not depend on where the test runs.
    docs.createdAt = Date(std::chrono::seconds(1'709'208'000)); // 2024-02-29
    RoomConfig shared = kept("F1", "Shared");
    shared.createdAt = Date(std::chrono::seconds(1'577'880'000)); // 2020-01-01
    configure({disk(storage)}, {docs, shared});
    navigation.openFolder("R1");
    FolderPage* page = show("R1");
    ASSERT_EQ(page->shownPane(), FolderPage::Pane::files);
    // Held weakly so that the test can see the browser destroyed, not merely hidden, when the pane
    // changes.
    QPointer<FileBrowser> first = page->fileBrowser();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->roomID(), "R1");
    EXPECT_EQ(page->settingsPane(), nullptr);

    QTest::mouseClick(page->paneSwitcher()->segment(1), Qt::LeftButton);
    settle();
    EXPECT_EQ(navigation.folderPane(), FolderPagePane::settings);
    ASSERT_EQ(page->shownPane(), FolderPage::Pane::settings);
    EXPECT_EQ(page->fileBrowser(), nullptr);
    EXPECT_TRUE(first.isNull()) << "the browser goes with its pane";
    ASSERT_NE(page->settingsPane(), nullptr);
    ASSERT_NE(page->storageSettings(), nullptr);
    ASSERT_NE(page->rulesSettings(), nullptr);
    ASSERT_NE(page->ruleList(), nullptr);
    EXPECT_EQ(page->servedByLine()->text().toStdString(), "Served by FUSE · Kept since February 29, 2024");
    // In order down the pane.
    const auto y = [&](QWidget* widget) { return widget->mapTo(page, QPoint(0, 0)).y(); };
    // Positions are mapped to the page for the same reason as in the header: the blocks may have
    // different parents.
    EXPECT_LT(y(page->storageSettings()), y(page->rulesSettings()));
    EXPECT_LT(y(page->rulesSettings()), y(page->ruleList()));
    EXPECT_LT(y(page->ruleList()), y(page->servedByLine()));
    EXPECT_LE(page->storageSettings()->width(), 900);
    const auto frames = ui::LandmarkRecorder(page).frames();
    // The row's landmark ends in the storage's id, so each storage can be found by its own name.
    for (const char* name : {"page-storage", "page-rules", "page-rule-list", "page-storage-row/disk"})
        EXPECT_TRUE(frames.count(name)) << name;
    EXPECT_FALSE(frames.count("page-files"));
    render(*window, "folder-page-settings");

    navigation.setFolderPane(FolderPagePane::files);
    settle();
    ASSERT_NE(page->fileBrowser(), nullptr);
    // An empty path is the root. The count belongs to the browser object, so a new one has read
    // the root at most once; 0 is allowed as well.
    EXPECT_LE(page->fileBrowser()->readsOf(""), 1) << "a fresh browser, reading the root afresh";

    // Another folder chosen while Settings shows: its page opens on Files.
    navigation.setFolderPane(FolderPagePane::settings);
    settle();
    navigation.openFolder("F1");
    // Opening a folder resets the pane straight away, before any page for it exists. The page made
    // next simply reads that value.
    EXPECT_EQ(navigation.folderPane(), FolderPagePane::files);
    delete page;
    page = show("F1");
    EXPECT_EQ(page->shownPane(), FolderPage::Pane::files);
    ASSERT_NE(page->fileBrowser(), nullptr);
    EXPECT_EQ(page->fileBrowser()->roomID(), "F1");
    EXPECT_EQ(FolderPage::servedByText(*model->config().room("F1")).toStdString(),
              "Served by File Provider · Kept since January 1, 2020");
}

// Uses the constructor that takes the model and navigation, where show() passes the fixture's
// bridge. The page has no parent here, so the unique_ptr owns it.
TEST_F(Page, TheWindowsMakerBuildsThePageWithABridgeOfItsOwn) {
    configure({disk(storage)}, {kept("R1", "Docs")});
    auto page = std::make_unique<FolderPage>(*model, navigation, *model->config().room("R1"));
    page->resize(1000, 700);
    page->show();
    settle();
    EXPECT_EQ(page->room().name, "Docs");
    // It follows the configuration through its own bridge.
    AppConfig config = model->config();
    config.rooms[0].name = "Papers";
    model->setConfig(config);
    settle();
    EXPECT_EQ(page->header()->titleLabel()->fullText().toStdString(), "Papers");
    // room() must give the new name too: the page may not go on using the entry it was constructed
    // with.
    EXPECT_EQ(page->room().name, "Papers");
}

} // namespace

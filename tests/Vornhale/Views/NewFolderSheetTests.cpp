// The keep-a-folder sheet over a real model: places checked on a test home (Desktop,
// Documents and Downloads, an immutable folder), the extension check against the built
// vornhale-fs and against one moved away, folders chosen through the portal stand-in, and Keep
// Folder keeping for real on a vornhale-fs mount with a local-folder storage.
#include <QLabel>

#include <gtest/gtest.h>

#include "KeepSheetFixture.hpp"
#include "Vornhale/Model/FolderPlaces.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/Segments.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/Toggle.hpp"
#include "Vornhale/Views/NewFolderSheet.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

// Opens the keep sheet over a real model and checks what decides whether Keep Folder can be
// pressed: the place, the ticked storages and, for FUSE, the answer of the extension check. The
// check, the folder chooser and keeping itself go on while the event loop turns, so the tests wait
// for approval(), isAsking() or isWorking() to change, and look before the loop turns where they
// want the state in between. A sheet that has done its work is dismissed and can be gone
// afterwards, so it is held through a QPointer. The constants are lines the sheet shows, compared
// word for word.
const char* const hint = "An empty or new folder, or one with files to hand over.";
const char* const handOver = "This folder has files. They move into Vornhale’s care and stay at this place.";
const char* const linkWarning =
    "Use FUSE for this folder. The system won’t let File Provider replace this folder with a symbolic link.";
// The same text serves two places: the extension line while no answer has come yet, and the footer
// while keeping makes the check once more.
const char* const checking = "Checking the file system extension…";
const char* const extensionOn = "FUSE is available";

class KeepSheet : public SheetWorld {
protected:
    QPointer<NewFolderSheet> open(std::optional<std::string> found = std::nullopt, bool settled = true) {
        // The host is handed the raw pointer, and the caller gets a QPointer that turns null when
        // the sheet is destroyed. With settled false the test does not turn the event loop, so the
        // first check is still unanswered when the sheet is looked at.
        return present(new NewFolderSheet(*bridge, std::move(found), nullptr, clock), settled);
    }
    // Shown, with the extension's check answered.
    QPointer<NewFolderSheet> openChecked(std::optional<std::string> found = std::nullopt) {
        auto sheet = open(std::move(found));
        // An answer need not be a yes: a missing program gives the approval a value too. EXPECT is
        // used because ASSERT cannot stand in a function with a result, so the sheet is returned
        // even when no answer came in time.
        EXPECT_TRUE(within([&] { return sheet->approval().has_value(); }));
        return sheet;
    }
};

TEST_F(KeepSheet, AFreshSheetChecksTheExtensionAndWaitsForAPlace) {
    // Seen before the event loop turns: the check has not answered yet.
    auto sheet = open(std::nullopt, false);
    EXPECT_EQ(sheet->kind(), MountKind::fskit);
    EXPECT_TRUE(sheet->modeControl()->isEnabled());
    EXPECT_EQ(text(sheet->extensionLine()), checking);
    render(*window, "new-folder-checking");
    ASSERT_TRUE(within([&] { return sheet->approval().has_value(); }));
    // A default Approval stands for a file system that can be used; the test cases where it cannot
    // be used show another line and a button to check again.
    EXPECT_EQ(*sheet->approval(), NewFolderSheet::Approval{});
    EXPECT_EQ(text(sheet->extensionLine()), extensionOn);
    EXPECT_EQ(text(sheet->placeText()), "Such as ~/Vornhale/Projects");
    EXPECT_EQ(text(sheet->placeNote()), hint);
    EXPECT_EQ(text(sheet->kindExplanation()), "Install dependencies, compile code, and use your usual development tools.");
    EXPECT_EQ(sheet->linkLine(), "");
    EXPECT_FALSE(sheet->keepButton()->isEnabled()) << "no place yet";
    EXPECT_EQ(sheet->storageIDs(), std::set<std::string>{"disk"});
    render(*window, "new-folder-fresh");
}

TEST_F(KeepSheet, EachPlaceShowsItsNoteAndDecidesWhetherItCanBeKept) {
    fs::create_directories(home / "Full" / "sub");
    writeText(home / "Full" / "sub" / "a.txt", "a");
    fs::create_directories(home / "OnlyNote");
    writeText(home / "OnlyNote" / std::string(placeholderName), placeholderText());
    // Neither the placeholder note nor .DS_Store counts as content, so a folder holding just these
    // is treated like an empty one and nothing is handed over.
    writeText(home / "OnlyNote" / ".DS_Store", "");
    // This also gives Documents a subfolder, which is why the case for Documents itself counts as
    // a folder with files.
    fs::create_directories(home / "Documents" / "Work");
    struct Case {
        std::string what;
        fs::path place;
        std::string note;
        bool hasContent;
        bool keeps;
        bool error;
    };
    const std::vector<Case> cases = {
        {"a new folder", home / "Fresh", hint, false, true, false},
        {"a folder with files", home / "Full", handOver, true, true, false},
        {"only the placeholder and .DS_Store", home / "OnlyNote", hint, false, true, false},
        // Desktop, Documents and Downloads are folders like any other here, themselves and inside.
        {"inside Documents", home / "Documents" / "Work", hint, false, true, false},
        {"Documents itself", home / "Documents", handOver, true, true, false},
        {"inside Downloads", home / "Downloads" / "Later", hint, false, true, false},
        {"the home folder", home, "Choose a folder inside your home folder, not the home folder itself.", false, false,
         true},
    };
    auto sheet = openChecked();
    // One sheet goes through the places in turn, so the cases also show that the hand-over note of
    // one place does not linger at the next. The path is taken over even when the place is
    // refused: the home folder is shown with its error while the button stays off.
    for (const auto& c : cases) {
        sheet->setPlace(c.place.string());
        settle();
        EXPECT_EQ(sheet->path(), c.place.string()) << c.what;
        EXPECT_EQ(text(sheet->placeText()), ui::abbreviatedPath(c.place.string())) << c.what;
        EXPECT_EQ(text(sheet->placeNote()), c.note) << c.what;
        EXPECT_EQ(sheet->hasContent(), c.hasContent) << c.what;
        EXPECT_EQ(sheet->placeError().has_value(), c.error) << c.what;
        EXPECT_EQ(sheet->keepButton()->isEnabled(), c.keeps) << c.what;
    }
    sheet->setPlace((home / "Documents" / "Work").string());
    settle();
    render(*window, "new-folder-inside-documents");
    sheet->setKind(MountKind::fileProvider);
    settle();
    EXPECT_EQ(sheet->kind(), MountKind::fileProvider);
    EXPECT_EQ(text(sheet->placeNote()), hint);
    EXPECT_EQ(sheet->extensionLine(), "") << "no extension line for File Provider";
    EXPECT_EQ(text(sheet->kindExplanation()), "Uses a symbolic link at the chosen location and uploads many small files slowly.");
    EXPECT_EQ(text(sheet->linkLine()), "Next, the desktop asks you to allow a link in “Documents”.");
    EXPECT_TRUE(sheet->keepButton()->isEnabled());
    // Back to a volume: the check starts over, and the folder can be kept once it answers.
    sheet->setKind(MountKind::fskit);
    // Read without settling, while the new check is still out. The answer from before the change
    // of kind no longer counts, so the wait below is for a fresh one.
    EXPECT_EQ(text(sheet->extensionLine()), checking);
    EXPECT_EQ(text(sheet->placeNote()), hint);
    ASSERT_TRUE(within([&] { return sheet->approval().has_value(); }));
    EXPECT_TRUE(sheet->keepButton()->isEnabled());
}

TEST_F(KeepSheet, AGuardedPlaceWarnsOnlyUnderFileProvider) {
    makeImmutable(home / "Locked");
    ASSERT_TRUE(isGuardedByMacOS((home / "Locked").string()));
    auto sheet = openChecked();
    sheet->setPlace((home / "Locked").string());
    settle();
    // The denial is found under FUSE as well, but it takes effect under File Provider, which has
    // to replace the folder with a link. A volume needs no link, so the same place can be kept
    // that way.
    EXPECT_TRUE(sheet->fileProviderLocationDenied());
    EXPECT_EQ(text(sheet->placeNote()), hint);
    EXPECT_TRUE(sheet->keepButton()->isEnabled()) << "FUSE may keep it";
    sheet->setKind(MountKind::fileProvider);
    settle();
    EXPECT_EQ(text(sheet->placeNote()), linkWarning);
    EXPECT_EQ(sheet->linkLine(), "") << "no question about a link that cannot be made";
    EXPECT_FALSE(sheet->keepButton()->isEnabled());
    render(*window, "new-folder-guarded");
}

TEST_F(KeepSheet, EnabledStoragesStartTickedAndAtLeastOneMustBe) {
    auto off = diskEntry("off", dir / "off", "Spare");
    // The flag decides the starting tick and no more: the test unticks the enabled storage, which
    // leaves none, and then ticks the disabled one, which is enough to keep the folder.
    off.enabled = false;
    configure({disk(storage), off}, {});
    auto sheet = openChecked((home / "Fresh").string());
    EXPECT_EQ(sheet->path(), (home / "Fresh").string()) << "a proposed place is set at once";
    ASSERT_EQ(sheet->storageToggles().size(), 2u);
    EXPECT_TRUE(sheet->storageToggles()[0]->isChecked());
    EXPECT_FALSE(sheet->storageToggles()[1]->isChecked()) << "switched off: unticked";
    EXPECT_FALSE(sheet->showsChooseAtLeastOne());
    EXPECT_TRUE(sheet->keepButton()->isEnabled());
    click(sheet->storageToggles()[0]);
    EXPECT_TRUE(sheet->storageIDs().empty());
    EXPECT_TRUE(sheet->showsChooseAtLeastOne());
    EXPECT_FALSE(sheet->keepButton()->isEnabled());
    render(*window, "new-folder-no-storage-ticked");
    click(sheet->storageToggles()[1]);
    EXPECT_EQ(sheet->storageIDs(), std::set<std::string>{"off"}) << "a switched-off storage can be ticked";
    EXPECT_FALSE(sheet->showsChooseAtLeastOne());
    EXPECT_TRUE(sheet->keepButton()->isEnabled());
}

TEST_F(KeepSheet, EveryStorageSwitchedOffStartsWithNoneTicked) {
    auto off = disk(storage);
    off.enabled = false;
    configure({off}, {});
    auto sheet = openChecked((home / "Fresh").string());
    EXPECT_TRUE(sheet->storageIDs().empty());
    EXPECT_TRUE(sheet->showsChooseAtLeastOne());
    // With nothing enabled the sheet does not fall back to ticking some storage; it waits for the
    // user to pick one.
    EXPECT_FALSE(sheet->keepButton()->isEnabled());
}

TEST_F(KeepSheet, WithoutStorageAddStorageReplacesTheSheet) {
    configure({}, {});
    navigation.setSheet(Navigation::Sheet::newFolder);
    auto sheet = openChecked((home / "Fresh").string());
    EXPECT_TRUE(sheet->storageToggles().empty());
    // No reminder to choose at least one, since there is nothing to choose from; the button to add
    // a storage is offered instead, and a good place alone does not enable Keep Folder.
    EXPECT_FALSE(sheet->showsChooseAtLeastOne());
    EXPECT_FALSE(sheet->keepButton()->isEnabled());
    render(*window, "new-folder-without-storage");
    ASSERT_NE(sheet->addStorageButton(), nullptr);
    EXPECT_EQ(sheet->addStorageButton()->text(), "Add Storage…");
    click(sheet->addStorageButton());
    EXPECT_EQ(navigation.sheet(), Navigation::Sheet::addStorage);
}

TEST_F(KeepSheet, ChooseAsksThePortalAndChecksTheFolderItGives) {
    fs::create_directories(home / "Projects");
    writeText(home / "Projects" / "main.c", "int main;");
    // One answer for each click, in order: a folder with a file in it, then a cancel, which has to
    // leave the first folder in place.
    portal->answers({(home / "Projects").string(), "cancel"});
    auto sheet = openChecked();
    click(sheet->chooseButton());
    ASSERT_TRUE(within([&] { return !sheet->isAsking(); }));
    EXPECT_EQ(sheet->path(), (home / "Projects").string());
    EXPECT_TRUE(sheet->hasContent());
    EXPECT_EQ(text(sheet->placeNote()), handOver);
    // Once ~/Vornhale exists the panel starts there; a cancel changes nothing.
    fs::create_directories(home / "Vornhale");
    click(sheet->chooseButton());
    ASSERT_TRUE(within([&] { return !sheet->isAsking(); }));
    EXPECT_EQ(sheet->path(), (home / "Projects").string());
    const auto calls = portal->calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call["title"], NewFolderSheet::placeMessage);
        EXPECT_EQ(call["options"]["accept_label"], "Choose");
        EXPECT_EQ(call["options"]["directory"], true);
    }
    EXPECT_EQ(calls[0]["options"]["current_folder"]["text"], home.string());
    EXPECT_EQ(calls[1]["options"]["current_folder"]["text"], (home / "Vornhale").string());
}

TEST_F(KeepSheet, KeepFolderKeepsForRealShowsTheStepsAndOpensTheFirstFolder) {
    const fs::path place = home / "Projects";
    fs::create_directories(place / "src");
    writeText(place / "src" / "main.c", "int main(void) { return 0; }\n");
    writeText(place / "README", "read me\n");
    // A section other than folders, so that the switch to the folders section at the end is seen
    // to come from keeping.
    navigation.setSection(Navigation::Section::activity);
    auto sheet = openChecked(place.string());
    ASSERT_TRUE(sheet->keepButton()->isEnabled());
    // Seen before the event loop turns: no step has come yet.
    QTest::mouseClick(sheet->keepButton(), Qt::LeftButton);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isWorking());
    EXPECT_FALSE(sheet->content()->isEnabled());
    EXPECT_FALSE(sheet->cancelButton()->isEnabled());
    EXPECT_FALSE(sheet->keepButton()->isEnabled());
    std::vector<std::string> footers{text(sheet->footerText())};
    EXPECT_EQ(footers[0], "Moving the folder’s files in…");
    render(*window, "new-folder-working");
    ASSERT_TRUE(within([&] {
        // Each change of the footer is recorded once, by comparing it with the last one seen. The
        // sheet may be destroyed between two turns, hence the look at the pointer first. A quick
        // step can pass unseen between polls, so the check below asks that what was seen is a
        // known step, not that every step appeared.
        if (sheet && sheet->isWorking() && text(sheet->footerText()) != footers.back())
            footers.push_back(text(sheet->footerText()));
        return !presented();
    }));
    const std::set<std::string> steps = {"Moving the folder’s files in…", "Checking the file system extension…",
                                         "Mounting the folder…"};
    for (const auto& footer : footers) EXPECT_EQ(steps.count(footer), 1u) << footer;
    EXPECT_EQ(dismissals, 1);

    const auto rooms = model->config().rooms;
    ASSERT_EQ(rooms.size(), 1u);
    const RoomConfig room = rooms[0];
    EXPECT_EQ(room.name, "Projects");
    EXPECT_EQ(room.kind, MountKind::fskit);
    EXPECT_EQ(room.providerIDs, std::vector<std::string>{"disk"});
    // The files now lie in the folder's tree inside the container, and the same content is read at
    // the old place through the mount.
    EXPECT_EQ(readText(layout(room.id).tree() / "src" / "main.c"), "int main(void) { return 0; }\n");
    EXPECT_EQ(readText(layout(room.id).tree() / "README"), "read me\n");
    EXPECT_EQ(mountedVolume(room), place);
    EXPECT_EQ(readText(place / "README"), "read me\n") << "the files stay at their place";
    EXPECT_TRUE(ConfigStore::load(container / "config.json").room(room.id));
    EXPECT_EQ(navigation.section(), Navigation::Section::folders);
    EXPECT_EQ(navigation.selectedFolder(), room.id) << "the first folder opens on its page";

    // A second FSKit folder that mounted leaves the window at the list.
    auto second = openChecked((home / "Second").string());
    QTest::mouseClick(second->keepButton(), Qt::LeftButton);
    // Nothing exists at this place, so keeping starts by making the folder instead of moving files
    // in. The line is read before the event loop turns.
    EXPECT_EQ(text(second->footerText()), "Making the folder…");
    ASSERT_TRUE(within([&] { return !presented(); }));
    EXPECT_EQ(model->config().rooms.size(), 2u);
    EXPECT_EQ(navigation.selectedFolder(), std::nullopt);

    // One whose volume could not be mounted opens on its page, where its notice says why.
    const fs::path failing = dir / "failing-vornhale-fs";
    writeText(failing, "#!/bin/sh\necho cannot serve this folder\nexit 1\n");
    fs::permissions(failing, fs::perms::owner_all);
    FileSystemSetup::current().program = failing;
    auto third = openChecked((home / "Third").string());
    // The script passes the check, so the button is on and the failure comes later, when the
    // folder is to be mounted. The folder is kept all the same, as the third room, with a failed
    // mount state.
    ASSERT_EQ(third->approval(), NewFolderSheet::Approval{});
    click(third->keepButton());
    ASSERT_TRUE(within([&] { return !presented(); }));
    ASSERT_EQ(model->config().rooms.size(), 3u);
    const std::string id = model->config().rooms.back().id;
    EXPECT_TRUE(model->mounts().at(id).is<MountState::Failed>());
    EXPECT_EQ(navigation.selectedFolder(), id);
}

TEST_F(KeepSheet, AFailureKeepsTheSheetOpenWithItsText) {
    const fs::path place = home / "Empty";
    fs::create_directories(place);
    auto sheet = openChecked(place.string());
    ASSERT_FALSE(sheet->hasContent());
    // Files came after the check: the folder would be handed over unasked.
    writeText(place / "late.txt", "late");
    click(sheet->keepButton());
    // The sheet's answer dates from before the file came, so keeping was not told to take files
    // over and is refused. Nothing is kept, and the late file stays where it is.
    ASSERT_TRUE(within([&] { return !sheet->isWorking(); }));
    EXPECT_TRUE(presented());
    EXPECT_EQ(text(sheet->errorLine()),
              place.string() + " is not empty. Choose an empty folder, or hand the existing folder over to Vornhale.");
    EXPECT_TRUE(sheet->content()->isEnabled());
    EXPECT_TRUE(sheet->cancelButton()->isEnabled());
    EXPECT_EQ(sheet->footerText(), "");
    EXPECT_TRUE(model->config().rooms.empty());
    EXPECT_EQ(readText(place / "late.txt"), "late");
    render(*window, "new-folder-failed");
    // A new place clears the failure.
    sheet->setPlace((home / "Other").string());
    EXPECT_EQ(sheet->errorLine(), "");
}

TEST_F(KeepSheet, WithoutTheFileSystemTheSheetSaysSoAndChecksAgain) {
    const fs::path gone = dir / "moved-away" / "vornhale-fs";
    FileSystemSetup::current().program = gone;
    const std::string notInstalled =
        "Vornhale’s file system program, vornhale-fs, is missing beside it. Reinstall Vornhale and check again.";
    auto sheet = openChecked((home / "Fresh").string());
    // The wait in openChecked() ended with an answer, and this one is a no: the sheet names the
    // reason, offers to check again and keeps the button off although place and storage are fine.
    EXPECT_EQ(text(sheet->extensionLine()), notInstalled);
    ASSERT_NE(sheet->extensionButton(), nullptr);
    EXPECT_EQ(sheet->extensionButton()->text(), "Check Again");
    EXPECT_FALSE(sheet->keepButton()->isEnabled());
    render(*window, "new-folder-not-installed");

    // Back in place: Check Again keeps the last answer shown until the new one comes.
    FileSystemSetup::current().program = fs::path(VORNHALE_FS_PROGRAM);
    QTest::mouseClick(sheet->extensionButton(), Qt::LeftButton);
    EXPECT_EQ(text(sheet->extensionLine()), notInstalled);
    ASSERT_TRUE(within([&] { return text(sheet->extensionLine()) == extensionOn; }));
    EXPECT_TRUE(sheet->keepButton()->isEnabled());

    // Moved away again: the application becoming active checks again.
    FileSystemSetup::current().program = gone;
    QMetaObject::invokeMethod(qGuiApp, "applicationStateChanged", Qt::DirectConnection,
                              Q_ARG(Qt::ApplicationState, Qt::ApplicationActive));
    // The signal is emitted by hand, so the sheet has been told but no new answer has come yet,
    // and the line still shows the earlier one.
    EXPECT_EQ(text(sheet->extensionLine()), extensionOn);
    ASSERT_TRUE(within([&] { return text(sheet->extensionLine()) == notInstalled; }));

    // Gone while keeping: the check inside keeping fails, and the sheet shows it the same way.
    FileSystemSetup::current().program = fs::path(VORNHALE_FS_PROGRAM);
    click(sheet->extensionButton());
    ASSERT_TRUE(within([&] { return text(sheet->extensionLine()) == extensionOn; }));
    FileSystemSetup::current().program = gone;
    // The sheet's last answer is still that the program is there, so the button is on, and the
    // missing program is found by the check that keeping makes itself.
    click(sheet->keepButton());
    ASSERT_TRUE(within([&] { return !sheet->isWorking(); }));
    EXPECT_TRUE(presented());
    EXPECT_EQ(text(sheet->extensionLine()), notInstalled);
    // This failure goes to the extension line with its button instead of the error line, so the
    // user can check again. It comes before anything is made: no room in the configuration, no
    // folder at the place.
    EXPECT_EQ(sheet->errorLine(), "");
    EXPECT_FALSE(sheet->keepButton()->isEnabled());
    EXPECT_TRUE(model->config().rooms.empty());
    EXPECT_FALSE(fs::exists(home / "Fresh"));
}

TEST_F(KeepSheet, WithoutFuseTheSheetSaysWhatToInstallAndOffersOnlyToCheckAgain) {
    // The real device path is kept so that it can be put back within the test, which plays the
    // part of fuse3 being installed; TearDown resets the whole setup in any case.
    const fs::path device = FileSystemSetup::current().device;
    FileSystemSetup::current().device = dir / "no-fuse-device";
    auto sheet = openChecked((home / "Fresh").string());
    EXPECT_EQ(text(sheet->extensionLine()),
              "FUSE is not available: /dev/fuse cannot be opened. Install fuse3, or ask your administrator.");
    ASSERT_NE(sheet->extensionButton(), nullptr);
    EXPECT_EQ(sheet->extensionButton()->text(), "Check Again");
    EXPECT_FALSE(sheet->keepButton()->isEnabled());
    render(*window, "new-folder-without-fuse");
    // fuse3 installed meanwhile: the check again finds it.
    FileSystemSetup::current().device = device;
    click(sheet->extensionButton());
    ASSERT_TRUE(within([&] { return text(sheet->extensionLine()) == extensionOn; }));
    EXPECT_TRUE(sheet->keepButton()->isEnabled());
}

TEST_F(KeepSheet, FileProviderAsksToAllowTheParentFolderFirst) {
    const fs::path place = home / "Share";
    // First the panel is cancelled, then it gives the test's own folder, which holds home and is
    // not the parent of Share. Neither allows the link, but the cancel is silent and the wrong
    // folder gets an error.
    portal->answers({"cancel", dir.path().string()});
    auto sheet = openChecked(place.string());
    sheet->setKind(MountKind::fileProvider);
    settle();
    ASSERT_TRUE(sheet->keepButton()->isEnabled());
    click(sheet->keepButton());
    ASSERT_TRUE(within([&] { return !sheet->isAsking(); }));
    EXPECT_FALSE(sheet->isWorking()) << "declined: nothing starts";
    EXPECT_EQ(sheet->errorLine(), "");
    click(sheet->keepButton());
    ASSERT_TRUE(within([&] { return !sheet->isAsking(); }));
    EXPECT_FALSE(sheet->isWorking());
    EXPECT_EQ(text(sheet->errorLine()),
              "Vornhale needs access to the folder that holds Share to put a link to the folder there.");
    EXPECT_TRUE(model->config().rooms.empty());
    const auto calls = portal->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["options"]["accept_label"], "Allow");
    EXPECT_EQ(calls[0]["title"], "Vornhale puts a link to “Share” in this folder, “home”. Click Allow to let it.");
    EXPECT_EQ(calls[0]["options"]["current_folder"]["text"], home.string());
    render(*window, "new-folder-needs-parent");
}

TEST_F(KeepSheet, InDemoModeNoParentFolderIsAskedAndTheMadeUpFolderIsKept) {
    // Read before demo mode starts, to compare at the end: the made-up folder must not reach the
    // stored configuration of the test's own model.
    const std::string before = readText(container / "config.json");
    ui::ModelBridge& made = startDemo();
    AppModel& world = made.model();
    const std::size_t kept = world.config().rooms.size();
    // More than one folder has to be there already, since a first folder opens on its page and
    // selectedFolder() would then not be empty at the end.
    ASSERT_GT(kept, 1u);
    // The sheet is made over the demo bridge instead of through open(), which uses the fixture's
    // own; both bridges share the same navigation.
    auto sheet = present(new NewFolderSheet(made, (home / "Made Up").string(), nullptr, clock));
    ASSERT_TRUE(within([&] { return sheet->approval().has_value(); }));
    sheet->setKind(MountKind::fileProvider);
    settle();
    EXPECT_EQ(sheet->linkLine(), "") << "no question about a link in demo mode";
    ASSERT_TRUE(sheet->keepButton()->isEnabled()) << "the made-up storages are ticked";
    click(sheet->keepButton());
    EXPECT_FALSE(sheet->isAsking());
    ASSERT_TRUE(within([&] { return !presented(); }));
    EXPECT_TRUE(portal->calls().empty());
    const auto rooms = world.config().rooms;
    ASSERT_EQ(rooms.size(), kept + 1);
    EXPECT_EQ(rooms.back().name, "Made Up");
    EXPECT_EQ(rooms.back().kind, MountKind::fileProvider);
    EXPECT_EQ(navigation.selectedFolder(), std::nullopt) << "a further File Provider folder: the list";
    EXPECT_EQ(readText(container / "config.json"), before);
    EXPECT_FALSE(fs::exists(home / "Made Up"));
}

TEST_F(KeepSheet, CancelClosesTheSheetAndKeepsNothing) {
    auto sheet = openChecked((home / "Fresh").string());
    click(sheet->cancelButton());
    EXPECT_FALSE(presented());
    EXPECT_EQ(dismissals, 1);
    EXPECT_TRUE(model->config().rooms.empty());
    // Fresh was proposed but did not exist; checking a place must not create it, and neither must
    // cancelling.
    EXPECT_FALSE(fs::exists(home / "Fresh"));
}

} // namespace

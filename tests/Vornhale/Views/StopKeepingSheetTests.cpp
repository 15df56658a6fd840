// The stop-keeping sheet over a model whose statuses the test writes as an engine does, and
// the destination chooser over the portal stand-in: the folder itself and folders elsewhere
// are taken, a folder inside the kept folder or a link that leads into it brings up the alert
// and the chooser again.
#include <gtest/gtest.h>

#include "KeepSheetFixture.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/Views/InWindowAlert.hpp"
#include "Vornhale/Views/LeavingDestination.hpp"
#include "Vornhale/Views/StopKeepingSheet.hpp"
#include "platform/Bookmark.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

// Checks liesInsideFolder(chosen, place), which is true only for something below the place, never
// for the place itself, however that is spelled or linked to.
TEST(LeavingDestinationPlaces, InsideIsDecidedByWholeComponentsWithLinksResolved) {
    TempDir temp("vornhale-destination");
    const fs::path dir = temp.path();
    const fs::path place = dir / "Work";
    fs::create_directories(place / "Inside" / "Deeper");
    fs::create_directories(dir / "Elsewhere");
    // Shares its first letters with “Work”, so comparing the paths as plain text would wrongly
    // count it as inside.
    fs::create_directories(dir / "Workshop");
    fs::create_symlink(place / "Inside", dir / "LinkIn");
    fs::create_symlink(place, dir / "LinkToItself");
    // Lies in the kept folder by its written path but leads out of it. It still counts as inside,
    // just as LinkIn does for the opposite reason: either the written path or the resolved one is
    // enough.
    fs::create_symlink(dir / "Elsewhere", place / "Inside" / "LinkOut");
    // A File Provider folder's place is itself a link to its domain's root.
    fs::create_directories(dir / "Domain" / "Sub");
    fs::create_symlink(dir / "Domain", dir / "Linked");
    struct Case {
        fs::path chosen;
        fs::path place;
        bool inside;
    };
    // The last column follows from both views of a path. `place/New/Folder` does not exist and is
    // inside all the same, so the answer cannot depend on the folder being there. `dir/Domain` is
    // what `dir/Linked` resolves to, so it is the place itself and gives false, while its `Sub` is
    // inside by either name.
    const std::vector<Case> cases = {
        {place, place, false},
        {fs::path(place.string() + "/"), place, false},
        {dir / "LinkToItself", place, false},
        {dir / "Elsewhere", place, false},
        {dir / "Workshop", place, false},
        {dir, place, false},
        {place / "Inside", place, true},
        {place / "Inside" / "Deeper", place, true},
        {place / "Inside" / ".." / "Inside", place, true},
        {place / "New" / "Folder", place, true},
        {dir / "LinkIn", place, true},
        {dir / "LinkIn" / "Deeper", place, true},
        {place / "Inside" / "LinkOut", place, true},
        {dir / "Linked", dir / "Linked", false},
        {dir / "Domain", dir / "Linked", false},
        {dir / "Linked" / "Sub", dir / "Linked", true},
        {dir / "Domain" / "Sub", dir / "Linked", true},
    };
    for (const auto& c : cases) EXPECT_EQ(liesInsideFolder(c.chosen, c.place), c.inside) << c.chosen << " in " << c.place;
}

// One kept folder, “Work”, with a folder inside it, a folder beside it, and a link beside it that
// leads into the inner folder. These are the kinds of place the chooser has to tell apart.
class StopSheet : public SheetWorld {
protected:
    std::string roomID = "ROOM-1";
    // Worked out while the fixture is being constructed, before SetUp runs, so `home` must already
    // have its value by then.
    fs::path place = home / "Work";

    void SetUp() override {
        SheetWorld::SetUp();
        fs::create_directories(place / "Inside");
        fs::create_directories(home / "Elsewhere");
        fs::create_symlink(place / "Inside", home / "Shortcut");
        configure({disk(storage)}, {room()});
    }
    RoomConfig room() const { return RoomConfig(roomID, "Work", MountKind::fskit, place.string(), {"disk"}); }
    // Writes a status for the folder and has the model read it. The refresh has to come after the
    // write, and the tests call this before opening a sheet so that the sheet is built from these
    // figures.
    void engineSays(std::int64_t freed, std::int64_t diskFree) {
        auto s = status(roomID, model->now());
        s.totals.freedBytes = freed;
        s.diskFree = diskFree;
        write(s);
        model->refresh();
        settle();
    }
    // The QPointer turns null when the sheet is deleted, which lets a test see that a closed sheet
    // is really gone. The folder is taken afresh from the model for each sheet.
    QPointer<StopKeepingSheet> open() { return present(new StopKeepingSheet(*bridge, *model->config().room(roomID))); }
    // Closes the alert over the window once it shows, checking its texts.
    void expectAlertAndClose() {
        // The alert is polled for because the portal's answer arrives later, through the event
        // loop. A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(within([&] { return InWindowAlert::shownOver(*window) != nullptr; }));
        auto* alert = InWindowAlert::shownOver(*window);
        EXPECT_EQ(text(alert->message()), "Choose a folder outside “Work”");
        EXPECT_EQ(text(alert->informativeText()),
                  "The files can go back to “Work” itself, or to a folder elsewhere, but not into a folder inside it.");
        render(*window, "stop-keeping-alert");
        click(alert->okButton());
    }
};

TEST_F(StopSheet, TheTextsFollowTheFreedBytesAndTheDisksRoom) {
    const std::string nothing =
        "All of its files are on this computer already. It becomes an ordinary folder again, and the "
        "copies in your storage are removed.";
    const auto comesBack = [](std::int64_t bytes) {
        return "Its files come back to this computer first: " + text(ui::storageBytesText(bytes)) +
               " will be downloaded in the background, and the folder stays in use meanwhile. Then it is an ordinary "
               "folder again, and the copies in your storage are removed.";
    };
    const auto warning = [](std::int64_t bytes) {
        return "This disk has " + text(ui::storageBytesText(bytes)) +
               " free, which is not enough for everything to come back. Make room first.";
    };
    struct Case {
        std::string what;
        // An empty value means that no status is written for the case.
        std::optional<std::pair<std::int64_t, std::int64_t>> status; // freed, free on disk
        std::string explanation;
        std::string warning;
    };
    // The warning depends on freed bytes exceeding the free space: 3 GB against 2 GB warns, 3 GB
    // against exactly 3 GB does not. With nothing freed even a full disk gives no warning. A free
    // space of -1 is less than 5,000 and so warns, but is shown as 0.
    const std::vector<Case> cases = {
        {"no status", std::nullopt, nothing, ""},
        {"nothing freed on a full disk", std::pair<std::int64_t, std::int64_t>{0, 0}, nothing, ""},
        {"3 GB freed, 2 GB free", std::pair<std::int64_t, std::int64_t>{3'000'000'000, 2'000'000'000}, comesBack(3'000'000'000),
         warning(2'000'000'000)},
        {"3 GB freed, 50 GB free", std::pair<std::int64_t, std::int64_t>{3'000'000'000, 50'000'000'000}, comesBack(3'000'000'000), ""},
        {"room exactly", std::pair<std::int64_t, std::int64_t>{3'000'000'000, 3'000'000'000}, comesBack(3'000'000'000), ""},
        {"a negative free space reads 0", std::pair<std::int64_t, std::int64_t>{5'000, -1}, comesBack(5'000), warning(0)},
    };
    for (const auto& c : cases) {
        // The case without a status has to stay first: a status once written remains for the cases
        // after it.
        if (c.status) engineSays(c.status->first, c.status->second);
        auto sheet = open();
        EXPECT_EQ(text(sheet->explanation()), c.explanation) << c.what;
        EXPECT_EQ(text(sheet->spaceWarning()), c.warning) << c.what;
        EXPECT_EQ(text(sheet->shownPath()), "~/Work") << c.what;
        if (c.what == "3 GB freed, 2 GB free") render(*window, "stop-keeping-short-of-room");
        // Each sheet is closed before the next one opens, so every case reads a sheet built from
        // its own status.
        ui::SheetHost::dismiss(*window);
        settle();
    }
}

TEST_F(StopSheet, ChooseTakesTheFolderItselfOrOneElsewhereAndRefusesOneInsideOrALinkIntoIt) {
    // Three answers for a single click: the inner folder and the link are each refused with an
    // alert, then the folder itself is accepted.
    portal->answers({(place / "Inside").string(), (home / "Shortcut").string(), place.string()});
    auto sheet = open();
    click(sheet->chooseButton());
    expectAlertAndClose();
    expectAlertAndClose();
    ASSERT_TRUE(within([&] { return !sheet->isChoosing(); }));
    // The destination is unset until a folder is chosen. Taking the folder's own old place counts
    // as a choice and sets it, though the path shown stays the same.
    ASSERT_TRUE(sheet->destination());
    EXPECT_EQ(*sheet->destination(), place);
    EXPECT_EQ(text(sheet->shownPath()), "~/Work");
    auto calls = portal->calls();
    ASSERT_EQ(calls.size(), 3u);
    // Every reopening after a refusal must ask in the same way, so all three requests are checked,
    // not just the first.
    for (const auto& call : calls) {
        EXPECT_EQ(call["options"]["accept_label"], "Choose");
        EXPECT_EQ(call["title"], "Choose the folder that Work’s files are moved into. Choose its old place to put them "
                                 "back there.");
        EXPECT_EQ(call["options"]["current_folder"]["text"], home.string()) << "the parent, each time";
    }

    portal->answers({(home / "Elsewhere").string()});
    click(sheet->chooseButton());
    ASSERT_TRUE(within([&] { return !sheet->isChoosing(); }));
    EXPECT_EQ(*sheet->destination(), home / "Elsewhere");
    EXPECT_EQ(text(sheet->shownPath()), "~/Elsewhere");
    render(*window, "stop-keeping-elsewhere");

    // Refused, then cancelled: the destination stays.
    const std::size_t asked = portal->calls().size();
    // One click again leads to two requests, the refused one and the cancelled one. Neither may
    // touch the destination chosen before.
    portal->answers({(place / "Inside").string(), "cancel"});
    click(sheet->chooseButton());
    expectAlertAndClose();
    ASSERT_TRUE(within([&] { return !sheet->isChoosing(); }));
    EXPECT_EQ(*sheet->destination(), home / "Elsewhere");
    EXPECT_EQ(portal->calls().size(), asked + 2);
}

TEST_F(StopSheet, APortalThatGoesAwayOrASheetThatClosesFirstChangesNothing) {
    // The chooser ends without an answer here. The sheet must stop waiting, leave the destination
    // unset and go on showing the old place.
    portal->vanish();
    auto sheet = open();
    click(sheet->chooseButton());
    ASSERT_TRUE(within([&] { return !sheet->isChoosing(); }));
    EXPECT_FALSE(sheet->destination());
    EXPECT_EQ(text(sheet->shownPath()), "~/Work");

    // Closed while the chooser is open: its answer finds nobody and nothing is written.
    const std::string before = readText(container / "config.json");
    portal->hold();
    click(sheet->chooseButton());
    // Waits until the request has reached the portal, so that the sheet is closed with the chooser
    // truly open. It is the second call because the one that vanished was counted too.
    ASSERT_TRUE(within([&] { return portal->calls().size() == 2; }));
    ASSERT_TRUE(sheet->isChoosing());
    ui::SheetHost::dismiss(*window);
    // Qt deletes an object passed to deleteLater only when its DeferredDelete event is handled.
    // Sending these events now makes the sheet go before the portal lets go of the request.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(sheet.isNull());
    // The stand-in goes while the bus still carries the closed chooser's request.
    portal->cancel();
    // Gives a late answer the chance to be delivered before the checks, which would otherwise pass
    // without having tested anything.
    settle();
    EXPECT_EQ(readText(container / "config.json"), before);
    EXPECT_FALSE(model->config().room(roomID)->leaving);
}

TEST_F(StopSheet, InDemoModeStopKeepingPlaysTheMadeUpGiveBack) {
    const std::string before = readText(container / "config.json");
    ui::ModelBridge& world = startDemo();
    // A copy, so its id can still be used after the demo's model has dropped the folder.
    const RoomConfig made = world.model().config().rooms.front();
    auto sheet = present(new StopKeepingSheet(world, made));
    click(sheet->stopButton());
    EXPECT_FALSE(presented()) << "closed at once";
    // The sheet closes at once but the folder leaves the made-up world only after a while, hence
    // the wait. The real config.json must come out unchanged.
    ASSERT_TRUE(within([&] { return !world.model().config().room(made.id); }));
    EXPECT_EQ(readText(container / "config.json"), before);
}

TEST_F(StopSheet, StopKeepingWritesTheStopWithTheChoice) {
    engineSays(7'000'000, 50'000'000'000);
    portal->answers({(home / "Elsewhere").string()});
    auto sheet = open();
    click(sheet->chooseButton());
    ASSERT_TRUE(within([&] { return !sheet->isChoosing(); }));
    click(sheet->stopButton());
    EXPECT_FALSE(presented());
    // Read back from disk, so this shows what was saved and not merely what the model holds.
    const auto stored = ConfigStore::load(container / "config.json").room(roomID);
    ASSERT_TRUE(stored && stored->leaving);
    // The freed bytes of the last status are saved along with the stop.
    EXPECT_EQ(stored->leaving->freedBytes, 7'000'000);
    ASSERT_TRUE(stored->leaving->destination);
    // The destination is kept as an encoded bookmark, not as a plain path, so it has to be decoded
    // and then resolved before it can be compared.
    const auto bookmark = Bookmark::decode(*stored->leaving->destination);
    ASSERT_TRUE(bookmark);
    ASSERT_TRUE(bookmark->resolve());
    EXPECT_EQ(bookmark->resolve()->path, home / "Elsewhere");
}

TEST_F(StopSheet, StopKeepingWithoutAChoiceGoesBackToItsPlaceAndCancelWritesNothing) {
    const std::string before = readText(container / "config.json");
    auto sheet = open();
    click(sheet->cancelButton());
    EXPECT_FALSE(presented());
    EXPECT_EQ(readText(container / "config.json"), before);
    EXPECT_FALSE(model->config().room(roomID)->leaving);

    // Cancelling leaves the folder as it was, so a second sheet can be opened for it and the stop
    // carried out.
    sheet = open();
    render(*window, "stop-keeping");
    click(sheet->stopButton());
    const auto stored = ConfigStore::load(container / "config.json").room(roomID);
    ASSERT_TRUE(stored && stored->leaving);
    // An empty destination stands for the folder's own place; a path is stored only when one was
    // chosen.
    EXPECT_FALSE(stored->leaving->destination);
}

} // namespace

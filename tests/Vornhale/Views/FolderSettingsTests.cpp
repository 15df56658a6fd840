// A kept folder's storage and free-after settings: the storage list's order, ticking and moving,
// the stored figures' column, the placement control and its caption, the free-after menu's
// options, with config.json read back after every edit.
#include <QAbstractButton>
#include <QLabel>
#include <QGraphicsOpacityEffect>
#include <QMenu>

#include <gtest/gtest.h>

#include "FolderPageFixture.hpp"
#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/Segments.hpp"
#include "Vornhale/UI/Toggle.hpp"
#include "Vornhale/UI/ValueMenu.hpp"
#include "Vornhale/Views/FolderRulesSettings.hpp"
#include "Vornhale/Views/FolderStorageSettings.hpp"
#include "platform/Formatters.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

using Ids = std::vector<std::string>;

double opacityOf(const QWidget* widget) {
    const auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(widget->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

// A test writes a configuration, opens the pane through settingsOf(), edits it and compares what
// was stored. Tests that look at the pane after an edit ask the page for it again instead of
// relying on the pointer they had before.
class Settings : public FolderPageFixture {
protected:
    // Just a path built from the base fixture's directory, which exists by the time this member is
    // initialised. The tests that configure farDisk() create the directory themselves first.
    fs::path far = dir / "far";

    ProviderEntry farDisk() const { return diskEntry("far", far, "Far"); }
    // The settings pane of the folder, shown.
    FolderPage* settingsOf(const std::string& id) {
        // The pane is chosen before the page is shown, so show() already finds the settings
        // selected.
        navigation.setFolderPane(FolderPagePane::settings);
        FolderPage* page = show(id);
        // EXPECT and not ASSERT, because the fatal macros contain a plain return and do not
        // compile in a function that returns a value.
        EXPECT_NE(page->storageSettings(), nullptr);
        return page;
    }
    static Ids listed(const FolderStorageSettings& settings) {
        Ids ids;
        for (const auto& row : settings.rows()) ids.push_back(row.id);
        return ids;
    }
    // Checks first that the button is there and enabled, since a click on a disabled button has no
    // effect and would surface later as a puzzling mismatch. The ASSERT macros leave this helper,
    // not the test that called it.
    static void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }
    static std::string caption(FolderStorageSettings& settings) { return settings.captionLabel()->text().toStdString(); }
};

TEST_F(Settings, UsedStoragesComeFirstInTheirOrderThenTheOthers) {
    fs::create_directories(far);
    const ProviderEntry third = diskEntry("third", dir / "third", "Third");
    // "gone" matches no configured storage and sits between two that exist. The stored positions
    // are therefore far 0, gone 1 and disk 2, while the list shows two used rows.
    RoomConfig docs = kept("R1", "Docs", MountKind::fskit, {"far", "gone", "disk"});
    configure({disk(storage), farDisk(), third}, {docs});
    FolderStorageSettings& settings = *settingsOf("R1")->storageSettings();
    EXPECT_EQ(listed(settings), (Ids{"far", "disk", "third"})) << "an id without a storage is skipped";
    // Positions are those in providerIDs, the missing id included.
    EXPECT_FALSE(settings.rowOf("far")->up->isEnabled());
    // At position 0 of three, "far" can move down but not up; "disk" at position 2 is the last and
    // can move up but not down.
    EXPECT_TRUE(settings.rowOf("far")->down->isEnabled());
    EXPECT_TRUE(settings.rowOf("disk")->up->isEnabled());
    EXPECT_FALSE(settings.rowOf("disk")->down->isEnabled());
    // A storage the folder does not use has neither a figure nor move buttons, so these are null
    // and must not be followed without a check.
    EXPECT_EQ(settings.rowOf("third")->figure, nullptr);
    EXPECT_EQ(settings.rowOf("third")->movePair, nullptr);
    EXPECT_TRUE(settings.rowOf("disk")->tick->isChecked());
    EXPECT_FALSE(settings.rowOf("third")->tick->isChecked());
    EXPECT_EQ(tip(settings.rowOf("disk")->tick), "Disk");
    EXPECT_EQ(settings.rowOf("disk")->up->accessibleName().toStdString(), "Move Disk up");
    EXPECT_EQ(settings.rowOf("disk")->down->accessibleName().toStdString(), "Move Disk down");
    EXPECT_EQ(tip(settings.rowOf("disk")->up), "Change the order in which storage is preferred");
    EXPECT_EQ(settings.rowOf("third")->open->accessibleName().toStdString(), "Open Third");
    EXPECT_EQ(tip(settings.rowOf("third")->open), "Open Third");
    // The test sets no placement, so balanced is what kept() leaves in place. Its explanation
    // appears once there are at least two ids to choose between.
    EXPECT_EQ(caption(settings), FolderStorageSettings::placementExplanation(PlacementStrategy::balanced).toStdString())
        << "three ids, the missing one counted";
    EXPECT_TRUE(settings.placementControl()->isEnabled());

    // Moving the missing id swaps it like any other.
    click(settings.rowOf("disk")->up);
    // Up from position 2 swaps with position 1: {far, gone, disk} becomes {far, disk, gone}. The
    // visible list reads the same before and after, so the stored ids are what prove the move.
    EXPECT_EQ(stored("R1").providerIDs, (Ids{"far", "disk", "gone"}));
    FolderStorageSettings& moved = *settingsOf("R1")->storageSettings();
    EXPECT_EQ(listed(moved), (Ids{"far", "disk", "third"}));
    EXPECT_TRUE(moved.rowOf("disk")->down->isEnabled()) << "the id after it counts for the position";

    // "Open" shows that storage's page.
    click(moved.rowOf("third")->open);
    // This step comes last because it leaves the folder's page for the storage section.
    EXPECT_EQ(navigation.section(), Navigation::Section::storage);
    EXPECT_EQ(navigation.selectedStorage(), std::optional<std::string>("third"));
}

TEST_F(Settings, WithoutAnyStorageTheTextStandsAndThePlacementIsOffAtHalfOpacity) {
    AppConfig config;
    // The room gets an empty id list and the config no providers, so there are neither rows to
    // list nor storages to place files on. The model takes this from the file, which is why it is
    // saved before loadConfig().
    config.rooms = {kept("R1", "Docs", MountKind::fskit, {})};
    ConfigStore::save(config, container / "config.json");
    fs::create_directories(layout("R1").root);
    model->loadConfig();
    settle();
    FolderStorageSettings& settings = *settingsOf("R1")->storageSettings();
    ASSERT_NE(settings.emptyText(), nullptr);
    EXPECT_EQ(settings.emptyText()->text().toStdString(), "There is no storage yet.");
    EXPECT_TRUE(settings.rows().empty());
    EXPECT_EQ(caption(settings), "This folder uses no storage, so nothing is uploaded and no space is freed.");
    // Placement needs at least two ids. None, as here, and a single one, as in the next test, both
    // leave the control off at 0.5 opacity, but with different captions.
    EXPECT_FALSE(settings.placementControl()->isEnabled());
    EXPECT_DOUBLE_EQ(opacityOf(settings.placementControl()), 0.5);
    render(*window, "folder-settings-no-storage");
}

TEST_F(Settings, TickingAppendsUntickingAndTickingAgainMovesToTheEndAndTheMovePairFollows) {
    fs::create_directories(far);
    // Without a list of ids, kept() gives a folder that uses "disk" alone; the first tick below
    // turns that into {"disk", "far"}.
    configure({disk(storage), farDisk()}, {kept("R1", "Docs")});
    ProviderStatus atDisk;
    atDisk.storedBytes = 2'500'000;
    // Bytes are reported for "disk" and none for "far", so once both are ticked, one row has a
    // figure and the other an empty one.
    report("R1", {.syncedBytes = 2'500'000}, {{"disk", atDisk}});
    FolderPage* page = settingsOf("R1");
    FolderStorageSettings* settings = page->storageSettings();
    // One storage: its figure, a transparent pair and nothing to choose.
    EXPECT_EQ(settings->rowOf("disk")->figure->text().toStdString(), byteCountFormatter().string(2'500'000));
    // With one storage the pair exists but is transparent, unlike the null pair of an unused
    // storage. Opacity does not stop mouse clicks, so the buttons have to be disabled as well.
    EXPECT_DOUBLE_EQ(opacityOf(settings->rowOf("disk")->movePair), 0.0);
    EXPECT_FALSE(settings->rowOf("disk")->up->isEnabled());
    EXPECT_FALSE(settings->rowOf("disk")->down->isEnabled());
    EXPECT_EQ(caption(*settings), "With one storage there is nothing to choose.");
    EXPECT_FALSE(settings->placementControl()->isEnabled());
    EXPECT_DOUBLE_EQ(opacityOf(settings->placementControl()), 0.5);

    click(settings->rowOf("far")->tick);
    EXPECT_EQ(stored("R1").providerIDs, (Ids{"disk", "far"}));
    settings = page->storageSettings();
    EXPECT_EQ(listed(*settings), (Ids{"disk", "far"}));
    EXPECT_DOUBLE_EQ(opacityOf(settings->rowOf("disk")->movePair), 1.0);
    EXPECT_FALSE(settings->rowOf("disk")->up->isEnabled());
    EXPECT_TRUE(settings->rowOf("disk")->down->isEnabled());
    EXPECT_TRUE(settings->rowOf("far")->up->isEnabled());
    EXPECT_FALSE(settings->rowOf("far")->down->isEnabled());
    EXPECT_TRUE(settings->placementControl()->isEnabled());
    EXPECT_DOUBLE_EQ(opacityOf(settings->placementControl()), 1.0);
    // A used storage with nothing stored: an empty figure over the same column.
    EXPECT_EQ(settings->rowOf("far")->figure->text().toStdString(), "");
    EXPECT_EQ(settings->rowOf("far")->figure->width(), settings->rowOf("disk")->figure->width());
    const QFontMetricsF metrics(settings->rowOf("far")->figure->font());
    // The lower bound is the width of a sample amount in the label's own font, cut to whole
    // pixels. A label sized to its empty text would be narrower and break the column.
    EXPECT_GE(settings->rowOf("far")->figure->width(), static_cast<int>(metrics.horizontalAdvance("000.0 GB")));
    // Both labels are mapped to the page, since x() alone is relative to each label's parent and
    // would not compare positions across rows.
    EXPECT_EQ(settings->rowOf("disk")->figure->mapTo(page, QPoint(0, 0)).x(),
              settings->rowOf("far")->figure->mapTo(page, QPoint(0, 0)).x())
        << "the figures line up";
    render(*window, "folder-settings-two-storages");

    // Off and on again: to the end.
    click(settings->rowOf("disk")->tick);
    // Unticking drops the id and its place is not remembered: {disk, far} becomes {far}, and
    // ticking again appends, giving {far, disk}.
    EXPECT_EQ(stored("R1").providerIDs, (Ids{"far"}));
    click(page->storageSettings()->rowOf("disk")->tick);
    EXPECT_EQ(stored("R1").providerIDs, (Ids{"far", "disk"}));
    EXPECT_EQ(listed(*page->storageSettings()), (Ids{"far", "disk"}));

    // The move buttons swap.
    click(page->storageSettings()->rowOf("disk")->up);
    EXPECT_EQ(stored("R1").providerIDs, (Ids{"disk", "far"}));
    click(page->storageSettings()->rowOf("disk")->down);
    EXPECT_EQ(stored("R1").providerIDs, (Ids{"far", "disk"}));
    // The model in memory has to agree with the file after the edits, not just the file with the
    // click.
    EXPECT_EQ(model->config().room("R1")->providerIDs, (Ids{"far", "disk"}));
}

TEST_F(Settings, ThePlacementSegmentsChangeTheCaptionAndThePlacement) {
    fs::create_directories(far);
    RoomConfig docs = kept("R1", "Docs", MountKind::fskit, {"disk", "far"});
    // Starting from inOrder makes both clicks below real changes: segment 0 switches to balanced,
    // then segment 1 switches back. A click on the segment already shown would prove nothing.
    docs.placement = PlacementStrategy::inOrder;
    configure({disk(storage), farDisk()}, {docs});
    FolderPage* page = settingsOf("R1");
    FolderStorageSettings* settings = page->storageSettings();
    EXPECT_EQ(caption(*settings), "Files fill the first storage, then the next.");
    ASSERT_EQ(settings->placementControl()->count(), 2);
    EXPECT_EQ(settings->placementControl()->segment(0)->text().toStdString(), "Balanced");
    EXPECT_EQ(settings->placementControl()->segment(1)->text().toStdString(), "In this order");
    EXPECT_EQ(settings->placementControl()->shownIndex(), 1);
    click(settings->placementControl()->segment(0));
    EXPECT_EQ(stored("R1").placement, PlacementStrategy::balanced);
    settings = page->storageSettings();
    EXPECT_EQ(caption(*settings), "Each file goes to the storage with the most room, space already paid for before "
                                  "space billed by use.");
    EXPECT_EQ(settings->placementControl()->shownIndex(), 0);
    click(settings->placementControl()->segment(1));
    EXPECT_EQ(stored("R1").placement, PlacementStrategy::inOrder);
    EXPECT_EQ(caption(*page->storageSettings()), "Files fill the first storage, then the next.");
}

TEST_F(Settings, AChangeForAFolderNoLongerConfiguredDoesNothing) {
    fs::create_directories(far);
    configure({disk(storage), farDisk()}, {kept("R1", "Docs"), kept("R2", "Music")});
    FolderPage* page = settingsOf("R1");
    // Both panes are taken while R1 is still configured. The edits are later called on them
    // directly, as if they arrived after the folder had gone.
    FolderStorageSettings* settings = page->storageSettings();
    FolderRulesSettings* rules = page->rulesSettings();
    AppConfig config = model->config();
    std::erase_if(config.rooms, [](const RoomConfig& room) { return room.id == "R1"; });
    model->setConfig(config);
    model->save();
    // Read after the removal has been saved, so the comparison covers just the four edits that
    // follow.
    const std::string before = readText(container / "config.json");
    settings->setUses(true, "far");
    settings->moveDown(0);
    settings->setPlacement(PlacementStrategy::inOrder);
    rules->setFreeAfter(std::nullopt);
    settle();
    EXPECT_EQ(readText(container / "config.json"), before);
    // One room left means that the edits neither brought R1 back nor touched the entry for R2.
    EXPECT_EQ(model->config().rooms.size(), 1u);
}

TEST_F(Settings, AnEditKeepsWhatAnotherWriterStoredBeforeThePageRedrew) {
    fs::create_directories(far);
    configure({disk(storage), farDisk()}, {kept("R1", "Docs")});
    FolderPage* page = settingsOf("R1");
    // Another writer's rename reaches the model; the page has not drawn it yet.
    AppConfig config = model->config();
    config.rooms[0].name = "Papers";
    // Name and day count are values the two edits below do not set. If an edit wrote back the
    // page's own copy of the room, the name would return to "Docs" and 30 would be lost.
    config.rooms[0].policy.keepRecentDays = 30;
    model->setConfig(config);
    // There is no settle() between setConfig() and the edits. Waiting here would let the page
    // catch up, and the test would no longer cover an edit made from an outdated page.
    ASSERT_EQ(page->storageSettings()->room().name, "Docs");
    page->storageSettings()->setUses(true, "far");
    page->rulesSettings()->setFreeAfter(std::nullopt);
    settle();
    const RoomConfig saved = stored("R1");
    EXPECT_EQ(saved.name, "Papers");
    EXPECT_EQ(saved.providerIDs, (Ids{"disk", "far"}));
    EXPECT_FALSE(saved.policy.frees);
    EXPECT_EQ(saved.policy.keepRecentDays, 30) << "Never keeps the day count the folder has now";
}

// ---- Free files unused for.

std::vector<std::string> optionTitles(const std::vector<FolderRulesSettings::Option>& options) {
    std::vector<std::string> titles;
    for (const auto& option : options) titles.push_back(option.title.toStdString());
    return titles;
}

TEST_F(Settings, ANewFolderShowsTwoWeeksAmongSixPresetsASeparatorAndNever) {
    configure({disk(storage)}, {kept("R1", "Docs")});
    FolderRulesSettings* rules = settingsOf("R1")->rulesSettings();
    EXPECT_EQ(optionTitles(rules->freeAfterOptions()),
              (std::vector<std::string>{"1 day", "3 days", "1 week", "2 weeks", "1 month", "3 months", "Never"}));
    // The optional holds a number of days; an empty one stands for Never, which is also how the
    // tests above pass it to setFreeAfter().
    EXPECT_EQ(rules->freeAfter(), std::optional<double>(14));
    EXPECT_EQ(rules->menu()->currentTitle().toStdString(), "2 weeks");
    EXPECT_EQ(rules->captionLabel()->text().toStdString(),
              "Small files stay, except what can be regenerated. Freed files come back when opened.");
    QMenu* menu = rules->menu()->openMenu();
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> items;
    // The separator belongs to the menu and not to the options, so seven options become eight menu
    // items. It is written as "-" to check its place before "Never".
    for (QAction* action : menu->actions()) items.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"1 day", "3 days", "1 week", "2 weeks", "1 month", "3 months", "-",
                                               "Never"}));
    menu->close();
    settle();
}

TEST_F(Settings, AnOwnDayCountStandsAmongThePresetsInItsPlace) {
    struct Case {
        double days;
        bool frees;
        std::vector<std::string> titles;
    };
    // An own count is sorted in by its days: 45 falls between "1 month" and "3 months", 0.5 before
    // "1 day" and 120 after "3 months". "Never" stays last. 7 equals the "1 week" preset and adds
    // no second entry. Turning freeing off does not change the list, as the two cases with 45
    // show.
    const Case cases[] = {
        {45, true, {"1 day", "3 days", "1 week", "2 weeks", "1 month", "45 days", "3 months", "Never"}},
        {45, false, {"1 day", "3 days", "1 week", "2 weeks", "1 month", "45 days", "3 months", "Never"}},
        {0.5, true, {"0.5 days", "1 day", "3 days", "1 week", "2 weeks", "1 month", "3 months", "Never"}},
        {120, true, {"1 day", "3 days", "1 week", "2 weeks", "1 month", "3 months", "120 days", "Never"}},
        {7, false, {"1 day", "3 days", "1 week", "2 weeks", "1 month", "3 months", "Never"}},
    };
    for (const Case& c : cases) {
        RoomPolicy policy;
        policy.keepRecentDays = c.days;
        policy.frees = c.frees;
        EXPECT_EQ(optionTitles(FolderRulesSettings::freeAfterOptions(policy)), c.titles) << c.days;
    }
}

TEST_F(Settings, NeverKeepsTheDayCountAndADayCountTurnsFreeingBackOn) {
    RoomConfig docs = kept("R1", "Docs");
    docs.policy.keepRecentDays = 45;
    configure({disk(storage)}, {docs});
    FolderPage* page = settingsOf("R1");
    EXPECT_EQ(page->rulesSettings()->menu()->currentTitle().toStdString(), "45 days");
    chooseFreeAfter(*page, "Never");
    EXPECT_FALSE(stored("R1").policy.frees);
    // Choosing Never clears the frees flag and leaves the day count alone. That is what keeps "45
    // days" on offer below.
    EXPECT_EQ(stored("R1").policy.keepRecentDays, 45);
    EXPECT_EQ(page->rulesSettings()->menu()->currentTitle().toStdString(), "Never");
    EXPECT_EQ(page->rulesSettings()->captionLabel()->text().toStdString(),
              "Space is freed only when you choose Free Up Space.");
    // Index 5 follows the five presets from "1 day" to "1 month", the same place as when freeing
    // is on.
    EXPECT_EQ(optionTitles(page->rulesSettings()->freeAfterOptions())[5], "45 days") << "still offered";
    render(*window, "folder-settings-never");

    chooseFreeAfter(*page, "45 days");
    // A day count sets two values at once: the days and the frees flag that Never had cleared.
    EXPECT_TRUE(stored("R1").policy.frees);
    EXPECT_EQ(stored("R1").policy.keepRecentDays, 45);

    chooseFreeAfter(*page, "1 week");
    EXPECT_TRUE(stored("R1").policy.frees);
    EXPECT_EQ(stored("R1").policy.keepRecentDays, 7);
    EXPECT_EQ(page->rulesSettings()->menu()->currentTitle().toStdString(), "1 week");
    // Six presets and "Never" make seven. The own entry came from the stored count, so it goes
    // once that count is 7, a preset.
    EXPECT_EQ(optionTitles(page->rulesSettings()->freeAfterOptions()).size(), 7u) << "45 days is no longer the folder's";
    EXPECT_EQ(page->rulesSettings()->captionLabel()->text().toStdString(),
              "Small files stay, except what can be regenerated. Freed files come back when opened.");
}

} // namespace

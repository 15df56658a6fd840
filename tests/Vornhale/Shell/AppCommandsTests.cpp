// The application's menus on the main window, offscreen over a real container: their items and
// keys, what each does to the navigation and the configuration, and the window they bring back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "PrivateBus.hpp"
#include "Vornhale/Model/ModelFolders.hpp"
#include "Vornhale/Shell/AppCommands.hpp"
#include "Vornhale/Shell/MainWindow.hpp"
#include "Vornhale/Shell/Updater.hpp"
#include "Vornhale/UI/Appearance.hpp"

namespace vornhale::testing {
namespace {

using Section = Navigation::Section;
using Sheet = Navigation::Sheet;

// These tests drive the menu actions by key or by trigger and read the effect from the navigation,
// the saved configuration, the updater and the window itself. The fixture builds the main window
// and its commands over the model that ModelFolders sets up, so a test first writes its
// configuration, then calls open, and only then presses keys. Results are read after the event
// loop has been run, because sheets, texts and window state may follow in later events. itemsOf
// flattens a menu into lines such as "New Folder… Ctrl+N", with "-" for a separator, so that a
// whole menu is compared at once.
std::vector<std::string> itemsOf(QMenu* menu) {
    std::vector<std::string> items;
    for (QAction* action : menu->actions()) {
        std::string item = action->isSeparator() ? "-" : action->text().toStdString();
        if (!action->shortcut().isEmpty()) item += " " + action->shortcut().toString().toStdString();
        items.push_back(item);
    }
    return items;
}

// Navigation, views and updater are declared before the window and the commands that are built on
// them, so they are also destroyed after them. The two counters record how often the commands
// called back.
class Commands : public ModelFolders {
protected:
    Navigation navigation;
    shell::SectionViews views;
    shell::Updater updater;
    std::unique_ptr<shell::MainWindow> window;
    std::unique_ptr<shell::AppCommands> commands;
    int opened = 0;
    int settingsOpened = 0;

    void SetUp() override {
        ModelFolders::SetUp();
        // Plain labels take the place of the real sheets, so a sheet can open without what its
        // real content would need.
        views.newFolderSheet = [](AppModel&, Navigation&, const std::optional<std::string>&) { return new QLabel("new"); };
        views.storageSheet = [](AppModel&, Navigation&) { return new QLabel("storage"); };
    }
    void TearDown() override {
        // The commands are built on the window's bridge and go first, then the window, which is
        // built on the model, and last the base's own teardown.
        commands.reset();
        window.reset();
        ModelFolders::TearDown();
    }
    // Run once the configuration is in place. Until then window and commands are null, and press
    // would read through a null pointer.
    shell::MainWindow& open() {
        window = std::make_unique<shell::MainWindow>(*model, navigation, views);
        commands = std::make_unique<shell::AppCommands>(
            window->bridge(), updater,
            [this] {
                ++opened;
                window->open();
            },
            [this] { ++settingsOpened; });
        commands->install(*window);
        // The menu keys are window shortcuts, which Qt delivers only to the active window, so
        // showing it is not enough.
        ui::test::showAndActivate(*window);
        settle();
        return *window;
    }
    static void settle() {
        // Handling one event can post another, so a single pass may stop short of the final state.
        // Three passes let such short chains run out.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    void press(int key, Qt::KeyboardModifiers modifiers) {
        // The key goes to the window and not to a chosen widget, so it is the menu's shortcut that
        // has to catch it.
        QTest::keyClick(window->windowHandle(), Qt::Key(key), modifiers);
        settle();
    }
};

TEST_F(Commands, TheThreeMenusHoldTheirItemsAndKeys) {
    keep({folder("f1", "Photos")});
    auto& shown = open();
    const auto menus = shown.menuBar()->actions();
    // Must stop the test on failure, as the titles below are read by index.
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(menus[0]->text().toStdString(), "Vornhale");
    EXPECT_EQ(menus[1]->text().toStdString(), "File");
    EXPECT_EQ(menus[2]->text().toStdString(), "View");
    EXPECT_EQ(itemsOf(commands->applicationMenu()),
              (std::vector<std::string>{"Check for Updates…", "Settings… Ctrl+,", "-", "Quit Vornhale Ctrl+Q"}));
    EXPECT_EQ(itemsOf(commands->fileMenu()),
              (std::vector<std::string>{"New Folder… Ctrl+N", "Add Storage… Ctrl+Shift+N", "-",
                                        "Pause Network Operations Ctrl+Alt+P"}));
    EXPECT_EQ(itemsOf(commands->viewMenu()),
              (std::vector<std::string>{"Folders Ctrl+1", "Storage Ctrl+2", "Activity Ctrl+3", "-"}));
    // The client area keeps its size under the bar.
    EXPECT_EQ(shown.centralWidget()->size(), QSize(880, 600));
    // The bar adds its height to the window's minimum, which leaves 520 for the content below it.
    EXPECT_EQ(shown.minimumHeight() - shown.menuBar()->height(), 520);
    press(Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(settingsOpened, 1);
}

TEST_F(Commands, NewFolderWithNoStorageOpensTheWindowWithTheAddStorageSheet) {
    ModelFolders::keep({});
    AppConfig none;
    // keep writes a configuration that has a storage even when it is given no folders, so an empty
    // one is saved over it and the model loads that.
    ConfigStore::save(none, container / "config.json");
    model->loadConfig();
    auto& shown = open();
    shown.close();
    ASSERT_FALSE(shown.isVisible());
    // Triggered directly, because a closed window receives no keys.
    commands->newFolder()->trigger();
    settle();
    EXPECT_TRUE(shown.isVisible()) << "an opening item with the window closed shows it";
    EXPECT_EQ(navigation.sheet(), Sheet::addStorage);
    // The sheet is cleared before each further step, so that the next expectation cannot be met by
    // the one still open.
    navigation.setSheet(std::nullopt);
    settle();

    keep({});
    press(Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(navigation.sheet(), Sheet::newFolder) << "with a storage the new-folder sheet";
    navigation.setSheet(std::nullopt);
    settle();
    press(Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(navigation.sheet(), Sheet::addStorage);
}

TEST_F(Commands, ThePauseItemTogglesAndItsTextFollowsWhoeverChangedIt) {
    keep({folder("f1", "Photos")});
    open();
    QAction* pause = commands->pause();
    EXPECT_EQ(pause->text().toStdString(), "Pause Network Operations");
    press(Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);
    // Read back from the file, so the press has to have saved the state and not just changed it in
    // memory.
    EXPECT_TRUE(ConfigStore::load(container / "config.json").paused);
    EXPECT_EQ(pause->text().toStdString(), "Resume Network Operations");
    press(Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(ConfigStore::load(container / "config.json").paused);
    EXPECT_EQ(pause->text().toStdString(), "Pause Network Operations");
    // Another control's change.
    model->setPaused(true);
    // The change comes from the model and not from the item, so the text has to follow the model's
    // state and not its own clicks.
    settle();
    EXPECT_EQ(pause->text().toStdString(), "Resume Network Operations");
}

TEST_F(Commands, ASectionItemSwitchesTheSectionAndKeepsItsPage) {
    keep({folder("f1", "Photos")});
    open();
    navigation.openStorage("disk");
    settle();
    // The storage section is already showing; choosing it again must not lead back to its start
    // page.
    press(Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(navigation.screenKey(), "storage/disk") << "the storage page stays";
    press(Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(navigation.section(), Section::folders);
    press(Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(navigation.screenKey(), "storage/disk") << "back to the storage that was selected there";
    press(Qt::Key_3, Qt::ControlModifier);
    EXPECT_EQ(navigation.section(), Section::activity);

    window->close();
    ASSERT_FALSE(window->isVisible());
    // Compared as a difference, since the key presses above may have called the opening callback
    // too.
    const int before = opened;
    commands->section(Section::folders)->trigger();
    settle();
    EXPECT_EQ(opened, before + 1);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(navigation.section(), Section::folders);
}

TEST_F(Commands, CheckForUpdatesIsEnabledOnlyWhileACheckCanStart) {
    keep({});
    open();
    QAction* check = commands->checkForUpdates();
    EXPECT_FALSE(check->isEnabled()) << "no check before the updater says so";
    updater.setCanCheck(true);
    // No events are run between the updater's change and this check, so the item has to follow at
    // once.
    EXPECT_TRUE(check->isEnabled());
    updater.setCanCheck(false);
    EXPECT_FALSE(check->isEnabled());
    check->trigger();
    // The updater has no check window, so the trigger did not get through to it.
    EXPECT_EQ(updater.checkWindow(), nullptr) << "a disabled item starts nothing";
}

// The bar and its menus are drawn on the theme's Canvas of the appearance the desktop's portal
// gives, as the window under them is, and follow when it changes.
TEST_F(Commands, TheMenuBarAndItsMenusFollowTheDesktopsAppearance) {
    keep({});
    ui::test::PrivateBus bus;
    ui::test::PortalStandIn portal(bus, {{"org.freedesktop.appearance", "color-scheme", "u", "1"}});
    ui::SystemAppearance appearance(bus.connection());
    // The answer comes over the bus in its own time. The window is opened only after it, so that
    // the first round starts out dark.
    ASSERT_TRUE(QTest::qWaitFor([&] { return appearance.settled(); }, 5000));
    ASSERT_EQ(appearance.appearance(), ui::Appearance::dark);
    auto& shown = open();
    QMenuBar* bar = shown.menuBar();
    // A native bar would be drawn outside the window, and grabbing the widget would not show its
    // colours.
    ASSERT_FALSE(bar->isNativeMenuBar());
    // The bar beyond its last title, and a menu beside its items' texts.
    const auto barColour = [&] { return bar->grab().toImage().pixelColor(bar->width() - 5, bar->height() / 2); };
    const auto menuColour = [](QMenu* menu) {
        // The menu is never popped up, so it has to be given its style and size by hand before it
        // is grabbed.
        menu->ensurePolished();
        menu->adjustSize();
        return menu->grab().toImage().pixelColor(menu->width() - 4, menu->height() / 2);
    };
    for (const auto look : {ui::Appearance::dark, ui::Appearance::light}) {
        const bool dark = look == ui::Appearance::dark;
        SCOPED_TRACE(dark ? "dark" : "light");
        // The first round uses the dark look already set. The second changes the portal while the
        // window is open, so bar and menus have to follow without being rebuilt.
        if (!dark) {
            portal.set({"org.freedesktop.appearance", "color-scheme", "u", "0"});
            ASSERT_TRUE(QTest::qWaitFor([&] { return appearance.appearance() == ui::Appearance::light; }, 5000));
            settle();
        }
        const QColor canvas = ui::Canvas().resolved(look);
        EXPECT_TRUE(ui::test::coloursNear(barColour(), canvas)) << barColour().name().toStdString();
        for (QMenu* menu : {commands->applicationMenu(), commands->fileMenu(), commands->viewMenu()}) {
            const QColor seen = menuColour(menu);
            // Lightness runs from 0 to 255, so 128 parts dark from light. The menus are held to
            // this coarser test, while the bar must come near the canvas colour itself.
            EXPECT_EQ(seen.lightness() < 128, dark) << menu->title().toStdString() << " " << seen.name().toStdString();
            // This light grey would pass the lightness test in the light round, so it is ruled out
            // separately.
            EXPECT_NE(seen, QColor(239, 239, 239)) << menu->title().toStdString();
        }
    }
}

} // namespace
} // namespace vornhale::testing
